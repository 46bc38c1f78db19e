// The Core ML surface the plug-in calls, running on the CPU model runtime.
//
//   auto compiled = MLModel::compileModelAtURL(pkg);   // .mlpackage -> .mlmodelc
//   auto model = MLModel::modelWithContentsOfURL(compiled, config);
//   auto out = model->predictionFromFeatures(provider);
//
// A model package is a folder holding "graph.json" (the runtime's graph
// format) and its weight files; inputs and outputs may be declared "float64"
// there, which the model exchanges as 64-bit multi-arrays. Compiling
// validates the whole graph, decodes every weight into the form the runtime
// runs (float32, or int8 with scales for int8 kernels) and writes a
// ".mlmodelc" folder: "graph.json", "weights.bin", "metadata.json" and
// "program.json" (the operations the compute plan describes).
//
// Every operation runs on the CPU, whatever compute units a configuration
// names; compute plans say so, and MLAllComputeDevices lists the CPU only.
//
// Failures throw NSErrorException. A model is immutable once loaded;
// predictions may run from any number of threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "velkora/coreml/foundation.hpp"

namespace velkora::coreml {

enum class MLComputeUnits : int { CPUOnly = 0, CPUAndGPU = 1, All = 2, CPUAndNeuralEngine = 3 };

enum class MLMultiArrayDataType { Float16, Float32, Float64, Int32 };
std::size_t elementSize(MLMultiArrayDataType t) noexcept;  // 2, 4, 8, 4

// An n-dimensional array whose element (i0, ..., in-1) lies at element offset
// sum(ik * strides[k]) of its storage. Copies share the storage.
class MLMultiArray {
 public:
  // Called once with the data pointer when the last copy of an array made
  // over memory of its own owner goes; empty for borrowed memory.
  using Deallocator = std::function<void(void* bytes)>;

  // Dense row-major, zero-filled, owning its storage. Throws for negative
  // extents or a size that does not fit in memory.
  MLMultiArray(std::vector<std::int64_t> shape, MLMultiArrayDataType type);
  // Given strides (in elements, each >= 0); the storage covers the largest
  // offset the strides reach.
  MLMultiArray(std::vector<std::int64_t> shape, MLMultiArrayDataType type, std::vector<std::int64_t> strides);
  // Over memory the array does not allocate: `data` must hold what the
  // strides reach (NULL only when the array has no elements). With an empty
  // deallocator the memory is borrowed: its owner keeps it alive, and does
  // not change it, while any copy of the array is in use (a prediction reads
  // it in place). Throws as the constructors above.
  MLMultiArray(void* data, std::vector<std::int64_t> shape, MLMultiArrayDataType type,
               std::vector<std::int64_t> strides, Deallocator deallocator);

  // Strides of the dense row-major layout of `shape`; throws when they do
  // not fit in 64 bits (extents beside a zero one count too).
  static std::vector<std::int64_t> denseStrides(const std::vector<std::int64_t>& shape);

  const std::vector<std::int64_t>& shape() const noexcept { return shape_; }
  const std::vector<std::int64_t>& strides() const noexcept { return strides_; }
  MLMultiArrayDataType dataType() const noexcept { return type_; }
  std::int64_t count() const noexcept { return count_; }
  void* dataPointer() noexcept { return storage_.get(); }
  const void* dataPointer() const noexcept { return storage_.get(); }
  // Bytes of storage the strides reach (>= count * element size for dense arrays).
  std::size_t storageBytes() const noexcept { return storageBytes_; }

 private:
  std::vector<std::int64_t> shape_;
  std::vector<std::int64_t> strides_;
  MLMultiArrayDataType type_;
  std::int64_t count_ = 0;
  std::size_t storageBytes_ = 0;
  std::shared_ptr<std::byte> storage_;
};

enum class MLFeatureType { Invalid, Int64, Double, String, Image, MultiArray, Dictionary, Sequence };

class MLFeatureValue {
 public:
  static std::shared_ptr<const MLFeatureValue> featureValueWithMultiArray(MLMultiArray array);
  static std::shared_ptr<const MLFeatureValue> featureValueWithString(std::string text);

  MLFeatureType type() const noexcept { return type_; }
  // Only for MultiArray values; nullptr otherwise.
  const MLMultiArray* multiArrayValue() const noexcept { return array_ ? &*array_ : nullptr; }
  const std::string& stringValue() const noexcept { return text_; }

 private:
  MLFeatureType type_ = MLFeatureType::Invalid;
  std::optional<MLMultiArray> array_;
  std::string text_;
};

class MLFeatureProvider {
 public:
  virtual ~MLFeatureProvider() = default;
  // Names in ascending order.
  virtual std::vector<std::string> featureNames() const = 0;
  // nullptr when the provider has no such feature.
  virtual std::shared_ptr<const MLFeatureValue> featureValueForName(const std::string& name) const = 0;
};

class MLDictionaryFeatureProvider final : public MLFeatureProvider {
 public:
  explicit MLDictionaryFeatureProvider(std::map<std::string, std::shared_ptr<const MLFeatureValue>> features)
      : features_(std::move(features)) {}
  std::vector<std::string> featureNames() const override;
  std::shared_ptr<const MLFeatureValue> featureValueForName(const std::string& name) const override;

