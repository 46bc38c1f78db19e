/*
 * Assembles the record of a finished run, writes it as a JSON file in the data folder's "results"
 * folder, and keeps a bounded history of one summary row per saved run. buildRecord gathers the
 * parts and their scores; saveRecord turns the record into text through toJson, writes it, and
 * then, if asked, hands the row from summarize to appendHistory. The history is one shared file,
 * so appendHistory reads, changes and rewrites it while holding HistoryLock. A record that cannot
 * be written throws, whereas a file error on the history is reported through HistoryUpdate, since
 * the record is on disk by then.
 */
#include "velkora/scoring/results.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <exception>
#include <iterator>
#include <string>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "velkora/definitions/local_only.hpp"
#include "velkora/formats/errors.hpp"
#include "velkora/formats/files.hpp"
#include "velkora/formats/pyjson.hpp"
#include "velkora/scoring/entries.hpp"
#include "velkora/scoring/scoring.hpp"
#include "velkora/stats/clean.hpp"
#include "velkora/stats/stats.hpp"

namespace velkora {
namespace fs = std::filesystem;
namespace {

// The first hyphen of a uuid follows its eighth character, so this length takes exactly the first
// group.
constexpr std::size_t kIdInFileName = 8;
// 200 rows take well under a megabyte; a history far larger is not one of ours.
constexpr std::uintmax_t kHistoryMaxBytes = std::uintmax_t{16} << 20;
// A record of the largest pack is a few megabytes.
constexpr std::uintmax_t kRecordMaxBytes = std::uintmax_t{256} << 20;
// summarize adds its role columns in this order: the three "_peak" columns first, then the three
// plain ones.
constexpr const char* kRoleOrder[] = {"npu", "gpu", "cpu"};

// The explicit ranges make the answer independent of the locale. Neither '/' nor '.' passes, so an
// id taken from a record cannot lead the file name out of its folder.
bool idCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// The part of the record id that names its file.
std::string idForFileName(const Map& record) {
  const Value* id = record.find("id");
  if (id == nullptr || !id->isString()) throw ArgumentError("the record has no id text");
  // substr takes the whole id when it is shorter than eight characters. Characters after the
  // eighth are not checked, because they do not reach the file name.
  const std::string prefix = id->asString().substr(0, kIdInFileName);
  if (prefix.empty()) throw ArgumentError("the record id is empty");
  for (char c : prefix) {
    if (!idCharacter(c)) throw ArgumentError("the record id \"" + prefix + "\" cannot name a file");
  }
  return prefix;
}

// An absent key arrives as a null pointer and passes like a stored null. Text and other kinds that
// are not numbers fail.
bool finiteOrNull(const Value* v) {
  if (v == nullptr || v->isNull() || v->isInt()) return true;
  return v->isDouble() && std::isfinite(v->asDouble());
}

struct HistoryRead {
  List rows;
  bool damaged = false;  // a file exists but holds no JSON list
};

// A missing file is an empty, undamaged history. One that is unusable, does not parse or holds
// something other than a list gives no rows and sets damaged, which tells appendHistory to move it
// aside before writing.
HistoryRead readHistory(const fs::path& dataFolder) {
  HistoryRead out;
  const SmallFile file = readSmallFile(dataFolder / kHistoryFileName, kHistoryMaxBytes);
  if (file.state == SmallFile::State::missing) return out;
  if (file.state == SmallFile::State::unusable) {
    out.damaged = true;
    return out;
  }
  Value decoded;
  try {
    decoded = parseJson(file.bytes);
  } catch (const std::exception&) {
    out.damaged = true;
    return out;
  }
  if (!decoded.isList()) {
    out.damaged = true;
    return out;
  }
  for (Value& row : decoded.asList()) {
    // A bad row is skipped without marking the file damaged, so the good rows around it survive
    // and the next append writes the list without it.
    if (!row.isMap()) continue;
    if (!finiteOrNull(row.find("npu")) || !finiteOrNull(row.find("gpu")) || !finiteOrNull(row.find("cpu"))) continue;
    out.rows.push_back(std::move(row));
  }
  return out;
}

// Moves a damaged history file aside under a name no earlier one holds;
// answers that name.
fs::path setAside(const fs::path& path) {
  const std::string base = path.string() + ".bad-" + fileStamp(std::chrono::system_clock::now());
  std::string target = base;
  std::error_code ec;
  // rename would replace an existing target, hence the search for a free name: base, then base-2,
  // base-3 and so on. symlink_status makes a dangling link count as taken. If the lookup itself
  // fails, exists answers false, the loop ends, and rename reports the trouble.
  for (int n = 2; fs::exists(fs::symlink_status(target, ec)); ++n) target = base + "-" + std::to_string(n);
  fs::rename(path, target, ec);
  // appendHistory catches this type, so a failed rename ends up as a reported failure of the
  // append.
  if (ec) throw FileSystemError("Cannot rename file", path.string(), ec.value());
  return target;
}

// Holds the history's lock for one read-modify-write. The command line and
// the application may append to the history of one data folder at the same
// time; without the lock the later writer would rewrite the list it read
// before the other's row was added, and both would share one temporary file.
// Where the lock file cannot be had (a read-only folder, say) the append goes
// on unlocked: its write then fails and is told as any other.
class HistoryLock {
 public:
  explicit HistoryLock(const fs::path& dataFolder) {
    // The lock sits on a file of its own because flock belongs to the opened file, not to its
    // name: a lock on the history itself would travel with it when setAside renames it.
    const fs::path path = dataFolder / kHistoryLockName;
    do {
      // O_CLOEXEC keeps a program started meanwhile from inheriting the descriptor, and with it
      // the lock. O_NOFOLLOW refuses a symbolic link in the lock's place. O_NONBLOCK concerns the
      // opening alone; without LOCK_NB the flock below still waits for its turn.
      fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, kFileMode);
    } while (fd_ < 0 && errno == EINTR);
    if (fd_ < 0) return;
    int rc;
    do {
      rc = ::flock(fd_, LOCK_EX);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~HistoryLock() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the lock
  }
  // A copy would close the same descriptor a second time and could release the lock while the
  // other object still counts on it.
  HistoryLock(const HistoryLock&) = delete;
  HistoryLock& operator=(const HistoryLock&) = delete;

