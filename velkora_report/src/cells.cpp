// The routines every section shares: defensive reads, escaping, number
// cells, role chips, colour classes, row order and bar paths.
#include <algorithm>
#include <cmath>

#include "parts.hpp"
#include "velkora/formats/errors.hpp"
#include "velkora/formats/pyformat.hpp"
#include "velkora/formats/pyjson.hpp"

namespace velkora::report::detail {

// Null when the target is not text or has no unit; callers then fall back to the role.
const Unit* Page::unitOf(const Value& target) const {
  if (!target.isString()) return nullptr;
  return units.find(target.asString());
}

// The page keeps a pointer to the options, so they must outlive it. For a record without devices
// the unit table stays empty, and chips, colours and order then come from the roles.
Page makePage(const Value& record, const PageOptions& options) {
  Page page;
  page.options = &options;
  if (hasDevices(record)) page.units = unitByTarget(record);
  return page;
}

const Map& asMap(const Value& value) {
  // Static, because the function returns a reference that must stay valid after the call.
  static const Map empty;
  return value.isMap() ? value.asMap() : empty;
}

const List& asList(const Value& value) {
  static const List empty;
  return value.isList() ? value.asList() : empty;
}

// Leaves out NaN and the infinities, so num prints them as a dash; isNumber below makes no such
// test.
bool isNum(const Value& value) { return value.isInt() || (value.isDouble() && std::isfinite(value.asDouble())); }

bool isNumber(const Value& value) { return value.isNumber(); }

// The strict counterpart of num, for figures the page cannot do without: the wrong kind ends the
// render with a TypeError whose text names the figure.
double need(const Value& value, std::string_view what) {
  if (!value.isNumber()) throw TypeError(std::string(what) + " must be a number, not " + value.typeName());
  return value.asDouble();
}

std::string siteHost() { return std::string(kSiteUrl).substr(std::string_view("https://").size()); }

std::string text(std::string_view raw) { return htmlEscape(raw); }

// Null becomes an empty cell rather than the word Python prints for it.
std::string e(const Value& value) { return value.isNull() ? std::string() : htmlEscape(pyStr(value)); }

std::string num(const Value& value, int digits, bool group) {
  return isNum(value) ? pyFixed(value.asDouble(), digits, group) : std::string(kDash);
}

std::string upper(const Value& value) { return asciiUpper(pyStr(value)); }

// Reads an id such as "p_512x64x12": what follows the first underscore is split at each "x", and
// exactly three pieces print as "512×64 · 12 layers". An id of another form is shown as it is.
std::string shape(const Value& workload) {
  const std::string id = pyStr(workload);
  const std::size_t underscore = id.find('_');
  if (underscore != std::string::npos) {
    std::vector<std::string_view> pieces;
    std::string_view rest = std::string_view(id).substr(underscore + 1);
    for (std::size_t at; (at = rest.find('x')) != std::string_view::npos; rest.remove_prefix(at + 1))
      pieces.push_back(rest.substr(0, at));
    // The loop stops at the last "x", so the final piece is added here.
    pieces.push_back(rest);
    if (pieces.size() == 3)
      return text(pieces[0]) + "&times;" + text(pieces[1]) + " &middot; " + text(pieces[2]) + " layers";
  }
  return e(workload);
}

std::optional<std::string> roleLabel(const Value& role) {
  if (!role.isString()) return std::nullopt;
  const std::string& r = role.asString();
  if (r == "cpu") return "CPU";
  if (r == "gpu") return "GPU";
  if (r == "npu") return "NPU";
  return std::nullopt;
}

std::string roleText(const Value& role) { return roleLabel(role).value_or(pyStr(role)); }

// Counts code points, not bytes, so no UTF-8 character is split. Two limits apply: with keep 20
// and n 18, a text of 20 stays whole, and one of 21 becomes its first 18 and an ellipsis.
std::string cut(std::string_view raw, std::size_t keep, std::size_t n) {
  if (codePointCount(raw) <= keep) return std::string(raw);
  return firstCodePoints(raw, n) + "\xE2\x80\xA6";
}

// The suffix of the colour class. Discrete and plain GPUs share one colour and integrated ones
// have their own. The result may be raw record text, so the caller must escape it.
std::string cls(const Page& page, const Value& role, const Value& target) {
  if (const Unit* unit = page.unitOf(target)) {
    if (unit->kind == "igpu") return "igpu";
    if (unit->kind == "dgpu" || unit->kind == "gpu") return "gpu";
    return unit->kind;
  }
  return pyStr(role);
}

// The sort rank, lowest first. Known units rank by their place in kKinds, cpu 0 to npu 4. Without
// a unit the role decides on a separate scale: npu 0, gpu 1, cpu 2, and 9 for the rest.
int order(const Page& page, const Value& role, const Value& target) {
  static constexpr std::string_view kKinds[] = {"cpu", "igpu", "gpu", "dgpu", "npu"};
  if (const Unit* unit = page.unitOf(target)) {
    const auto* at = std::find(std::begin(kKinds), std::end(kKinds), unit->kind);
    // A unit's kind is a device kind or, without a device, the target's role.
    return static_cast<int>(at - std::begin(kKinds));
  }
  if (role.isString()) {
    if (role.asString() == "npu") return 0;
    if (role.asString() == "gpu") return 1;
    if (role.asString() == "cpu") return 2;
  }
  return 9;
}

// The label is the unit's name if the target has one, else the role's label, else the role as
// recorded. The colour comes from cls, by the same unit.
std::string roleChip(const Page& page, const Value& role, const Value& target) {
  std::string chip;
  if (const Unit* unit = page.unitOf(target)) {
    chip = text(unit->name);
  } else if (auto label = roleLabel(role)) {
    chip = *label;
  } else {
    chip = e(role);
  }
  return "<span class='chip'><i class='dot r-" + text(cls(page, role, target)) + "'></i>" + chip + "</span>";
}

Map displayNames(const Value& record) {
  Map names;
  for (const Value& t : asList(record["targets"])) {
    if (!t.isMap()) continue;
    const Value& id = t["id"];
    if (!id.isString()) continue;
    // Only a missing "name" falls back to the id. A name that is present but null is kept, and
    // displayName turns it into empty text.
    names.set(id.asString(), t.contains("name") ? t["name"] : id);
  }
  return names;
}

std::string displayName(const Map& names, const Value& target) {
  if (target.isString())
    if (const Value* name = names.find(target.asString())) return name->isNull() ? std::string() : pyStr(*name);
  return target.isNull() ? std::string() : pyStr(target);
}

// A bar 12 units high that starts at x 250, with only its right corners rounded.
std::string barPath(double y, double width) {
  // Written as a negation so that NaN is refused along with zero and negative widths.
  if (!(width > 0)) return "";
  // The radius may not exceed the width, or the path would run back past x 250. With y 11 and
  // width 2 it is 2, so the curves start at 250 and end at 252.
  const double r = std::min({4.0, width, 6.0});
  auto f = [](double v) { return pyFixed(v, 1); };
  const double right = 250 + width;
  return "M" + f(250) + "," + f(y) + " H" + f(right - r) + " Q" + f(right) + "," + f(y) + " " + f(right) + "," +
         f(y + r) + " V" + f(y + 12 - r) + " Q" + f(right) + "," + f(y + 12) + " " + f(right - r) + "," + f(y + 12) +
         " H" + f(250) + " Z";
}

}  // namespace velkora::report::detail
