// The row of quiet links under the trend strip: "View Reports" when there
// are reports, "Open log" after a logged failure, and "Quit Velkora",
// 18 px apart, centred, scaled down as a whole when wider than the column.
#pragma once

#include <QString>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "velkora/ui/blocks/controls.hpp"
#include "velkora/ui/blocks/home_context.hpp"

namespace velkora::ui::blocks {

class QuietActions : public HomeBlock {
 public:
  struct Actions {
    std::function<void()> onReports;
    std::function<void(const std::string&)> onOpenLog;
    std::function<void()> onQuit;
  };
  QuietActions(HomeContext& ctx, Actions actions, QWidget* parent = nullptr);

  // Shows or hides "View Reports" (the shell's hasReports).
  void setShowReports(bool show);
  std::vector<TextLink*> links() const;

 protected:
  void onMotion() override;
  void onHome(const app::HomeState& s) override;
  void resizeEvent(QResizeEvent*) override;

 private:
  void rebuild();
  void layOut();

  Actions actions_;
  bool showReports_ = false;
  std::optional<std::string> errorLog_;
  std::vector<TextLink*> links_;
  double scale_ = 1;
};

}  // namespace velkora::ui::blocks
