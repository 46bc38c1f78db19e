// `velkora-cli run` as a user runs it: the launcher from the stage folder,
// real worker processes, the scripted test engines found through the dynamic
// linker's path, and the tiny pack.
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "velkora/definitions/settings.hpp"
#include "velkora/formats/base64.hpp"
#include "velkora/formats/pyjson.hpp"
#include "velkora/store/store_lock.hpp"
#include "velkora/test_support/child_process.hpp"
#include "velkora/test_support/files.hpp"
#include "velkora/test_support/python.hpp"
#include "velkora/test_support/stage_layout.hpp"
#include "velkora/test_support/temp_dir.hpp"

namespace velkora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using test_support::TempDir;

using test_support::readFile;

// The installed layout without the real engine plug-ins, so the runs here use
// the scripted test engines found through the linker's path. Made once per
// test program.
const std::string& cliProgram() {
  static const auto layout = test_support::layOutStage(
      fs::path(VELKORA_CLI_PROGRAM).parent_path(),
      {"velkora-cli", "velkora-worker", "velkora-worker-x86_64", "libvelkora_native.so"}, "velkora_run_layout");
  static const std::string program = (layout->path() / "velkora-cli").string();
  return program;
}

// The command in a process group of its own (as a shell runs a foreground
// job), so a test can signal the group the way Ctrl-C at a terminal does.
class Cli {
 public:
  // `adjust` changes how the command is started (closed streams, a umask);
  // `program` replaces the command line's launcher.
  Cli(const std::vector<std::string>& args, const std::map<std::string, std::string>& env, const fs::path& errFile,
      const std::function<void(test_support::ChildOptions&)>& adjust = {}, const std::string& program = {})
      : child_([&] {
          test_support::ChildOptions options;
          options.args = {program.empty() ? cliProgram() : program};
          options.args.insert(options.args.end(), args.begin(), args.end());
          for (const auto& [k, v] : env) options.env[k] = v;
          options.in = test_support::Stream::null();
          options.err = test_support::Stream::toFile(errFile);
          options.ownGroup = true;
          if (adjust) adjust(options);
          return options;
        }()) {}

  // Reads standard output until `text` appears or the time is up.
  bool waitFor(const std::string& text, std::chrono::seconds limit) {
    return child_.waitForOutput([&](const std::string& out) { return out.find(text) != std::string::npos; }, limit);
  }
  // Reads to the end and waits for the exit status; none on time-out.
  std::optional<int> finish(std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    child_.waitForEndOfOutput(limit);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    return child_.wait(std::max(left, std::chrono::milliseconds(0)));
  }
  void interrupt() { child_.signal(SIGINT); }
  // To the whole group, as a terminal does.
  void signalGroup(int sig) { child_.signal(sig); }
  pid_t pid() const { return child_.pid(); }
  // True while any process of the command's group is alive (workers too).
  bool groupAlive() const { return child_.groupAlive(); }
  std::string output() const { return child_.out(); }

 private:
  test_support::ChildProcess child_;
};

// The raw_ and ref_ scratch files left in the worker folder.
std::vector<std::string> scratchLeft(const fs::path& data) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(data / "worker", ec)) out.push_back(e.path().filename().string());
  return out;
}

// The generator's tiny pack, made once by the build; the runs only read it.
fs::path builtPack() { return VELKORA_BUILT_TINY_PACK; }

// The test engines, and a UTF-8 locale whatever the caller's is.
std::map<std::string, std::string> testEngineEnv(std::map<std::string, std::string> extra = {}) {
  extra["LD_LIBRARY_PATH"] = std::string(VELKORA_TEST_ENGINES_DIR) + "/table";
  extra.try_emplace("LC_ALL", "C.UTF-8");
  return extra;
}

class RunCommandTest : public ::testing::Test {
 protected:
  static fs::path pack() { return builtPack(); }
  std::map<std::string, std::string> engineEnv(std::map<std::string, std::string> extra = {}) const {
    return testEngineEnv(std::move(extra));
  }
  std::vector<std::string> args(std::vector<std::string> more = {}) const {
    std::vector<std::string> a{"run", "--data", data_.path().string(), "--workloads", pack().string()};
    a.insert(a.end(), more.begin(), more.end());
    return a;
  }
  fs::path errFile() const { return dir_.path() / "stderr.txt"; }
  std::size_t savedRecords() const {
    const fs::path results = data_.path() / "results";
    if (!fs::exists(results)) return 0;
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(results), fs::directory_iterator()));
  }
  // No process of the command's group is left, within a few seconds.
  static bool groupEnds(const Cli& cli) {
    for (int i = 0; i < 100 && cli.groupAlive(); ++i) std::this_thread::sleep_for(50ms);
    return !cli.groupAlive();
  }

  TempDir dir_;
  TempDir data_;
};


