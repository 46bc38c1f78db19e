/*
 * Turns the state of a run into a JSON-ready Map, and names and deletes the file kept for a run in
 * progress.
 */
#include "velkora/definitions/journal.hpp"

#include <system_error>

#include "velkora/formats/errors.hpp"

namespace velkora {

namespace fs = std::filesystem;

namespace {

template <typename T>
Value stepMapJson(const StepMap<T>& steps) {
  // Keys become decimal text, so the entry for step 3 is found under "3".
  Map out;
  for (const auto& [index, value] : steps) out.set(std::to_string(index), Value(value));
  return out;
}

}  // namespace

Map RunJournal::toJson() const {
  // The in_flight key is written either way: step 4 on attempt 2 gives [4, 2].
  Value flight;
  if (inFlight) flight = List{inFlight->step, inFlight->attempt};
  return Map{
      {"version", 1},
      {"app_version", "3.3.0"},
      {"config", config},
      {"steps", steps},
      {"started", started},
      {"pass", pass},
      {"attempts", stepMapJson(attempts)},
      {"tried", stepMapJson(tried)},
      {"errors", stepMapJson(errors)},
      {"skipped", stepMapJson(skipped)},
      {"settled", stepMapJson(settled)},
      {"crashed", stepMapJson(crashed)},
      {"in_flight", flight},
  };
}

JournalStore JournalStore::inDataFolder(const fs::path& dataFolder) {
  return JournalStore(dataFolder / "run_in_progress.json");
}

void JournalStore::clear() const {
  // The error_code overload does not throw on a failed delete, so callers get a FileSystemError
  // with the path and code.
  std::error_code ec;
  // remove() answers false without an error when there is nothing to delete.
  fs::remove(path_, ec);
  if (ec) throw FileSystemError("Cannot delete the run journal", path_.string(), ec.value());
}

}  // namespace velkora
