// When the attempts of a repeated step agree closely enough that the rest can
// be skipped. Pure functions.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

namespace velkora {

// The largest relative spread ((max - min) / median) at which attempts agree.
inline constexpr double kAgreementSpread = 0.02;

// True when the list is non-empty, its median (Python's) is a number above 0
// and the spread is at most kAgreementSpread.
bool agrees(std::span<const double> throughputs);

// The k largest values, ascending (all of them when k >= size).
std::vector<double> fastest(std::span<const double> values, std::size_t k);

// Whether a step may stop repeating now: never after an early crash, only when
// exactly the expected count for its kind has been done; a "peak" step checks
// its fastest (count + 1) / 2 throughputs, any other kind all of them.
bool settlesEarly(std::string_view kind, std::span<const double> throughputs, bool crashedEarly,
                  std::size_t networkCount, std::size_t peakCount);

}  // namespace velkora
