/*
 * Decides whether running a variant of a workload is known to abort the process on the described
 * system, and gives the reason. A built-in JSON table is decoded once; knownCrash packs its
 * arguments into a probe and walks the table, and crashEntryMatches tests one entry against the
 * probe and the system facts. The first matching entry supplies the reason, so order matters when
 * several match. A table that cannot be decoded or has the wrong shape acts as an empty one.
 */
#include "velkora/definitions/known_crashes.hpp"

#include "velkora/definitions/suite.hpp"
#include "velkora/formats/errors.hpp"
#include "velkora/formats/pyjson.hpp"

namespace velkora {

namespace {

// Values in one list are alternatives, while separate keys must hold together. The json delimiter
// is needed because the text contains a closing parenthesis followed by a quote, which would end a
// plain raw string.
constexpr std::string_view kTable = R"json({
  "about": "Engine, processor, OS and variant combinations that abort the measuring process. A key that is absent, null, empty text or an empty list does not restrict the match.",
  "entries": [
    {
      "backend": "coreml",
      "role": "gpu",
      "os": "macOS",
      "os_version_prefix": ["26."],
      "weights": ["int8"],
      "workloads": ["granite_125m", "granite_30m", "llm_prefill", "llm_decode"],
      "recipe_contains": ["linear_symmetric"],
      "reason": "known Core ML GPU abort on transformers with symmetric int8 weights (MPSGraph 'MLIR pass manager failed'), macOS 26; asymmetric int8 is unaffected",
      "seen": "2026-10, Apple M4 Pro, macOS 26.1 (25B78)"
    },
    {
      "backend": "coreml",
      "role": "gpu",
      "os": "macOS",
      "os_version_prefix": ["26."],
      "act": ["int8"],
      "workloads": ["granite_125m", "granite_30m"],
      "recipe_contains": ["linear_quantize_activations int8 symmetric"],
      "reason": "known Core ML GPU crash (SIGSEGV) on transformers with coremltools' default int8 activation placement (residual adds and linear outputs quantized), macOS 26",
      "seen": "2026-10, Apple M4 Pro, macOS 26.1 (25B78)"
    }
  ]
})json";

const List& entries() {
  static const List table = [] {
    List out;
    try {
      Value parsed = parseJson(kTable);
      if (!parsed.isMap()) return out;
      const Value& list = parsed["entries"];
      if (!list.isList()) return out;
      // A single entry that is not a map discards the whole table. This is what lets knownCrash
      // call asMap() on its items without a check.
      for (const Value& entry : list.asList())
        if (!entry.isMap()) return List{};
      out = list.asList();
    } catch (const Error&) {
      out.clear();
    }
    return out;
  }();
  return table;
}

// A key restricts the match unless it is absent, null, empty text or an
// empty list.
bool restricts(const Value* v) {
  if (v == nullptr || v->isNull()) return false;
  if (v->isList()) return !v->asList().empty();
  if (v->isString()) return !v->asString().empty();
  // Other kinds, such as a number, do restrict. Where text equality is tested they then match
  // nothing, so a mistyped value narrows an entry instead of widening it.
  return true;
}

// The text form of a list item, as Python's str() gives it for the kinds the
// table can hold.
std::string itemText(const Value& v) {
  if (v.isString()) return v.asString();
  return pyJsonDumps(v);
}

// Equality of a required or optional text key: a restricting value that is
// not text never equals a text.
bool textEquals(const Value& v, std::string_view text) { return v.isString() && v.asString() == text; }

// A bare value works like a list of one, so "int8" and ["int8"] behave alike. Items that are not
// text are passed over, not converted as in anyItem.
bool listHolds(const Value& list, std::string_view text) {
  if (!list.isList()) return textEquals(list, text);
  for (const Value& item : list.asList())
    if (textEquals(item, text)) return true;
  return false;
}

template <typename Test>
bool anyItem(const Value& list, Test test) {
  if (!list.isList()) return test(itemText(list));
  for (const Value& item : list.asList())
    if (test(itemText(item))) return true;
  return false;
}

}  // namespace

List loadKnownCrashes() { return entries(); }

bool crashEntryMatches(const Map& entry, const Map& systemFacts, const CrashProbe& probe) {
  // "backend" and "role" are required: an entry without them matches nothing.
  const Value* backend = entry.find("backend");
  if (!restricts(backend) || !textEquals(*backend, probe.backend)) return false;
  const Value* role = entry.find("role");
  if (!restricts(role) || !textEquals(*role, probe.role)) return false;

  if (const Value* os = entry.find("os"); restricts(os)) {
    // An entry that names an OS does not match when the OS fact is missing or is not text.
    const Value* factOs = systemFacts.find("os");
    if (factOs == nullptr || !factOs->isString() || !textEquals(*os, factOs->asString())) return false;
  }
  if (const Value* prefixes = entry.find("os_version_prefix"); restricts(prefixes)) {
    const Value* factVersion = systemFacts.find("os_version");
    // A missing version reads as empty text, which no non-empty prefix matches. The dot in the
    // table's "26." matters: it accepts 26.1 but not 260.1.
    std::string version = factVersion != nullptr && factVersion->isString() ? factVersion->asString() : "";
    if (!anyItem(*prefixes, [&](const std::string& p) { return version.starts_with(p); })) return false;
  }
  if (const Value* weights = entry.find("weights"); restricts(weights) && !listHolds(*weights, probe.weights))
    return false;
  if (const Value* act = entry.find("act"); restricts(act) && !listHolds(*act, probe.act)) return false;
  if (const Value* workloads = entry.find("workloads"); restricts(workloads) && !listHolds(*workloads, probe.workloadId))
    return false;
  // An empty probe recipe skips this test, so an entry can still match on its other keys when the
  // recipe is not given.
  if (const Value* recipe = entry.find("recipe_contains"); restricts(recipe) && !probe.recipe.empty()) {
    if (!anyItem(*recipe, [&](const std::string& r) { return probe.recipe.find(r) != std::string_view::npos; }))
      return false;
  }
  return true;
}

std::optional<std::string> knownCrash(const Map& systemFacts, std::string_view backend, std::string_view role,
                                      const Variant& variant, const Workload& workload) {
  // The fields are filled by position and hold text, so two swapped arguments could still compile
  // and quietly break the matching.
  CrashProbe probe{backend, role, variant.weights, variant.act, workload.id, variant.recipe};
  for (const Value& entry : entries()) {
    const Map& map = entry.asMap();
    if (!crashEntryMatches(map, systemFacts, probe)) continue;
    const Value* reason = map.find("reason");
    // A match without a reason must still return text, because nullopt tells the caller that no
    // entry matched.
    if (reason == nullptr || reason->isNull()) return std::string("known runtime abort");
    if (!reason->isString()) throw TypeError("known crash reason is not text");
    return reason->asString();
  }
  return std::nullopt;
}

}  // namespace velkora
