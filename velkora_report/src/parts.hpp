// The report's shared routines and its sections, each a function from the
// record (and the render's context) to markup. Internal to velkora_report.
//
// Every record text that reaches the page goes through text() or e() (one
// escaping, htmlEscape); numbers go through the Python-compatible
// formatters. Attribute values are delimited by single quotes, which
// htmlEscape escapes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "velkora/definitions/engines.hpp"
#include "velkora/formats/value.hpp"
#include "velkora/report/report.hpp"

namespace velkora::report::detail {

// One render: the units of the record's targets (empty for a record whose
// targets carry no device description; sections then take their per-role
// form) and the page's options.
struct Page {
  UnitsByTarget units;
  const PageOptions* options = nullptr;

  bool perUnit() const noexcept { return !units.empty(); }
  // The unit of a target id; nullptr for a target without one or an id that
  // is not text.
  const Unit* unitOf(const Value& target) const;
};

// The render context of a record: its units when some target carries a
// device description. `options` must outlive the page.
Page makePage(const Value& record, const PageOptions& options);

inline constexpr std::string_view kDash = "\xE2\x80\x94";   // "—"
inline constexpr std::string_view kMiddleDot = "\xC2\xB7";  // "·"

// ---- values ----

// The value when it is a map (or list); a shared empty one otherwise.
const Map& asMap(const Value& value);
const List& asList(const Value& value);
// The value under `key`, or null.
inline const Value& get(const Map& map, std::string_view key) {
  const Value* v = map.find(key);
  return v != nullptr ? *v : Value::null();
}
inline const Value& get(const Value& value, std::string_view key) { return value[key]; }
// An integer or a finite double (truth values, texts, NaN and infinities are not).
bool isNum(const Value& value);
// An integer or a double, finite or not: what the Python formatters accept.
bool isNumber(const Value& value);
// The number the page needs to draw itself: TypeError naming `what` for a
// value that is not a number.
double need(const Value& value, std::string_view what);

// ---- text ----

// The host name of the maker's web site (kSiteUrl without its scheme).
std::string siteHost();

// htmlEscape of a text.
std::string text(std::string_view raw);
// "" for none, else the escaped pyStr of the value.
std::string e(const Value& value);
// pyFixed of a number, else "—".
std::string num(const Value& value, int digits = 2, bool group = false);
// Upper case of pyStr of the value (none gives NONE).
std::string upper(const Value& value);
// The heading form of a peak workload id: "4096&times;4096 &middot; 8 layers".
std::string shape(const Value& workload);
// The role's label ("CPU", "GPU", "NPU"), or none for any other value.
std::optional<std::string> roleLabel(const Value& role);
// The role's label, else pyStr of the role.
std::string roleText(const Value& role);
// The first `n` code points and "…" when the text holds more than `keep`.
std::string cut(std::string_view raw, std::size_t keep, std::size_t n);

// ---- targets ----

// The colour class suffix: the unit's kind ("gpu" for gpu and dgpu), else
// pyStr of the role.
std::string cls(const Page& page, const Value& role, const Value& target);
// Sort rank: with a unit its kind in the order cpu, igpu, gpu, dgpu, npu;
// without one npu 0, gpu 1, cpu 2, any other role 9.
int order(const Page& page, const Value& role, const Value& target);
// "<span class='chip'><i class='dot r-…'></i>name</span>".
std::string roleChip(const Page& page, const Value& role, const Value& target);
// Target id to display name: its "name" when the target map has one, else the id.
Map displayNames(const Value& record);
std::string displayName(const Map& names, const Value& target);

// ---- charts ----

// One horizontal bar from x 250, 12 high at y, its right end rounded; "" for
// a width of 0 or less.
std::string barPath(double y, double width);

// ---- sections (empty text when there is nothing to show) ----

std::string warnings(const Page& page, const Value& record);
std::string hero(const Page& page, const Value& record, const List& history);
// The change of the headline against the previous comparable run, percent.
std::optional<double> delta(const Value& record, const List& history);
std::string unitsTable(const Page& page, const Value& record);

std::string cards(const Page& page, const Value& record);
std::string largePeak(const Page& page, const Value& record);
std::string targetsTable(const Page& page, const Value& record);

std::string workloads(const Page& page, const Value& record, bool peak);

std::string diagnostics(const Value& record);
std::string runTime(const Value& record);
std::string system(const Value& record);

}  // namespace velkora::report::detail
