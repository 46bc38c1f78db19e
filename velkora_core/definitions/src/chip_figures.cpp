/*
 * Looks up the marketed NPU figure for the processor named in the system facts. The CPU text and
 * each table token pass through the same normalization and are then compared as whole words.
 * Exactly one entry must match and it must be marked verified; in every other case
 * lookupChipFigure returns null, so a doubtful figure is not shown.
 */
#include "velkora/definitions/chip_figures.hpp"

#include "velkora/formats/errors.hpp"
#include "velkora/formats/pyjson.hpp"

namespace velkora {

namespace {

// Tokens of different entries must not fit the same processor: two matching entries cancel each
// other, even when only one is verified. A verified entry may have null "tops", so readers of a
// match have to allow for that.
constexpr std::string_view kTable = R"json({
  "about": "Marketed NPU peak figures. 'tokens' = exact SKU tokens matched against the normalized CPU brand string. 'act' = activation format the vendor states the figure at; null = not stated (shown for context, no ratio). Only 'verified': true entries (value checked on the vendor's own page) are used.",
  "entries": [
    {"name": "Snapdragon X Elite X1E-78-100", "tokens": ["X1E78100", "X1E 78 100"], "tops": 45, "act": null, "weights": null, "sparse": false,
     "source": "https://www.qualcomm.com/laptops/products/snapdragon-x-elite", "as_of": "2026-10-21", "verified": true,
     "note": "The vendor's product page states 45 TOPS without a precision."},
    {"name": "Intel Core Ultra 7 258V", "tokens": ["Core Ultra 7 258V"], "tops": 47, "act": null, "weights": null, "sparse": false,
     "source": null, "as_of": "2026-10-21", "verified": false,
     "note": "Figure from outside listings; check the Peak TOPS Int8 field on the vendor's site before enabling."},
    {"name": "AMD Ryzen AI 9 HX 370", "tokens": ["Ryzen AI 9 HX 370"], "tops": 50, "act": null, "weights": null, "sparse": false,
     "source": null, "as_of": "2026-10-21", "verified": false,
     "note": "50 INT8 TOPS from outside listings; check against the vendor's footnote before enabling."},
    {"name": "Apple M4 family", "tokens": ["Apple M4"], "tops": 38, "act": null, "weights": null, "sparse": false,
     "source": null, "as_of": "2026-10-21", "verified": false,
     "note": "The vendor states operations per second without a precision."},
    {"name": "Apple M5 family", "tokens": ["Apple M5"], "tops": null, "act": null, "weights": null, "sparse": false,
     "source": null, "as_of": "2026-10-21", "verified": true,
     "note": "The vendor publishes no Neural Engine TOPS for M5."},
    {"name": "Apple A18 Pro", "tokens": ["Apple A18 Pro", "iPhone17,1", "iPhone17,2"], "tops": null, "act": null, "weights": null, "sparse": false,
     "source": null, "as_of": "2026-10-23", "verified": false,
     "note": "Figure and precision to be checked on the vendor's page before verified is set."},
    {"name": "Apple A19 Pro", "tokens": ["Apple A19 Pro"], "tops": null, "act": null, "weights": null, "sparse": false,
     "source": null, "as_of": "2026-10-23", "verified": false,
     "note": "Figure and precision to be checked on the vendor's page before verified is set."},
    {"name": "Snapdragon 8 Elite", "tokens": ["SM8750"], "tops": null, "act": null, "weights": null, "sparse": false,
     "source": null, "as_of": "2026-10-23", "verified": false,
     "note": "Figure and precision to be checked on the vendor's page before verified is set."},
    {"name": "MediaTek Dimensity 9400", "tokens": ["MT6991"], "tops": null, "act": null, "weights": null, "sparse": false,
     "source": null, "as_of": "2026-10-23", "verified": false,
     "note": "Figure and precision to be checked on the vendor's page before verified is set."},
    {"name": "Samsung Exynos 2500", "tokens": ["s5e9955"], "tops": null, "act": null, "weights": null, "sparse": false,
     "source": null, "as_of": "2026-10-23", "verified": false,
     "note": "Figure and precision to be checked on the vendor's page before verified is set."}
  ]
})json";

