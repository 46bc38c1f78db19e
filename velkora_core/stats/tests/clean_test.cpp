/*
 * Checks the helpers that make results ready for JSON, name and stamp them, and write them to
 * disk. Cleaned values are compared as pyJsonDumps text, so key order, integer against double and
 * null all count. The time tests change the time zone of the whole process through a fixture that
 * undoes it afterwards. The file tests work in a temporary folder and provoke a failure at each
 * stage of a write: creating the temporary, filling it and renaming it.
 */
#include "velkora/stats/clean.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <limits>
#include <regex>
#include <set>
#include <string>

#include "velkora/formats/errors.hpp"
#include "velkora/formats/pyjson.hpp"
#include "velkora/test_support/env.hpp"
#include "velkora/test_support/files.hpp"
#include "velkora/test_support/temp_dir.hpp"

namespace velkora {
namespace {

namespace fs = std::filesystem;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(Clean, DropsUnderscoreKeysAtEveryDepthAndNullsNonFinite) {
  Value stats = Map{{"ips", 12.5},
                    {"_raw_output", Map{{"logits", List{1.0, 2.0}}}},
                    {"fidelity", Map{{"snr_db", kNaN}, {"_scratch", 1}, {"cosine", kInf}, {"top1", true}}},
                    {"runs", List{Map{{"_x", 1}, {"y", -kInf}}, Value(), "text", -0.0, 7}}};
  const Value cleaned = clean(stats);
  EXPECT_EQ(R"({"ips": 12.5, "fidelity": {"snr_db": null, "cosine": null, "top1": true}, )"
            R"("runs": [{"y": null}, null, "text", -0.0, 7]})",
            pyJsonDumps(cleaned));
  // The input is left as it was.
  EXPECT_TRUE(stats.asMap().contains("_raw_output"));
}

// The shape is lost: {2, 2} gives four numbers in one list and a 0-d array gives a list of one.
// Floats are widened to double before printing, which is why 0.1f shows as 0.10000000149011612,
// and bool elements come out as 1 and 0.
TEST(Clean, ArraysBecomeFlatListsOfTheirElementKind) {
  struct Case {
    const char* name;
    NDArray array;
    const char* json;
  };
  const Case cases[] = {
      {"float32", NDArray(DType::float32, {2, 2}, std::vector<float>{0.1f, -2.0f, std::numeric_limits<float>::quiet_NaN(), -std::numeric_limits<float>::infinity()}),
       "[0.10000000149011612, -2.0, null, null]"},
      {"float16", NDArray::fromDoubles(DType::float16, {3}, std::vector<double>{0.5, -65504.0, 1.0 / 3.0}),
       "[0.5, -65504.0, 0.333251953125]"},
      {"float64 0-d", NDArray(DType::float64, {}, std::vector<double>{2.5}), "[2.5]"},
      {"int8", NDArray(DType::int8, {1, 3}, std::vector<std::int8_t>{-128, 0, 127}), "[-128, 0, 127]"},
      {"uint32", NDArray(DType::uint32, {2}, std::vector<std::uint32_t>{0, 4294967295u}), "[0, 4294967295]"},
      {"bool", NDArray(DType::bool_, {2}, std::vector<std::uint8_t>{1, 0}), "[1, 0]"},
      {"empty", NDArray(DType::int64, {0, 4}, std::vector<std::int64_t>{}), "[]"},
      // From 2^63 on a uint64 has no int64; it must not wrap to a negative.
      {"uint64", NDArray(DType::uint64, {3}, std::vector<std::uint64_t>{9223372036854775807ull, 9223372036854775808ull,
                                                                         18446744073709551615ull}),
       "[9223372036854775807, 9.223372036854776e+18, 1.8446744073709552e+19]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.json, pyJsonDumps(clean(c.array)));
  }
}

// Setting "b" before "a" tells insertion order from sorted order.
TEST(Clean, ArrayMapKeepsOrderAndDropsInternalNames) {
  ArrayMap arrays;
  arrays.set("b", NDArray(DType::int16, {1}, std::vector<std::int16_t>{-3}));
  arrays.set("_raw", NDArray(DType::int16, {1}, std::vector<std::int16_t>{9}));
  arrays.set("a", NDArray(DType::float64, {1}, std::vector<double>{1.5}));
  EXPECT_EQ(R"({"b": [-3], "a": [1.5]})", pyJsonDumps(clean(arrays)));
}

// The third group must start with the version digit 4, and the fourth with 8, 9, a or b, whose top
// two bits are 10. A version 4 id has 122 random bits, so a repeat among 2000 points to a broken
// generator, not bad luck.
TEST(Uuid4, VersionFourVariantOneAndDistinct) {
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 2000; ++i) {
    const std::string id = uuid4();
    ASSERT_TRUE(std::regex_match(id, form)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(2000u, seen.size());
}

// Runs the body with the process's time zone set to a POSIX TZ rule.
class LocalTime : public ::testing::Test {
 protected:
  // The order matters: tzset reads TZ at the moment it is called, so the override has to end
  // first.
  void TearDown() override {
    env_.reset();
    tzset();
  }
  void zone(const char* rule) {
    env_->set("TZ", std::string(rule));
    tzset();
  }
  // Optional so that TearDown can end it before its tzset call; a plain member would last until
  // the fixture is destroyed, after TearDown.
  std::optional<test_support::ScopedEnv> env_{std::in_place};
};

// A POSIX rule gives what is added to local time to reach UTC, so its sign is the reverse of the
// printed offset: VKT3:30 is 3:30 behind UTC and prints -03:30, on the previous day. The extra 900
// ms show that the fraction is cut, not rounded up to second 06.
TEST_F(LocalTime, StampsCarryTheLocalOffset) {
  // 2026-01-02 03:04:05.9 UTC.
  const auto t = std::chrono::system_clock::time_point(std::chrono::seconds(1767323045)) +
                 std::chrono::milliseconds(900);
  struct Case {
    const char* rule;
    const char* timestamp;
    const char* stamp;
  };
  const Case cases[] = {
      {"UTC0", "2026-01-02T03:04:05+00:00", "20260102-030405"},
      {"VKT3:30", "2026-01-01T23:34:05-03:30", "20260101-233405"},
      {"VKT-5:45", "2026-01-02T08:49:05+05:45", "20260102-084905"},
      {"VKT-14", "2026-01-02T17:04:05+14:00", "20260102-170405"},
      // Offsets are whole minutes truncated toward zero.
      {"VKT0:01:30", "2026-01-02T03:02:35-00:01", "20260102-030235"},
      {"VKT0:00:30", "2026-01-02T03:03:35+00:00", "20260102-030335"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    zone(c.rule);
    EXPECT_EQ(c.timestamp, localTimestamp(t));
    EXPECT_EQ(c.stamp, fileStamp(t));
  }
}

// Two is a minimum width, so 123 is not cut.
TEST(TwoDigits, PadsToTwoDigits) {
  EXPECT_EQ("00", two(0));
  EXPECT_EQ("07", two(7));
  EXPECT_EQ("42", two(42));
  EXPECT_EQ("123", two(123));
}

class AtomicWrite : public ::testing::Test {
 protected:
  static std::string read(const fs::path& p) { return test_support::readFile(p); }
  // Must stay above dir_, which is initialised from it; members are built in declaration order.
  test_support::TempDir tmp_{"velkora_clean_test"};
  const fs::path dir_ = tmp_.path();
};

TEST_F(AtomicWrite, ReplacesTheFileAndLeavesNoTemporary) {
  const fs::path doc = dir_ / "history_v2.json";
  atomicWrite(doc, "first, much longer content");
  // Shorter than the first text, so a leftover tail would show, and with multi-byte UTF-8, which
  // must arrive byte for byte.
  atomicWrite(doc, "caf\xc3\xa9 \xe2\x9c\x93");
  EXPECT_EQ("caf\xc3\xa9 \xe2\x9c\x93", read(doc));
  EXPECT_FALSE(fs::exists(dir_ / "history_v2.json.tmp"));

  // A stale temporary from an earlier failure is simply overwritten.
  std::ofstream(dir_ / "history_v2.json.tmp") << "stale stale stale stale";
  atomicWrite(doc, "third");
  EXPECT_EQ("third", read(doc));
  EXPECT_FALSE(fs::exists(dir_ / "history_v2.json.tmp"));
}

TEST_F(AtomicWrite, FailuresAreFileSystemErrorsAndKeepTheOldContent) {
  const fs::path doc = dir_ / "settings.json";
  atomicWrite(doc, "old");

  // The temporary cannot be created: its name is taken by a folder.
  fs::create_directory(dir_ / "settings.json.tmp");
  try {
    atomicWrite(doc, "new");
    FAIL() << "no error";
  } catch (const FileSystemError& e) {
    // The error names the temporary, the path that failed, and not the destination.
    EXPECT_EQ((dir_ / "settings.json.tmp").string(), e.path());
    EXPECT_NE(0, e.osError());
  }
  EXPECT_EQ("old", read(doc));
  // Frees the name, which the link to /dev/full needs further down.
  fs::remove(dir_ / "settings.json.tmp");

  // The rename fails: the destination is a folder that holds a file. The
  // temporary goes with the failure.
  const fs::path folder = dir_ / "report.html";
  // A file cannot be renamed over a folder, so the text is written in full and the failure comes
  // at the last step.
  fs::create_directories(folder / "inside");
  EXPECT_THROW(atomicWrite(folder, "<html>"), FileSystemError);
  EXPECT_TRUE(fs::is_directory(folder / "inside"));
  // symlink_status looks at the entry itself, so even a dangling link would count as left behind.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / "report.html.tmp")));

  // The disk is full: the temporary (here a link to /dev/full) cannot take
  // the text. The old content stays and no temporary is left.
  if (fs::exists("/dev/full")) {
    // A short text may sit in a buffer until it is flushed or closed, so ENOSPC can surface only
    // then and must still be reported.
    fs::create_symlink("/dev/full", dir_ / "settings.json.tmp");
    try {
      atomicWrite(doc, "new");
      FAIL() << "no error";
    } catch (const FileSystemError& e) {
      EXPECT_EQ(ENOSPC, e.osError());
      EXPECT_EQ((dir_ / "settings.json.tmp").string(), e.path());
    }
    EXPECT_EQ("old", read(doc));
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / "settings.json.tmp")));
  }

  // No parent folder.
  EXPECT_THROW(atomicWrite(dir_ / "missing" / "x.json", "{}"), FileSystemError);
}

}  // namespace
}  // namespace velkora
