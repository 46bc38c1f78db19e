/*
 * Checks the life of a result record: buildRecord assembles it from the parts of a run, toJson
 * cleans and prints it, and saveRecord writes it under results/ and, if asked, adds a summarize
 * row to the history through appendHistory. loadRecord and loadHistory read the files back. The
 * DataFolder tests share their state through files in one temporary folder: the history, its
 * temporary, its lock and the damaged copies set aside. Several tests put a folder, FIFO or broken
 * text in place of those files to see which failures throw and which are merely reported.
 */
#include "velkora/scoring/results.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "velkora/formats/errors.hpp"
#include "velkora/formats/pyjson.hpp"
#include "velkora/stats/clean.hpp"
#include "velkora/test_support/files.hpp"
#include "velkora/test_support/temp_dir.hpp"

namespace velkora {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

using test_support::readFile;

void write(const fs::path& path, const std::string& text) { test_support::writeFile(path, text); }

// The same form in which appendHistory writes the history, so file texts can be compared directly.
std::string indented(const Value& v) { return pyJsonDumps(v, {.indent = 1}); }

class DataFolder : public ::testing::Test {
 protected:
  fs::path history() const { return dir_ / "history_v2.json"; }
  // Finds the damaged histories by prefix, as the rest of the name holds a time stamp. Sorted
  // because the directory iterator gives no fixed order.
  std::vector<fs::path> setAside() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir_)) {
      if (e.path().filename().string().starts_with("history_v2.json.bad-")) out.push_back(e.path());
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  // A history file of n rows with ids "r0" .. "r<n-1>".
  void seedHistory(int n) const {
    List rows;
    // npu is a finite number on purpose: loadHistory drops rows whose role values are anything
    // else but null.
    for (int i = 0; i < n; ++i) rows.push_back(Map{{"id", "r" + std::to_string(i)}, {"npu", 1.0 * i}});
    write(history(), indented(rows));
  }
  test_support::TempDir tmp_{"velkora_results_test"};
  // Initialised from tmp_, so tmp_ has to stay declared before it.
  const fs::path dir_ = tmp_.path();
};

Target target() {
  Target t;
  t.backend = "coreml";
  t.key = "ane";
  t.role = "npu";
  t.name = "Neural Engine";
  t.vendor = "Acme";
  t.device = TargetDevice{"npu", "A1", "ane0"};
  return t;
}

// A record as the run driver leaves it, with a large-batch headline.
Map record(std::string id = "0123abcd-0000-4000-8000-000000000000") {
  Map headline{{"tops", 12.5}, {"role", "gpu"},        {"target", "mlx:gpu"}, {"name", "GPU"},
               {"precision", "fp16"}, {"act", "fp16"}, {"workload", "peak_large"}, {"stable", true},
               {"tier", "large"}};
  // Deliberately uneven: no gpu peak, a delivered figure for the gpu alone and a target with a
  // null peak, so that summarize has to fill the gaps with null.
  Map scores{
      {"velkora", headline},
      {"peak", Map{{"cpu", Map{{"tops", 1.5}}}, {"npu", Map{{"tops", 9.0}}}}},
      {"delivered", Map{{"gpu", Map{{"tops", 3.25}}}}},
      {"targets", Map{{"mlx:gpu", Map{{"peak", Map{{"tops", 8.0}}}}}, {"coreml:cpu", Map{{"peak", Value()}}}}},
  };
  // "comparable" is a text here to show that summarize turns it into a boolean by truth value.
  return Map{
      {"schema", kResultSchema},
      {"id", std::move(id)},
      {"score_version", kScoreVersion},
      {"created", "2026-12-21T14:00:00+00:00"},
      {"system", Map{{"cpu", "Acme M9"}}},
      {"config", Map{{"quick", true}, {"mode", "benchmark"}}},
      {"scores", scores},
      {"pack_verified", false},
      {"comparable", "yes"},
  };
}

// ---------------------------------------------------------------------------
// Result record

