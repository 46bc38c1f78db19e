/*
 * Turns the targets of a record into the processing units a reader sees, with names, short model
 * names and best scores. Targets that share a unit key are merged by unitsOf; unitByTarget maps
 * each target id back to its unit, and unitViews and headlineSource build on that map. With
 * groupCards set, identical cards fall into one unit and are counted. Records are read leniently:
 * entries of the wrong shape are mostly skipped, but a device with a wrongly typed model or id
 * throws from TargetDevice::fromJson.
 */
#include "velkora/definitions/engines.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <unordered_map>

namespace velkora {

namespace {

struct KindInfo {
  std::string_view kind;
  std::string_view label;
};
// The position is also the sort rank returned by kindOrder, so reordering this array reorders the
// units shown.
constexpr std::array<KindInfo, 5> kKinds{{{"cpu", "CPU"}, {"igpu", "iGPU"}, {"gpu", "GPU"}, {"dgpu", "dGPU"}, {"npu", "NPU"}}};

// Removed from model names in this order, each wherever it occurs.
constexpr std::array<std::string_view, 11> kModelNoise{"(R)",    "(TM)",   "(tm)", "NVIDIA ",   "GeForce ", "Intel ",
                                                       "AMD ",   "Qualcomm ", " Graphics", " GPU", " (WDDM)"};

// Looked up with what runtimeLabel leaves of an onnxruntime target key once the role suffix is
// gone.
constexpr std::array<std::pair<std::string_view, std::string_view>, 10> kProviderLabels{{{"dml", "DirectML"},
                                                                                       {"cuda", "CUDA"},
                                                                                       {"trt-rtx", "TensorRT"},
                                                                                       {"openvino", "OpenVINO"},
                                                                                       {"vitisai", "Vitis AI"},
                                                                                       {"qnn", "QNN"},
                                                                                       {"migraphx", "MIGraphX"},
                                                                                       {"coreml-ep", "ORT Core ML EP"},
                                                                                       {"nnapi", "NNAPI"},
                                                                                       {"cpu", "ONNX Runtime"}}};
// Looked up with the part of a target id before the colon. onnxruntime is not listed because its
// label depends on the provider.
constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kEngineLabels{
    {{"coreml", "Core ML"}, {"mlx", "MLX"}, {"litert", "LiteRT"}, {"cublaslt", "cuBLASLt"}}};

// Length of the white-space character starting at s[i], or 0. Model names
// come from engines and drivers as UTF-8 and may hold Unicode spaces.
std::size_t spaceAt(std::string_view s, std::size_t i) {
  // char may be signed, in which case bytes from 0x80 up would be negative and match none of the
  // constants below.
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  // U+0085 and U+00A0. The length is tested before the second byte is read.
  if (c == 0xC2 && i + 1 < s.size() && (b(i + 1) == 0x85 || b(i + 1) == 0xA0)) return 2;
  // A three-byte character cut off at the end of the text is not taken for a space and is kept as
  // it is.
  if (i + 2 < s.size()) {
    unsigned c1 = b(i + 1), c2 = b(i + 2);
    if (c == 0xE1 && c1 == 0x9A && c2 == 0x80) return 3;                    // U+1680
    if (c == 0xE2 && c1 == 0x80 && (c2 <= 0x8A || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF)) return 3;  // U+2000-200A, 2028, 2029, 202F
    if (c == 0xE2 && c1 == 0x81 && c2 == 0x9F) return 3;                    // U+205F
    if (c == 0xE3 && c1 == 0x80 && c2 == 0x80) return 3;                    // U+3000
    if (c == 0xEF && c1 == 0xBB && c2 == 0xBF) return 3;                    // U+FEFF
  }
  return 0;
}

// Every run of white space becomes one blank; leading and trailing runs go.
std::string collapseSpaces(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool pending = false;
  for (std::size_t i = 0; i < s.size();) {
    if (std::size_t n = spaceAt(s, i); n > 0) {
      pending = true;
      i += n;
      continue;
    }
    // The blank waits for the next visible character, so a trailing run is never written, and a
    // leading run is dropped because out is still empty.
    if (pending && !out.empty()) out += ' ';
    pending = false;
    out += s[i++];
  }
  return out;
}

// The text without leading and trailing white space; inner spacing kept.
std::string trimSpaces(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t n = spaceAt(s, begin);
    if (n == 0) break;
    begin += n;
  }
  std::size_t end = begin;  // one past the last character that is not a space
  for (std::size_t i = begin; i < s.size();) {
    std::size_t n = spaceAt(s, i);
    if (n > 0) {
      i += n;
    } else {
      // Advancing by single bytes is fine inside a multi-byte character: its continuation bytes
      // lie in 0x80 to 0xBF, and no space recognized by spaceAt starts with one.
      end = ++i;
    }
  }
  return std::string(s.substr(begin, end - begin));
}

void eraseAll(std::string& s, std::string_view needle) {
  // The search resumes at the erased position, so a needle formed there by the joined text is
  // removed too. needle must not be empty, or the loop would not end.
  for (std::size_t pos = s.find(needle); pos != std::string::npos; pos = s.find(needle, pos)) s.erase(pos, needle.size());
}

// The gate for targets and steps: unitsOf and cardGroups skip entries with any other role.
bool isRole(const Value& role) {
  if (!role.isString()) return false;
  const std::string& r = role.asString();
  return r == "cpu" || r == "gpu" || r == "npu";
}

// The card number after the last "#", 0 when there is none or it is not a
// plain decimal number that fits 64 bits.
std::int64_t cardNumber(std::string_view key) {
  std::size_t hash = key.rfind('#');
  if (hash == std::string_view::npos) return 0;
  std::string_view rest = key.substr(hash + 1);
  if (rest.empty()) return 0;
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), n);
  // from_chars accepts a minus sign, hence the test for a negative number. "gpu0#2" gives 2;
  // "gpu0#2a" and "gpu0#-2" give 0.
  if (ec != std::errc() || end != rest.data() + rest.size() || n < 0) return 0;
  return n;
}

