// The frame timer.
#include "velkora/ui/frame_ticker.hpp"

namespace velkora::ui {

// Calls the tick callback about every 16 ms with the seconds since start, which sets the clock to
// zero unless the timer already runs.
QtFrameTicker::QtFrameTicker() {
  timer_.setTimerType(Qt::PreciseTimer);
  timer_.setInterval(16);
  QObject::connect(&timer_, &QTimer::timeout, this, [this] {
    if (tick_) tick_(static_cast<double>(elapsed_.nsecsElapsed()) / 1e9);
  });
}

void QtFrameTicker::start() {
  if (timer_.isActive()) return;
  elapsed_.start();
  timer_.start();
}

void QtFrameTicker::stop() { timer_.stop(); }

}  // namespace velkora::ui