TEST_F(RunCommandTest, QuickRunSavesARecordAndItsHistoryRow) {
  Cli cli(args({"--quick"}), engineEnv({{"VKTEST_VIRTUAL_CLOCK", "1"}}), errFile());
  const std::optional<int> status = cli.finish(240s);
  ASSERT_TRUE(status.has_value()) << cli.output();
  ASSERT_EQ(*status, 0) << cli.output() << readFile(errFile());

  const std::string& out = cli.output();
  EXPECT_NE(out.find("steps planned"), std::string::npos) << out;
  EXPECT_NE(out.find("[1/"), std::string::npos) << out;  // plain lines: not a terminal
  EXPECT_EQ(out.find("\x1b["), std::string::npos) << out;
  EXPECT_NE(out.find("\nok   "), std::string::npos) << out;
  // The test engine echoes its inputs, so no output matches a reference and
  // no peak counts: the headline says so.
  EXPECT_NE(out.find("VELKORA SCORE  —  (no peak result)\n"), std::string::npos) << out;

  const std::size_t at = out.rfind("Record: ");
  ASSERT_NE(at, std::string::npos) << out;
  const fs::path record = out.substr(at + 8, out.find('\n', at) - at - 8);
  EXPECT_EQ(record.parent_path(), data_.path() / "results");
  ASSERT_TRUE(fs::is_regular_file(record));
  const Value doc = parseJson(readFile(record));
  EXPECT_EQ(doc["schema"], Value("velkora.result/4"));
  EXPECT_EQ(doc["stopped"], Value(false));
  EXPECT_EQ(doc["config"]["quick"], Value(true));
  EXPECT_TRUE(doc["machine_id"].isString());
  EXPECT_EQ(savedRecords(), 1u);

  const Value history = parseJson(readFile(data_.path() / "history_v2.json"));
  ASSERT_TRUE(history.isList());
  ASSERT_EQ(history.asList().size(), 1u);
  EXPECT_EQ(history.asList()[0]["id"], doc["id"]);

  // Python reads the record and writes it back byte for byte.
  EXPECT_TRUE(test_support::pythonRewritesJsonUnchanged(record));

  // The report follows the record: its file, the latest copy, the record's id.
  const std::size_t reportAt = out.find("Report: ", at);
  ASSERT_NE(reportAt, std::string::npos) << out;
  const fs::path report = out.substr(reportAt + 8, out.find('\n', reportAt) - reportAt - 8);
  EXPECT_EQ(report.parent_path(), data_.path() / "reports");
  const std::string page = readFile(report);
  EXPECT_NE(page.find("record " + doc["id"].asString()), std::string::npos);
  EXPECT_EQ(readFile(data_.path() / "latest_report.html"), page);

  EXPECT_TRUE(groupEnds(cli));  // every worker ended with the run
}

// A report that cannot be written is told; the run still ends saved.
TEST_F(RunCommandTest, FailedReportKeepsTheSavedRecord) {
  test_support::writeFile(data_.path() / "reports", "a file where the reports folder goes");
  Cli cli(args({"--quick"}), engineEnv({{"VKTEST_VIRTUAL_CLOCK", "1"}}), errFile());
  const std::optional<int> status = cli.finish(240s);
  ASSERT_TRUE(status.has_value()) << cli.output();
  EXPECT_EQ(*status, 0) << cli.output() << readFile(errFile());
  const std::string& out = cli.output();
  const std::size_t at = out.find("Record: ");
  ASSERT_NE(at, std::string::npos) << out;
  EXPECT_NE(out.find("\nHTML report unavailable: ", at), std::string::npos) << out;
  EXPECT_EQ(out.find("Report: "), std::string::npos) << out;
  EXPECT_EQ(savedRecords(), 1u);
}

