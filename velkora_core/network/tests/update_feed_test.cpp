// The update feed: version comparison, the best item of an appcast and the
// update gate.
#include "velkora/network/update_feed.hpp"

#include <gtest/gtest.h>

#include <string>

namespace velkora {
namespace {

// Versions are compared part by part as numbers, with missing parts as zero: "3.3.0.0.1" against
// "3.3" is 3,3,0,0,1 against 3,3,0,0,0 and gives 1. A malformed text counts as the single number
// -1, which is why such rows are compared with "-1" and expect 0.
TEST(CompareVersions, NumericPartsMissingOnesZeroMalformedMinusOne) {
  const struct {
    const char* a;
    const char* b;
    // The sign of a against b: 1 when a is newer, -1 when it is older, 0 when both are equal.
    int answer;
  } cases[] = {
      {"3.3", "3.3.0", 0},
      {"3.10.0", "3.9.9", 1},
      {"3.3.0-beta", "1", -1},  // the unparsable version reads as -1
      {"3.3.0", "3.3.1", -1},
      {"3.3.0.0.1", "3.3", 1},
      {" 3 . 4 ", "3.4", 0},  // blanks around parts, as int() takes them
      {"3.+4", "3.4", 0},
      {"3.-1", "3", -1},
      {"3.1_0", "3.10", 0},
      {"3.1__0", "-1", 0},
      {"3..4", "-1", 0},  // an empty part
      {"", "-1", 0},
      {"3.99999999999999999999", "3.99999999999999999998", 1},  // beyond 64 bits, exactly
      {"3.99999999999999999999", "4", -1},
      {"0003.3", "3.3", 0},
      {"-0", "0", 0},
      {"x", "-2", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(compareVersions(c.a, c.b), c.answer);
    // Swapping the sides must flip the sign, so each row also tests the opposite order and a
    // result of 0 has to stay 0.
    EXPECT_EQ(compareVersions(c.b, c.a), -c.answer);
  }
}

// Wraps the text as it stands, without escaping, so that a row can place raw entities and odd
// attributes inside.
std::string item(const std::string& inner) { return "<item>" + inner + "</item>"; }

// An item qualifies only with a url, a whole-number length and a version; a missing signature just
// leaves that field empty. Among those that qualify, a later one must be strictly higher to win,
// so "3.4" does not displace an earlier "3.4.0".
TEST(ParseAppcast, TheFirstOfTheHighestQualifyingItems) {
  const struct {
    const char* what;
    std::string feed;
    // The expected item holds the version text as written in the feed, without blanks around it;
    // none when no item qualifies.
    std::optional<UpdateItem> best;
  } cases[] = {
      {"one item",
       item("<sparkle:shortVersionString> 3.4.0 </sparkle:shortVersionString>"
            "<enclosure url=\"https://d.example/V.pkg\" length=\"123\" sparkle:edSignature=\"c2ln\" />"),
       UpdateItem{"3.4.0", "https://d.example/V.pkg", 123, "c2ln"}},
      {"ties keep the first",
       item("<enclosure url=\"https://a\" length=\"1\" sparkle:shortVersionString=\"3.4.0\"/>") +
           item("<enclosure url=\"https://b\" length=\"2\" sparkle:shortVersionString=\"3.4\"/>"),
       UpdateItem{"3.4.0", "https://a", 1, ""}},
      {"a later higher version wins",
       item("<enclosure url=\"https://a\" length=\"1\" sparkle:shortVersionString=\"3.4\"/>") +
           item("<enclosure url=\"https://b\" length=\"2\" sparkle:shortVersionString=\"3.10\"/>"),
       UpdateItem{"3.10", "https://b", 2, ""}},
      {"no length: skipped even when highest",
       item("<enclosure url=\"https://a\" length=\"1\" sparkle:shortVersionString=\"3.4\"/>") +
           item("<enclosure url=\"https://b\" sparkle:shortVersionString=\"9.0\"/>"),
       UpdateItem{"3.4", "https://a", 1, ""}},
      {"length not an integer",
       item("<enclosure url=\"https://a\" length=\"1.5\" sparkle:shortVersionString=\"3.4\"/>"), std::nullopt},
      {"no url", item("<enclosure length=\"1\" sparkle:shortVersionString=\"3.4\"/>"), std::nullopt},
      {"no version", item("<enclosure url=\"https://a\" length=\"1\"/>"), std::nullopt},
      {"no enclosure", item("<sparkle:shortVersionString>3.4</sparkle:shortVersionString>"), std::nullopt},
      {"enclosures is another word",
       item("<enclosures url=\"https://x\" length=\"1\" sparkle:shortVersionString=\"9\"/>"
            "<enclosure url=\"https://a\" length=\"1\" sparkle:shortVersionString=\"3.4\"/>"),
       UpdateItem{"3.4", "https://a", 1, ""}},
      {"the element before the attribute",
       item("<enclosure url=\"https://a\" length=\"1\" sparkle:shortVersionString=\"1.0\"/>"
            "<sparkle:shortVersionString>3.5</sparkle:shortVersionString>"),
       UpdateItem{"3.5", "https://a", 1, ""}},
      {"entities, ampersands last",
       item("<enclosure url=\"https://a/?x=1&amp;y=2&amp;lt;&lt;\" length=\"1\" sparkle:shortVersionString=\"3.4\"/>"),
       UpdateItem{"3.4", "https://a/?x=1&y=2&lt;<", 1, ""}},
      {"an attribute only after a blank",
       item("<enclosure xurl=\"https://x\" url=\"https://a\"\nlength=\"7\" sparkle:shortVersionString=\"3.4\"/>"),
       UpdateItem{"3.4", "https://a", 7, ""}},
      {"an item spanning lines",
       "<item>\n<enclosure\nurl=\"https://a\"\nlength=\"1\"\nsparkle:shortVersionString=\"3.4\"\n/>\n</item>",
       UpdateItem{"3.4", "https://a", 1, ""}},
      {"unclosed item", "<item><enclosure url=\"https://a\" length=\"1\" sparkle:shortVersionString=\"3.4\"/>",
       std::nullopt},
      {"nothing", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Compares whole items. In the entities row "&amp;lt;&lt;" must become "&lt;<": decoding
    // ampersands first would make a second "&lt;" out of it and end in "<<".
    EXPECT_EQ(parseAppcast(c.feed), c.best);
  }
}

// The answers depend on the version isUpdate compares with: it must be at least 3.3.0 and below
// 3.3.1. Raising it to 3.3.1 or beyond makes the last expectation fail.
TEST(IsUpdate, OnlyANewerVersion) {
  // No item in the feed means no update, not an error.
  EXPECT_FALSE(isUpdate(std::nullopt));
  EXPECT_FALSE(isUpdate(UpdateItem{"3.3.0", "u", 1, ""}));
  // Equal to 3.3.0 once the missing part is read as zero, so it is not newer.
  EXPECT_FALSE(isUpdate(UpdateItem{"3.3", "u", 1, ""}));
  EXPECT_FALSE(isUpdate(UpdateItem{"3.4.0-beta", "u", 1, ""}));  // malformed: never newer
  EXPECT_TRUE(isUpdate(UpdateItem{"3.3.1", "u", 1, ""}));
}

// The channel name becomes a folder of its own below the base address, and the file name is the
// same for both channels.
TEST(UpdateFeedUrl, ChannelsOnTheDownloadHost) {
  EXPECT_EQ(updateFeedUrl("macos"), std::string(kUpdatesBaseUrl) + "/macos/appcast.xml");
  EXPECT_EQ(updateFeedUrl("macos-zip"), std::string(kUpdatesBaseUrl) + "/macos-zip/appcast.xml");
}

// The rules are tried in a fixed order: the build, the Terms, a running job, the setting. The
// second row breaks both the Terms and the busy rule and must name the Terms.
TEST(UpdateGate, TheFirstRuleThatApplies) {
  const BuildConfig prod(false, BuildEnv::prod, {});
  // Apart from its build this configuration meets every other rule in its row, so the refusal can
  // only come from the build.
  const BuildConfig dev(false, BuildEnv::dev, {{"VELKORA_SLIM", "1"}});
  const struct {
    const BuildConfig* config;
    // A manual check passes over the switched-off setting and nothing else: with a job running it
    // is still refused, as the third row shows.
    bool terms, autoUpdate, busy, manual;
    // None means that the check may go ahead.
    std::optional<std::string> refusal;
  } cases[] = {
      {&dev, true, true, false, true, "this build does not update itself"},
      {&prod, false, true, true, true, "the Terms have not been accepted"},
      {&prod, true, true, true, true, "a benchmark or download is running"},
      {&prod, true, true, false, false, std::nullopt},
      {&prod, true, false, false, false, "update checks are off"},
      {&prod, true, false, false, true, std::nullopt},
  };
  for (const auto& c : cases) {
    // The fields are filled by position, so reordering the booleans of UpdateGate would still
    // compile and silently swap their meaning here.
    UpdateGate gate{c.config, c.terms, c.autoUpdate, c.busy, "", c.manual};
    EXPECT_EQ(gate.refusal(), c.refusal);
  }
}

}  // namespace
}  // namespace velkora
