// The layout record from the display.
#include "velkora/theme/layout.hpp"

#include <QGuiApplication>
#include <QScreen>

namespace velkora::theme {

VkLayout layoutFor(std::optional<double> screenHeight) noexcept {
  VkLayout layout;
  layout.compact = screenHeight.has_value() && *screenHeight < 900;
  return layout;
}

std::optional<double> screenHeight() {
  const QList<QScreen*> screens = QGuiApplication::screens();
  if (screens.isEmpty() || screens.front() == nullptr) return std::nullopt;
  // Qt's geometry is already in logical pixels (physical / device pixel ratio).
  return static_cast<double>(screens.front()->geometry().height());
}

}  // namespace velkora::theme
