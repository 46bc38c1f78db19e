// The resumable state of one run, kept in memory by the run driver, and the
// store of its file, which this build only ever deletes.
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "velkora/formats/value.hpp"

namespace velkora {

// A map from step index to T that keeps the order in which indices were added
// (the order the journal's document lists them). Linear lookup: a run has a
// few hundred steps at most.
template <typename T>
class StepMap {
 public:
  using Entry = std::pair<std::int64_t, T>;

  bool empty() const noexcept { return entries_.empty(); }
  std::size_t size() const noexcept { return entries_.size(); }
  bool contains(std::int64_t index) const noexcept { return find(index) != nullptr; }
  const T* find(std::int64_t index) const noexcept {
    for (const auto& e : entries_)
      if (e.first == index) return &e.second;
    return nullptr;
  }
  T* find(std::int64_t index) noexcept {
    for (auto& e : entries_)
      if (e.first == index) return &e.second;
    return nullptr;
  }
  // Default-constructs and appends a missing index.
  T& operator[](std::int64_t index) {
    if (T* v = find(index)) return *v;
    return entries_.emplace_back(index, T{}).second;
  }
  // Replaces in place, or appends.
  void set(std::int64_t index, T value) { (*this)[index] = std::move(value); }
  bool erase(std::int64_t index) {
    auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.first == index; });
    if (it == entries_.end()) return false;
    entries_.erase(it);
    return true;
  }
  auto begin() const noexcept { return entries_.begin(); }
  auto end() const noexcept { return entries_.end(); }

 private:
  std::vector<Entry> entries_;
};

struct AttemptInFlight {
  std::int64_t step;
  std::int64_t attempt;
};

struct RunJournal {
  RunJournal(Map config, List steps, double started)
      : config(std::move(config)), steps(std::move(steps)), started(started) {}

  Map config;      // RunConfig::toJson of the run
  List steps;      // Step::key of every planned step, in plan order
  double started;  // seconds since the Unix epoch
  StepMap<List> attempts;         // stats of each attempt so far
  StepMap<std::int64_t> tried;    // attempts made so far
  StepMap<std::string> errors;    // error text of a failed attempt 1
  StepMap<std::string> skipped;   // why a step was skipped
  StepMap<std::string> settled;   // why a step is not repeated after attempt 1
  StepMap<List> crashed;          // crashed attempts of a step
  std::int64_t pass = 0;
  std::optional<AttemptInFlight> inFlight;

  // The document form of run_in_progress.json: step indices as decimal keys,
  // "in_flight" as [step, attempt] or null.
  Map toJson() const;
};

// The journal file of a data folder. This build never writes it.
class JournalStore {
 public:
  explicit JournalStore(std::filesystem::path path) : path_(std::move(path)) {}
  // The store of the data folder's "run_in_progress.json".
  static JournalStore inDataFolder(const std::filesystem::path& dataFolder);

  const std::filesystem::path& path() const noexcept { return path_; }
  // Deletes the file when it exists; FileSystemError when deleting fails.
  void clear() const;

 private:
  std::filesystem::path path_;
};

}  // namespace velkora
