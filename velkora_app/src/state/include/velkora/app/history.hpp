// Past runs as live state: the history rows of the current score version
// (trend strip, score comparison) and all rows (the reports), and the
// removal of a leftover run journal. Loop thread only.
#pragma once

#include <filesystem>

#include "velkora/app/notifier.hpp"
#include "velkora/formats/value.hpp"

namespace velkora::app {

// The rows of history_v2.json whose "score_version" is the current one, in
// file order (oldest first); an unreadable history is empty.
class HistoryStore final : public Notifier<List> {
 public:
  explicit HistoryStore(std::filesystem::path dataDir);
  // Reads the file again and replaces the state.
  void reload();
  const std::filesystem::path& dataDir() const noexcept { return dataDir_; }

 private:
  std::filesystem::path dataDir_;
};

// Every row of every score version, read again whenever the history store's
// state is replaced.
class AllRuns final : public Notifier<List> {
 public:
  explicit AllRuns(HistoryStore& history);

 private:
  std::filesystem::path dataDir_;
  Subscription watch_;
};

// The rows with the current score version.
List currentVersionRows(const List& rows);
// The rows whose "score" is a finite number, in order, at most the last 24.
List scoredRuns(const List& rows);
// True when a comparable row ("comparable" true) of another score version
// is in the data folder's history.
bool hasOtherVersionRuns(const std::filesystem::path& dataDir);

// Deletes the data folder's run_in_progress.json on creation (failures are
// ignored): the application never resumes an interrupted run. It holds no
// state.
class JournalController {
 public:
  explicit JournalController(const std::filesystem::path& dataDir);
};

// Deletes the data folder's run_in_progress.json when it exists; every
// failure is ignored.
void clearJournal(const std::filesystem::path& dataDir) noexcept;

}  // namespace velkora::app
