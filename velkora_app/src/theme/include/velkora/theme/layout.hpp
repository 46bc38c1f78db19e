// The layout record every page reads: whether the display is short
// (compact), the width of the home column and the page padding.
#pragma once

#include <optional>

namespace velkora::theme {

struct VkLayout {
  bool compact = false;       // the first display is below 900 logical pixels high
  double contentWidth = 312;  // width of the home column
  double padding = 28;        // horizontal page padding

  // Height of the progress block's energy strip.
  double energyHeight() const noexcept { return compact ? 20 : 34; }
  // The home screen's vertical padding, above and below the column.
  double verticalPadding() const noexcept { return compact ? 12 : 20; }
  // contentWidth plus twice the padding: the window's width.
  double windowWidth() const noexcept { return contentWidth + 2 * padding; }

  friend bool operator==(const VkLayout&, const VkLayout&) = default;
};

// The record for a first display of that logical height (none: no display
// reported, not compact).
VkLayout layoutFor(std::optional<double> screenHeight) noexcept;

// The logical height of the first display the platform reports, or none.
// Needs the application object.
std::optional<double> screenHeight();

}  // namespace velkora::theme