TEST_F(RunCommandTest, CtrlCStopsTheRunAndSavesNothing) {
  // Attempts slow enough that the stop lands inside one.
  Cli cli(args(), engineEnv({{"VKTEST_PREDICT_SECONDS", "0.05"}}), errFile());
  ASSERT_TRUE(cli.waitFor("[1/", 120s)) << cli.output() << readFile(errFile());
  std::this_thread::sleep_for(500ms);
  cli.interrupt();  // the whole group, as a terminal does
  const std::optional<int> status = cli.finish(60s);
  ASSERT_TRUE(status.has_value()) << cli.output();
  EXPECT_EQ(*status, 130) << cli.output() << readFile(errFile());
  EXPECT_NE(cli.output().find("Stopping"), std::string::npos) << cli.output();
  EXPECT_NE(cli.output().find("Run stopped; nothing was saved."), std::string::npos) << cli.output();
  EXPECT_EQ(savedRecords(), 0u);
  EXPECT_FALSE(fs::exists(data_.path() / "history_v2.json"));
  // A worker that had died of the Ctrl-C would show as a crashed attempt.
  EXPECT_EQ(cli.output().find("crashed"), std::string::npos) << cli.output();
  EXPECT_TRUE(groupEnds(cli));
  EXPECT_TRUE(StoreLock::tryAcquire(data_.path() / "store" / "lock").has_value());
}

TEST_F(RunCommandTest, SecondCtrlCEndsAtOnce) {
  Cli cli(args(), engineEnv({{"VKTEST_PREDICT_SECONDS", "0.05"}}), errFile());
  ASSERT_TRUE(cli.waitFor("[1/", 120s)) << cli.output() << readFile(errFile());
  cli.interrupt();
  ASSERT_TRUE(cli.waitFor("Stopping", 10s)) << cli.output();
  const auto started = std::chrono::steady_clock::now();
  cli.interrupt();
  const std::optional<int> status = cli.finish(10s);
  ASSERT_TRUE(status.has_value()) << cli.output();
  EXPECT_EQ(*status, 130);
  // Well within the executor's grace before it would kill the worker.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_NE(cli.output().find("Stopped at once; nothing was saved."), std::string::npos) << cli.output();
  EXPECT_EQ(savedRecords(), 0u);
  EXPECT_TRUE(groupEnds(cli));
  // Its workers were ended with it and left no scratch files.
  EXPECT_EQ(scratchLeft(data_.path()), std::vector<std::string>{});
}

// ---- the fault table ----------------------------------------------------------
// Each row makes one fault a user or the machine can make, runs the command
// and checks its exit status, the lines it printed, what is on disk after,
// and that no process of its group is left.

// One run of the table: its own data folder and how the command is started.
struct FaultRun {
  fs::path data;
  std::vector<std::string> args;  // after the program
  std::map<std::string, std::string> env;
  std::optional<StoreLock> held;  // a lock this process holds during the run
  std::function<void(test_support::ChildOptions&)> start;  // how the command is started
  std::string program;                                     // none: the command line's launcher
  std::function<void(Cli&)> during;                        // what the test does while the command runs
  std::string out, err;                                    // what the command printed, once it has ended
  std::string before;                                      // what the fault's making kept for the checks
};

struct Fault {
  const char* name;
  std::function<void(FaultRun&)> make;  // the fault, made before the run
  int status;
  std::vector<std::string> out;                // texts standard output holds
  std::vector<std::string> err;                // texts standard error holds
  std::function<void(const FaultRun&)> after;  // what is on disk after
  std::vector<std::string> notOut;             // texts standard output must not hold
};

std::size_t recordsIn(const fs::path& data) {
  const fs::path results = data / "results";
  std::error_code ec;
  if (!fs::is_directory(results, ec)) return 0;
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(results), fs::directory_iterator()));
}

// The names in the data folder beginning with `prefix`.
std::vector<fs::path> namesIn(const fs::path& data, const std::string& prefix) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(data))
    if (e.path().filename().string().starts_with(prefix)) out.push_back(e.path());
  return out;
}

// The processes the command started (its worker programs).
std::vector<pid_t> childrenOf(pid_t pid) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::istringstream children(readFile(task.path() / "children"));
    for (pid_t child; children >> child;) out.push_back(child);
  }
  return out;
}

// Sends `sig` once the first attempt has ended, to the command alone or (as
// a terminal does) to its whole group.
std::function<void(Cli&)> signalOnceRunning(int sig, bool group) {
  return [sig, group](Cli& cli) {
    ASSERT_TRUE(cli.waitFor("[2/", 120s)) << cli.output();
    if (group) {
      cli.signalGroup(sig);
    } else {
      ASSERT_EQ(::kill(cli.pid(), sig), 0);
    }
  };
}

// The record the run saved (the only one).
Value savedRecord(const fs::path& data) {
  for (const auto& e : fs::directory_iterator(data / "results")) return parseJson(readFile(e.path()));
  return Value();
}

std::size_t historyRows(const fs::path& data) {
  const Value history = parseJson(readFile(data / "history_v2.json"));
  return history.isList() ? history.asList().size() : 0;
}

