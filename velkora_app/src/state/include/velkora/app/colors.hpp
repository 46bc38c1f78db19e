// The colour tokens of the application's one dark look, and the colour and
// easing functions that the state and every painter share. Colours are
// opaque ARGB words.
#pragma once

#include <cstdint>
#include <string_view>

namespace velkora::app {

using Color = std::uint32_t;

namespace tokens {
inline constexpr Color bg = 0xFF0A0B10;
inline constexpr Color surface = 0xFF14161E;
inline constexpr Color raised = 0xFF1C1F2A;
inline constexpr Color line = 0xFF262A36;
inline constexpr Color text = 0xFFF4F5F7;
inline constexpr Color muted = 0xFF9A9AA3;
inline constexpr Color dim = 0xFF7C808C;
inline constexpr Color accent = 0xFF0A84FF;
inline constexpr Color link = 0xFF3B9BFF;
inline constexpr Color unitDefault = 0xFF3E7A4E;
inline constexpr Color button = 0xFF0A6BD6;
inline constexpr Color buttonHover = 0xFF1272DB;
inline constexpr Color buttonPressed = 0xFF0668CC;
inline constexpr Color white = 0xFFFFFFFF;
}  // namespace tokens

// The bright colour of a processor kind ("cpu", "gpu", "npu", "dgpu",
// "igpu"), or none for another kind.
bool hasUnitColor(std::string_view kind) noexcept;
// That colour, or tokens::unitDefault.
Color unitColor(std::string_view kind) noexcept;
// The dark fill of a kind, or tokens::muted.
Color unitFill(std::string_view kind) noexcept;

// Each of red, green and blue moved from a's toward b's by t (clamped to
// 0..1), rounded half away from zero; always opaque.
Color lerpColor(Color a, Color b, double t) noexcept;
// 1 - (1 - t)^3 with t clamped to 0..1.
double easeOutCubic(double t) noexcept;

}  // namespace velkora::app
