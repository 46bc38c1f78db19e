// The precision ladder: per engine (or engine and execution provider) and
// role, the few precision labels a "default" run keeps for scored networks.
// Compiled into the program and decoded once, on first use (thread-safe).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velkora/formats/value.hpp"

namespace velkora {

struct Target;
class Variant;
class Workload;

// The decoded table: "about", "version", "ladders".
const Map& ladderTable();

// The labels of "<backend>/<ep>" for the target's role when its options name
// an execution provider and that key lists the role; else those of
// "<backend>"; else nothing.
std::optional<std::vector<std::string>> ladderLabels(std::string_view backendName, const Target& target);

// The variants to keep: all of them for a peak or unscored workload, when the
// ladder has no labels, or when none is on the ladder; otherwise those whose
// precision is on it, in their order.
std::vector<Variant> onLadder(const Workload& workload, std::string_view backendName, const Target& target,
                              std::vector<Variant> variants);

}  // namespace velkora
