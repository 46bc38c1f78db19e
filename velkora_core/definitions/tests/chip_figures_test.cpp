/*
 * Exercises the built-in table of processor figures from three sides: the decoded entries, the
 * text clean-up and the lookup. The lookup cases expect an entry only when exactly one matches the
 * "cpu" text of a facts map and is marked verified, and null otherwise. The tests share no state,
 * so they can run in any order.
 */
#include "velkora/definitions/chip_figures.hpp"

#include <gtest/gtest.h>

#include <string>

namespace velkora {
namespace {

TEST(ChipFigures, TableDecodesInOrder) {
  List entries = loadChipFigures();
  // Fatal on purpose: front() and back() below need a non-empty list.
  ASSERT_EQ(entries.size(), 10u);
  EXPECT_EQ(entries.front()["name"], Value("Snapdragon X Elite X1E-78-100"));
  EXPECT_EQ(entries.back()["name"], Value("Samsung Exynos 2500"));
  for (const Value& e : entries) {
    SCOPED_TRACE(e["name"].asString());
    // The key list is compared in order, so an entry without a figure must still carry the key,
    // with null as its value.
    EXPECT_EQ(e.asMap().keys(), (std::vector<std::string>{"name", "tokens", "tops", "act", "weights", "sparse",
                                                          "source", "as_of", "verified", "note"}));
  }
}

// The blank at either end lets a word be searched with its borders: " apple m5 " occurs in " apple
// m5 pro " but not in " apple m50 ". Empty input keeps both blanks, hence two spaces.
TEST(ChipFigures, NormalizeBrand) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"Intel(R) Core(TM) Ultra 7 258V", " intel core ultra 7 258v "},
      {"INTEL(r) CORE(tm) ULTRA 7 258V", " intel core ultra 7 258v "},
      {"Core Ultra 7 258V", " core ultra 7 258v "},
      {"Intel\xC2\xAE Core\xE2\x84\xA2 Ultra 7 258V", " intel core ultra 7 258v "},
      {"  Apple   M4--Max ", " apple m4 max "},
      {"Snapdragon(R) X Elite - X1E78100 - Qualcomm(R) Oryon(TM) CPU",
       " snapdragon x elite x1e78100 qualcomm oryon cpu "},
      {"iPhone17,1", " iphone17 1 "},
      {"Caf\xC3\xA9 M4", " caf m4 "},  // the two bytes of é are one separator
      {"", "  "},
      {"---", "  "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(normalizeBrand(c.in), c.out);
  }
}

TEST(ChipFigures, LookupReturnsOnlyASingleVerifiedMatch) {
  struct Case {
    const char* name;
    Map facts;
    std::optional<std::string> entry;  // the entry's "name", or null
  } cases[] = {
      {"M4 Max matches the unverified M4 family", Map{{"cpu", "Apple M4 Max"}}, std::nullopt},
      {"M5 is verified without a figure", Map{{"cpu", "Apple M5"}}, "Apple M5 family"},
      {"M5 Pro matches by whole words", Map{{"cpu", "Apple M5 Pro"}}, "Apple M5 family"},
      {"M50 is not M5", Map{{"cpu", "Apple M50"}}, std::nullopt},
      {"case and (R) do not matter", Map{{"cpu", "SNAPDRAGON(R) X ELITE - X1E78100"}},
       "Snapdragon X Elite X1E-78-100"},
      {"the second token matches too", Map{{"cpu", "Snapdragon X Elite X1E-78-100"}},
       "Snapdragon X Elite X1E-78-100"},
      {"unverified Intel entry", Map{{"cpu", "Intel(R) Core(TM) Ultra 7 258V"}}, std::nullopt},
      {"two entries match", Map{{"cpu", "Apple M5 with Apple M4 parts"}}, std::nullopt},
      {"unknown processor", Map{{"cpu", "AMD EPYC 9654"}}, std::nullopt},
      {"no cpu", Map{{"os", "macOS"}}, std::nullopt},
      {"empty cpu", Map{{"cpu", ""}}, std::nullopt},
      {"cpu not text", Map{{"cpu", 5}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Value found = lookupChipFigure(c.facts);
    if (c.entry) {
      ASSERT_TRUE(found.isMap());
      EXPECT_EQ(found["name"], Value(*c.entry));
      EXPECT_EQ(found["verified"], Value(true));
    } else {
      EXPECT_TRUE(found.isNull());
    }
  }
  // A match and a figure are separate answers: a verified entry can come back with a null "tops",
  // so callers must test that value too.
  EXPECT_TRUE(lookupChipFigure(Map{{"cpu", "Apple M5"}})["tops"].isNull());
  EXPECT_EQ(lookupChipFigure(Map{{"cpu", "Snapdragon X1E78100"}})["tops"], Value(45));
}

}  // namespace
}  // namespace velkora
