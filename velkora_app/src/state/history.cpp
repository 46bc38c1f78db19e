// History store, all runs and the journal's removal.
#include "velkora/app/history.hpp"

#include "velkora/app/text.hpp"
#include "velkora/definitions/journal.hpp"
#include "velkora/scoring/results.hpp"

namespace velkora::app {

namespace fs = std::filesystem;

namespace {

// Run history is read from the data folder and offered in two views: HistoryStore keeps rows of
// the current score version, AllRuns keeps every row. A reload of the first makes the second read
// again.
constexpr std::size_t kScoredRunsShown = 24;

bool isCurrentVersion(const Value& row) {
  const Value& v = row["score_version"];
  return v.isString() && v.asString() == kScoreVersion;
}

}  // namespace

List currentVersionRows(const List& rows) {
  List out;
  for (const Value& row : rows)
    if (isCurrentVersion(row)) out.push_back(row);
  return out;
}

// The base is initialised before dataDir_, so the path is read before it is moved from.
HistoryStore::HistoryStore(fs::path dataDir)
    : Notifier(currentVersionRows(loadHistory(dataDir))), dataDir_(std::move(dataDir)) {}

void HistoryStore::reload() { replace(currentVersionRows(loadHistory(dataDir_))); }

AllRuns::AllRuns(HistoryStore& history) : Notifier(loadHistory(history.dataDir())), dataDir_(history.dataDir()) {
  // The list passed in is already filtered, so it is ignored and the full history is loaded from
  // disk.
  watch_ = history.watch([this](const List&) { replace(loadHistory(dataDir_)); });
}

List scoredRuns(const List& rows) {
  List scored;
  for (const Value& row : rows)
    if (isFiniteNumber(row["score"])) scored.push_back(row);
  // Drops from the front: of 30 scored rows the first 6 go and the last 24 stay in order.
  if (scored.size() > kScoredRunsShown) scored.erase(scored.begin(), scored.end() - kScoredRunsShown);
  return scored;
}

bool hasOtherVersionRuns(const fs::path& dataDir) {
  for (const Value& row : loadHistory(dataDir)) {
    const Value& comparable = row["comparable"];
    if (!isCurrentVersion(row) && comparable.isBool() && comparable.asBool()) return true;
  }
  return false;
}

JournalController::JournalController(const fs::path& dataDir) { clearJournal(dataDir); }

void clearJournal(const fs::path& dataDir) noexcept {
  try {
    JournalStore::inDataFolder(dataDir).clear();
  } catch (...) {
    // A journal that cannot be deleted is never read either.
  }
}

}  // namespace velkora::app
