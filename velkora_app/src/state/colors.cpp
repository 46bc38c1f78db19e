// Unit colours, colour mixing and easing.
#include "velkora/app/colors.hpp"

#include <algorithm>
#include <cmath>

namespace velkora::app {

namespace {

// Colours for unit kinds come from a small fixed table, with neutral tokens standing in for
// unknown kinds. Mixing and easing are pure functions that clamp their position to 0..1, so they
// accept out-of-range input.
struct KindColors {
  std::string_view kind;
  Color color;
  Color fill;
};

constexpr KindColors kKinds[] = {
    {"cpu", 0xFF4FC3F7, 0xFF1D6AAE},  {"gpu", 0xFFB388FF, 0xFFB473DE},  {"npu", 0xFF69F0AE, 0xFF1FA05A},
    {"dgpu", 0xFFB388FF, 0xFFB473DE}, {"igpu", 0xFFFFB74D, 0xFFD47A1E},
};

const KindColors* find(std::string_view kind) noexcept {
  for (const KindColors& k : kKinds)
    if (k.kind == kind) return &k;
  return nullptr;
}

}  // namespace

bool hasUnitColor(std::string_view kind) noexcept { return find(kind) != nullptr; }

Color unitColor(std::string_view kind) noexcept {
  const KindColors* k = find(kind);
  return k != nullptr ? k->color : tokens::unitDefault;
}

Color unitFill(std::string_view kind) noexcept {
  const KindColors* k = find(kind);
  return k != nullptr ? k->fill : tokens::muted;
}

// Mixes red, green and blue separately and forces alpha to 0xFF, ignoring the alpha of both
// inputs. A channel going from 0 to 255 at t = 0.5 gives 127.5, which rounds to 128.
Color lerpColor(Color a, Color b, double t) noexcept {
  if (!(t >= 0.0)) t = 0.0;  // NaN counts as 0
  if (t > 1.0) t = 1.0;
  Color out = 0xFF000000u;
  for (const int shift : {16, 8, 0}) {
    const double from = static_cast<double>((a >> shift) & 0xFFu);
    const double to = static_cast<double>((b >> shift) & 0xFFu);
    const double v = std::clamp(std::round(from + (to - from) * t), 0.0, 255.0);
    out |= static_cast<Color>(v) << shift;
  }
  return out;
}

// Fast at first, then slowing: t = 0.5 gives 1 - 0.125 = 0.875.
double easeOutCubic(double t) noexcept {
  if (!(t >= 0.0)) t = 0.0;
  if (t > 1.0) t = 1.0;
  const double u = 1.0 - t;
  return 1.0 - u * u * u;
}

}  // namespace velkora::app
