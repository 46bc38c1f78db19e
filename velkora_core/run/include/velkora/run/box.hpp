// The box stage: every identical accelerator card of the machine measured at
// once in one shared window, its scoring, and the card views of a record.
//
// The box stage runs on the run driver's thread and starts one thread per
// card of an attempt; only BoxBarrier and the stop check are shared between
// them.
#pragma once

#include <cstdint>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "velkora/definitions/events.hpp"
#include "velkora/definitions/run_config.hpp"
#include "velkora/definitions/target.hpp"
#include "velkora/formats/value.hpp"
#include "velkora/measure/box_measure.hpp"
#include "velkora/measure/executor.hpp"
#include "velkora/run/run_context.hpp"

namespace velkora {

// One card of a group.
struct BoxCard {
  std::string role;
  std::string target;  // target id
  std::string unit;    // unit key
  std::string workload;
  std::string variantId;
  std::string precision;
  std::string model;  // empty when unknown
  std::string pool;
  double soloTops = 0.0;

  // {"target", "unit", "model", "workload", "variant_id", "precision", "solo_tops"}.
  Map toJson() const;
};

struct BoxGroup {
  std::string name;  // "gpu", or "gpu-nvidia" when a role has several pools
  std::vector<BoxCard> cards;
};

// The vendor pool of a device: a PCI vendor code of a "pci-<vendor>-..." id,
// else the first word of the model without "(R)", lower case; empty when
// there is neither.
std::string vendorOf(const TargetDevice& device);
// The pool of a target that may take part in a box: none for "cpu", a missing
// device, a GPU that is not discrete, or an empty vendor.
std::optional<std::string> boxPool(std::string_view role, const std::optional<TargetDevice>& device);
// The number after the last "#" of a unit key; 0 without one.
std::int64_t cardNo(std::string_view unitKey);

using TextByTarget = std::unordered_map<std::string, std::string>;
// The groups of two or more cards, in order of first appearance, cards by
// card number. Targets missing from `units` or `pools` take no part.
std::vector<BoxGroup> boxCards(const List& entries, const Map& scores, const TextByTarget& units,
                               const TextByTarget& models, const TextByTarget& pools);

// The rendezvous of the cards of one attempt. Thread-safe. The window opens
// 0.5 s after the last party arrives and lasts 5 s.
class BoxBarrier {
 public:
  BoxBarrier(std::int64_t parties, std::function<std::int64_t()> nowUs);
  // Counts the caller as arrived and answers the window to wait for.
  std::shared_future<BoxWindow> arm();
  // Counts a party that will never arm (it failed or stopped first). Arrivals
  // past the party count change nothing.
  void arrive();
  std::int64_t arrived() const;

 private:
  std::int64_t parties_;
  std::function<std::int64_t()> nowUs_;
  mutable std::mutex mutex_;
  std::int64_t arrived_ = 0;
  bool set_ = false;
  std::promise<BoxWindow> promise_;
  std::shared_future<BoxWindow> window_;
};

// The box score of one group: `attempts` holds per attempt a list of card
// results (a map, or null for a card that failed) in card order.
Map scoreBox(const std::vector<BoxCard>& cards, const List& attempts);

// The box stage of a run. `targets` are the run's targets without local-only
// engines; `clock` answers the run clock in seconds and `sleep` waits (both
// the driver's). Answers group name to {"cards", "attempts", "score"}, or
// none when no group of two or more cards exists or the context cannot make
// further executors. The further executors are closed before it returns or
// throws; the context's own executor is left open.
std::optional<Map> boxStage(const List& entries, const Map& scores, const std::vector<Target>& targets,
                            const RunConfig& config, const RunContext& context, const EventSink& onEvent,
                            const StopRequestedFn& stopRequested, const std::function<double()>& clock,
                            const std::function<void(double)>& sleep);

// ---- card views of a finished record ----

struct CardRow {
  std::string name;    // the unit's display name
  std::string model;   // short model, may be empty
  std::string target;  // target holding the unit's best solo peak
  std::optional<double> soloTops;
  std::optional<double> boxTops;
  std::optional<double> soloPct;
  std::optional<double> boxPct;

  // The smaller of the percentages present; none when neither is.
  std::optional<double> worstPct() const;
};

struct CardsView {
  std::string role;  // "gpu" or "npu"
  std::vector<CardRow> rows;
  std::optional<Map> box;  // the group's box score; none when missing or empty
};

// "gpu" views before "npu" views. Lenient: never throws on a malformed record.
std::vector<CardsView> cardsViews(const Value& record);
std::string roleLabelOf(std::string_view role);
std::string vendorLabel(std::string_view pool);
// "NVIDIA GPU total 1321.6 TOPS · 2 × RTX 4090 · FP16 · 97 % scaling".
std::string boxLine(std::string_view role, const Map& box);
// "dGPU 2 (RTX 4090): 88 % of the identical cards' median — check ...".
std::string flagLine(const CardRow& row);
// Fixed notation with `decimals` digits, an exact halfway value rounded away
// from zero (Python's '%.*f' rounds it to even).
std::string fixedAwayFromZero(double x, int decimals);

}  // namespace velkora