// The decoded entries, or an empty list when the table is unusable. Decoded
// once; callers get copies.
const List& entries() {
  // Any defect empties the list instead of throwing, and every lookup then finds no figure.
  static const List table = [] {
    try {
      Value parsed = parseJson(kTable);
      if (!parsed.isMap()) return List{};
      const Value& list = parsed["entries"];
      if (!list.isList()) return List{};
      // One entry that is not a map discards the whole table; lookupChipFigure can therefore index
      // each entry without checking.
      for (const Value& entry : list.asList())
        if (!entry.isMap()) return List{};
      return list.asList();
    } catch (const Error&) {
      return List{};
    }
  }();
  return table;
}

// Upper-case letters answer false, so the text must be lower-cased first, as normalizeBrand does.
bool isAsciiAlnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  // The search resumes behind the inserted text, so a replacement is not itself searched again.
  // from must not be empty, or the loop would find a match at every step and not end.
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
}

}  // namespace

// Unverified entries are included; only lookupChipFigure filters them out.
List loadChipFigures() { return entries(); }

// The result has one blank at each end and single blanks between words: "Foo(R) Bar-12" becomes "
// foo bar 12 ". The outer blanks make a substring search match whole words only, so " bar 12 " is
// not found in " foo bar 125 ". Text without a letter or digit gives two blanks.
std::string normalizeBrand(std::string_view text) {
  std::string s(text);
  // ASCII lower case only: other letters are not a-z and turn into blanks
  // below whatever their case.
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  // The marks have to go before the separator pass, which would drop only the parentheses and
  // leave "r" or "tm" as a word of its own. Lower-casing first lets one spelling cover "(R)" and
  // "(r)".
  replaceAll(s, "(r)", " ");
  replaceAll(s, "(tm)", " ");
  replaceAll(s, "\xE2\x84\xA2", " ");  // ™
  replaceAll(s, "\xC2\xAE", " ");      // ®
  // Every byte outside a-z0-9 (including each byte of a multi-byte character)
  // belongs to a separator run, so the result is plain ASCII.
  std::string out = " ";
  bool pendingBlank = false;
  for (unsigned char c : s) {
    if (isAsciiAlnum(c)) {
      // A blank is written only once another word follows. The size test skips separators at the
      // start, where out already holds its blank.
      if (pendingBlank && out.size() > 1) out.push_back(' ');
      pendingBlank = false;
      out.push_back(static_cast<char>(c));
    } else {
      pendingBlank = true;
    }
  }
  out.push_back(' ');
  return out;
}

Value lookupChipFigure(const Map& systemFacts) {
  const Value* cpu = systemFacts.find("cpu");
  if (cpu == nullptr || !cpu->isString() || cpu->asString().empty()) return nullptr;
  std::string brand = normalizeBrand(cpu->asString());
  // Points into the static table, so it stays valid after the loop.
  const Value* match = nullptr;
  for (const Value& entry : entries()) {
    const Value& tokens = entry["tokens"];
    if (!tokens.isList()) continue;
    bool hit = false;
    for (const Value& token : tokens.asList()) {
      // A token that is not text is compared by its JSON form, so the number 8750 matches the word
      // "8750".
      std::string text = token.isString() ? token.asString() : pyJsonDumps(token);
      if (brand.find(normalizeBrand(text)) != std::string::npos) {
        hit = true;
        // One hit per entry is enough; without this stop, several tokens of one entry would still
        // count once, as hit is only a flag.
        break;
      }
    }
    if (!hit) continue;
    // The scan goes through the whole table instead of stopping at the first match, so that a
    // second matching entry is noticed.
    if (match != nullptr) return nullptr;  // ambiguous
    match = &entry;
  }
  if (match == nullptr) return nullptr;
  // Tested after the scan on purpose: an unverified entry still takes part in the ambiguity check
  // above.
  const Value& verified = (*match)["verified"];
  if (!verified.isBool() || !verified.asBool()) return nullptr;
  return *match;
}

}  // namespace velkora
