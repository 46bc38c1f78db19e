/*
 * Checks what a run reports while it works and what it notes down about its progress. Events
 * expose a type text and a payload map through a common base class, so one loop can compare them
 * all. The journal gathers results under step indices and turns them into one JSON document. The
 * store is tested for its file path and for deleting that file, inside a temporary folder made for
 * each test.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include "velkora/definitions/events.hpp"
#include "velkora/definitions/journal.hpp"
#include "velkora/formats/errors.hpp"
#include "velkora/formats/pyjson.hpp"
#include "velkora/test_support/temp_dir.hpp"

namespace velkora {
namespace {

namespace fs = std::filesystem;

TEST(RunEvents, TypesAndPayloadKeys) {
  Map step{{"workload", "resnet50"}, {"label", "ResNet-50 \xC2\xB7 GPU \xC2\xB7 fp16"}};
  std::vector<std::unique_ptr<EngineEvent>> events;
  events.push_back(std::make_unique<PlanEvent>(List{step}));
  events.push_back(std::make_unique<StepEvent>(3, step));
  events.push_back(std::make_unique<ProgressEvent>(0.25));
  events.push_back(std::make_unique<EntryEvent>(Map{{"target", "coreml:gpu"}}));
  events.push_back(std::make_unique<LogEvent>("skipped mlx: no targets"));
  events.push_back(std::make_unique<DoneEvent>(Map{{"schema", "velkora.result/4"}}));

  struct Expected {
    const char* type;
    Map payload;
  } expected[] = {
      {"plan", Map{{"steps", List{step}}}},
      {"step", Map{{"index", 3}, {"step", step}}},
      {"progress", Map{{"fraction", 0.25}}},
      {"entry", Map{{"entry", Map{{"target", "coreml:gpu"}}}}},
      {"log", Map{{"message", "skipped mlx: no targets"}}},
      {"done", Map{{"record", Map{{"schema", "velkora.result/4"}}}}},
  };
  // Has to be fatal, since the loop uses one index for both sequences.
  ASSERT_EQ(events.size(), std::size(expected));
  for (std::size_t i = 0; i < events.size(); ++i) {
    SCOPED_TRACE(expected[i].type);
    // type() is compared as C text; comparing the pointers would depend on where the literals are
    // stored.
    EXPECT_STREQ(events[i]->type(), expected[i].type);
    // Map equality includes key order: "index" comes before "step".
    EXPECT_EQ(events[i]->payload(), expected[i].payload);
  }
}

TEST(RunJournal, FreshDocument) {
  Map config{{"repeats", 5}};
  List steps{Map{{"workload", "w"}}};
  RunJournal journal(config, steps, 1700000000.5);
  // Empty collections are written out as {} instead of being left out, and a run with no attempt
  // under way has null for "in_flight".
  EXPECT_EQ(compactJson(journal.toJson()),
            R"({"version":1,"app_version":"3.3.0","config":{"repeats":5},"steps":[{"workload":"w"}],)"
            R"("started":1700000000.5,"pass":0,"attempts":{},"tried":{},"errors":{},"skipped":{},)"
            R"("settled":{},"crashed":{},"in_flight":null})");
}

TEST(RunJournal, StepIndicesAsDecimalKeysInInsertionOrder) {
  RunJournal journal(Map{}, List{}, 0.0);
  // Step 3 is entered before step 0 on purpose: a container sorted by key would put "0" first and
  // fail the comparison below.
  journal.tried[3] = 1;
  journal.tried[0] = 2;
  // Raising an existing count leaves it in its place, so "tried" becomes {"3": 2, "0": 2}.
  journal.tried[3] += 1;
  journal.errors.set(12, "failed to load or run");
  journal.attempts[3].push_back(Map{{"ips", 10.0}});
  journal.crashed[0].push_back(Map{{"attempt", 2}, {"why", "crashed"}});
  journal.skipped.set(1, "known runtime abort");
  journal.settled.set(4, "below its bar");
  journal.pass = 1;
  journal.inFlight = AttemptInFlight{3, 2};

  Map doc = journal.toJson();
  EXPECT_EQ(doc.at("tried"), Value(Map{{"3", 2}, {"0", 2}}));
  EXPECT_EQ(doc.at("errors"), Value(Map{{"12", "failed to load or run"}}));
  EXPECT_EQ(doc.at("attempts"), Value(Map{{"3", List{Map{{"ips", 10.0}}}}}));
  EXPECT_EQ(doc.at("crashed"), Value(Map{{"0", List{Map{{"attempt", 2}, {"why", "crashed"}}}}}));
  EXPECT_EQ(doc.at("skipped"), Value(Map{{"1", "known runtime abort"}}));
  EXPECT_EQ(doc.at("settled"), Value(Map{{"4", "below its bar"}}));
  EXPECT_EQ(doc.at("pass"), Value(1));
  // The attempt under way is stored as a two-element list, not as a map with names.
  EXPECT_EQ(doc.at("in_flight"), Value(List{3, 2}));

  // erase() reports whether something was removed, so a second call returns false and does no
  // harm.
  EXPECT_TRUE(journal.errors.erase(12));
  EXPECT_FALSE(journal.errors.erase(12));
  EXPECT_FALSE(journal.errors.contains(12));
}

class JournalStoreTest : public ::testing::Test {
 protected:
  // Must be declared before dir_, whose initialiser reads the path from it.
  test_support::TempDir tmp_{"velkora-journal"};
  const fs::path dir_ = tmp_.path();
};

TEST_F(JournalStoreTest, ClearDeletesTheFileAndIgnoresAMissingOne) {
  JournalStore store = JournalStore::inDataFolder(dir_);
  EXPECT_EQ(store.path(), dir_ / "run_in_progress.json");
  EXPECT_NO_THROW(store.clear());
  // The temporary stream is closed at the end of this statement, so no open handle is left when
  // clear() deletes the file.
  std::ofstream(store.path()) << "{}";
  store.clear();
  EXPECT_FALSE(fs::exists(store.path()));
  EXPECT_NO_THROW(store.clear());
}

TEST_F(JournalStoreTest, FailureToDeleteReachesTheCaller) {
  // A non-empty folder in the file's place cannot be deleted as a file.
  JournalStore store = JournalStore::inDataFolder(dir_);
  fs::create_directories(store.path() / "inner");
  EXPECT_THROW(store.clear(), FileSystemError);
  // A failed delete leaves the folder in place.
  EXPECT_TRUE(fs::exists(store.path()));
}

}  // namespace
}  // namespace velkora
