/*
 * Checks how settings are loaded, changed and saved, using real files in a temporary folder.
 * Loading lays the file's known keys over the defaults and falls back to the defaults alone when
 * the file cannot be used. Saving goes through the same map and writes it out in full, so many
 * tests write raw bytes, call setSetting or loadSettings, and then compare the map or the file.
 * Sharing and terms acceptance have stricter rules than the other keys.
 */
#include "velkora/definitions/settings.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "velkora/formats/errors.hpp"
#include "velkora/formats/pyjson.hpp"
#include "velkora/test_support/files.hpp"
#include "velkora/test_support/temp_dir.hpp"

namespace velkora {
namespace {

namespace fs = std::filesystem;

class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(data_); }

  fs::path file() const { return data_ / "settings.json"; }
  // The qualified name is needed: a plain writeFile in here would find this member, which takes
  // one argument, and not the helper.
  void writeFile(const std::string& bytes) const { test_support::writeFile(file(), bytes); }
  std::string readFile() const { return test_support::readFile(file()); }

  // Members are initialized in declaration order, so tmp_ must come before root_, and root_ before
  // data_, which is built from it.
  test_support::TempDir tmp_{"velkora-settings"};
  const fs::path root_ = tmp_.path();
  const fs::path data_ = root_ / "data";
};

// The exact bytes of a saved file holding the defaults: one space of indent, the defaults' order
// and no newline at the end. A new or reordered setting must be changed here as well as in the key
// list of the next test.
const char* const kDefaultsFile =
    "{\n"
    " \"share_results\": true,\n"
    " \"terms_accepted\": null,\n"
    " \"quick\": false,\n"
    " \"extras\": false,\n"
    " \"auto_update\": true,\n"
    " \"open_report\": true,\n"
    " \"all_variants\": false,\n"
    " \"notice_seen_trt-rtx\": false\n"
    "}";

TEST_F(SettingsTest, NoFileGivesTheEightDefaultsInOrder) {
  Map settings = loadSettings(data_);
  EXPECT_EQ(settings.keys(), (std::vector<std::string>{"share_results", "terms_accepted", "quick", "extras",
                                                       "auto_update", "open_report", "all_variants",
                                                       "notice_seen_trt-rtx"}));
  EXPECT_EQ(settings, defaultSettings());
  EXPECT_FALSE(termsAccepted(settings));
  EXPECT_FALSE(ensureAccepted(data_));
  // Without a key, getSetting answers for share_results; the sharing test below sees it follow
  // that value.
  EXPECT_EQ(getSetting(data_), Value(true));
  // A data folder that does not exist reads the same.
  EXPECT_EQ(loadSettings(root_ / "missing"), defaultSettings());
}

// A damaged file is dropped whole. Several rows carry quick as true, while the default is false,
// so keeping a half-parsed value would show up as a difference. The 100000 nested brackets could
// exhaust the stack of a recursive parser without a depth limit, and the oversized row is
// well-formed JSON with 2097152 bytes of padding, so its size is what rules it out.
TEST_F(SettingsTest, DamagedFilesCountAsNoFile) {
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"list", "[{\"quick\": true}]"},
      {"null", "null"},
      {"text", "\"quick\""},
      {"truncated", "{\"quick\": true"},
      {"trailing garbage", "{\"quick\": true} x"},
      {"invalid UTF-8", "{\"quick\": \"\xff\xfe\"}"},
      {"deep nesting", "{\"quick\": " + std::string(100000, '[') + std::string(100000, ']') + "}"},
      {"oversized", "{\"quick\": true, \"pad\": \"" + std::string(2 << 20, 'x') + "\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(c.bytes);
    EXPECT_EQ(loadSettings(data_), defaultSettings());
  }
}

TEST_F(SettingsTest, NonRegularFilesAreNotRead) {
  // A folder in the file's place.
  fs::create_directory(file());
  EXPECT_EQ(loadSettings(data_), defaultSettings());
  // The name must be free again, because mkfifo fails on a path that already exists.
  fs::remove(file());
  // A FIFO would block a reader forever.
  ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0);
  EXPECT_EQ(loadSettings(data_), defaultSettings());
}

TEST_F(SettingsTest, KnownKeysOverlayDefaultsUntypedAndUnknownKeysDrop) {
  writeFile(R"({"zzz": 1, "quick": true, "extras": "yes", "auto_update": 0})");
  Map settings = loadSettings(data_);
  EXPECT_EQ(settings.size(), 8u);
  EXPECT_FALSE(settings.contains("zzz"));
  EXPECT_EQ(settings.at("quick"), Value(true));
  EXPECT_EQ(settings.at("extras"), Value("yes"));
  EXPECT_EQ(settings.at("auto_update"), Value(0));
  // Keys keep the defaults' positions whatever order the file uses.
  EXPECT_EQ(settings.keys(), defaultSettings().keys());

  // Saving one key carries the other loaded values along, so quick and extras survive, while zzz
  // was dropped on loading and so disappears from the file too.
  setSetting("open_report", false, data_);
  Map reread = loadSettings(data_);
  EXPECT_EQ(reread.at("quick"), Value(true));
  EXPECT_EQ(reread.at("extras"), Value("yes"));
  EXPECT_EQ(reread.at("open_report"), Value(false));
  EXPECT_EQ(readFile().find("zzz"), std::string::npos);
}