// The built tiny pack in r.data/pack with one Core ML variant left, run by
// the real Core ML engine of the stage (not the scripted ones) once, so the
// compile cache holds its entry; then `damage` changes the model's files
// under the same manifest digest. `before` keeps the entry's sidecar.
constexpr const char* kCachedVariant = "mobilenet_v3/mobilenet_v3_fp16.mlpackage";

void warmCacheThenDamage(FaultRun& r, const std::function<void(const fs::path& model)>& damage) {
  const fs::path pack = r.data / "pack";
  fs::copy(builtPack(), pack, fs::copy_options::recursive);
  Value manifest = parseJson(readFile(pack / "manifest.json"));
  List kept;
  for (const Value& w : manifest["workloads"].asList()) {
    if (w["id"].asString() != "mobilenet_v3") continue;
    Value one = w;
    List variants;
    for (const Value& v : w["variants"].asList())
      if (v["id"].asString() == "mobilenet_v3.coreml.fp16") variants.push_back(v);
    one.asMap().set("variants", std::move(variants));
    kept.push_back(std::move(one));
  }
  manifest.asMap().set("workloads", std::move(kept));
  test_support::writeFile(pack / "manifest.json", compactJson(manifest));

  r.program = VELKORA_CLI_PROGRAM;
  r.env.erase("LD_LIBRARY_PATH");
  r.env.erase("VKTEST_VIRTUAL_CLOCK");
  r.args = {"run", "--quick", "--data", (r.data / "data").string(), "--workloads", pack.string()};
  {
    Cli warm(r.args, r.env, r.data / "warm_stderr.txt", {}, r.program);
    ASSERT_EQ(warm.finish(240s), std::optional<int>(0)) << warm.output() << readFile(r.data / "warm_stderr.txt");
  }
  std::vector<fs::path> entries;
  for (const auto& e : fs::directory_iterator(r.data / "data" / "coreml_cache")) entries.push_back(e.path());
  ASSERT_EQ(entries.size(), 1u);
  r.before = readFile(entries[0] / "model.mlmodelc.sha256");
  damage(pack / kCachedVariant);
}

// After a run over a damaged model: the record says which file failed, no
// score counts as verified and the cache entry was compiled anew, so the
// measured outputs are those of the changed model (`gatePasses`).
void damagedAndCompiledAnew(const FaultRun& r, bool gatePasses) {
  const fs::path data = r.data / "data";
  ASSERT_EQ(recordsIn(data), 2u);
  EXPECT_EQ(historyRows(data), 2u);
  Value record;
  for (const auto& e : fs::directory_iterator(data / "results")) {
    const Value v = parseJson(readFile(e.path()));
    if (v["verification"]["mismatched"].isList() && !v["verification"]["mismatched"].asList().empty()) record = v;
  }
  ASSERT_TRUE(record.isMap()) << "no record of the damaged run";
  EXPECT_EQ(compactJson(record["verification"]["mismatched"]),
            compactJson(List{Map{{"path", (r.data / "pack" / kCachedVariant).string()}, {"why", "hash mismatch"}}}));
  EXPECT_EQ(record["scores"]["targets"]["coreml:cpu"]["overall"]["verified"], Value(false));
  ASSERT_EQ(record["entries"].asList().size(), 1u);
  EXPECT_EQ(record["entries"].asList()[0]["stats"]["gate_pass"], Value(gatePasses));
  for (const auto& e : fs::directory_iterator(data / "coreml_cache")) {
    EXPECT_NE(readFile(e.path() / "model.mlmodelc.sha256"), r.before) << "served from the old compile";
  }
}