// The parts of a stopped run's record with one target.
RecordParts stoppedParts(Clock::time_point start, Clock::time_point end) {
  // scores is left unset, which is what makes the record's "scores" null.
  RecordParts parts;
  parts.entries = {Map{{"workload", "w"}}};
  parts.startTime = start;
  parts.endTime = end;
  parts.machineId = "machine-1";
  parts.runtimes = Map{{"mlx", Map{}}};
  parts.stopped = true;
  parts.system = Map{{"cpu", "Acme"}};
  parts.targets = {target()};
  parts.timing = Map{{"run_s", 2.5}};
  parts.verification = Map{{"verified", true}, {"manifest", "pinned"}};
  return parts;
}

TEST(BuildRecord, KeysInOrder) {
  Suite suite;
  suite.name = "velkora-pack";
  suite.version = "3.3.0";
  const RunConfig config;
  const Clock::time_point start = Clock::now();
  const Clock::time_point end = start + std::chrono::microseconds(2675000);
  const RecordParts parts = stoppedParts(start, end);
  const Map record = buildRecord(config, suite, parts);
  // The order matters because the keys are printed to the file in this order.
  EXPECT_EQ(record.keys(),
            (std::vector<std::string>{
                "schema",   "id",           "app_version",   "score_version", "machine_id",
                "suite",    "created",      "duration_s",    "stopped",       "system",
                "runtimes", "config",       "targets",       "entries",       "scores",
                "timing",   "verification", "pack_verified", "comparable",    "not_comparable_because"}));
  EXPECT_EQ(record.at("schema"), Value("velkora.result/4"));
  EXPECT_EQ(record.at("app_version"), Value("3.3.0"));
  EXPECT_EQ(record.at("score_version"), Value("3.3"));
  // The length of a UUID in text form, hyphens included.
  EXPECT_EQ(record.at("id").asString().size(), 36u);
  EXPECT_EQ(record.at("machine_id"), Value("machine-1"));
  // The time stamp is that of the end of the run, not of its start.
  EXPECT_EQ(record.at("created"), Value(localTimestamp(end)));
  EXPECT_EQ(pyJsonDumps(record.at("suite")), R"({"id": "velkora-pack", "version": "3.3.0"})");
  // 2.675 has no exact double; the nearest one lies slightly below it, so rounding to two places
  // gives 2.67 and not 2.68.
  EXPECT_EQ(record.at("duration_s"), Value(2.67));
  EXPECT_EQ(record.at("stopped"), Value(true));
  EXPECT_EQ(record.at("system"), Value(parts.system));
  EXPECT_EQ(record.at("runtimes"), Value(parts.runtimes));
  EXPECT_EQ(record.at("config"), Value(config.describe(suite)));
  EXPECT_EQ(record.at("entries"), Value(parts.entries));
  // The id is made of backend and key, "coreml" and "ane".
  EXPECT_EQ(pyJsonDumps(record.at("targets")),
            R"([{"id": "coreml:ane", "backend": "coreml", "role": "npu", "name": "Neural Engine", "vendor": "Acme", )"
            R"("device": {"kind": "npu", "model": "A1", "id": "ane0"}}])");
  EXPECT_EQ(record.at("timing"), Value(parts.timing));
  EXPECT_EQ(record.at("verification"), Value(parts.verification));
  EXPECT_EQ(record.at("pack_verified"), Value(true));
  EXPECT_EQ(record.at("comparable"), Value(false));  // stopped
  EXPECT_EQ(record.at("not_comparable_because").asList().at(0), Value("stopped"));
  // A stopped run keeps its null scores in the text.
  EXPECT_NE(toJson(record).find("\n \"scores\": null,\n"), std::string::npos);

  RecordParts unverified = stoppedParts(start, end);
  unverified.verification = Map{};
  const Map other = buildRecord(config, suite, unverified);
  // The id is made anew for each call, even from equal parts.
  EXPECT_NE(other.at("id"), record.at("id"));
  EXPECT_EQ(other.at("pack_verified"), Value(false)) << "no verdict counts as not verified";
}