TEST_F(SettingsTest, SharingIsOnOnlyForAnExactTrue) {
  struct Case {
    const char* json;
    bool on;
  } cases[] = {{"true", true},   {"false", false}, {"\"false\"", false}, {"\"true\"", false},
               {"1", false},     {"0", false},     {"null", false},      {"[true]", false},
               {"{}", false},    {"\"\"", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    writeFile(std::string("{\"share_results\": ") + c.json + "}");
    Map settings = loadSettings(data_);
    // The value is already reduced to a strict true or false in the loaded map, so code that reads
    // the map directly gets the same answer as sharingOn.
    EXPECT_EQ(settings.at("share_results"), Value(c.on));
    EXPECT_EQ(sharingOn(settings), c.on);
    EXPECT_EQ(getSetting(data_), Value(c.on));
  }
  // Writing a text where a truth value belongs cannot switch sharing on either.
  Map written = setSetting("share_results", "true", data_);
  EXPECT_EQ(written.at("share_results"), Value(false));
  EXPECT_EQ(loadSettings(data_).at("share_results"), Value(false));
  // A map handed in from elsewhere is judged the same way.
  EXPECT_FALSE(sharingOn(Map{{"share_results", "yes"}}));
  EXPECT_FALSE(sharingOn(Map{}));
}

// The file starts with three keys in another order, and all eight come out in the defaults' order.
// Each value given equals its default, which is why the default bytes are expected.
TEST_F(SettingsTest, SetSettingRewritesTheWholeFileInDefaultOrder) {
  writeFile(R"({"notice_seen_trt-rtx": false, "quick": false, "share_results": true})");
  Map written = setSetting("terms_accepted", nullptr, data_);
  EXPECT_EQ(written, defaultSettings());
  EXPECT_EQ(readFile(), kDefaultsFile);
}

TEST_F(SettingsTest, SetSettingCreatesMissingFolders) {
  fs::path nested = root_ / "a" / "b" / "data";
  Map written = setSetting("quick", true, nested);
  EXPECT_EQ(written.at("quick"), Value(true));
  EXPECT_EQ(loadSettings(nested), written);
}

TEST_F(SettingsTest, UnknownKeyIsRefusedAndNothingIsTouched) {
  writeFile(R"({"quick": true})");
  try {
    setSetting("share", true, data_);
    FAIL() << "unknown key accepted";
  } catch (const ArgumentError& e) {
    EXPECT_NE(std::string(e.what()).find("unknown setting"), std::string::npos);
    EXPECT_NE(std::string(e.what()).find("share"), std::string::npos);
  }
  // The compact original text proves that no save took place, since a rewrite would have added the
  // line breaks and the other seven keys.
  EXPECT_EQ(readFile(), R"({"quick": true})");
  // Not even the folder is made.
  fs::path fresh = root_ / "fresh";
  EXPECT_THROW(setSetting("", true, fresh), ArgumentError);
  EXPECT_FALSE(fs::exists(fresh));
}

TEST_F(SettingsTest, WriteFailuresReachTheCallerAndKeepTheOldFile) {
  setSetting("quick", true, data_);
  std::string before = readFile();
  // The temporary file cannot be created where a folder stands (this holds
  // for root too, unlike permission bits).
  fs::create_directory(data_ / "settings.json.tmp");
  // The new content goes to the temporary file first, so failing there leaves settings.json as it
  // was.
  EXPECT_THROW(setSetting("extras", true, data_), FileSystemError);
  EXPECT_EQ(readFile(), before);

  // A data folder path that runs through a regular file cannot be created.
  std::ofstream(root_ / "plain") << "x";
  EXPECT_THROW(setSetting("quick", true, root_ / "plain" / "data"), FileSystemError);
}

// setSetting stores a value of any type under this key, so the check on reading has to be an exact
// text match: a leading space, a number with the same digits or a list around the right text all
// count as not accepted.
TEST_F(SettingsTest, TermsAcceptedOnlyForTheCurrentVersion) {
  struct Case {
    Value value;
    bool accepted;
  } cases[] = {{Value("2026-11-04"), true}, {Value("2026-11-03"), false}, {Value(nullptr), false},
               {Value(20261104), false},    {Value(" 2026-11-04"), false}, {Value(List{"2026-11-04"}), false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(pyJsonDumps(c.value));
    setSetting("terms_accepted", c.value, data_);
    EXPECT_EQ(ensureAccepted(data_), c.accepted);
  }
  EXPECT_EQ(kTermsVersion, "2026-11-04");
}

}  // namespace
}  // namespace velkora
