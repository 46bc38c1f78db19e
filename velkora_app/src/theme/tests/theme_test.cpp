// The theme: text fitting with a measurer of known widths, the shared
// text cache's eviction order, the layout record's compact rule, and the
// styles' fonts as the offscreen platform resolves them.
#include <gtest/gtest.h>

#include <QFontInfo>
#include <QStringList>

#include "velkora/theme/layout.hpp"
#include "velkora/theme/text_cache.hpp"
#include "velkora/theme/text_fit.hpp"
#include "velkora/theme/type.hpp"

namespace velkora::theme {
namespace {

// 10 px per code point, the ellipsis included.
double tenPerCodePoint(const QString& text) { return 10.0 * static_cast<double>(text.toUcs4().size()); }

// The known widths let each row be reckoned by hand. "abcdef" at 40 keeps three letters, since
// with the ellipsis they take 4 * 10 = 40, and an equal width still fits. "ab  cdef" at 50 first
// keeps "ab" and both blanks, again exactly 50 with the ellipsis, and then loses the blanks.
TEST(TextFitTest, EllipsizeCases) {
  struct Case {
    const char* name;
    QString text;
    double maxWidth;
    QString want;
  };
  const Case cases[] = {
      {"fits unchanged", "abcd", 40, "abcd"},
      {"cut to fit with the ellipsis", "abcdef", 40, "abc\u2026"},
      {"too narrow even for one: first code point kept", "abcdef", 5, "a\u2026"},
      {"trailing blanks before the cut removed", "ab  cdef", 50, "ab\u2026"},
      {"a surrogate pair is one code point", QString::fromUcs4(U"\U0001F600\U0001F600\U0001F600"), 25,
       QString::fromUcs4(U"\U0001F600\u2026")},
      {"empty text fits", "", 0, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ellipsize(c.text, c.maxWidth, tenPerCodePoint), c.want) << c.name;
  }
}

// At 45, "abcdef" takes 60 and fails while "abcd" takes 40 and fits, so "ab" is not reached. At 35
// neither 60 nor 50 fits, and the last candidate is cut to two letters plus the ellipsis, 30 wide.
TEST(TextFitTest, FitFirstTakesTheFirstThatFitsElseCutsTheLast) {
  EXPECT_EQ(fitFirst({}, 100, tenPerCodePoint), "");
  EXPECT_EQ(fitFirst({"abcdef", "abcd", "ab"}, 45, tenPerCodePoint), "abcd");
  EXPECT_EQ(fitFirst({"abcdef", "abcde"}, 35, tenPerCodePoint), "ab\u2026");  // the last, never the first
}

// Checks relations and no exact widths, because those depend on the fonts installed.
TEST(TextFitTest, RealMeasurerGrowsWithTheText) {
  const TextMeasure measure = measureWith(TextStyle::quiet);
  EXPECT_GT(measure("WWWW"), measure("WW"));
  EXPECT_EQ(measure(""), 0);
  const QString cut = ellipsize("a fairly long label that will not fit", 60, measure);
  EXPECT_TRUE(cut.endsWith(QStringLiteral("\u2026")));
  EXPECT_LE(measure(cut), 60);
}

// Uses a cache of its own, so entries that other code put in the shared one cannot disturb the
// count or the order.
TEST(TextCacheTest, EvictsTheLeastRecentlyLookedUp) {
  TextLayoutCache cache;
  for (int i = 0; i < 256; ++i) cache.of(QString::number(i), TextStyle::axis);
  EXPECT_EQ(cache.size(), 256u);
  const auto held = cache.of("0", TextStyle::axis);  // a lookup makes "0" the newest
  cache.of("256", TextStyle::axis);                  // the 257th evicts "1", the oldest now
  EXPECT_EQ(cache.size(), 256u);
  // contains only looks in the index and leaves the order alone, so these checks do not change
  // which entry would go next.
  EXPECT_TRUE(cache.contains("0", TextStyle::axis));
  EXPECT_FALSE(cache.contains("1", TextStyle::axis));
  EXPECT_TRUE(cache.contains("2", TextStyle::axis));
  // The style and scale are part of the key.
  EXPECT_FALSE(cache.contains("2", TextStyle::tiny));
  EXPECT_FALSE(cache.contains("2", TextStyle::axis, 1.5));
  EXPECT_EQ(held->text.text(), "0");
  EXPECT_GT(held->width, 0);
}

// An unknown display height counts as regular, and so does the limit of 900 itself.
TEST(LayoutTest, CompactBelowNineHundredLogicalPixels) {
  EXPECT_FALSE(layoutFor(std::nullopt).compact);
  EXPECT_TRUE(layoutFor(899).compact);
  EXPECT_FALSE(layoutFor(900).compact);
  const VkLayout regular = layoutFor(1080);
  EXPECT_EQ(regular.contentWidth, 312);
  EXPECT_EQ(regular.padding, 28);
  // The content plus the padding on both sides: 312 + 2 * 28 = 368.
  EXPECT_EQ(regular.windowWidth(), 368);
  EXPECT_EQ(regular.energyHeight(), 34);
  EXPECT_EQ(layoutFor(700).energyHeight(), 20);
}

// The table has a row for each of the nine styles, so a change to a style's record needs the same
// change here.
TEST(TypeTest, StylesResolveToAnInstalledFamilyAtTheirSizes) {
  struct Case {
    TextStyle style;
    int size;
    int weight;
    bool mono;
  };
  const Case cases[] = {
      {TextStyle::tiny, 9, 400, true},     {TextStyle::axis, 9, 400, false},     {TextStyle::overline, 10, 700, false},
      {TextStyle::chip, 11, 700, false},   {TextStyle::tagline, 10, 400, false}, {TextStyle::quiet, 11, 400, false},
      {TextStyle::button, 19, 700, false}, {TextStyle::num, 11, 400, true},      {TextStyle::value, 15, 400, false},
  };
  for (const Case& c : cases) {
    const QFont f = font(c.style);
    EXPECT_EQ(f.pixelSize(), c.size);
    EXPECT_EQ(f.weight(), c.weight);
    // The list ends in the DejaVu family that Debian always has.
    EXPECT_EQ(f.families().back(), c.mono ? "DejaVu Sans Mono" : "DejaVu Sans");
    // QFont only repeats what was asked for; QFontInfo tells which font was really chosen, so this
    // shows that a family of the right pitch was found.
    const QFontInfo info(f);
    EXPECT_EQ(info.fixedPitch(), c.mono) << info.family().toStdString();
    EXPECT_DOUBLE_EQ(lineHeight(c.style), 1.25 * c.size);
  }
}

// The last case guards the split by code points: the emoji is two UTF-16 units, and a blank
// between them would break it.
TEST(TypeTest, TrackedSpacesEveryCharacter) {
  EXPECT_EQ(tracked("SETTINGS"), "S E T T I N G S");
  EXPECT_EQ(tracked(""), "");
  EXPECT_EQ(tracked(QString::fromUcs4(U"A\U0001F600")), QString::fromUcs4(U"A \U0001F600"));
}

}  // namespace
}  // namespace velkora::theme
