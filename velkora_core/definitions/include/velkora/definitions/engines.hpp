// Processor units and the labels and per-unit views built from plain target
// maps: the "targets" entries of a result record ({"id", "role", "device"})
// and planned step maps ({"role", "device"}). Every function here reads
// untrusted documents and never fails on a missing or mistyped key, except
// where noted.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velkora/definitions/target.hpp"
#include "velkora/formats/value.hpp"

namespace velkora {

// One physical processor (or one group of identical cards).
struct Unit {
  std::string id;     // the unit key (or card group key)
  std::string kind;   // a device kind, or the target role when no device is known
  std::string model;  // shortened model name, or empty
  std::string name;   // "GPU", "GPU 2", "dGPU ×4"

  // name, then " · " and the model when the model is not empty.
  std::string label() const;

  friend bool operator==(const Unit& a, const Unit& b) { return a.id == b.id; }
};

struct UnitHash {
  std::size_t operator()(const Unit& u) const noexcept { return std::hash<std::string>{}(u.id); }
};

// Position of a device kind in the display order cpu, igpu, gpu, dgpu, npu;
// unknown kinds sort after all of them.
int kindOrder(std::string_view kind) noexcept;
// "CPU", "iGPU", "GPU", "dGPU", "NPU"; an unknown kind is returned as given.
std::string kindLabel(std::string_view kind);

// Removes vendor words and trademark signs from a model name and collapses
// white space; falls back to the given name trimmed when nothing is left.
std::string shortModel(std::string_view model);
// The unit key cut before its last "#", or the key unchanged.
std::string cardGroupOf(std::string_view unitKey);

// Units of a list of target maps, in kind order, then card number, then first
// appearance. Entries that are not maps or whose "role" is not cpu/gpu/npu are
// skipped. With groupCards, cards of one group fold into one unit.
std::vector<Unit> unitsOf(const List& targets, bool groupCards);

// Target id to unit, in the order the record's targets list first names each
// id. A later entry with the same id replaces the unit in place.
class UnitsByTarget {
 public:
  const Unit* find(std::string_view targetId) const noexcept;
  void set(std::string targetId, Unit unit);
  const std::vector<std::pair<std::string, Unit>>& entries() const noexcept { return entries_; }
  std::size_t size() const noexcept { return entries_.size(); }
  bool empty() const noexcept { return entries_.empty(); }

 private:
  std::vector<std::pair<std::string, Unit>> entries_;
};

// The unit of every target of a result record. A CPU unit without a model
// takes the shortened "system" "cpu" text of the record.
UnitsByTarget unitByTarget(const Value& record, bool groupCards = false);

struct CardGroup {
  std::int64_t cards;  // distinct unit keys seen in the group
  std::string label;   // shortened model, or the device kind's label
};
// One pair per card group (unit keys holding "#") of the planned step maps,
// in order of first appearance; groups of one card included.
std::vector<CardGroup> cardGroups(const List& steps);

// True when any "targets" entry of the record is a map whose "device" is a map.
bool hasDevices(const Value& record);

// The peak map of one target's scores entry: the large-batch peak (with
// "tier": "large") when its "tops" is strictly greater, else "peak".
Map enginePeak(const Value& targetScores);

// "Core ML", "MLX", "DirectML", ... for a target id; unknown engines and
// execution providers are returned as they are.
std::string runtimeLabel(std::string_view targetId);

struct EnginePath {
  std::string target;               // target id
  std::string runtime;              // runtimeLabel of the id
  std::optional<double> peakTops;   // absent when the peak has no "tops" number
};

struct UnitView {
  Unit unit;
  Map bestPeak;       // the best engine's peak map plus "target", or empty
  Map bestDelivered;  // the best complete engine's "overall" plus "target", or empty
  std::vector<EnginePath> enginePaths;  // highest peak TOPS first, absent as -1
};

// Per-unit views of a result record, units in kind order; units without any
// scored engine are left out.
std::vector<UnitView> unitViews(const Value& record);

// "<unit label> (<runtime label>)" for the target named by the record's
// scores "velkora" "target"; nothing when that is not text or has no unit.
std::optional<std::string> headlineSource(const Value& record);

}  // namespace velkora