 private:
  int fd_ = -1;
};

}  // namespace

// The id stored here is the text that entries carry under "target", which is how readers join the
// two lists.
Map targetRecord(const Target& target) {
  return Map{
      {"id", target.id()},     {"backend", target.backend}, {"role", target.role},
      {"name", target.name},   {"vendor", target.vendor},   {"device", target.device.toJson()},
  };
}

// The order of steps matters: comparability is given the record as built so far, so the timing,
// the verification and "pack_verified" have to be set before it is called. When local-only targets
// took part, a second set of scores and a second verdict are added for the remaining targets.
Map buildRecord(const RunConfig& config, const Suite& suite, const RecordParts& parts) {
  // Counting whole microseconds first keeps the fraction of a second: 12345678 microseconds become
  // 12.345678 and are stored as 12.35.
  const std::int64_t micros =
      std::chrono::duration_cast<std::chrono::microseconds>(parts.endTime - parts.startTime).count();
  List targetList;
  targetList.reserve(parts.targets.size());
  for (const Target& t : parts.targets) targetList.emplace_back(targetRecord(t));
  Map record{
      {"schema", kResultSchema},
      {"id", uuid4()},
      {"app_version", kAppVersion},
      {"score_version", kScoreVersion},
      {"machine_id", parts.machineId},
      {"suite", Map{{"id", suite.name}, {"version", suite.version}}},
      {"created", localTimestamp(parts.endTime)},
      {"duration_s", pyRound(static_cast<double>(micros) / 1e6, 2)},
      {"stopped", parts.stopped},
      {"system", parts.system},
      {"runtimes", parts.runtimes},
      {"config", config.describe(suite)},
      {"targets", std::move(targetList)},
      {"entries", parts.entries},
      {"scores", parts.scores ? Value(*parts.scores) : Value()},
  };
  if (parts.box) {
    Map byPool;
    for (const auto& [name, result] : *parts.box) {
      // The "score" key is erased from a copy, so the caller's box results keep theirs.
      Map copy = result.asMap();
      copy.erase("score");
      byPool.set(name, std::move(copy));
    }
    record.set("box", std::move(byPool));
  }
  record.set("timing", parts.timing);
  const Value* verified = parts.verification.find("verified");
  record.set("verification", parts.verification);
  record.set("pack_verified", verified ? *verified : Value(false));
  const Comparability verdict = comparability(record, config, suite);
  List reasons(verdict.reasons.begin(), verdict.reasons.end());
  record.set("comparable", verdict.comparable);
  record.set("not_comparable_because", reasons);

  std::vector<std::string> localIds;
  for (const Target& t : parts.targets)
    if (localOnlyOf(t)) localIds.push_back(t.id());
  // Without a local-only target, or without scores, the record ends here and has no "local_only"
  // or "shared_" keys. Readers must allow for their absence.
  if (localIds.empty() || !parts.scores) return record;

  // The scores without the local-only targets, and their own verdict.
  auto isLocal = [&](const std::string& id) {
    return std::find(localIds.begin(), localIds.end(), id) != localIds.end();
  };
  // The run is scored afresh rather than having targets deleted from the finished scores, because
  // the role winners and the headline are chosen across targets. If a local-only target leads with
  // 40 and the next one has 10, the shared headline has to become 10.
  List sharedEntries;
  for (const Value& e : parts.entries)
    if (!(e["target"].isString() && isLocal(e["target"].asString()))) sharedEntries.push_back(e);
  std::vector<Target> sharedTargets;
  for (const Target& t : parts.targets)
    if (!isLocal(t.id())) sharedTargets.push_back(t);
  Map sharedScores =
      scoreRun(sharedEntries, suite, sharedTargets, parts.marketedSpec, DamagedVariants(parts.verification, suite));
  // scoreRun makes no "box" key, so a box score present in the full scores is carried over by
  // hand.
  if (const Value* b = parts.scores->find("box"); b && !b->isNull()) sharedScores.set("box", *b);
  record.set("local_only", List(localIds.begin(), localIds.end()));
  record.set("shared_scores", sharedScores);
  // The verdict is reached on a copy whose "scores" are the shared ones; the record itself keeps
  // the full scores under that key.
  Map sharedCopy = record;
  sharedCopy.set("scores", std::move(sharedScores));
  const Comparability sharedVerdict = comparability(sharedCopy, config, suite);
  record.set("shared_comparable", sharedVerdict.comparable);
  record.set("shared_not_comparable_because", List(sharedVerdict.reasons.begin(), sharedVerdict.reasons.end()));
  // Both keys keep their places.
  const LocalOnlyEngine* engine = localOnlyOfId(Value(localIds.front()));
  // reasons was copied into the record above, not moved, so it can be extended here. The earlier
  // reasons stay in front, and the verdict turns false even if comparability had found nothing to
  // object to. The engine named is that of the first local-only target.
  reasons.push_back("includes local-only results (" + std::string(engine ? engine->displayName : "") + ")");
  record.set("comparable", false);
  record.set("not_comparable_because", std::move(reasons));
  return record;
}

// The record goes through clean before it is dumped, as a history row does in appendHistory.
std::string toJson(const Map& record) {
  PyJsonOptions options;
  options.indent = 1;
  return pyJsonDumps(clean(Value(record)), options);
}

// Finds out by creating and removing a real file, because permission bits do not reveal a
// read-only mount or a full disk. The process id in the name keeps two processes from using the
// same probe.
void checkRecordFolder(const fs::path& dataFolder) {
  const fs::path folder = dataFolder / "results";
  createFolders(folder);
  const fs::path probe = folder / (".velkora_write_test_" + std::to_string(::getpid()));
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kFileMode);
  if (fd < 0) throw FileSystemError("Cannot write records", folder.string(), errno);
  ::close(fd);
  ::unlink(probe.c_str());
}