// The box stage's pools and local-only targets add their keys after the
// fixed ones; "comparable" and "not_comparable_because" keep their places
// when the local-only verdict rewrites them.
TEST(BuildRecord, BoxAndLocalOnlyKeys) {
  const Clock::time_point start = Clock::now();
  RecordParts parts = stoppedParts(start, start);
  parts.stopped = false;
  // Given the backend and key of a target that counts as local-only. The coreml target stays in
  // the list beside it.
  Target local = target();
  local.backend = "onnxruntime";
  local.key = "trt-rtx-gpu";
  local.role = "gpu";
  parts.targets.push_back(local);
  parts.entries = {Map{{"target", "onnxruntime:trt-rtx-gpu"}}};
  parts.scores = Map{{"velkora", Value()}, {"box", Map{{"gpu", 190.0}}}};
  parts.box = Map{{"gpu", Map{{"score", 190.0}, {"cards", List{}}, {"attempts", List{}}}}};
  const Map record = buildRecord(RunConfig{}, Suite{}, parts);
  std::vector<std::string> keys = record.keys();
  // The first 14 keys, "schema" to "entries", are the same as in the test above, so the comparison
  // starts at "scores".
  EXPECT_EQ(std::vector<std::string>(keys.begin() + 14, keys.end()),
            (std::vector<std::string>{"scores", "box", "timing", "verification", "pack_verified", "comparable",
                                      "not_comparable_because", "local_only", "shared_scores", "shared_comparable",
                                      "shared_not_comparable_because"}));
  // The pool's own "score" is left out of "box", since the figure stands in scores.box.
  EXPECT_EQ(record.at("box"), Value(Map{{"gpu", Map{{"cards", List{}}, {"attempts", List{}}}}}));
  EXPECT_EQ(record.at("scores")["box"], Value(Map{{"gpu", 190.0}})) << "the scores keep the box scores";
  EXPECT_EQ(record.at("local_only"), Value(List{"onnxruntime:trt-rtx-gpu"}));
  EXPECT_EQ(record.at("shared_scores")["box"], Value(Map{{"gpu", 190.0}}));
  EXPECT_EQ(record.at("comparable"), Value(false));
  // The local-only reason is added after those that comparability found.
  EXPECT_EQ(record.at("not_comparable_because").asList().back(),
            Value("includes local-only results (TensorRT for RTX)"));

  parts.scores.reset();  // no scores: no shared ones either
  EXPECT_FALSE(buildRecord(RunConfig{}, Suite{}, parts).contains("local_only"));
}

TEST(BuildRecord, DurationRoundsAsPythonDoes) {
  // Rounding follows the double's true value, not its decimal text: 1.005 is stored just below the
  // half and gives 1.0, 0.015 likewise gives 0.01, but 0.005 is stored just above and gives 0.01.
  // The negative case has the end before the start.
  struct Case {
    std::int64_t micros;
    double want;
  };
  // round(us / 1e6, 2) in Python.
  const Case cases[] = {{2675000, 2.67}, {1005000, 1.0}, {0, 0.0},   {125, 0.0},
                        {1234567, 1.23}, {15000, 0.01},  {5000, 0.01}, {-2500, -0.0}};
  const Clock::time_point start = Clock::now();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.micros);
    const Map record =
        buildRecord(RunConfig{}, Suite{}, stoppedParts(start, start + std::chrono::microseconds(c.micros)));
    // Compared as text because -0.0 == 0.0 as numbers, while the printed forms differ.
    EXPECT_EQ(pyJsonDumps(record.at("duration_s")), pyJsonDumps(c.want));
  }
}

TEST(ToJson, CleanedRecordWithIndentOne) {
  // Keys with a leading underscore go at both levels, NaN and infinity become null, and é is
  // escaped to ASCII. A plain false or null stays.
  const Map rec{{"schema", kResultSchema}, {"_scratch", 1},        {"stopped", false},
                {"scores", Value()},       {"stats", Map{{"ips", kNaN}, {"l", List{1, kInf, "é"}}, {"_x", 2}}}};
  EXPECT_EQ(toJson(rec), R"({
 "schema": "velkora.result/4",
 "stopped": false,
 "scores": null,
 "stats": {
  "ips": null,
  "l": [
   1,
   null,
   "\u00e9"
  ]
 }
})");
}

// ---------------------------------------------------------------------------
// History rows