 private:
  std::map<std::string, std::shared_ptr<const MLFeatureValue>> features_;
};

class MLArrayBatchProvider {
 public:
  explicit MLArrayBatchProvider(std::vector<std::shared_ptr<const MLFeatureProvider>> items)
      : items_(std::move(items)) {}
  std::size_t count() const noexcept { return items_.size(); }
  const std::shared_ptr<const MLFeatureProvider>& featuresAtIndex(std::size_t i) const { return items_.at(i); }

 private:
  std::vector<std::shared_ptr<const MLFeatureProvider>> items_;
};

struct MLMultiArrayConstraint {
  std::vector<std::int64_t> shape;
  MLMultiArrayDataType dataType = MLMultiArrayDataType::Float32;
};

struct MLFeatureDescription {
  std::string name;
  MLFeatureType type = MLFeatureType::MultiArray;
  std::optional<MLMultiArrayConstraint> multiArrayConstraint;  // set for MultiArray features
};

struct MLModelDescription {
  std::map<std::string, MLFeatureDescription> inputDescriptionsByName;
  std::map<std::string, MLFeatureDescription> outputDescriptionsByName;
};

struct MLModelConfiguration {
  MLComputeUnits computeUnits = MLComputeUnits::All;
};

class MLModel {
 public:
  // Compiles a model package into a new ".mlmodelc" folder inside a fresh
  // temporary folder of the system's temporary directory and answers its
  // path. The caller owns that temporary folder (the compiled folder's
  // parent) and removes it when done.
  static std::filesystem::path compileModelAtURL(const std::filesystem::path& modelURL);

  // Loads a compiled folder. The runtime's own preparation of the decoded
  // weights happens here; no weight is decoded again.
  static std::shared_ptr<const MLModel> modelWithContentsOfURL(const std::filesystem::path& compiledURL,
                                                               const MLModelConfiguration& configuration);

  virtual ~MLModel() = default;
  virtual const MLModelDescription& modelDescription() const noexcept = 0;
  virtual const MLModelConfiguration& configuration() const noexcept = 0;
  // Thread-safe. Throws NSErrorException for a missing, mistyped or
  // misshapen input (MLModelErrorFeatureType) or a failing run.
  virtual std::shared_ptr<const MLFeatureProvider> predictionFromFeatures(const MLFeatureProvider& input) const = 0;
  virtual MLArrayBatchProvider predictionsFromBatch(const MLArrayBatchProvider& inputs) const = 0;
};

// --- Compute plans -------------------------------------------------------

enum class MLComputeDevice { CPU, GPU, NeuralEngine };

// The devices this machine has that the layer can run a model on, read from
// the machine on every call: the CPU when the kernel reports a processor
// online, never a GPU or a Neural Engine (the layer drives none).
std::vector<MLComputeDevice> MLAllComputeDevices();

struct MLComputePlanDeviceUsage {
  MLComputeDevice preferredComputeDevice = MLComputeDevice::CPU;
  std::vector<MLComputeDevice> supportedComputeDevices;
};

struct MLComputePlanCost {
  double weight = 0;  // share of the model's estimated work, 0 to 1
};

struct MLModelStructureProgramOperation;
struct MLModelStructureProgramBlock {
  std::vector<MLModelStructureProgramOperation> operations;
};
struct MLModelStructureProgramOperation {
  std::string operatorName;
  std::vector<std::string> outputs;
  std::vector<MLModelStructureProgramBlock> blocks;  // nested blocks (none here)
  std::size_t index = 0;                            // position in its program
};
struct MLModelStructureProgramFunction {
  MLModelStructureProgramBlock block;
};
struct MLModelStructureProgram {
  std::map<std::string, MLModelStructureProgramFunction> functions;
};
// A program, or another kind of model (then program is none).
struct MLModelStructure {
  std::optional<MLModelStructureProgram> program;
};

class MLComputePlan {
 public:
  // Loads the plan of a compiled folder for the configuration's compute
  // units on the default global queue and calls the handler there with the
  // plan or the error. Returns at once.
  static void loadContentsOfURL(const std::filesystem::path& compiledURL, const MLModelConfiguration& configuration,
                                std::function<void(std::shared_ptr<const MLComputePlan>, std::optional<NSError>)> handler);
  // The same, on the calling thread.
  static std::shared_ptr<const MLComputePlan> load(const std::filesystem::path& compiledURL,
                                                   const MLModelConfiguration& configuration);

  const MLModelStructure& modelStructure() const noexcept { return structure_; }
  // None for operations that do no work when the model runs (constants and
  // weights decoded at compile time).
  std::optional<MLComputePlanDeviceUsage> computeDeviceUsageForMLProgramOperation(
      const MLModelStructureProgramOperation& op) const;
  std::optional<MLComputePlanCost> estimatedCostOfMLProgramOperation(const MLModelStructureProgramOperation& op) const;

 private:
  struct OpFacts {
    bool runs = false;
    std::optional<double> cost;
  };
  MLModelStructure structure_;
  std::vector<OpFacts> facts_;  // by operation index
};

// The version text of this layer; it names the layer, not a Core ML release.
std::string version();

}  // namespace velkora::coreml
