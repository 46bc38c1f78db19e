// Compute plans of compiled models. Every operation that runs, runs on the
// CPU: the plan says so whatever compute units were asked for.
#include "internal.hpp"
#include "velkora/coreml/dispatch.hpp"

namespace velkora::coreml {

// Builds a compute plan from the program.json of a compiled folder. load checks the metadata
// first, then turns each listed operation into a structure entry for callers and a facts record
// kept in the plan, tied together by index. The query methods look facts up by that index alone,
// so the operation passed in must come from the same plan. loadContentsOfURL does the same load on
// a background queue and hands the plan or an error to the handler.
std::shared_ptr<const MLComputePlan> MLComputePlan::load(const std::filesystem::path& compiledURL,
                                                         const MLModelConfiguration&) {
  detail::readCompiledMetadata(compiledURL);
  const Value doc = detail::readCompiledDocument(compiledURL, "program.json");
  if (!doc["operations"].isList())
    throwError(kCoreMLErrorDomain, MLModelErrorLoad, "program.json of the compiled model is damaged");
  auto plan = std::shared_ptr<MLComputePlan>(new MLComputePlan());
  MLModelStructureProgramFunction main;
  for (const auto& op : doc["operations"].asList()) {
    MLModelStructureProgramOperation o;
    o.operatorName = op["op"].isString() ? op["op"].asString() : "";
    if (op["name"].isString()) o.outputs.push_back(op["name"].asString());
    // Must be read before the push_back below: it is the position this operation's facts are about
    // to take.
    o.index = plan->facts_.size();
    OpFacts f;
    f.runs = op["runs"].isBool() && op["runs"].asBool();
    // A null cost, as the compiler writes for weights and quantize steps, leaves the cost unset,
    // which differs from a cost of 0.
    if (op["cost"].isNumber()) f.cost = op["cost"].asDouble();
    plan->facts_.push_back(f);
    main.block.operations.push_back(std::move(o));
  }
  MLModelStructureProgram program;
  program.functions.emplace("main", std::move(main));
  plan->structure_.program = std::move(program);
  return plan;
}

void MLComputePlan::loadContentsOfURL(
    const std::filesystem::path& compiledURL, const MLModelConfiguration& configuration,
    std::function<void(std::shared_ptr<const MLComputePlan>, std::optional<NSError>)> handler) {
  // The arguments are captured by value because the caller's objects may be gone when the block
  // runs.
  DispatchQueue::global(QualityOfService::Default).async([compiledURL, configuration, handler = std::move(handler)] {
    std::shared_ptr<const MLComputePlan> plan;
    std::optional<NSError> error;
    // Exceptions become an error value here; one that left the block would be swallowed by the
    // queue's worker, and the handler would not be called.
    try {
      plan = load(compiledURL, configuration);
    } catch (const NSErrorException& e) {
      error = e.error();
    } catch (const std::exception& e) {
      error = NSError{kCoreMLErrorDomain, MLModelErrorLoad, e.what()};
    }
    handler(std::move(plan), std::move(error));
  });
}

std::optional<MLComputePlanDeviceUsage> MLComputePlan::computeDeviceUsageForMLProgramOperation(
    const MLModelStructureProgramOperation& op) const {
  if (op.index >= facts_.size() || !facts_[op.index].runs) return std::nullopt;
  return MLComputePlanDeviceUsage{MLComputeDevice::CPU, {MLComputeDevice::CPU}};
}

std::optional<MLComputePlanCost> MLComputePlan::estimatedCostOfMLProgramOperation(
    const MLModelStructureProgramOperation& op) const {
  if (op.index >= facts_.size() || !facts_[op.index].runs || !facts_[op.index].cost) return std::nullopt;
  return MLComputePlanCost{*facts_[op.index].cost};
}

}  // namespace velkora::coreml