TEST(Summarize, GoldenRowOfALargeBatchHeadline) {
  // "yes" becomes true. The *_peak values come from scores.peak and npu, gpu and cpu from
  // scores.delivered, with null for a missing role; "targets" maps each target to the tops of its
  // peak. score_tier is there because the headline has a tier.
  EXPECT_EQ(pyJsonDumps(summarize(record(), "/data/results/x.json")),
            R"({"id": "0123abcd-0000-4000-8000-000000000000", "comparable": true, "pack_verified": false, )"
            R"("stable": true, "created": "2026-12-21T14:00:00+00:00", "score_version": "3.3", "chip": "Acme M9", )"
            R"("quick": true, "score": 12.5, "score_role": "gpu", "score_target": "mlx:gpu", "score_tier": "large", )"
            R"("score_precision": "fp16", "npu_peak": 9.0, "gpu_peak": null, "cpu_peak": 1.5, "npu": null, )"
            R"("gpu": 3.25, "cpu": null, "targets": {"mlx:gpu": 8.0, "coreml:cpu": null}, )"
            R"("path": "/data/results/x.json"})");
}

TEST(Summarize, RecordWithoutScores) {
  // Null and empty scores must give the same row, with no score_tier key at all.
  for (const Value& scores : {Value(), Value(Map{})}) {
    SCOPED_TRACE(pyJsonDumps(scores));
    Map rec = record();
    rec.set("scores", scores);
    // Without a config "quick" falls back to false.
    rec.erase("config");
    // Zero counts as false, the counterpart of the "yes" in record().
    rec.set("comparable", 0);
    EXPECT_EQ(pyJsonDumps(summarize(rec, "p")),
              R"({"id": "0123abcd-0000-4000-8000-000000000000", "comparable": false, "pack_verified": false, )"
              R"("stable": null, "created": "2026-12-21T14:00:00+00:00", "score_version": "3.3", "chip": "Acme M9", )"
              R"("quick": false, "score": null, "score_role": null, "score_target": null, "score_precision": null, )"
              R"("npu_peak": null, "gpu_peak": null, "cpu_peak": null, "npu": null, "gpu": null, "cpu": null, )"
              R"("targets": {}, "path": "p"})");
  }
  // "quick" present with null is kept as stored.
  Map rec = record();
  rec.set("config", Map{{"quick", Value()}});
  EXPECT_TRUE(summarize(rec, "p").at("quick").isNull());
}

// ---------------------------------------------------------------------------
// Record files

