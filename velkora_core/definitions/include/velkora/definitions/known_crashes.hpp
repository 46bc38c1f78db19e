// Combinations of engine, processor, operating system and variant known to
// abort the measuring process. The table is compiled into the program.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "velkora/formats/value.hpp"

namespace velkora {

class Variant;
class Workload;

// The table's entries; an empty list when the table does not decode into a
// map whose "entries" is a list of maps.
List loadKnownCrashes();

// The reason of the first entry matching the step, in table order, or nothing.
// `systemFacts` supplies "os" and "os_version". A matching entry whose
// "reason" is present but not text throws TypeError.
std::optional<std::string> knownCrash(const Map& systemFacts, std::string_view backend, std::string_view role,
                                      const Variant& variant, const Workload& workload);

// The matching rule itself, on plain texts: what knownCrash tests for one
// entry. Exposed so the table can be checked without a pack.
struct CrashProbe {
  std::string_view backend;
  std::string_view role;
  std::string_view weights;
  std::string_view act;
  std::string_view workloadId;
  std::string_view recipe;
};
bool crashEntryMatches(const Map& entry, const Map& systemFacts, const CrashProbe& probe);

}  // namespace velkora
