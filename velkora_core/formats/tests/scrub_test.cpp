// Home and name scrubbers and the scrubbing of a whole document.
#include "velkora/formats/scrub.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "velkora/formats/pyjson.hpp"

namespace velkora {
namespace {

// Keeps the scrubbers' order, so comparing the result checks their order as well as their texts.
std::vector<std::string> literals(const std::vector<Scrubber>& scrubbers) {
  std::vector<std::string> out;
  for (const Scrubber& s : scrubbers) out.push_back(s.literal());
  return out;
}

TEST(Scrubbers, HomeFirstThenNamesLongestFirstAndEqualLengthsByName) {
  // Names are trimmed: " studio.local " gives studio.local and, from the part before the dot,
  // studio. Three letters are enough for a name.
  const std::vector<Scrubber> s = scrubbersFor("/Users/al", {" studio.local ", "bob", "al", "abc"});
  ASSERT_FALSE(s.empty());
  EXPECT_EQ(s[0].kind(), Scrubber::Kind::home);
  EXPECT_STREQ(s[0].replacement(), "~");
  // "al" is too short; "studio" is the host's short name; equal lengths in
  // byte order whatever order they came in.
  EXPECT_EQ(literals(s), (std::vector<std::string>{"/Users/al", "studio.local", "studio", "abc", "bob"}));
  EXPECT_EQ(literals(scrubbersFor("/Users/al", {"abc", "bob", " studio.local "})), literals(s));
  EXPECT_STREQ(s[1].replacement(), "<redacted>");
  // These homes give no scrubber at all; "/ab" is refused although a name of three letters is
  // accepted.
  for (const char* home : {"~", "/", "/ab", ""}) {
    SCOPED_TRACE(home);
    EXPECT_TRUE(scrubbersFor(std::string(home), {}).empty());
  }
  EXPECT_TRUE(scrubbersFor(std::nullopt, {"", "  ", "ab"}).empty());
  // A name given twice (user and short host name alike) scrubs once.
  EXPECT_EQ(literals(scrubbersFor(std::nullopt, {"studio", "studio.lan"})),
            (std::vector<std::string>{"studio.lan", "studio"}));
}

TEST(Scrubbers, HomeFolderEndsWhereAPathComponentEnds) {
  const Scrubber home(Scrubber::Kind::home, "/home/al");
  // A slash, quote, colon or the end of the text closes the folder name, while a letter, dot or
  // hyphen continues it, so alan, al.bak and al-2 are other folders. Case is ignored. The last row
  // stays as it is because a backslash, not a slash, precedes home.
  const struct {
    const char* text;
    const char* scrubbed;
  } cases[] = {
      {"/home/al/x.log", "~/x.log"},
      {"/HOME/AL/x.log", "~/x.log"},
      {"cd /home/al", "cd ~"},
      {"'/home/al' and \"/home/al\"", "'~' and \"~\""},
      {"/home/al:/bin", "~:/bin"},
      {"/home/alan/x.log", "/home/alan/x.log"},
      {"/home/al.bak/x", "/home/al.bak/x"},
      {"/home/al-2/x", "/home/al-2/x"},
      {"C:\\home/al\\x", "C:\\home/al\\x"},
  };
  for (const auto& c : cases) EXPECT_EQ(home.apply(c.text), c.scrubbed) << c.text;
  // Pattern characters in a home folder are taken literally.
  EXPECT_EQ(Scrubber(Scrubber::Kind::home, "/tmp/a+b (x)").apply("/tmp/a+b (x)/f and /tmp/aab (x)/f"),
            "~/f and /tmp/aab (x)/f");
  // A home folder whose bytes are not UTF-8 is still found.
  EXPECT_EQ(Scrubber(Scrubber::Kind::home, "/home/\xff\xfe").apply("at /home/\xff\xfe/x"), "at ~/x");
}

TEST(Scrubbers, NamesStandApartFromWordCharactersAndHyphens) {
  const Scrubber studio(Scrubber::Kind::name, "studio");
  // Blanks, brackets and a full stop may touch the name. A letter, hyphen or underscore on either
  // side makes it part of a longer word, which is left whole.
  const struct {
    const char* text;
    const char* scrubbed;
  } cases[] = {
      {"studio failed", "<redacted> failed"},
      {"on STUDIO.", "on <redacted>."},
      {"studios studio-2 x-studio studio_1 Émilestudio", "studios studio-2 x-studio studio_1 Émilestudio"},
      {"(studio)", "(<redacted>)"},
  };
  for (const auto& c : cases) EXPECT_EQ(studio.apply(c.text), c.scrubbed) << c.text;
}

TEST(Scrubbers, EqualLengthNamesGiveOneResultWhateverTheirOrder) {
  // The two names overlap in this text. Being of equal length, a.bc goes first by byte order and
  // leaves only ".d" behind its replacement, where bc.d no longer occurs; the reverse order would
  // leave "a." in front instead.
  const std::string text = "a.bc.d failed";
  const std::string one =
      scrubPayload(Value(Map{{"error", text}}), scrubbersFor(std::nullopt, {"a.bc", "bc.d"}))["error"].asString();
  const std::string two =
      scrubPayload(Value(Map{{"error", text}}), scrubbersFor(std::nullopt, {"bc.d", "a.bc"}))["error"].asString();
  EXPECT_EQ(one, two);
  EXPECT_EQ(one, "<redacted>.d failed");
}

TEST(ScrubPayload, HomesAndPathsEverywhereNamesInFreeTextsOnly) {
  // Names are replaced only below keys such as error and why, and there through nested lists and
  // maps: "name" under "why" is scrubbed, "workload" beside it is not. Keys themselves stay, as
  // "alice" shows. A path below the home shrinks to its last component, x.log, where the home
  // scrubber alone would leave "~/".
  const std::vector<Scrubber> scrubbers = scrubbersFor("/Users/alice", {"alice", "studio.local"});
  const Value doc = parseJson(R"({
    "workload": "alice studio",
    "path": "/Users/Alice/Library/x.log",
    "error": "alice on studio.local: /Users/alice/run/out.txt",
    "load_error": "studio",
    "entries": [{"workload": "studio", "why": ["studio", {"name": "alice"}]}],
    "not_comparable_because": ["alice's run"],
    "alice": 3,
    "n": 1.5, "ok": true, "none": null
  })");
  const Value out = scrubPayload(doc, scrubbers);
  // Comparing the written texts also checks key order and the kind of each number.
  EXPECT_EQ(pyJsonDumps(out), pyJsonDumps(parseJson(R"({
    "workload": "alice studio",
    "path": "x.log",
    "error": "<redacted> on <redacted>: out.txt",
    "load_error": "<redacted>",
    "entries": [{"workload": "studio", "why": ["<redacted>", {"name": "<redacted>"}]}],
    "not_comparable_because": ["<redacted>'s run"],
    "alice": 3,
    "n": 1.5, "ok": true, "none": null
  })")));
}

}  // namespace
}  // namespace velkora
