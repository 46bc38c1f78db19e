// The engine host's doorway checks: the worker command, the environment, the
// failures before a run starts, and saving kept records.
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "velkora/formats/pyjson.hpp"
#include "velkora/host/app_env.hpp"
#include "velkora/host/engine_host.hpp"
#include "velkora/network/outbox_layout.hpp"
#include "velkora/scoring/results.hpp"
#include "velkora/store/store_lock.hpp"
#include "velkora/test_support/env.hpp"
#include "velkora/test_support/files.hpp"
#include "velkora/test_support/temp_dir.hpp"

namespace velkora::host {
namespace {

namespace fs = std::filesystem;

using test_support::TempDir;

// Makes the parent folders first, since an ofstream creates a file but not its folder. The file
// gets no execute permission, so a test that finds it also shows that the lookup does not ask for
// one.
void touch(const fs::path& p) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "#!/bin/sh\n";
}

const fs::path kTinyPack = VELKORA_TINY_PACK;

// The build is a production one with VELKORA_WORKER set to a program that exists, so the rows also
// show that the knob is passed over there. With both launchers present velkora-worker wins;
// velkora-cli is taken only when no regular file has the first name.
TEST(WorkerCommand, FindsTheFirstLauncherBesideTheProgram) {
  const BuildConfig prod(false, BuildEnv::prod, {{"VELKORA_WORKER", "/bin/sh"}});
  const struct {
    const char* what;
    std::vector<const char*> files;
    std::vector<const char*> folders;
    // Empty means that no command at all is expected, not a command with an empty program.
    std::optional<std::string> program;
  } cases[] = {
      {"both", {"velkora-worker", "velkora-cli"}, {}, "velkora-worker"},
      {"cli only", {"velkora-cli"}, {}, "velkora-cli"},
      {"a folder is no program", {"velkora-cli"}, {"velkora-worker"}, "velkora-cli"},
      {"none", {}, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    for (const char* f : c.files) touch(dir.path() / f);
    // A folder named velkora-worker exists as a path, so a lookup that asked only for existence
    // would stop at it and never reach velkora-cli.
    for (const char* f : c.folders) fs::create_directories(dir.path() / f);
    const auto command = workerCommand(prod, dir.path(), "/pack", "/data");
    if (!c.program) {
      EXPECT_FALSE(command.has_value());
      continue;
    }
    ASSERT_TRUE(command.has_value());
    EXPECT_EQ(*command, (std::vector<std::string>{(dir.path() / *c.program).string(), "worker", "--workloads",
                                                  "/pack", "--data", "/data"}));
  }
}

// The launcher beside the program and the file the knob names are both present, so front() tells
// which was chosen. The same setting gives "mine" in a development build and velkora-worker in a
// production one.
TEST(WorkerCommand, KnobNamesTheProgramInDevelopmentBuildsOnly) {
  TempDir dir;
  touch(dir.path() / "velkora-worker");
  touch(dir.path() / "mine");
  const fs::path mine = dir.path() / "mine";
  const auto chosen = workerCommand(BuildConfig(false, BuildEnv::dev, {{"VELKORA_WORKER", mine.string()}}),
                                    dir.path(), "/p", "/d");
  ASSERT_TRUE(chosen.has_value());
  EXPECT_EQ(chosen->front(), mine.string());
  // A knob naming nothing gives none rather than another program.
  EXPECT_FALSE(workerCommand(BuildConfig(false, BuildEnv::dev, {{"VELKORA_WORKER", (dir.path() / "gone").string()}}),
                             dir.path(), "/p", "/d")
                   .has_value());
  const auto prod = workerCommand(BuildConfig(false, BuildEnv::prod, {{"VELKORA_WORKER", mine.string()}}),
                                  dir.path(), "/p", "/d");
  ASSERT_TRUE(prod.has_value());
  EXPECT_EQ(prod->front(), (dir.path() / "velkora-worker").string());
}

// An empty VELKORA_NO_BROWSER counts as not set, while other text turns the opening off whatever
// it says: "no" does so just as "1" does. The startup line is the same in all rows, as it depends
// on the folders and the platform.
TEST(AppEnv, ReportOpeningAndStartupLine) {
  const struct {
    Environment env;
    bool open;
  } cases[] = {{{}, true}, {{{"VELKORA_NO_BROWSER", ""}}, true}, {{{"VELKORA_NO_BROWSER", "1"}}, false},
               {{{"VELKORA_NO_BROWSER", "no"}}, false}};
  for (const auto& c : cases) {
    const AppEnv env{"/data", std::nullopt, std::nullopt, BuildConfig(false, BuildEnv::prod, c.env)};
    EXPECT_EQ(env.autoOpenReport(), c.open);
    EXPECT_EQ(startupLine(env), "Velkora linux: data /data; pack none");
  }
}

// Two levels of the data folder are missing at the start, and makeAppEnv has to create both. The
// pack folder is passed on unchanged, with no note about it.
TEST(AppEnv, GivenFoldersAreUsedAsTheyAre) {
  TempDir dir;
  const AppEnv env = makeAppEnv(BuildConfig(false, BuildEnv::dev, {}), dir.path() / "new" / "data", kTinyPack);
  EXPECT_EQ(env.dataDir, dir.path() / "new" / "data");
  EXPECT_TRUE(fs::is_directory(env.dataDir));
  ASSERT_TRUE(env.workloadsDir.has_value());
  EXPECT_EQ(*env.workloadsDir, kTinyPack);
  EXPECT_FALSE(env.packNote.has_value());
}

TEST(AppEnv, AnUnwritableDataFolderIsToldAndATemporaryOneStandsIn) {
  TempDir dir;
  // XDG_DATA_HOME names a regular file, so the folder "plain/Velkora" cannot be created below it.
  // That fails for any user, which taking away write permission would not do for root.
  test_support::ScopedEnv env{{"XDG_DATA_HOME", (dir.path() / "plain").string()}};
  std::ofstream(dir.path() / "plain") << "a file where the data folder belongs";
  const AppEnv app = makeAppEnv(BuildConfig(false, BuildEnv::prod, {}), std::nullopt, kTinyPack);
  ASSERT_TRUE(app.dataNote.has_value());
  EXPECT_EQ(*app.dataNote, "Velkora warning: the data folder " + (dir.path() / "plain" / "Velkora").string() +
                               " cannot be written; this run uses the temporary folder " + app.dataDir.string() +
                               " instead (a new one every time, so earlier runs are not found there)");
  EXPECT_EQ(app.dataDir.parent_path(), fs::temp_directory_path());
  fs::remove_all(app.dataDir);

  // Replaces the value set above for the rest of the test. The two guards are destroyed in reverse
  // order, so this one is undone first and the earlier one after it.
  test_support::ScopedEnv writable{{"XDG_DATA_HOME", (dir.path() / "xdg").string()}};
  const AppEnv usual = makeAppEnv(BuildConfig(false, BuildEnv::prod, {}), std::nullopt, kTinyPack);
  EXPECT_EQ(usual.dataDir, dir.path() / "xdg" / "Velkora");
  EXPECT_FALSE(usual.dataNote.has_value());
}

// Two things are wrong here: "results" is a file, and no worker program can be found. The error
// names the results path, which shows that the place for the record is checked before the worker
// is looked for. Swapping these checks would bring a StateError instead, which this catch does not
// take.
TEST(LocalEngineHost, ARunThatCouldNotKeepItsRecordFailsBeforeAnythingStarts) {
  TempDir dir;
  std::ofstream(dir.path() / "results") << "a file where the records belong";
  EngineHostOptions options;
  options.executableDir = dir.path() / "no-programs-here";
  LocalEngineHost host(AppEnv{dir.path(), kTinyPack, std::nullopt, BuildConfig(false, BuildEnv::dev, {})}, options);
  try {
    host.run(
        RunConfig{}, [](const EngineEvent&) {}, [] { return false; });
    FAIL() << "no error";
  } catch (const FileSystemError& e) {
    EXPECT_EQ(e.path(), (dir.path() / "results").string());
  }
}

// The kind of error is part of the text: broken JSON gives a FormatException, and good JSON of the
// wrong shape gives a ManifestError. In the first row the missing comma is noticed at the quote
// that opens "workloads", 14 characters after the start, hence char 14 and column 15.
TEST(LocalEngineHost, AManifestThatDoesNotParseIsToldWithItsPath) {
  TempDir dir;
  const fs::path manifest = dir.path() / "pack" / "manifest.json";
  struct Case {
    const char* text;
    std::string what;
  };
  const Case cases[] = {
      {R"({"suite": "x" "workloads": []})",
       "FormatException: " + manifest.string() + ": Expecting ',' delimiter: line 1 column 15 (char 14)"},
      {R"({"workloads": [{"id": "w"}]})", "ManifestError: " + manifest.string() + ": workload 'w': missing \"inputs\""},
      {"[1]", "ManifestError: " + manifest.string() + ": the top level must be a map, got list"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    test_support::writeFile(manifest, c.text);
    // Built anew for each text, so nothing read from the previous manifest can answer for this
    // one. It also stands outside the try: the error has to come from suite(), not from making the
    // host.
    LocalEngineHost host(
        AppEnv{dir.path(), manifest.parent_path(), std::nullopt, BuildConfig(false, BuildEnv::dev, {})});
    try {
      host.suite();
      // Unlike FAIL, this does not leave the test, so the remaining manifests are still tried.
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), c.what);
    }
  }
}

// With no pack there is no real path to report, so the error carries the plain word "workloads"
// and the message explains it. Run and preview both refuse with the same type of error.
TEST(LocalEngineHost, NoPackIsAFileSystemErrorForRunAndPreview) {
  TempDir dir;
  LocalEngineHost host(AppEnv{dir.path(), std::nullopt, std::nullopt, BuildConfig(false, BuildEnv::dev, {})});
  try {
    host.run(RunConfig{}, [](const EngineEvent&) {}, [] { return false; });
    FAIL() << "no error";
  } catch (const FileSystemError& e) {
    EXPECT_EQ(e.path(), "workloads");
    EXPECT_EQ(e.message(), "no workload pack installed");
  }
  EXPECT_THROW(host.preview(RunConfig{}), FileSystemError);
}

TEST(LocalEngineHost, BusyStoreFailsTheRunBeforeAnythingStarts) {
  TempDir dir;
  EngineHostOptions options;
  // No launcher is there, so a run that gets past the store lock must end at the missing worker.
  // The two errors below therefore show the order: first the lock, then the worker.
  options.executableDir = dir.path() / "no-programs-here";
  LocalEngineHost host(AppEnv{dir.path(), kTinyPack, std::nullopt, BuildConfig(false, BuildEnv::prod, {})},
                       options);
  std::optional<StoreLock> elsewhere;
  // Taken on a thread of its own, so the run below meets a holder other than its own thread. The
  // join comes first, so "elsewhere" is complete before this thread reads it.
  std::thread([&] { elsewhere = StoreLock::tryAcquire(dir.path() / "store" / "lock"); }).join();
  ASSERT_TRUE(elsewhere.has_value());
  try {
    host.run(RunConfig{}, [](const EngineEvent&) {}, [] { return false; });
    FAIL() << "no error";
  } catch (const FetchBusy& e) {
    EXPECT_STREQ(e.what(), "A benchmark or another download is using the Velkora files. Try again when it finishes.");
  }
  // The lock belongs to another thread; it is released where it was taken.
  std::thread([&] { elsewhere.reset(); }).join();
  // With the store free the run gets as far as looking for its worker, and
  // gives the store back when that fails.
  try {
    host.run(RunConfig{}, [](const EngineEvent&) {}, [] { return false; });
    FAIL() << "no error";
  } catch (const StateError& e) {
    EXPECT_EQ(e.message(), kNoWorkerMessage);
  }
  // Succeeds only if the failed run let go of the lock. An early exit that kept it would block
  // later runs and downloads.
  EXPECT_TRUE(StoreLock::tryAcquire(dir.path() / "store" / "lock").has_value());
}

// Both records are saved as files, but only the benchmark enters the history. The history is read
// after each keep, so the single row at the end cannot hide one left by the diagnostics run.
TEST(LocalEngineHost, KeepSavesTheRecordAndAHistoryRowUnlessDiagnostics) {
  TempDir dir;
  LocalEngineHost host(AppEnv{dir.path(), kTinyPack, std::nullopt, BuildConfig(false, BuildEnv::dev, {})});
  const Map diagnostics{{"id", "d1a90000-0000"}, {"config", Map{{"mode", "diagnostics"}}}};
  const fs::path first = host.keep(diagnostics);
  EXPECT_TRUE(fs::is_regular_file(first));
  EXPECT_EQ(loadRecord(first), diagnostics);
  EXPECT_TRUE(loadHistory(dir.path()).empty());

  const Map benchmark{{"id", "be9c0000-0000"}, {"config", Map{{"mode", "benchmark"}}}};
  const fs::path second = host.keep(benchmark);
  EXPECT_EQ(second.parent_path(), dir.path() / "results");
  const List rows = loadHistory(dir.path());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["id"], Value("be9c0000-0000"));
}