TEST_F(DataFolder, SaveRecordNamesTheFileByStampAndId) {
  // id8 is the part of the id that goes into the file name: its first eight characters, or all of
  // a shorter id. Letters, digits, "_" and "-" are accepted. In the last case the slashes stand
  // behind the eighth character and never reach the name.
  struct Case {
    const char* id;
    const char* id8;
  };
  const Case cases[] = {{"0123abcd-0000-4000-8000-000000000000", "0123abcd"},
                        {"abc", "abc"},
                        {"ABCD_EF-9", "ABCD_EF-"},
                        {"12345678/../../etc", "12345678"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    // The stamp is taken inside saveRecord, so it is bracketed by one before and one after the
    // call. The stamps have a fixed width, which lets them be compared as text.
    const std::string before = fileStamp(Clock::now());
    const fs::path path = saveRecord(record(c.id), dir_, false);
    const std::string after = fileStamp(Clock::now());
    EXPECT_EQ(path.parent_path(), dir_ / "results");
    const std::string name = path.filename().string();
    std::smatch m;
    ASSERT_TRUE(std::regex_match(name, m, std::regex(R"((\d{8}-\d{6})_(.*)\.json)"))) << name;
    EXPECT_EQ(m[2].str(), c.id8);
    EXPECT_LE(before, m[1].str());
    EXPECT_GE(after, m[1].str());
    EXPECT_EQ(readFile(path), toJson(record(c.id)));
    EXPECT_EQ(loadRecord(path), clean(Value(record(c.id))).asMap());
  }
  // With false as the third argument no history is started.
  EXPECT_FALSE(fs::exists(history()));
}

TEST_F(DataFolder, SaveRecordRefusesIdsThatCannotNameAFile) {
  struct Case {
    const char* label;
    Value id;
  };
  // Here the bad characters lie within the first eight, where the test above has them later. The
  // number is refused for its type although its digits would fit. The NUL case gives its length
  // explicitly, or the string would end at the NUL.
  const Case cases[] = {{"absent", Value()},           {"number", 12345678},      {"empty", ""},
                        {"slash", "ab/cdefgh"},         {"dot dot", "../abcdef"},  {"blank", "ab cd"},
                        {"non-ASCII", "\xc3\xa9" "abcdef"}, {"NUL", std::string("ab\0cd", 5)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Map rec = record();
    if (c.id.isNull()) {
      rec.erase("id");
    } else {
      rec.set("id", c.id);
    }
    EXPECT_THROW(saveRecord(rec, dir_, true), ArgumentError);
  }
  // The id is checked before anything is created, so a refused record leaves no folder behind.
  EXPECT_FALSE(fs::exists(dir_ / "results"));
  EXPECT_FALSE(fs::exists(history()));
}

TEST_F(DataFolder, RecordsSavedInOneSecondGetDistinctFiles) {
  // The two ids differ within their first eight characters, which keeps the names apart when the
  // stamps are equal.
  const fs::path a = saveRecord(record("aaaaaaaa-1"), dir_, true);
  const fs::path b = saveRecord(record("bbbbbbbb-2"), dir_, true);
  EXPECT_NE(a, b);
  EXPECT_TRUE(fs::exists(a));
  EXPECT_TRUE(fs::exists(b));
  const List rows = loadHistory(dir_);
  ASSERT_EQ(rows.size(), 2u);
  // Rows are kept oldest first, and "path" leads back to the record's file.
  EXPECT_EQ(rows[0]["path"], Value(a.string()));
  EXPECT_EQ(rows[1]["id"], Value("bbbbbbbb-2"));
  EXPECT_EQ(readFile(history()), indented(rows));
}

TEST_F(DataFolder, SaveRecordReportsFolderAndWriteFailures) {
  // "results" is taken by a file.
  write(dir_ / "results", "x");
  EXPECT_THROW(saveRecord(record(), dir_, true), FileSystemError);
  // A record that couldn't be written must not get a history row pointing at it.
  EXPECT_FALSE(fs::exists(history()));
  fs::remove(dir_ / "results");

  // The record's temporary is taken by a folder, for every stamp the save
  // can fall on.
  const Clock::time_point now = Clock::now();
  for (int s = 0; s < 3; ++s) {
    const std::string stamp = fileStamp(now + std::chrono::seconds(s));
    // 0123abcd is the start of record()'s default id. A folder of that name can't be opened as a
    // file for writing.
    fs::create_directories(dir_ / "results" / (stamp + "_0123abcd.json.tmp"));
  }
  EXPECT_THROW(saveRecord(record(), dir_, true), FileSystemError);
  EXPECT_FALSE(fs::exists(history()));
}

TEST_F(DataFolder, TheRecordFolderIsCheckedBeforeARun) {
  // Creates the folder if it is missing and tries a write with a probe file.
  checkRecordFolder(dir_);
  EXPECT_TRUE(fs::is_directory(dir_ / "results"));
  EXPECT_TRUE(fs::is_empty(dir_ / "results")) << "the probe file is removed";

  fs::remove(dir_ / "results");
  write(dir_ / "results", "x");
  // Caught by hand because the error's contents matter: it has to name the results folder and
  // carry the system's error code.
  try {
    checkRecordFolder(dir_);
    FAIL() << "no error";
  } catch (const FileSystemError& e) {
    EXPECT_EQ(e.path(), (dir_ / "results").string());
    EXPECT_EQ(e.osError(), ENOTDIR);
  }
}

TEST_F(DataFolder, HistoryWriteFailureIsToldAndKeepsTheOldHistory) {
  seedHistory(3);
  const std::string old = readFile(history());
  // The history is written through this temporary, so a folder in its place makes the write fail
  // while the history itself stays readable.
  fs::create_directory(dir_ / "history_v2.json.tmp");
  HistoryUpdate update;
  // Does not throw: the record is already on disk, so the failed history update is handed back
  // through the last argument.
  const fs::path path = saveRecord(record(), dir_, true, &update);
  EXPECT_TRUE(fs::exists(path));
  EXPECT_EQ(readFile(history()), old);
  ASSERT_TRUE(update.failure);
  EXPECT_NE(update.failure->find((dir_ / "history_v2.json.tmp").string()), std::string::npos) << *update.failure;
  EXPECT_FALSE(update.setAside);

  // The returned rows include the new one although the file could not be written; the next check
  // shows the file unchanged.
  const List rows = appendHistory(Map{{"id", "new"}}, dir_);
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows.back()["id"], Value("new"));
  EXPECT_EQ(readFile(history()), old);

  // A full disk: the record is saved, the history is not, and nothing is
  // left half-written beside it.
  fs::remove(dir_ / "history_v2.json.tmp");
  if (fs::exists("/dev/full")) {
    // Opening /dev/full works but writing to it fails for lack of space, so this reaches the write
    // error and not the open error of the folder case.
    fs::create_symlink("/dev/full", dir_ / "history_v2.json.tmp");
    HistoryUpdate full;
    EXPECT_TRUE(fs::exists(saveRecord(record(), dir_, true, &full)));
    ASSERT_TRUE(full.failure);
    EXPECT_NE(full.failure->find("No space left on device"), std::string::npos) << *full.failure;
    EXPECT_EQ(readFile(history()), old);
    // symlink_status looks at the link itself; following it would report on /dev/full instead.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / "history_v2.json.tmp")));
  }

  // A history that is written tells nothing.
  HistoryUpdate fine{std::string("stale"), fs::path("stale")};
  // The stale values put in beforehand must be cleared, so a caller can reuse one HistoryUpdate.
  appendHistory(Map{{"id", "newer"}}, dir_, &fine);
  EXPECT_FALSE(fine.failure);
  EXPECT_FALSE(fine.setAside);
}

TEST_F(DataFolder, LoadRecordFailures) {
  write(dir_ / "bad.json", "{\"id\": ");
  write(dir_ / "list.json", "[1, 2]");
  fs::create_directory(dir_ / "folder.json");
  // The exception type tells the cause: FileSystemError for a file that can't be read, FormatError
  // for text that is no JSON, TypeError for valid JSON that is no object.
  EXPECT_THROW(loadRecord(dir_ / "absent.json"), FileSystemError);
  EXPECT_THROW(loadRecord(dir_ / "folder.json"), FileSystemError);
  EXPECT_THROW(loadRecord(dir_ / "bad.json"), FormatError);
  EXPECT_THROW(loadRecord(dir_ / "list.json"), TypeError);
  // NaN is accepted as in Python's json module, and 1e999 exceeds the range of a double and
  // becomes infinity. Loading keeps such values; it is toJson that turns them into null.
  write(dir_ / "ok.json", R"({"id": "x", "v": NaN, "w": 1e999})");
  const Map rec = loadRecord(dir_ / "ok.json");
  EXPECT_TRUE(std::isnan(rec.at("v").asDouble()));
  EXPECT_EQ(rec.at("w"), Value(kInf));
}

// ---------------------------------------------------------------------------
// Run history

TEST_F(DataFolder, AppendKeepsTheNewest200Rows) {
  struct Case {
    int before;
    std::size_t after;
    const char* first;
  };
  // The cap counts the new row: 250 + 1 makes 251, the oldest 51 go, and the first one left is
  // r51. With 199 + 1 nothing is dropped.
  const Case cases[] = {{0, 1, "new"}, {199, 200, "r0"}, {200, 200, "r1"}, {250, 200, "r51"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.before);
    fs::remove(history());
    // Zero stands for no history file at all, not for an empty list.
    if (c.before > 0) seedHistory(c.before);
    const List rows = appendHistory(Map{{"id", "new"}, {"score", kNaN}, {"_internal", 1}}, dir_);
    ASSERT_EQ(rows.size(), c.after);
    EXPECT_EQ(rows.front()["id"], Value(c.first));
    // The appended row is cleaned like a record: NaN becomes null and the underscore key is gone.
    EXPECT_EQ(pyJsonDumps(rows.back()), R"({"id": "new", "score": null})");
    EXPECT_EQ(loadHistory(dir_), rows);
  }
}

TEST_F(DataFolder, LoadHistoryFiltersRows) {
  // Rows are judged by npu, gpu and cpu alone: each may be absent, null or a finite number.
  // Booleans don't count as numbers, 1e999 overflows to infinity, and elements that are no objects
  // are dropped too.
  write(history(), R"([
    {"id": "kept: no role keys"},
    {"id": "kept: null, integer, finite", "npu": null, "gpu": 3, "cpu": 1.5},
    {"id": "kept: other keys are not checked", "score": NaN, "targets": {"x": Infinity}, "big": 1e999},
    {"id": "npu text", "npu": "12.5"},
    {"id": "gpu true", "gpu": true},
    {"id": "cpu false", "cpu": false},
    {"id": "npu NaN", "npu": NaN},
    {"id": "gpu Infinity", "gpu": Infinity},
    {"id": "cpu -Infinity", "cpu": -Infinity},
    {"id": "npu overflows", "npu": 1e999},
    {"id": "npu list", "npu": [1]},
    [1, 2], "text", 7, null
  ])");
  const List rows = loadHistory(dir_);
  std::vector<std::string> ids;
  for (const Value& row : rows) ids.push_back(row["id"].asString());
  EXPECT_EQ(ids, (std::vector<std::string>{"kept: no role keys", "kept: null, integer, finite",
                                           "kept: other keys are not checked"}));
  EXPECT_TRUE(std::isnan(rows[2]["score"].asDouble()));
  EXPECT_EQ(rows[2]["big"], Value(kInf));

  // The next append rewrites what was loaded: dropped rows are gone, and
  // non-finite values of kept rows are written the way Python writes them.
  appendHistory(Map{{"id", "new"}}, dir_);
  const std::string text = readFile(history());
  // The three kept rows and the new one.
  EXPECT_EQ(loadHistory(dir_).size(), 4u);
  EXPECT_NE(text.find("\"score\": NaN"), std::string::npos);
  EXPECT_EQ(text.find("npu text"), std::string::npos);
}

