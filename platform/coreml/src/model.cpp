// Loading compiled models and running predictions on the CPU runtime.
#include <cmath>
#include <cstring>
#include <limits>

#include "internal.hpp"
#include "velkora/cpu_runtime/model.hpp"
#include "velkora/formats/errors.hpp"
#include "velkora/formats/pyjson.hpp"

namespace velkora::coreml {

namespace fs = std::filesystem;
namespace cr = velkora::cpu_runtime;

namespace detail {

// Loads a compiled folder and runs predictions on it. modelWithContentsOfURL checks metadata.json,
// has the runtime load graph.json, and joins the two in a RuntimeModel once the runtime's inputs
// and outputs are found in the metadata by name. The metadata holds the types callers see, while
// the runtime's io descriptions hold the types it computes in. predictionFromFeatures bridges
// them: toRuntime converts inputs that cannot be read in place, and fromRuntime converts or hands
// over the outputs.
[[noreturn]] static void loadError(const fs::path& compiled, const std::string& why) {
  throwError(kCoreMLErrorDomain, MLModelErrorLoad,
             "cannot load the compiled model \"" + compiled.filename().string() + "\": " + why);
}

Value readCompiledDocument(const fs::path& compiled, const char* name) {
  auto text = NSFileManager::defaultManager().contentsAtPath(compiled / name);
  if (!text) loadError(compiled, std::string(name) + " is missing");
  try {
    Value v = parseJson(*text);
    // A document that parses but is not an object falls out of the try block and gets the same
    // "damaged" error as one that does not parse.
    if (v.isMap()) return v;
  } catch (const Error&) {
  }
  loadError(compiled, std::string(name) + " is damaged");
}

Value readCompiledMetadata(const fs::path& compiled) {
  Value meta = readCompiledDocument(compiled, "metadata.json");
  // The version must match exactly, so raising kCompiledVersion makes folders compiled before the
  // change fail to load.
  if (!(meta["format"] == Value(kCompiledFormat)) || !(meta["version"] == Value(kCompiledVersion)))
    loadError(compiled, "metadata.json names another format");
  for (const char* side : {"inputs", "outputs"}) {
    if (!meta[side].isList()) loadError(compiled, "metadata.json is damaged");
    // describe() reads these fields without checking them, so it may only be given metadata that
    // passed here. The entries of "shape" are not checked; describe() turns a non-integer one into
    // 0.
    for (const auto& io : meta[side].asList())
      if (!io["name"].isString() || !io["dtype"].isString() || !io["shape"].isList())
        loadError(compiled, "metadata.json is damaged");
  }
  return meta;
}

}  // namespace detail

namespace {

[[noreturn]] void featureError(const std::string& text) { throwError(kCoreMLErrorDomain, MLModelErrorFeatureType, text); }

// The multi-array type a runtime type crosses as; the interface knows four.
MLMultiArrayDataType interfaceType(const std::string& declared) {
  if (declared == "float16") return MLMultiArrayDataType::Float16;
  if (declared == "float64") return MLMultiArrayDataType::Float64;
  // int64 crosses as Int32 as well, which is why fromRuntime checks the range of int64 outputs.
  if (declared == "int32" || declared == "int64" || declared == "int8" || declared == "uint8" || declared == "bool")
    return MLMultiArrayDataType::Int32;
  return MLMultiArrayDataType::Float32;
}

// double holds the values of all four types exactly, int32 included, so passing through it loses
// nothing. memcpy is used because the address need not be aligned for the type.
double readElement(const std::byte* p, MLMultiArrayDataType t) {
  switch (t) {
    case MLMultiArrayDataType::Float16: {
      std::uint16_t h;
      std::memcpy(&h, p, 2);
      return cr::halfToFloat(h);
    }
    case MLMultiArrayDataType::Float32: {
      float f;
      std::memcpy(&f, p, 4);
      return f;
    }
    case MLMultiArrayDataType::Float64: {
      double d;
      std::memcpy(&d, p, 8);
      return d;
    }
    case MLMultiArrayDataType::Int32: {
      std::int32_t i;
      std::memcpy(&i, p, 4);
      return i;
    }
  }
  return 0;
}

void writeRuntimeElement(std::byte* p, cr::DType t, double v) {
  switch (t) {
    case cr::DType::Float32: { float f = static_cast<float>(v); std::memcpy(p, &f, 4); return; }
    case cr::DType::Float16: { auto h = cr::floatToHalf(static_cast<float>(v)); std::memcpy(p, &h, 2); return; }
    case cr::DType::BFloat16: { auto h = cr::floatToBFloat16(static_cast<float>(v)); std::memcpy(p, &h, 2); return; }
    // The integer casts cut towards zero, so 2.9 becomes 2 and -2.9 becomes -2. Bool instead tests
    // for nonzero, so 0.5 becomes true.
    case cr::DType::Int32: { auto i = static_cast<std::int32_t>(v); std::memcpy(p, &i, 4); return; }
    case cr::DType::Int64: { auto i = static_cast<std::int64_t>(v); std::memcpy(p, &i, 8); return; }
    case cr::DType::Int8: { auto i = static_cast<std::int8_t>(v); std::memcpy(p, &i, 1); return; }
    case cr::DType::UInt8: { auto i = static_cast<std::uint8_t>(v); std::memcpy(p, &i, 1); return; }
    case cr::DType::Bool: { std::uint8_t b = v != 0; std::memcpy(p, &b, 1); return; }
  }
}

// Calls fn(element index in row-major order, element offset in storage).
template <typename Fn>
void forEachElement(const MLMultiArray& a, Fn fn) {
  const auto& shape = a.shape();
  const auto& strides = a.strides();
  if (a.count() == 0) return;
  // `idx` works like an odometer whose last axis turns fastest. Strides count elements, not bytes;
  // callers multiply by the element size. For shape {2, 3} with strides {4, 1} the offsets are 0,
  // 1, 2, 4, 5, 6, so element 3 lies at offset 4.
  std::vector<std::int64_t> idx(shape.size(), 0);
  for (std::int64_t i = 0; i < a.count(); ++i) {
    std::int64_t off = 0;
    for (std::size_t k = 0; k < shape.size(); ++k) off += idx[k] * strides[k];
    fn(i, off);
    for (std::size_t k = shape.size(); k-- > 0;) {
      // Stops at the first axis that did not wrap; a wrapped axis goes back to 0 and carries into
      // the one before it.
      if (++idx[k] < shape[k]) break;
      idx[k] = 0;
    }
  }
}

bool isDense(const MLMultiArray& a) {
  std::int64_t expect = 1;
  for (std::size_t k = a.shape().size(); k-- > 0;) {
    // Going from the last axis, the stride must equal the product of the later dimensions. An axis
    // of size 1 may have any stride because its index stays 0: shape {2, 1, 3} with strides {3,
    // 99, 1} is dense.
    if (a.shape()[k] != 1 && a.strides()[k] != expect) return false;
    expect *= a.shape()[k];
  }
  return true;
}

bool sameBytes(MLMultiArrayDataType m, cr::DType r) {
  return (m == MLMultiArrayDataType::Float32 && r == cr::DType::Float32) ||
         (m == MLMultiArrayDataType::Float16 && r == cr::DType::Float16) ||
         (m == MLMultiArrayDataType::Int32 && r == cr::DType::Int32);
}

// The array's bytes are the runtime's input as they lie: no conversion and no copy.
bool readableInPlace(const MLMultiArray& a, cr::DType want) {
  const auto address = reinterpret_cast<std::uintptr_t>(a.dataPointer());
  // The runtime gets the bare pointer, so type, layout and alignment must all fit; if one does
  // not, the input goes through toRuntime.
  return sameBytes(a.dataType(), want) && isDense(a) && address % elementSize(a.dataType()) == 0;
}

// The array's elements converted to the runtime's type, densely packed.
cr::Tensor toRuntime(const MLMultiArray& a, const cr::IoDesc& want) {
  // The tensor takes the wanted shape while the loop walks the array's own, so the caller must
  // have checked that they are equal. `i` addresses the packed result and `off` the possibly
  // strided source.
  cr::Tensor t(want.dtype, want.shape);
  const auto* src = static_cast<const std::byte*>(a.dataPointer());
  const std::size_t in = elementSize(a.dataType());
  const std::size_t out = cr::dtypeSize(want.dtype);
  forEachElement(a, [&](std::int64_t i, std::int64_t off) {
    writeRuntimeElement(t.data.data() + static_cast<std::size_t>(i) * out, want.dtype,
                        readElement(src + static_cast<std::size_t>(off) * in, a.dataType()));
  });
  return t;
}

// The runtime's output as a multi-array of the declared type. Where the bytes
// already are that type, the array takes the tensor's storage over.
MLMultiArray fromRuntime(cr::Tensor&& t, MLMultiArrayDataType type) {
  if (sameBytes(type, t.dtype)) {
    // The storage moves into a shared owner that the array's deleter holds, so the bytes live
    // until the array releases them and no element is copied. The lambda is mutable because
    // reset() changes its captured pointer.
    auto owner = std::make_shared<cr::Storage>(std::move(t.data));
    std::vector<std::int64_t> strides = MLMultiArray::denseStrides(t.shape);
    return MLMultiArray(owner->data(), t.shape, type, std::move(strides), [owner](void*) mutable { owner.reset(); });
  }
  MLMultiArray a(t.shape, type);
  auto* dst = static_cast<std::byte*>(a.dataPointer());
  const std::int64_t n = t.elements();
  // int64 is handled apart because toFloats would round large values: 16777217 would turn into
  // 16777216. A value outside the int32 range, such as 2147483648, fails the prediction instead of
  // wrapping.
  if (t.dtype == cr::DType::Int64 && type == MLMultiArrayDataType::Int32) {
    for (std::int64_t i = 0; i < n; ++i) {
      std::int64_t v;
      std::memcpy(&v, t.data.data() + 8 * i, 8);
      if (v < INT32_MIN || v > INT32_MAX)
        throwError(kCoreMLErrorDomain, MLModelErrorPrediction, "an int64 output value does not fit in int32");
      auto w = static_cast<std::int32_t>(v);
      std::memcpy(dst + 4 * i, &w, 4);
    }
    return a;
  }
  // The remaining pairs go through float32. Int32 to Int32 was already taken over above, and int8,
  // uint8 and bool values fit a float exactly.
  const std::vector<float> values = t.toFloats();
  for (std::int64_t i = 0; i < n; ++i) {
    const float v = values[static_cast<std::size_t>(i)];
    switch (type) {
      case MLMultiArrayDataType::Float64: { double d = v; std::memcpy(dst + 8 * i, &d, 8); break; }
      case MLMultiArrayDataType::Float32: std::memcpy(dst + 4 * i, &v, 4); break;
      case MLMultiArrayDataType::Float16: { auto h = cr::floatToHalf(v); std::memcpy(dst + 2 * i, &h, 2); break; }
      case MLMultiArrayDataType::Int32: { auto w = static_cast<std::int32_t>(v); std::memcpy(dst + 4 * i, &w, 4); break; }
    }
  }
  return a;
}

class RuntimeModel final : public MLModel {
 public:
  RuntimeModel(std::shared_ptr<const cr::CompiledModel> model, MLModelDescription description,
               MLModelConfiguration configuration)
      : model_(std::move(model)), description_(std::move(description)), configuration_(configuration) {}