// The id is checked first, so a record that cannot name a file throws before a folder or file is
// made. The history row is added after the record is written, so it does not point to a file that
// failed to be saved.
fs::path saveRecord(const Map& record, const fs::path& dataFolder, bool addToHistory, HistoryUpdate* history) {
  const std::string id8 = idForFileName(record);
  // The absolute path also goes into the history row, where it must still hold when a later
  // process starts in another working directory.
  const fs::path folder = fs::absolute(dataFolder) / "results";
  createFolders(folder);
  // The stamp is the time of saving, while "created" in the record is the end of the run, so the
  // two can differ.
  const fs::path path = folder / (fileStamp(std::chrono::system_clock::now()) + "_" + id8 + ".json");
  atomicWrite(path, toJson(record));
  if (addToHistory) appendHistory(summarize(record, path), dataFolder, history);
  return path;
}

// Flattens a record into one row of the history. buildRecord stores a null under "scores" when
// nothing was scored; the lookups through it then give nulls, and the row is still made.
Map summarize(const Map& record, const fs::path& path) {
  const Value rec(record);
  const Value& scores = rec["scores"];
  const Value& headline = scores["velkora"];
  const Value& config = rec["config"];

  Map row{
      {"id", rec["id"]},
      {"comparable", truthy(rec["comparable"])},
      {"pack_verified", rec["pack_verified"]},
      {"stable", headline["stable"]},
      {"created", rec["created"]},
      {"score_version", rec["score_version"]},
      {"chip", rec["system"]["cpu"]},
      {"quick", config.contains("quick") ? config["quick"] : Value(false)},
      {"score", headline["tops"]},
      {"score_role", headline["role"]},
      {"score_target", headline["target"]},
  };
  // scoreRun sets a tier only when a large-batch peak became the headline, so a row without
  // "score_tier" has an ordinary peak or no score.
  if (!headline["tier"].isNull()) row.set("score_tier", headline["tier"]);
  row.set("score_precision", headline["precision"]);
  for (const char* role : kRoleOrder) row.set(std::string(role) + "_peak", scores["peak"][role]["tops"]);
  // The plain role names hold the delivered figures. These are the three columns that readHistory
  // tests when it loads the row again.
  for (const char* role : kRoleOrder) row.set(role, scores["delivered"][role]["tops"]);
  Map targets;
  if (const Value& blocks = scores["targets"]; blocks.isMap()) {
    for (const auto& [id, block] : blocks.asMap()) targets.set(id, block["peak"]["tops"]);
  }
  row.set("targets", std::move(targets));
  row.set("path", path.string());
  return row;
}