TEST_F(DataFolder, UnusableHistoryFilesLoadEmpty) {
  struct Case {
    const char* label;
    const char* text;
  };
  // In contrast to a bad row, which is dropped by itself, each of these makes the whole file
  // unusable. The result is an empty list and no exception.
  const Case cases[] = {{"object", R"({"rows": []})"}, {"null", "null"},   {"not JSON", "[{\"id\": "},
                        {"empty", ""},                 {"bad UTF-8", "[\"\xff\"]"}};
  // No history file exists yet at this point.
  EXPECT_TRUE(loadHistory(dir_).empty());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    write(history(), c.text);
    EXPECT_TRUE(loadHistory(dir_).empty());
  }
  fs::remove(history());
  fs::create_directory(history());
  EXPECT_TRUE(loadHistory(dir_).empty());
}

TEST_F(DataFolder, AHistoryThatDoesNotDecodeIsSetAsideBeforeTheAppend) {
  struct Case {
    const char* label;
    const char* text;
  };
  const Case cases[] = {{"truncated", "[{\"id\": \"r0\"}, {\"id\": "}, {"object", R"({"rows": [{"id": "r0"}]})"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Clears what the previous case left, so that exactly one file is expected below.
    for (const fs::path& p : setAside()) fs::remove(p);
    write(history(), c.text);
    HistoryUpdate update;
    const List rows = appendHistory(Map{{"id", "new"}}, dir_, &update);
    // Even the row r0, readable in both texts, isn't carried over: the append starts a new
    // history, and the old text lives on in the file set aside.
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(loadHistory(dir_), rows);
    const std::vector<fs::path> aside = setAside();
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(update.setAside, std::optional<fs::path>(aside[0]));
    EXPECT_FALSE(update.failure);
    EXPECT_EQ(readFile(aside[0]), c.text);
    // The optional number at the end separates names that fall on the same second.
    EXPECT_TRUE(std::regex_match(aside[0].filename().string(),
                                 std::regex(R"(history_v2\.json\.bad-\d{8}-\d{6}(-\d+)?)")));
  }

  // A second damaged file within the same second never replaces the first.
  for (const fs::path& p : setAside()) fs::remove(p);
  write(history(), "first damage");
  // No HistoryUpdate is passed; the damaged file is kept all the same.
  appendHistory(Map{{"id", "a"}}, dir_);
  write(history(), "second damage");
  appendHistory(Map{{"id", "b"}}, dir_);
  std::vector<std::string> texts;
  for (const fs::path& p : setAside()) texts.push_back(readFile(p));
  std::sort(texts.begin(), texts.end());
  // Compared by content, so the test holds whether or not both appends fall within one second.
  EXPECT_EQ(texts, (std::vector<std::string>{"first damage", "second damage"}));
}

TEST_F(DataFolder, AHistoryThatIsNoRegularFileIsNeitherReadNorLost) {
  struct Case {
    const char* label;
    std::function<void()> make;
    bool folder;
  };
  const Case cases[] = {
      // A FIFO would block the reader for ever.
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(history().c_str(), 0600), 0); }, false},
      {"folder", [&] { fs::create_directory(history()); }, true},
      // Far larger than 200 rows can be (sparse: nothing is written).
      {"huge", [&] {
         write(history(), "[");
         // 64 MiB, 67,108,864 bytes, although the "[" is all that was ever written.
         fs::resize_file(history(), std::uintmax_t{64} << 20);
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // remove_all rather than remove, as the entry set aside may be a folder.
    for (const fs::path& p : setAside()) fs::remove_all(p);
    fs::remove_all(history());
    c.make();
    EXPECT_TRUE(loadHistory(dir_).empty());
    const List rows = appendHistory(Map{{"id", "new"}}, dir_);
    ASSERT_EQ(rows.size(), 1u);
    // Checks the entry itself without following a link: a new regular file has taken the place of
    // what stood there.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(history())));
    EXPECT_EQ(loadHistory(dir_), rows);
    const std::vector<fs::path> aside = setAside();
    ASSERT_EQ(aside.size(), 1u);
    // The odd entry was moved as it was, so a folder is still a folder under its new name.
    EXPECT_EQ(fs::is_directory(aside[0]), c.folder);
  }
}