// The rows, made once.
const std::vector<Fault>& faultTable() {
  const auto nothingSaved = [](const FaultRun& r) {
    EXPECT_EQ(recordsIn(r.data), 0u);
    EXPECT_FALSE(fs::exists(fs::symlink_status(r.data / "history_v2.json")));
  };
  // A stop as a confirmed Ctrl-C makes it: said so, nothing saved, no scratch left.
  const std::vector<std::string> stoppedLines = {"Stopping after the attempt under way",
                                                 "Run stopped; nothing was saved."};
  const auto stoppedClean = [=](const FaultRun& r) {
    nothingSaved(r);
    EXPECT_EQ(scratchLeft(r.data), std::vector<std::string>{});
  };
  const auto savedWithNothingInTheLock = [](const FaultRun& r) {
    EXPECT_EQ(recordsIn(r.data), 1u);
    EXPECT_EQ(historyRows(r.data), 1u);
    // Nothing the command printed went into a file it opened.
    EXPECT_EQ(fs::file_size(r.data / "store" / "lock"), 0u);
  };
  static const std::vector<Fault> faults = {
      {"store busy",
       [](FaultRun& r) {
         r.held = StoreLock::tryAcquire(r.data / "store" / "lock");
         ASSERT_TRUE(r.held.has_value());
       },
       1,
       {},
       {"A benchmark or another download is using the Velkora files."},
       nothingSaved},
      {"an unopenable lock",
       // As a store left by another user's run would be, but unopenable for
       // root too: a folder where the lock file belongs.
       [](FaultRun& r) { fs::create_directories(r.data / "store" / "lock"); },
       1,
       {},
       {"velkora-cli run: Cannot open the store lock, path = '", "/store/lock' (OS Error: Is a directory"},
       [=](const FaultRun& r) {
         nothingSaved(r);
         EXPECT_EQ(r.err.find("is using the Velkora files"), std::string::npos);
       }},
      {"a broken results folder (a file in its place)",
       [](FaultRun& r) { test_support::writeFile(r.data / "results", "x"); },
       1,
       {},
       {"velkora-cli run: Creation failed, path = '", "/results' (OS Error: Not a directory"},
       [](const FaultRun& r) { EXPECT_TRUE(fs::is_regular_file(r.data / "results")); },
       {"steps planned"}},  // failed at once, before measuring
      {"a results folder that refuses writes (one on sysfs, for root too)",
       [](FaultRun& r) { fs::create_directory_symlink("/sys", r.data / "results"); },
       1,
       {},
       {"velkora-cli run: Cannot write records, path = '", "/results' (OS Error: "},
       [](const FaultRun& r) {
         // sysfs refuses new files; a container may mount it read-only instead.
         EXPECT_TRUE(r.err.find("Permission denied") != std::string::npos ||
                     r.err.find("Read-only file system") != std::string::npos)
             << r.err;
         EXPECT_TRUE(fs::is_symlink(r.data / "results"));
         EXPECT_FALSE(fs::exists(fs::symlink_status(r.data / "history_v2.json")));
         EXPECT_EQ(scratchLeft(r.data), std::vector<std::string>{});
       },
       {"steps planned"}},  // failed at once, before measuring
      {"an unwritable default data folder",
       [](FaultRun& r) {
         test_support::writeFile(r.data / "plain", "a file where the data folder belongs");
         r.args = {"run", "--quick", "--workloads", builtPack().string()};
         r.env["XDG_DATA_HOME"] = (r.data / "plain").string();
       },
       0,
       {"Record: "},
       {"Velkora warning: the data folder ", "/plain/Velkora cannot be written; this run uses the temporary folder "},
       [](const FaultRun& r) {
         // The temporary folder the start-up line names holds the record.
         const std::size_t at = r.out.find(" · data ");
         ASSERT_NE(at, std::string::npos) << r.out;
         const fs::path used = r.out.substr(at + 9, r.out.find(" · pack ") - at - 9);
         EXPECT_EQ(used.parent_path(), fs::temp_directory_path());
         EXPECT_EQ(used.filename().string().rfind("velkora_", 0), 0u) << used;
         EXPECT_EQ(recordsIn(used), 1u);
         fs::remove_all(used);
       }},
      {"HOME unset and a relative data folder",
       [](FaultRun& r) {
         r.args = {"run", "--quick", "--data", "rel", "--workloads", builtPack().string()};
         r.start = [data = r.data](test_support::ChildOptions& options) {
           options.env["HOME"] = std::nullopt;
           options.cwd = data;
         };
       },
       0,
       {"Record: "},
       {},
       [](const FaultRun& r) {
         // Every path the history keeps is absolute.
         const Value history = parseJson(readFile(r.data / "rel" / "history_v2.json"));
         ASSERT_TRUE(history.isList() && history.asList().size() == 1u) << compactJson(history);
         const fs::path record = history.asList()[0]["path"].asString();
         EXPECT_TRUE(record.is_absolute()) << record;
         EXPECT_EQ(record.parent_path(), r.data / "rel" / "results");
       }},
      {"no engine measures anything",
       [](FaultRun& r) { r.env["VKTEST_AVAILABLE"] = "0"; },
       1,
       {},
       {"No measurement succeeded"},
       nothingSaved},
      {"pack files missing",
       [](FaultRun& r) { r.args = {"run", "--quick", "--data", r.data.string(), "--workloads", VELKORA_TINY_PACK}; },
       1,
       {},
       // One file, named, and how to get it.
       {"velkora-cli run: 1 file this run needs has not been downloaded: net/net_fp16.mlxfn. scripts/benchmark "
        "places the whole workload pack (see the README).\n"},
       nothingSaved},
      {"a junk manifest",
       [](FaultRun& r) {
         test_support::writeFile(r.data / "junk" / "manifest.json", R"({"suite": "x" "workloads": []})");
         r.args = {"run", "--quick", "--data", r.data.string(), "--workloads", (r.data / "junk").string()};
       },
       1,
       {},
       {"velkora-cli run: FormatException: ", "/junk/manifest.json: Expecting ',' delimiter"},
       nothingSaved},
      {"no pack",
       [](FaultRun& r) {
         r.args = {"run", "--data", r.data.string(), "--workloads", (r.data / "nothing").string()};
       },
       1,
       {},
       {"velkora-cli run: "},
       nothingSaved},
      {"a FIFO history",
       [](FaultRun& r) { ASSERT_EQ(::mkfifo((r.data / "history_v2.json").c_str(), 0600), 0); },
       0,
       {"Record: "},
       {"Velkora note: the run history could not be read; it was set aside as ", "/history_v2.json.bad-"},
       [](const FaultRun& r) {
         EXPECT_EQ(recordsIn(r.data), 1u);
         EXPECT_EQ(historyRows(r.data), 1u);
         const std::vector<fs::path> aside = namesIn(r.data, "history_v2.json.bad-");
         ASSERT_EQ(aside.size(), 1u);
         EXPECT_TRUE(fs::is_fifo(aside[0]));
       }},
      {"a history on a full disk",
       [](FaultRun& r) { fs::create_symlink("/dev/full", r.data / "history_v2.json.tmp"); },
       0,
       {"Record: "},
       {"Velkora warning: the record was saved, but the run history was not updated: ", "No space left on device"},
       [](const FaultRun& r) {
         EXPECT_EQ(recordsIn(r.data), 1u);
         EXPECT_FALSE(fs::exists(fs::symlink_status(r.data / "history_v2.json")));
         EXPECT_FALSE(fs::exists(fs::symlink_status(r.data / "history_v2.json.tmp")));
       }},
      {"standard output closed",
       [](FaultRun& r) {
         r.start = [](test_support::ChildOptions& options) { options.out = test_support::Stream::closed(); };
       },
       0,
       {},
       {},
       savedWithNothingInTheLock},
      {"standard input, output and error closed",
       [](FaultRun& r) {
         r.start = [](test_support::ChildOptions& options) {
           options.in = options.out = options.err = test_support::Stream::closed();
         };
       },
       0,
       {},
       {},
       savedWithNothingInTheLock},
      {"umask 000",
       [](FaultRun& r) { r.start = [](test_support::ChildOptions& options) { options.umask = 0; }; },
       0,
       {"Record: "},
       {},
       [](const FaultRun& r) {
         EXPECT_EQ(recordsIn(r.data), 1u);
         EXPECT_EQ(historyRows(r.data), 1u);
         EXPECT_TRUE(fs::exists(r.data / "store" / "lock"));
         EXPECT_EQ(test_support::writableByOthers(r.data), std::vector<std::string>{});
       }},
      {"TERM=dumb on a terminal",
       [](FaultRun& r) {
         r.env["TERM"] = "dumb";
         r.start = [](test_support::ChildOptions& options) { options.out = test_support::Stream::terminal(); };
       },
       0,
       {"[1/", "\nok   ", "Record: "},
       {},
       [](const FaultRun& r) { EXPECT_EQ(recordsIn(r.data), 1u); },
       {"\x1b["}},  // plain lines, no escape codes
      {"a locale that is not UTF-8, on a terminal",
       [](FaultRun& r) {
         r.env["TERM"] = "xterm";
         r.env["LC_ALL"] = "C";
         r.start = [](test_support::ChildOptions& options) { options.out = test_support::Stream::terminal(); };
       },
       0,
       {"\x1b[2K[", "VELKORA SCORE  -  (no peak result)", "Record: "},  // the bar, redrawn
       {},
       [](const FaultRun& r) {
         EXPECT_EQ(recordsIn(r.data), 1u);
         std::string wide;
         for (unsigned char c : r.out)
           if (c >= 0x80) wide += static_cast<char>(c);
         EXPECT_EQ(wide, "") << "every byte is plain ASCII";
       }},
      {"SIGTERM to the command",
       [](FaultRun& r) { r.during = signalOnceRunning(SIGTERM, false); },
       130,
       stoppedLines,
       {},
       stoppedClean},
      {"SIGHUP to the group (the terminal closed)",
       [](FaultRun& r) { r.during = signalOnceRunning(SIGHUP, true); },
       130,
       stoppedLines,
       {},
       stoppedClean},
      {"damaged model weights with a warm compile cache",
       // Same size and time, other bytes: measured from the old compile, the
       // outputs would match the reference.
       [](FaultRun& r) {
         warmCacheThenDamage(r, [](const fs::path& model) {
           const fs::path weights = model / "weights.bin";
           const auto time = fs::last_write_time(weights);
           std::string bytes = readFile(weights);
           for (char& b : bytes) b = static_cast<char>(b ^ 0x55);
           test_support::writeFile(weights, bytes);
           fs::last_write_time(weights, time);
         });
       },
       0,
       {"(outputs off reference)", "Record: "},
       {"Velkora warning: 1 file of the workload pack failed verification: ",
        "/pack/mobilenet_v3/mobilenet_v3_fp16.mlpackage (hash mismatch); the scores measured with them are not "
        "verified. scripts/benchmark places the whole workload pack (see the README).\n"},
       [](const FaultRun& r) { damagedAndCompiledAnew(r, false); }},
      {"a model file changed harmlessly with a warm compile cache",
       // The outputs still match, so only the verification says the files are not the pack's.
       [](FaultRun& r) {
         warmCacheThenDamage(r, [](const fs::path& model) {
           std::string graph = readFile(model / "graph.json");
           test_support::writeFile(model / "graph.json", graph + "\n");
         });
       },
       0,
       {"Record: "},
       {"Velkora warning: 1 file of the workload pack failed verification: "},
       [](const FaultRun& r) { damagedAndCompiledAnew(r, true); },
       {"(outputs off reference)"}},
      {"a stopped worker",
       // kill -STOP on the worker while it serves the run; the run's attempts
       // have a short deadline (the runner's engine host options).
       [](FaultRun& r) {
         r.program = VELKORA_RUN_COMMAND_RUNNER;
         r.args.insert(r.args.begin(),
                       {"--worker-dir", fs::path(cliProgram()).parent_path().string(), "--deadline-ms", "2000"});
         r.during = [](Cli& cli) {
           // Once the first attempt is done the worker is up and serving.
           ASSERT_TRUE(cli.waitFor("[2/", 120s)) << cli.output();
           std::vector<pid_t> workers;
           for (int i = 0; i < 200 && workers.empty(); ++i) {
             workers = childrenOf(cli.pid());
             if (workers.empty()) std::this_thread::sleep_for(50ms);
           }
           ASSERT_EQ(workers.size(), 1u);
           ASSERT_EQ(::kill(workers[0], SIGSTOP), 0);
         };
       },
       0,
       {"worker hung: no answer within ", "Record: "},
       {},
       [](const FaultRun& r) {
         ASSERT_EQ(recordsIn(r.data), 1u);
         // The hung attempt is recorded with its text; the others were measured.
         std::size_t hung = 0, measured = 0;
         const Value record = savedRecord(r.data);
         for (const Value& e : record["entries"].asList()) {
           if (e["error"].isString() && e["error"].asString().starts_with("worker hung: no answer within ")) ++hung;
           if (e["stats"].isMap()) ++measured;
         }
         EXPECT_EQ(hung, 1u);
         EXPECT_GE(measured, 1u);
       }},
  };
  return faults;
}