bool isText(const Value& v) { return v.isString(); }

// Returns a reference into v or to the static empty map, so v must outlive its use.
const Map& mapOrEmpty(const Value& v) {
  static const Map empty;
  return v.isMap() ? v.asMap() : empty;
}

// An absent figure reads as null, so callers need only test isNumber().
const Value& tops(const Map& m) {
  const Value* v = m.find("tops");
  return v != nullptr ? *v : Value::null();
}

// The result may be the fallback itself, a view into the caller's text; runtimeLabel copies it
// before returning.
std::string_view lookup(std::string_view key, const auto& table, std::string_view fallback) {
  for (const auto& [k, label] : table) {
    if (k == key) return label;
  }
  return fallback;
}

}  // namespace

std::string Unit::label() const { return model.empty() ? name : name + " · " + model; }

int kindOrder(std::string_view kind) noexcept {
  for (std::size_t i = 0; i < kKinds.size(); ++i) {
    if (kKinds[i].kind == kind) return static_cast<int>(i);
  }
  // Unknown kinds rank behind all known ones.
  return static_cast<int>(kKinds.size());
}

std::string kindLabel(std::string_view kind) {
  for (const auto& k : kKinds) {
    if (k.kind == kind) return std::string(k.label);
  }
  return std::string(kind);
}

std::string shortModel(std::string_view model) {
  std::string s(model);
  // The order matters. Removing the marks first turns "Maker(R) Chip" into "Maker Chip", so that a
  // needle ending in a blank, "Maker ", can then match.
  for (auto needle : kModelNoise) eraseAll(s, needle);
  std::string out = collapseSpaces(s);
  // A name made up wholly of removable parts is shown as it came, only trimmed, rather than as
  // nothing.
  if (out.empty()) return trimSpaces(model);
  return out;
}

std::string cardGroupOf(std::string_view unitKey) {
  // The last "#" counts, so "a#b#2" belongs to the group "a#b".
  std::size_t hash = unitKey.rfind('#');
  return std::string(hash == std::string_view::npos ? unitKey : unitKey.substr(0, hash));
}

