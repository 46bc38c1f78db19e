/*
 * Narrows a workload's variants to the precision labels that a built-in table lists for an engine
 * and role. onLadder asks ladderLabels for the list, and labelsOf reads one key and role of the
 * table. A missing list and an empty one differ on the way: only a missing one makes ladderLabels
 * try the plain engine key.
 */
#include "ladder.hpp"

#include <algorithm>

#include "velkora/definitions/suite.hpp"
#include "velkora/definitions/target.hpp"
#include "velkora/formats/pyjson.hpp"

namespace velkora {

namespace {

// For onnxruntime with CoreMLExecutionProvider, gpu gives fp16 from the override, while cpu is not
// listed there and falls back to fp32 and a8w8 of the plain engine.
constexpr std::string_view kTable = R"json({
  "about": "Precision labels a default run keeps for scored networks, per engine and role. A key '<engine>/<execution provider>' overrides its engine's entry for the roles it lists.",
  "version": 1,
  "ladders": {
    "coreml": {"cpu": ["fp16", "a8w8"], "gpu": ["fp16", "a8w8"], "npu": ["fp16", "a8w8"]},
    "mlx": {"gpu": ["fp16"]},
    "onnxruntime": {"cpu": ["fp32", "a8w8"], "gpu": ["fp16"], "npu": ["fp16", "a8w8"]},
    "onnxruntime/CoreMLExecutionProvider": {"gpu": ["fp16"], "npu": ["fp16"]},
    "onnxruntime/QNNExecutionProvider": {"npu": ["a8w8", "a16w8"]},
    "litert": {"cpu": ["fp32", "a8w8"], "gpu": ["fp16"], "npu": ["a8w8"]}
  }
})json";

std::optional<std::vector<std::string>> labelsOf(const Value& ladders, const std::string& key, const std::string& role) {
  const Value& labels = ladders[key][role];
  if (!labels.isList()) return std::nullopt;
  std::vector<std::string> out;
  for (const Value& label : labels.asList())
    if (label.isString()) out.push_back(label.asString());
  return out;
}

}  // namespace

const Map& ladderTable() {
  // Our own fixed text: a decoding failure is a build fault and surfaces at
  // first use.
  static const Map table = parseJson(kTable).asMap();
  return table;
}

std::optional<std::vector<std::string>> ladderLabels(std::string_view backendName, const Target& target) {
  const Value& ladders = ladderTable().at("ladders");
  std::string backend(backendName);
  const Value* ep = target.options.find("ep");
  if (ep != nullptr && ep->isString()) {
    // An override replaces the engine's labels for that role; the two lists are not merged.
    if (auto labels = labelsOf(ladders, backend + "/" + ep->asString(), target.role)) return labels;
  }
  return labelsOf(ladders, backend, target.role);
}

std::vector<Variant> onLadder(const Workload& workload, std::string_view backendName, const Target& target,
                              std::vector<Variant> variants) {
  if (workload.isPeak() || !workload.scored) return variants;
  auto labels = ladderLabels(backendName, target);
  if (!labels) return variants;
  std::vector<Variant> kept;
  for (const Variant& v : variants)
    if (std::find(labels->begin(), labels->end(), v.precision) != labels->end()) kept.push_back(v);
  // This keeps a workload from losing all its variants to the ladder: with labels fp16 and a8w8
  // and only fp32 variants, the fp32 variants stay.
  if (kept.empty()) return variants;
  return kept;
}

}  // namespace velkora