  const MLModelDescription& modelDescription() const noexcept override { return description_; }
  const MLModelConfiguration& configuration() const noexcept override { return configuration_; }

  std::shared_ptr<const MLFeatureProvider> predictionFromFeatures(const MLFeatureProvider& input) const override {
    // Inputs the runtime can read as they lie are read in place; only the
    // others are converted, into `converted`, which outlives the prediction.
    std::vector<cr::Tensor> converted;
    // At most one tensor is added per input, so this reservation keeps the vector from
    // reallocating while `views` refers to its tensors.
    converted.reserve(model_->inputs().size());
    std::vector<cr::TensorView> views;
    views.reserve(model_->inputs().size());
    // Views carry no name, so they are built in the order of the model's inputs, whatever order
    // the provider keeps.
    for (const auto& want : model_->inputs()) {
      auto value = input.featureValueForName(want.name);
      if (!value) featureError("Feature " + want.name + " is required but not specified.");
      const MLMultiArray* a = value->multiArrayValue();
      if (!a) featureError("Feature " + want.name + " must be a multi-array.");
      // The shape must match exactly, with no broadcasting: {1, 3} is refused where {3} is
      // expected. toRuntime and the in-place view both depend on this.
      if (a->shape() != want.shape)
        featureError("Feature " + want.name + " has shape " + cr::shapeText(a->shape()) +
                     " but the model expects " + cr::shapeText(want.shape) + ".");
      if (readableInPlace(*a, want.dtype)) {
        const std::size_t bytes = static_cast<std::size_t>(a->count()) * elementSize(a->dataType());
        views.push_back({want.dtype, want.shape, a->dataPointer(), bytes});
      } else {
        // The tensor must be stored in `converted` before its view is taken; a view of the
        // temporary would point at released memory.
        converted.push_back(toRuntime(*a, want));
        views.push_back(converted.back().view());
      }
    }
    std::vector<cr::Tensor> outs;
    try {
      outs = model_->predict(std::span<const cr::TensorView>(views));
    } catch (const Error& e) {
      throwError(kCoreMLErrorDomain, MLModelErrorPrediction, "prediction failed: " + e.message());
    }
    std::map<std::string, std::shared_ptr<const MLFeatureValue>> features;
    // Outputs are paired with their names by position. The lookup by name below cannot miss,
    // because modelWithContentsOfURL refuses a model whose outputs lack a description.
    for (std::size_t i = 0; i < outs.size() && i < model_->outputs().size(); ++i) {
      const std::string& name = model_->outputs()[i].name;
      const auto& desc = description_.outputDescriptionsByName.at(name);
      features[name] = MLFeatureValue::featureValueWithMultiArray(
          fromRuntime(std::move(outs[i]), desc.multiArrayConstraint->dataType));
    }
    return std::make_shared<MLDictionaryFeatureProvider>(std::move(features));
  }