std::vector<Unit> unitsOf(const List& targets, bool groupCards) {
  // One future unit. ids holds the distinct unit keys merged into it, which is the number of
  // cards; first is its place in the input and settles ties in the sort.
  struct Group {
    std::string key;
    std::vector<std::string> ids;
    std::string kind;
    std::string model;
    std::size_t first;
  };
  std::vector<Group> groups;
  std::unordered_map<std::string, std::size_t> index;

  for (const Value& t : targets) {
    if (!t.isMap() || !isRole(t["role"])) continue;
    const std::string& role = t["role"].asString();
    std::optional<TargetDevice> device = TargetDevice::fromJson(t["device"]);
    std::string key = unitOf(role, device);
    std::string group = groupCards ? cardGroupOf(key) : key;
    std::string kind = device ? device->kind : role;
    // The model of a cpu is left empty here; unitByTarget fills it from the system facts.
    std::string model = (device && !device->model.empty() && role != "cpu") ? shortModel(device->model) : std::string();

    // groups.size() is the index the new group gets from the push_back below. The indexes hold
    // only until the sort, after which the map is not used.
    auto [it, isNew] = index.try_emplace(group, groups.size());
    if (isNew) {
      groups.push_back(Group{group, {}, kind, model, groups.size()});
    }
    Group& g = groups[it->second];
    // Several engines can report the same card, which must count once.
    if (std::find(g.ids.begin(), g.ids.end(), key) == g.ids.end()) g.ids.push_back(key);
    // The first target of a group may lack a model. A later one that has it supplies kind and
    // model together, so both describe the same device.
    if (!isNew && g.model.empty() && !model.empty()) {
      g.kind = kind;
      g.model = model;
    }
  }

  std::stable_sort(groups.begin(), groups.end(), [](const Group& a, const Group& b) {
    int ka = kindOrder(a.kind), kb = kindOrder(b.kind);
    if (ka != kb) return ka < kb;
    // Compared as numbers, so gpu0#10 follows gpu0#2, where text order would put it first.
    std::int64_t na = cardNumber(a.key), nb = cardNumber(b.key);
    if (na != nb) return na < nb;
    return a.first < b.first;
  });

  std::unordered_map<std::string, int> perKind;
  // Totals are needed before naming, because a running number is added only when a kind occurs at
  // least twice. Two separate gpu units become "GPU 1" and "GPU 2"; one unit that groups three
  // cards becomes "GPU ×3".
  for (const Group& g : groups) ++perKind[g.kind];
  std::unordered_map<std::string, int> numbered;
  std::vector<Unit> units;
  units.reserve(groups.size());
  for (const Group& g : groups) {
    std::string name = kindLabel(g.kind);
    int n = ++numbered[g.kind];
    if (perKind[g.kind] >= 2) name += " " + std::to_string(n);
    if (g.ids.size() >= 2) name += " ×" + std::to_string(g.ids.size());
    units.push_back(Unit{g.key, g.kind, g.model, std::move(name)});
  }
  return units;
}

// The pointer refers into entries_, so do not keep it across a call of set.
const Unit* UnitsByTarget::find(std::string_view targetId) const noexcept {
  for (const auto& [id, unit] : entries_) {
    if (id == targetId) return &unit;
  }
  return nullptr;
}

// A known id is overwritten in place, which keeps ids unique and the order of first insertion.
void UnitsByTarget::set(std::string targetId, Unit unit) {
  for (auto& [id, u] : entries_) {
    if (id == targetId) {
      u = std::move(unit);
      return;
    }
  }
  entries_.emplace_back(std::move(targetId), std::move(unit));
}

UnitsByTarget unitByTarget(const Value& record, bool groupCards) {
  List entries;
  if (const Value& targets = record["targets"]; targets.isList()) {
    for (const Value& t : targets.asList()) {
      if (t.isMap()) entries.push_back(t);
    }
  }
  std::vector<Unit> units = unitsOf(entries, groupCards);
  const Value& cpu = record["system"]["cpu"];
  if (cpu.isString() && !cpu.asString().empty()) {
    // Must run before the loop below, which copies the units into the result.
    for (Unit& u : units) {
      if (u.kind == "cpu" && u.model.empty()) u.model = shortModel(cpu.asString());
    }
  }

  UnitsByTarget out;
  for (const Value& t : entries) {
    if (!isText(t["id"]) || !isText(t["role"])) continue;
    std::optional<TargetDevice> device = TargetDevice::fromJson(t["device"]);
    std::string key = unitOf(t["role"].asString(), device);
    // Has to derive the key exactly as unitsOf does, or the target would not find its unit.
    std::string group = groupCards ? cardGroupOf(key) : key;
    auto it = std::find_if(units.begin(), units.end(), [&](const Unit& u) { return u.id == group; });
    if (it != units.end()) out.set(t["id"].asString(), *it);
  }
  return out;
}