// The row's name as a test name: its words joined by "_".
std::string rowName(const char* name) {
  std::string out;
  for (const char* c = name; *c != '\0'; ++c) {
    if (std::isalnum(static_cast<unsigned char>(*c))) {
      out += *c;
    } else if (!out.empty() && out.back() != '_') {
      out += '_';
    }
  }
  while (!out.empty() && out.back() == '_') out.pop_back();
  return out;
}

class FaultTableTest : public RunCommandTest, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(FaultTableTest, Row) {
  const Fault& f = faultTable()[GetParam()];
  TempDir data;
  FaultRun run;
  run.data = data.path();
  run.args = {"run", "--quick", "--data", run.data.string(), "--workloads", builtPack().string()};
  run.env = engineEnv({{"VKTEST_VIRTUAL_CLOCK", "1"}});
  f.make(run);
  if (::testing::Test::HasFatalFailure()) return;
  Cli cli(run.args, run.env, errFile(), run.start, run.program);
  if (run.during) run.during(cli);
  const std::optional<int> status = cli.finish(240s);
  const std::string err = readFile(errFile());
  ASSERT_TRUE(status.has_value()) << cli.output() << err;
  EXPECT_EQ(*status, f.status) << cli.output() << err;
  for (const std::string& text : f.out) {
    EXPECT_NE(cli.output().find(text), std::string::npos) << text << "\n" << cli.output();
  }
  for (const std::string& text : f.err) EXPECT_NE(err.find(text), std::string::npos) << text << "\n" << err;
  for (const std::string& text : f.notOut) {
    EXPECT_EQ(cli.output().find(text), std::string::npos) << text << "\n" << cli.output();
  }
  run.held.reset();
  run.out = cli.output();
  run.err = err;
  f.after(run);
  EXPECT_TRUE(groupEnds(cli));
}

