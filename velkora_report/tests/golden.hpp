// The report's fixture pages: committed records with the options each is
// rendered with, shared by the golden-page and browser tests.
#pragma once

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "velkora/formats/value.hpp"
#include "velkora/report/report.hpp"
#include "velkora/scoring/results.hpp"
#include "velkora/test_support/files.hpp"

namespace velkora::report::testing {

struct GoldenCase {
  std::string name;  // fixtures/<name>.json, golden/<name>.html
  PageOptions options;
  List history;
};
inline void PrintTo(const GoldenCase& c, std::ostream* os) { *os << c.name; }

inline std::vector<GoldenCase> goldenCases() {
  // A quick CPU run of the tiny pack on this machine: sharing on, nothing sent.
  GoldenCase cpu{"cpu_run", {}, {}};
  // Four identical cards with a box run and a local-only engine, uploaded.
  GoldenCase box{"box_cards", {}, {}};
  box.options.sharedName = "20261120-211409_5f0c2a9e.shared.html";
  box.options.upload = UploadState{"sent", "7F3A-09BC-D2E1", std::string(kSiteUrl) + "/verify/7F3A-09BC-D2E1"};
  box.history = {Value(Map{{"id", "older"}, {"comparable", true}, {"score_version", "3.3"}, {"score", 170.0}})};
  // A diagnostics run of an NPU on battery, sharing off.
  GoldenCase diagnostics{"diagnostics_npu", {}, {}};
  diagnostics.options.shareResults = false;
  return {cpu, box, diagnostics};
}

inline std::filesystem::path fixtureOf(const GoldenCase& c) {
  return test_support::sourceDir() / "velkora_report" / "tests" / "fixtures" / (c.name + ".json");
}

inline std::string renderGolden(const GoldenCase& c) {
  return renderHtml(loadRecord(fixtureOf(c)), c.history, c.options);
}

// The page with a line break between every two adjacent tags.
inline std::string tagLines(const std::string& page) {
  std::string out;
  out.reserve(page.size() + page.size() / 16);
  for (std::size_t i = 0; i < page.size(); ++i) {
    out += page[i];
    if (page[i] == '>' && i + 1 < page.size() && page[i + 1] == '<') out += '\n';
  }
  return out + "\n";
}

// The value with every text (map keys excepted) replaced by `payload`.
inline Value withEveryText(const Value& v, const std::string& payload) {
  if (v.isString()) return Value(payload);
  if (v.isList()) {
    List out;
    for (const Value& item : v.asList()) out.push_back(withEveryText(item, payload));
    return Value(std::move(out));
  }
  if (v.isMap()) {
    Map out;
    for (const auto& [key, item] : v.asMap()) out.set(key, withEveryText(item, payload));
    return Value(std::move(out));
  }
  return v;
}

// Every text of a record replaced by a text that would inject a script and
// an attribute were it not escaped.
inline constexpr const char* kPayload = "<script>x</script>' onmouseover='y";

// `injected` (the original with its texts replaced) where `original` has
// its structure, with the original roles, kinds and modes kept: the cards,
// charts and strips then stay on the page with injected names and ids.
inline Value keepingStructure(const Value& original, const Value& injected) {
  if (original.isList()) {
    List out;
    for (std::size_t i = 0; i < original.asList().size(); ++i)
      out.push_back(keepingStructure(original.asList()[i], injected.asList()[i]));
    return Value(std::move(out));
  }
  if (!original.isMap()) return injected;
  Map out;
  for (const auto& [key, value] : original.asMap()) {
    const bool structural = key == "role" || key == "kind" || key == "mode" || key == "probes";
    out.set(key, structural ? value : keepingStructure(value, injected.asMap().at(key)));
  }
  return Value(std::move(out));
}

struct Injection {
  std::string name;
  std::string page;
};

// The fixture's record with every text injected, and with every text but
// the structural ones, rendered with an injected upload state and shared name.
inline std::vector<Injection> injections(const GoldenCase& c) {
  const Value record(loadRecord(fixtureOf(c)));
  const Value everyText = withEveryText(record, kPayload);
  PageOptions options = c.options;
  options.sharedName = kPayload;
  options.upload = UploadState{kPayload, kPayload, kPayload};
  return {{c.name + "_every_text", renderHtml(everyText.asMap(), c.history, options)},
          {c.name + "_names", renderHtml(keepingStructure(record, everyText).asMap(), c.history, options)}};
}

}  // namespace velkora::report::testing