  MLArrayBatchProvider predictionsFromBatch(const MLArrayBatchProvider& inputs) const override {
    std::vector<std::shared_ptr<const MLFeatureProvider>> results;
    results.reserve(inputs.count());
    // Inputs run one after another in batch order, so result i belongs to input i. If one fails,
    // the exception ends the batch and the earlier results are dropped.
    for (std::size_t i = 0; i < inputs.count(); ++i) results.push_back(predictionFromFeatures(*inputs.featuresAtIndex(i)));
    return MLArrayBatchProvider(std::move(results));
  }

 private:
  std::shared_ptr<const cr::CompiledModel> model_;
  MLModelDescription description_;
  MLModelConfiguration configuration_;
};

std::map<std::string, MLFeatureDescription> describe(const Value& list) {
  std::map<std::string, MLFeatureDescription> out;
  for (const auto& io : list.asList()) {
    MLFeatureDescription d;
    d.name = io["name"].asString();
    d.type = MLFeatureType::MultiArray;
    MLMultiArrayConstraint c;
    // A dimension that is not an integer is described as 0. The shape check in
    // predictionFromFeatures uses the runtime's shape, not this one.
    for (const auto& e : io["shape"].asList()) c.shape.push_back(e.isInt() ? e.asInt() : 0);
    c.dataType = interfaceType(io["dtype"].asString());
    d.multiArrayConstraint = c;
    // Entries are keyed by name, so a repeated name keeps the last description.
    out[d.name] = std::move(d);
  }
  return out;
}

}  // namespace

std::shared_ptr<const MLModel> MLModel::modelWithContentsOfURL(const fs::path& compiledURL,
                                                               const MLModelConfiguration& configuration) {
  std::error_code ec;
  if (!fs::is_directory(compiledURL, ec)) detail::loadError(compiledURL, "no such compiled model folder");
  const Value meta = detail::readCompiledMetadata(compiledURL);
  std::shared_ptr<const cr::CompiledModel> model;
  try {
    model = cr::loadModel(compiledURL / "graph.json");
  } catch (const Error& e) {
    detail::loadError(compiledURL, e.message());
  }
  MLModelDescription description{describe(meta["inputs"]), describe(meta["outputs"])};
  // Tests one direction only: names the runtime has must be described, while extra names in the
  // metadata are accepted.
  for (const auto& io : model->inputs())
    if (!description.inputDescriptionsByName.count(io.name)) detail::loadError(compiledURL, "metadata.json is damaged");
  for (const auto& io : model->outputs())
    if (!description.outputDescriptionsByName.count(io.name)) detail::loadError(compiledURL, "metadata.json is damaged");
  // The configuration is stored for configuration() to return; the loading and prediction code
  // here does not consult it.
  return std::make_shared<RuntimeModel>(std::move(model), std::move(description), configuration);
}

}  // namespace velkora::coreml