INSTANTIATE_TEST_SUITE_P(Faults, FaultTableTest, ::testing::Range<std::size_t>(0, faultTable().size()),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                           return rowName(faultTable()[info.param].name);
                         });

// A full run in a data folder whose settings accept the current terms and
// share results: its signed submission and the installation's registration
// wait in the outbox, and the upload that follows answers offline, since
// this build's results service lies under .invalid.
TEST_F(RunCommandTest, AFullRunIsQueuedForSharingAndSigned) {
  test_support::writeFile(data_.path() / "settings.json",
                          "{\"terms_accepted\": \"" + std::string(kTermsVersion) + "\", \"share_results\": true}");
  Cli cli(args(), engineEnv({{"VKTEST_VIRTUAL_CLOCK", "1"}}), errFile());
  const std::optional<int> status = cli.finish(400s);
  ASSERT_TRUE(status.has_value()) << cli.output();
  ASSERT_EQ(*status, 0) << cli.output() << readFile(errFile());
  const std::string& out = cli.output();
  EXPECT_NE(out.find("Result queued for sharing.\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Upload: offline; it stays in the outbox for the next upload.\n"), std::string::npos) << out;

  const std::size_t at = out.rfind("Record: ");
  ASSERT_NE(at, std::string::npos) << out;
  const std::string id = parseJson(readFile(out.substr(at + 8, out.find('\n', at) - at - 8)))["id"].asString();
  const fs::path outbox = data_.path() / "outbox";
  const Value submission = parseJson(readFile(outbox / (id + ".json")));
  EXPECT_EQ(submission["record_id"], Value(id));
  EXPECT_TRUE(fs::is_regular_file(outbox / "installs" / "pending.json"));
  EXPECT_EQ(parseJson(readFile(outbox / "installs" / "pending.json"))["install_pubkey"],
            submission["signature"]["install_pubkey"]);

  // OpenSSL verifies the signature over the 64 characters of the digest.
  const std::string digest = submission["payload_sha256"].asString();
  ASSERT_EQ(digest.size(), 64u);
  const std::string der = std::string("\x30\x2a\x30\x05\x06\x03\x2b\x65\x70\x03\x21\x00", 12) +
                          *base64Decode(submission["signature"]["install_pubkey"].asString());
  const fs::path pub = dir_.write("pub.der", der);
  const fs::path msg = dir_.write("digest", digest);
  const fs::path sig = dir_.write("sig", *base64Decode(submission["signature"]["install_sig"].asString()));
  test_support::ChildOptions openssl;
  openssl.args = {"openssl", "pkeyutl", "-verify", "-pubin", "-keyform", "DER", "-inkey", pub.string(), "-rawin",
                  "-in", msg.string(), "-sigfile", sig.string()};
  const test_support::ChildResult verified = test_support::runChild(openssl);
  EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
  EXPECT_TRUE(groupEnds(cli));
}

