// Compute-plan placement: where the operations of a session's compiled model
// run, read from the platform's compute plan for the target's compute units.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <set>

#include "plugin.hpp"
#include "velkora/coreml/dispatch.hpp"

namespace velkora::coreml_plugin {

namespace {

// How long a caller waits for a compute plan before answering no placement.
constexpr std::chrono::seconds kPlanWait{60};

// Written by the loading task, read by the waiting caller. The task owns a
// reference, so a completion after the caller gave up writes into live
// storage that nobody reads any more.
struct Box {
  std::mutex lock;
  std::shared_ptr<const cm::MLComputePlan> plan;
};

// Turns the asynchronous load into a blocking call. A timeout gives null, and so does a completion
// that brings no plan; the error itself is dropped.
std::shared_ptr<const cm::MLComputePlan> loadPlan(const fs::path& url, cm::MLComputeUnits units) {
  // Box and semaphore are shared with the completion handler by value, so both outlive this call
  // if it stops waiting first.
  auto box = std::make_shared<Box>();
  auto done = std::make_shared<cm::DispatchSemaphore>(0);
  cm::MLComputePlan::loadContentsOfURL(url, cm::MLModelConfiguration{units},
                                       [box, done](std::shared_ptr<const cm::MLComputePlan> plan, std::optional<cm::NSError>) {
                                         {
                                           // Stored before the signal, so a caller that wakes
                                           // finds the plan in place.
                                           std::lock_guard g(box->lock);
                                           box->plan = std::move(plan);
                                         }
                                         done->signal();
                                       });
  if (!done->waitFor(kPlanWait)) return nullptr;
  std::lock_guard g(box->lock);
  return box->plan;
}

// A stretch of consecutive operations that prefer the same device.
struct Segment {
  std::string dev;
  std::int64_t count;
  double cost;
};
// CPU operations gathered by operator name; position is the order of first appearance and breaks
// ties in the sort.
struct Fallback {
  std::string op;
  std::int64_t count;
  double cost;
  std::size_t position;
};

bool contains(const std::string& s, const char* part) { return s.find(part) != std::string::npos; }

}  // namespace

// Builds the label from the names of the constexpr operators. "constexpr_lut_to_dense" with
// "constexpr_blockwise_shift_scale" gives "palettized (LUT) + affine-quantized"; names that match
// no group give "compressed".
std::string precisionLabel(const std::set<std::string>& names) {
  if (names.empty()) return "FP16 dense";
  auto any = [&](std::initializer_list<const char*> parts) {
    for (const auto& n : names)
      for (const char* p : parts)
        if (contains(n, p)) return true;
    return false;
  };
  std::vector<std::string> parts;
  if (any({"lut", "palett"})) parts.push_back("palettized (LUT)");
  if (any({"affine", "blockwise", "quantize"})) parts.push_back("affine-quantized");
  if (any({"sparse"})) parts.push_back("sparse");
  if (parts.empty()) return "compressed";
  std::string out = parts[0];
  for (std::size_t i = 1; i < parts.size(); ++i) out += " + " + parts[i];
  return out;
}

// Walks the operations once, gathering counts, costs, segments and CPU fallbacks, then turns them
// into shares. Gives nullopt if there is no plan, the model is not an ML program, or no operation
// has a device.
std::optional<Map> computePlanPlacement(const Session& session) {
  const auto plan = loadPlan(session.compiled, session.target.units);
  if (!plan || !plan->modelStructure().program) return std::nullopt;
  // Preset to zero so that a device without operations still appears in op_counts.
  std::map<std::string, std::int64_t> counts{{"NPU", 0}, {"GPU", 0}, {"CPU", 0}};
  std::map<std::string, double> costs{{"NPU", 0}, {"GPU", 0}, {"CPU", 0}};
  std::set<std::string> compression;
  std::vector<Segment> segments;
  std::vector<Fallback> fallback;
  double total = 0;
  std::int64_t opTotal = 0;
  for (const auto& [fname, function] : plan->modelStructure().program->functions) {
    for (const auto& op : function.block.operations) {
      const std::string& name = op.operatorName;
      const bool constexprOp = name.rfind("constexpr_", 0) == 0;
      // Noted before the usage check, so an operation without a device still counts towards the
      // precision label.
      if (constexprOp) compression.insert(name);
      const auto usage = plan->computeDeviceUsageForMLProgramOperation(op);
      // Skipped operations enter no total and do not split a segment.
      if (!usage) continue;
      // Whatever is neither GPU nor Neural Engine is counted as CPU.
      const std::string dev = usage->preferredComputeDevice == cm::MLComputeDevice::GPU            ? "GPU"
                              : usage->preferredComputeDevice == cm::MLComputeDevice::NeuralEngine ? "NPU"
                                                                                                   : "CPU";
      ++counts[dev];
      ++opTotal;
      const auto estimate = plan->estimatedCostOfMLProgramOperation(op);
      // A cost that is not a finite number counts as no estimate.
      const double cost = estimate && std::isfinite(estimate->weight) ? estimate->weight : 0.0;
      costs[dev] += cost;
      // Constants count in the totals but are left out of segments and fallbacks, which cover the
      // remaining named operations.
      if (!name.empty() && name != "const" && !constexprOp) {
        // The order GPU, GPU, CPU, GPU gives three segments with counts 2, 1 and 1, hence a
        // sync_count of 2. The list runs on across functions.
        if (segments.empty() || segments.back().dev != dev) {
          segments.push_back({dev, 1, cost});
        } else {
          ++segments.back().count;
          segments.back().cost += cost;
        }
        if (dev == "CPU") {
          auto it = std::find_if(fallback.begin(), fallback.end(), [&](const Fallback& f) { return f.op == name; });
          if (it == fallback.end()) {
            fallback.push_back({name, 1, cost, fallback.size()});
          } else {
            ++it->count;
            it->cost += cost;
          }
        }
      }
      total += cost;
    }
  }
  // Also keeps the count-based percentage below from dividing by zero.
  if (opTotal == 0) return std::nullopt;
  // Highest cost first, then highest count. Without estimates all costs are zero, so the counts
  // decide.
  std::stable_sort(fallback.begin(), fallback.end(), [](const Fallback& a, const Fallback& b) {
    if (a.cost != b.cost) return a.cost > b.cost;
    if (a.count != b.count) return a.count > b.count;
    return a.position < b.position;
  });
  if (fallback.size() > 4) fallback.resize(4);
  // All other settings, CPU-only and All included, are measured against the NPU.
  const std::string accel = session.target.units == cm::MLComputeUnits::CPUAndGPU ? "GPU" : "NPU";
  // By cost where there are estimates: 0.6 on the NPU of 0.8 in total gives 75. With no cost at
  // all, the operation count stands in: 3 of 4 also gives 75.
  const double accelPct = total > 0 ? costs[accel] / total * 100.0
                                    : static_cast<double>(counts[accel]) / static_cast<double>(opTotal) * 100.0;
  // Summed anew because the segments leave out constants; divided by the overall total, the shares
  // could fall short of 1.
  double segCost = 0;
  std::int64_t segCount = 0;
  for (const auto& s : segments) {
    segCost += s.cost;
    segCount += s.count;
  }
  List segList;
  for (const auto& s : segments) {
    const double share = segCost > 0 ? s.cost / segCost
                         : segCount > 0 ? static_cast<double>(s.count) / static_cast<double>(segCount)
                                        : 0.0;
    segList.push_back(Map{{"dev", s.dev}, {"count", s.count}, {"share", share}});
  }
  // Without any cost the percentage is an empty value, not 0, so a missing estimate does not read
  // as a free operation.
  List top;
  for (const auto& f : fallback)
    top.push_back(Map{{"op", f.op}, {"count", f.count}, {"cost_pct", total > 0 ? Value(f.cost / total * 100.0) : Value()}});
  Map opCounts;
  for (const auto& [k, v] : counts) opCounts.set(k, v);
  // The segment count is made signed before 1 is taken off, so a model without segments reports 0
  // synchronisations, not a wrapped number.
  return Map{{"source", "coreml-compute-plan"},
             {"op_counts", Value(std::move(opCounts))},
             {"accel_pct", accelPct},
             {"fallback_top", Value(std::move(top))},
             {"segments", Value(std::move(segList))},
             {"sync_count", std::max<std::int64_t>(static_cast<std::int64_t>(segments.size()) - 1, 0)},
             {"precision", precisionLabel(compression)}};
}

}  // namespace velkora::coreml_plugin

// Null stands for each kind of failure, and the catch-all keeps exceptions from crossing the C
// boundary.
extern "C" char* vk_coreml_session_placement(void* s) {
  using namespace velkora::coreml_plugin;
  const auto session = sessionOf(s);
  if (!session) return nullptr;
  try {
    auto doc = computePlanPlacement(*session);
    if (!doc) return nullptr;
    return kit::heapText(json(velkora::Value(std::move(*doc))));
  } catch (...) {
    return nullptr;
  }
}