// Answers the full list with the new row even when the file could not be written, so a caller can
// show it either way and must look at update to learn of a failure.
List appendHistory(const Map& row, const fs::path& dataFolder, HistoryUpdate* update) {
  const HistoryLock lock(dataFolder);
  HistoryRead history = readHistory(dataFolder);
  const fs::path path = dataFolder / kHistoryFileName;
  history.rows.push_back(clean(Value(row)));
  // The oldest rows are at the front and go first. With a limit of N, a list of N + 1 loses one
  // row, and a longer file is cut to N in one step.
  if (history.rows.size() > kHistoryMaxRows) {
    history.rows.erase(history.rows.begin(),
                       history.rows.begin() + static_cast<std::ptrdiff_t>(history.rows.size() - kHistoryMaxRows));
  }
  HistoryUpdate told;
  // Moving the damaged file comes first: if that throws, the write is skipped and the file stays
  // where it was. If the write fails after a successful move, both the new name and the failure
  // are reported. Exceptions of other types pass through to the caller.
  try {
    // Rewriting over a file that holds no list would lose its rows for good.
    if (history.damaged) told.setAside = setAside(path);
    PyJsonOptions options;
    options.indent = 1;
    atomicWrite(path, pyJsonDumps(Value(history.rows), options));
  } catch (const FileSystemError& e) {
    // The history stays as it was; the record file itself is already written.
    told.failure = e.what();
  }
  if (update) *update = std::move(told);
  // A member of a local object is not moved by a plain return, so without std::move the whole list
  // would be copied.
  return std::move(history.rows);
}

// Takes no lock and changes nothing on disk. A damaged history comes back as an empty list,
// without a sign of the damage.
List loadHistory(const fs::path& dataFolder) { return readHistory(dataFolder).rows; }

// Unlike loadHistory, this throws for a missing, unusable or malformed file; a parse error from
// parseJson reaches the caller unchanged.
Map loadRecord(const fs::path& path) {
  const SmallFile file = readSmallFile(path, kRecordMaxBytes);
  if (file.state == SmallFile::State::missing) throw FileSystemError("Cannot open file", path.string(), ENOENT);
  if (file.state == SmallFile::State::unusable) throw FileSystemError("Cannot read file (" + file.why + ")", path.string());
  Value decoded = parseJson(file.bytes);
  if (!decoded.isMap()) throw TypeError("the result record in " + path.string() + " is not a JSON object");
  return std::move(decoded.asMap());
}

}  // namespace velkora