std::vector<CardGroup> cardGroups(const List& steps) {
  struct Group {
    std::string key;
    std::string label;
    std::vector<std::string> keys;
  };
  std::vector<Group> groups;
  for (const Value& s : steps) {
    if (!s.isMap() || !isRole(s["role"])) continue;
    std::optional<TargetDevice> device = TargetDevice::fromJson(s["device"]);
    std::string key = unitOf(s["role"].asString(), device);
    // Only numbered cards are counted; a device whose id has no "#" yields no group.
    if (key.find('#') == std::string::npos) continue;
    std::string group = cardGroupOf(key);
    auto it = std::find_if(groups.begin(), groups.end(), [&](const Group& g) { return g.key == group; });
    if (it == groups.end()) {
      // A key holding "#" can only come from a device id.
      std::string label = !device->model.empty() ? shortModel(device->model) : kindLabel(device->kind);
      groups.push_back(Group{group, std::move(label), {}});
      it = std::prev(groups.end());
    }
    // Steps repeat cards: steps on gpu0#1, gpu0#2 and gpu0#1 give a count of 2.
    if (std::find(it->keys.begin(), it->keys.end(), key) == it->keys.end()) it->keys.push_back(key);
  }
  std::vector<CardGroup> out;
  out.reserve(groups.size());
  for (Group& g : groups) out.push_back(CardGroup{static_cast<std::int64_t>(g.keys.size()), std::move(g.label)});
  return out;
}

bool hasDevices(const Value& record) {
  const Value& targets = record["targets"];
  if (!targets.isList()) return false;
  // Only the presence of a device map is tested, not whether its kind is a known one.
  return std::any_of(targets.asList().begin(), targets.asList().end(),
                     [](const Value& t) { return t.isMap() && t["device"].isMap(); });
}

Map enginePeak(const Value& targetScores) {
  const Map& peak = mapOrEmpty(targetScores["peak"]);
  const Map& large = mapOrEmpty(targetScores["large_peak"]);
  const Value& largeTops = tops(large);
  const Value& peakTops = tops(peak);
  // The large-batch peak replaces the normal one only when strictly higher or when the normal one
  // has no figure: 40 against 45 gives the large one, 45 against 45 the normal one.
  if (largeTops.isNumber() && (!peakTops.isNumber() || peakTops.asDouble() < largeTops.asDouble())) {
    Map out = large;
    // Set on the copy, so the record stays unchanged while the reader can tell where the figure
    // came from.
    out.set("tier", "large");
    return out;
  }
  return peak;
}

std::string runtimeLabel(std::string_view targetId) {
  std::size_t colon = targetId.find(':');
  std::string_view prefix = colon == std::string_view::npos ? targetId : targetId.substr(0, colon);
  if (prefix != "onnxruntime") return std::string(lookup(prefix, kEngineLabels, prefix));

  std::string_view rest = colon == std::string_view::npos ? std::string_view() : targetId.substr(colon + 1);
  // Drop a trailing "-cpu", "-gpu" or "-npu", optionally followed by "-<digits>".
  auto roleSuffixStart = [&](std::size_t end) -> std::optional<std::size_t> {
    if (end < 4) return std::nullopt;
    std::string_view tail = rest.substr(end - 4, 4);
    if (tail == "-cpu" || tail == "-gpu" || tail == "-npu") return end - 4;
    return std::nullopt;
  };
  std::size_t digits = rest.size();
  while (digits > 0 && rest[digits - 1] >= '0' && rest[digits - 1] <= '9') --digits;
  std::optional<std::size_t> cut;
  // The numbered form is tried first. For "dml-gpu-1" digits stops at 8, the "-" is at 7, and the
  // four characters before it are "-gpu", so the cut is at 3 and "dml" remains.
  if (digits < rest.size() && digits > 0 && rest[digits - 1] == '-') cut = roleSuffixStart(digits - 1);
  // Covers keys without a number, such as "qnn-npu". A key without a role suffix, such as
  // "coreml-ep", is looked up whole.
  if (!cut) cut = roleSuffixStart(rest.size());
  if (cut) rest = rest.substr(0, *cut);
  return std::string(lookup(rest, kProviderLabels, rest));
}