TEST_F(RunCommandTest, HelpDocumentsTheExitStatuses) {
  Cli cli({"run", "--help"}, {}, errFile());
  EXPECT_EQ(cli.finish(30s), std::optional<int>(0));
  for (const char* text : {"--quick", "Exit status:", "  0 ", "  1 ", "  130 "}) {
    SCOPED_TRACE(text);
    EXPECT_NE(cli.output().find(text), std::string::npos) << cli.output();
  }
}

TEST_F(RunCommandTest, TheProgramNamesTheSystemAndItsVersion) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> shows;
    std::vector<std::string> hides;
  };
  const Case cases[] = {
      {{"--help"},
       {"Velkora: a benchmark of machine-learning inference", "--version", "run "},
       {"worker", "measuring"}},
      {{"--version"}, {"Velkora 3.3.0\n"}, {"subcommand"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front());
    Cli cli(c.args, {}, errFile());
    EXPECT_EQ(cli.finish(30s), std::optional<int>(0));
    const std::string all = cli.output() + readFile(errFile());
    for (const std::string& text : c.shows) EXPECT_NE(all.find(text), std::string::npos) << text << "\n" << all;
    for (const std::string& text : c.hides) EXPECT_EQ(all.find(text), std::string::npos) << text << "\n" << all;
  }
}

}  // namespace
}  // namespace velkora