// A report the writer cannot make is told on standard output and answers
// no path; the kept record is untouched.
TEST(LocalEngineHost, WriteReportAnswersThePathOrTellsWhyNot) {
  // The same record is reported twice, with a receipt placed in the outbox between the calls, so a
  // difference between the pages comes from the outbox and not from the record.
  TempDir dir;
  LocalEngineHost host(AppEnv{dir.path(), kTinyPack, std::nullopt, BuildConfig(false, BuildEnv::dev, {})});
  const Map record{{"id", "be9c0000-0000"}, {"config", Map{{"mode", "benchmark"}}}};
  const fs::path saved = host.keep(record);

  ::testing::internal::CaptureStdout();
  const std::optional<fs::path> report = host.writeReport(record);
  // A report that succeeds prints nothing; standard output is used only to say why there is none.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(report->parent_path(), dir.path() / "reports");
  EXPECT_TRUE(fs::is_regular_file(*report));
  // Besides the report under "reports", a copy with a fixed name stands at the top of the data
  // folder.
  EXPECT_TRUE(fs::is_regular_file(dir.path() / "latest_report.html"));
  EXPECT_EQ(test_support::readFile(*report).find("AB12-CD34-EF56"), std::string::npos);

  // Once the outbox holds the run's sent receipt, the page carries its
  // verification code.
  const OutboxLayout outbox(dir.path());
  fs::create_directories(outbox.sentDir());
  // The response is JSON kept as text inside JSON, hence the escaped quotes. The code on the page
  // is the first twelve digits of the receipt's hash, in capitals and groups of four:
  // ab12cd34ef56ff gives AB12-CD34-EF56, and the last "ff" is not shown.
  test_support::writeFile(outbox.sent("be9c0000-0000"),
            R"({"receipt": {"status": 201, "response": "{\"receipt_sha256\": \"ab12cd34ef56ff\"}"}})");
  const std::optional<fs::path> again = host.writeReport(record);
  ASSERT_TRUE(again.has_value());
  EXPECT_NE(test_support::readFile(*again).find("AB12-CD34-EF56"), std::string::npos);

  ::testing::internal::CaptureStdout();
  // "short" has five characters where at least eight are required. The refusal comes back as an
  // empty path and a printed line, not as an exception, so a caller has to look at the result.
  EXPECT_FALSE(host.writeReport(Map{{"id", "short"}}).has_value());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "HTML report unavailable: Invalid argument(s): the record's id must be text of at least 8 characters\n");
  ::testing::internal::CaptureStdout();
  // This id is long enough with its 13 characters, so the failure has to come from something else
  // in the record. Only the start of the line is compared, as the rest depends on the reason.
  EXPECT_FALSE(host.writeReport(Map{{"id", "be9c0000-0001"}, {"scores", Map{{"velkora", Map{{"tops", "1"}}}}}}));
  EXPECT_THAT(::testing::internal::GetCapturedStdout(), ::testing::StartsWith("HTML report unavailable: "));
  EXPECT_EQ(loadRecord(saved), record);
}

// Asking for an engine that does not exist is not an error in a preview: the plan is empty, and
// the first note names the engine. A caller has to read the notes to learn why there is nothing to
// run.
TEST(LocalEngineHost, PreviewPlansWithoutEnginesAndNotesWhy) {
  TempDir dir;
  LocalEngineHost host(AppEnv{dir.path(), kTinyPack, std::nullopt, BuildConfig(false, BuildEnv::dev, {})});
  RunConfig config;
  config.backends = std::vector<std::string>{"nosuchengine"};
  const Preview p = host.preview(config);
  EXPECT_TRUE(p.steps.empty());
  ASSERT_FALSE(p.notes.empty());
  EXPECT_NE(p.notes.front().find("nosuchengine"), std::string::npos);
  EXPECT_FALSE(p.missing.has_value());  // not a slim build
  EXPECT_FALSE(p.restart);
}

}  // namespace
}  // namespace velkora::host