std::vector<UnitView> unitViews(const Value& record) {
  // Ungrouped, so that every card gets a view and scores of its own.
  UnitsByTarget byTarget = unitByTarget(record, false);
  const Map& scores = mapOrEmpty(record["scores"]["targets"]);

  std::vector<Unit> units;
  for (const auto& [id, unit] : byTarget.entries()) {
    // Several targets can map to the same unit, which must appear once.
    if (std::find(units.begin(), units.end(), unit) == units.end()) units.push_back(unit);
  }
  std::stable_sort(units.begin(), units.end(),
                   [](const Unit& a, const Unit& b) { return kindOrder(a.kind) < kindOrder(b.kind); });

  const Value& targets = record["targets"];
  static const List noTargets;
  const List& entries = targets.isList() ? targets.asList() : noTargets;

  std::vector<UnitView> views;
  for (const Unit& unit : units) {
    UnitView view{unit, {}, {}, {}};
    for (const Value& t : entries) {
      if (!t.isMap() || !t["id"].isString()) continue;
      const std::string& id = t["id"].asString();
      const Unit* u = byTarget.find(id);
      if (u == nullptr || !(*u == unit)) continue;
      const Value* entry = scores.find(id);
      // A target without scores adds no engine path; a unit left with none is dropped after the
      // loop.
      if (entry == nullptr || !entry->isMap() || entry->asMap().empty()) continue;

      Map peak = enginePeak(*entry);
      const Map& overall = mapOrEmpty((*entry)["overall"]);
      const Value* complete = overall.find("complete");
      // An incomplete overall result cannot become bestDelivered, though the target is still
      // listed among the engine paths.
      bool isComplete = complete != nullptr && complete->isBool() && complete->asBool();

      const Value& peakTops = tops(peak);
      view.enginePaths.push_back(EnginePath{
          id, runtimeLabel(id), peakTops.isNumber() ? std::optional<double>(peakTops.asDouble()) : std::nullopt});
      // bestPeak is only ever set from a peak with a numeric figure, so asDouble() on it is valid
      // once it is not empty. The strict comparison leaves a tie with the earlier target.
      if (peakTops.isNumber() && (view.bestPeak.empty() || peakTops.asDouble() > tops(view.bestPeak).asDouble())) {
        view.bestPeak = peak;
        view.bestPeak.set("target", id);
      }
      const Value& overallTops = tops(overall);
      if (isComplete && overallTops.isNumber() &&
          (view.bestDelivered.empty() || overallTops.asDouble() > tops(view.bestDelivered).asDouble())) {
        view.bestDelivered = overall;
        view.bestDelivered.set("target", id);
      }
    }
    if (view.enginePaths.empty()) continue;
    std::stable_sort(view.enginePaths.begin(), view.enginePaths.end(), [](const EnginePath& a, const EnginePath& b) {
      // A missing peak counts as -1 and so sorts behind a peak of 0.
      return a.peakTops.value_or(-1.0) > b.peakTops.value_or(-1.0);
    });
    views.push_back(std::move(view));
  }
  return views;
}

// Nothing is returned when the record names no headline target or that target has no unit.
// Otherwise the text joins unit and runtime, as in "GPU · Model (DirectML)".
std::optional<std::string> headlineSource(const Value& record) {
  const Value& target = record["scores"]["velkora"]["target"];
  if (!target.isString()) return std::nullopt;
  UnitsByTarget byTarget = unitByTarget(record, false);
  const Unit* unit = byTarget.find(target.asString());
  if (unit == nullptr) return std::nullopt;
  return unit->label() + " (" + runtimeLabel(target.asString()) + ")";
}

}  // namespace velkora
