// The motion's frame ticker on a precise 60 Hz toolkit timer: while started
// it hands the motion the seconds since it was started, once a frame.
#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>
#include <functional>

#include "velkora/app/motion.hpp"

namespace velkora::ui {

class QtFrameTicker final : public QObject, public app::FrameTicker {
 public:
  QtFrameTicker();

  // The frame callback: Motion::tick. Set before the first start.
  void setTick(std::function<void(double)> tick) { tick_ = std::move(tick); }

  void start() override;
  void stop() override;
  bool active() const override { return timer_.isActive(); }

 private:
  QTimer timer_;
  QElapsedTimer elapsed_;
  std::function<void(double)> tick_;
};

}  // namespace velkora::ui