TEST_F(DataFolder, AHistoryWithDroppedRowsIsNotSetAside) {
  // r0 is dropped for its text npu, leaving r1 and the new row. The file as a whole decodes, so
  // losing a row this way is not treated as damage.
  write(history(), R"([{"id": "r0", "npu": "x"}, {"id": "r1"}])");
  EXPECT_EQ(appendHistory(Map{{"id", "new"}}, dir_).size(), 2u);
  EXPECT_TRUE(setAside().empty());
}

// Whether some descriptor waits for the flock on `path` (a "->" line of
// /proc/locks naming the file's inode).
bool waitingForLock(const fs::path& path) {
  struct stat st {};
  // No lock file yet means no one can be waiting; the caller keeps polling.
  if (::stat(path.c_str(), &st) != 0) return false;
  // In /proc/locks the inode follows a colon and ends with a space. Both are part of the search
  // text, so that inode 12 matches neither 112 nor 123.
  const std::string inode = ":" + std::to_string(st.st_ino) + " ";
  std::ifstream locks("/proc/locks");
  for (std::string line; std::getline(locks, line);) {
    if (line.find(" -> FLOCK ") != std::string::npos && line.find(inode) != std::string::npos) return true;
  }
  return false;
}

TEST_F(DataFolder, AnAppendWaitsForAnotherWritersAppend) {
  if (!fs::exists("/proc/locks")) GTEST_SKIP() << "no /proc/locks to see a waiting lock";
  // The command line and the application both append to the history of one
  // data folder. The other writer has read the history and holds its lock.
  seedHistory(1);
  // The lock is taken on a file of its own beside the history, and both writers have to use this
  // same name.
  const fs::path lock = dir_ / "history_v2.json.lock";
  // flock belongs to the open file description, so this second open of the file conflicts with our
  // append even within one process, just as another process would.
  const int other = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(other, 0);
  ASSERT_EQ(::flock(other, LOCK_EX), 0);

  // Atomic because the thread sets it while the main thread polls it.
  std::atomic<bool> done{false};
  std::thread ours([&] {
    appendHistory(Map{{"id", "ours"}}, dir_);
    done = true;
  });
  // Our append either ran through or waits for the lock.
  while (!done && !waitingForLock(lock)) std::this_thread::yield();
  // The other writer finishes its append of what it had read, then lets go.
  write(history(), indented(List{Map{{"id", "r0"}, {"npu", 0.0}}, Map{{"id", "theirs"}}}));
  ::flock(other, LOCK_UN);
  ::close(other);
  // The history may be read after this point, when our append is known to have finished.
  ours.join();

  std::vector<std::string> ids;
  for (const Value& row : loadHistory(dir_)) ids.push_back(row["id"].asString());
  // "theirs" is written while our append waits, so it survives if the append reads the history
  // after it has the lock. Reading before that would see r0 alone and overwrite the other writer's
  // row.
  EXPECT_EQ(ids, (std::vector<std::string>{"r0", "theirs", "ours"}));
}

}  // namespace
}  // namespace velkora
