/*
 * Recognises targets and record items that belong to a fixed table of engines, and builds a view
 * of a record without them. A Target is matched by its provider option or its key, while stored
 * items are matched by their id text alone. sharedView also puts the shared scores and their
 * comparability in place of the record's own.
 */
#include "velkora/definitions/local_only.hpp"

#include <array>

#include "velkora/definitions/target.hpp"
#include "velkora/formats/errors.hpp"
#include "velkora/formats/pyjson.hpp"

namespace velkora {

namespace {

// The row count is part of the type, so a new row needs a larger count. Lookups return pointers
// into this array, which stay valid for the whole program.
constexpr std::array<LocalOnlyEngine, 1> kEngines{{
    {"trt-rtx", "NvTensorRTRTXExecutionProvider", "TensorRT for RTX",
     "NVIDIA Software License Agreement for NVIDIA TensorRT for RTX (21 April 2025)",
     "https://docs.nvidia.com/deeplearning/tensorrt-rtx/latest/_static/NVIDIA-TensorRT-for-RTX-SLA.pdf"},
}};

// The text form of a value a target id may arrive as; a missing id reads
// "null".
std::string textForm(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null: return "null";
    case Value::Kind::Bool: return v.asBool() ? "true" : "false";
    case Value::Kind::String: return v.asString();
    case Value::Kind::Double: return pyFloatRepr(v.asDouble());
    default: return compactJson(v);
  }
}

// A list member of the record, or an empty list when absent; any other kind
// is the caller's error.
const List& listMember(const Map& record, std::string_view key) {
  // Static because the function returns a reference, which must outlive the call.
  static const List empty;
  const Value* v = record.find(key);
  if (v == nullptr) return empty;
  if (!v->isList()) throw TypeError("record \"" + std::string(key) + "\" is " + v->typeName() + ", not a list");
  return v->asList();
}

bool isLocalOnlyMap(const Value& item, std::string_view idKey) {
  // Items that are not maps count as ordinary ones, so withoutLocalOnly keeps them.
  if (!item.isMap()) return false;
  return localOnlyOfId(item[idKey]) != nullptr;
}

List withoutLocalOnly(const List& items, std::string_view idKey) {
  List out;
  out.reserve(items.size());
  for (const Value& item : items)
    if (!isLocalOnlyMap(item, idKey)) out.push_back(item);
  return out;
}

}  // namespace

std::span<const LocalOnlyEngine> localOnlyEngines() noexcept { return kEngines; }

const LocalOnlyEngine* localOnlyOf(const Target& target) {
  const Value* ep = target.options.find("ep");
  for (const LocalOnlyEngine& row : kEngines) {
    if (ep != nullptr && ep->isString() && ep->asString() == row.executionProvider) return &row;
    // The stem must be the whole key or be followed by a dash: for role gpu, trt-rtx-gpu and
    // trt-rtx-gpu-1 match, but trt-rtx-gpux does not.
    std::string stem = std::string(row.id) + "-" + target.role;
    if (target.key == stem || target.key.starts_with(stem + "-")) return &row;
  }
  return nullptr;
}

const LocalOnlyEngine* localOnlyOfId(const Value& targetId) {
  std::string text = textForm(targetId);
  // Drops everything up to the first colon, so "x:trt-rtx-gpu" is tested as "trt-rtx-gpu"; an id
  // without a colon is tested whole.
  if (auto colon = text.find(':'); colon != std::string::npos) text.erase(0, colon + 1);
  for (const LocalOnlyEngine& row : kEngines)
    if (text.starts_with(std::string(row.id) + "-")) return &row;
  return nullptr;
}

bool hasLocalOnly(const Map& record) {
  for (const Value& item : listMember(record, "targets"))
    if (isLocalOnlyMap(item, "id")) return true;
  return false;
}

Map sharedView(const Map& record) {
  const Value* shared = record.find("shared_scores");
  // Both lists are checked before anything is decided, so a malformed record
  // fails the same way whatever it holds.
  const List& targets = listMember(record, "targets");
  const List& entries = listMember(record, "entries");
  if (!hasLocalOnly(record) && (shared == nullptr || shared->isNull())) return record;
  // A shared_scores value that is neither null nor a map gets past the early return but is not
  // used as scores; the view is then marked not comparable.
  bool s = shared != nullptr && shared->isMap();

  Map view;
  // The five keys set after the loop may all be new to the record.
  view.reserve(record.size() + 5);
  for (const auto& [key, value] : record) {
    if (key == "local_only" || key == "shared_scores" || key == "shared_comparable" ||
        key == "shared_not_comparable_because")
      continue;
    view.set(key, value);
  }
  // These calls must come after the copy loop, or the record's own targets, entries and scores
  // would replace the filtered ones.
  view.set("targets", withoutLocalOnly(targets, "id"));
  view.set("entries", withoutLocalOnly(entries, "target"));
  view.set("scores", s ? *shared : Value());
  auto member = [&](std::string_view key) {
    const Value* v = record.find(key);
    return v != nullptr ? *v : Value();
  };
  view.set("comparable", s ? member("shared_comparable") : Value(false));
  if (s) {
    view.set("not_comparable_because", member("shared_not_comparable_because"));
  } else {
    view.set("not_comparable_because", List{Value("local-only results without a shared score")});
  }
  return view;
}

}  // namespace velkora
