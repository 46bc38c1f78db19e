// Interface tensors to feature providers, multi-arrays back to packed
// interface tensors, and releasing them.
#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <span>

#include "plugin.hpp"

namespace velkora::coreml_plugin {

using cm::MLMultiArrayDataType;

namespace {

// Being noreturn, it lets the default case of the dtype switch in providers leave type unset
// without a path that goes on to use it.
[[noreturn]] void conversionError(PluginError code, std::string text) {
  cm::throwError(kPluginDomain, code, std::move(text));
}

}  // namespace

// Cuts the record into k consecutive groups of count / k items and makes one provider of each.
// Items left over by the division are neither used nor checked: 6 items with k = 4 give four
// groups of one, and items 4 and 5 are ignored. With k above count every provider is empty of
// features. A malformed item throws, so the caller gets all k providers or none.
std::vector<std::shared_ptr<const cm::MLFeatureProvider>> providers(const vk_tensors* in, std::int64_t k) {
  std::vector<std::shared_ptr<const cm::MLFeatureProvider>> out;
  // Tested before the record itself, so k < 1 yields an empty list even when in is null; the timed
  // loop turns that list into its own status.
  if (k < 1) return out;
  if (!in) conversionError(MalformedRecord, "input record is missing");
  if (in->count < 0) conversionError(MalformedRecord, "input record has a negative count " + std::to_string(in->count));
  if (in->count > 0 && !in->items) conversionError(MalformedRecord, "input record has no items");
  const std::int64_t group = in->count / k;
  out.reserve(static_cast<std::size_t>(k));
  for (std::int64_t c = 0; c < k; ++c) {
    std::map<std::string, std::shared_ptr<const cm::MLFeatureValue>> features;
    for (std::int64_t i = c * group; i < (c + 1) * group; ++i) {
      const vk_tensor& t = in->items[i];
      if (!t.name) conversionError(MalformedRecord, "input " + std::to_string(i) + ": no name");
      const std::string name = t.name;
      MLMultiArrayDataType type;
      switch (t.dtype) {
        case VK_DTYPE_FLOAT32: type = MLMultiArrayDataType::Float32; break;
        case VK_DTYPE_FLOAT16: type = MLMultiArrayDataType::Float16; break;
        case VK_DTYPE_INT32: type = MLMultiArrayDataType::Int32; break;
        default:
          conversionError(DTypeNotSupported,
                          "input " + name + ": dtype " + std::to_string(t.dtype) + " not supported by Core ML");
      }
      if (t.ndim < 0) conversionError(MalformedRecord, "input " + name + ": negative ndim " + std::to_string(t.ndim));
      if (t.ndim > 0 && !t.shape) conversionError(MalformedRecord, "input " + name + ": no shape");
      // With ndim 0 the shape may be null: the range is then empty and the tensor is a scalar.
      std::vector<std::int64_t> shape(t.shape, t.shape + t.ndim);
      const std::int64_t size = static_cast<std::int64_t>(cm::elementSize(type));
      // Starts at the element size, so the product is in bytes and a scalar expects one element.
      // Float32 with shape {1, 4} gives 4 * 1 * 4 = 16. The overflow test runs at each extent, so
      // a zero that comes after an overflowing product does not rescue the shape.
      std::int64_t expected = size;
      for (auto d : shape) {
        if (d < 0) conversionError(MalformedRecord, "input " + name + ": negative extent " + std::to_string(d));
        if (__builtin_mul_overflow(expected, d, &expected))
          conversionError(MalformedRecord, "input " + name + ": the shape's byte count overflows");
      }
      // The byte count must match exactly, with no slack for padding, because the array is later
      // read with dense strides. A null data pointer is accepted only for zero bytes.
      if (expected != t.nbytes || (t.nbytes > 0 && !t.data)) {
        const std::int64_t shown = t.nbytes > 0 && !t.data && expected == t.nbytes ? t.nbytes : expected;
        conversionError(ByteCountMismatch, "input " + name + ": " + std::to_string(t.nbytes) +
                                               " bytes for a shape of " + std::to_string(shown));
      }
      // A view of the caller's bytes: they stay valid and unchanged for the
      // call, which is as long as the providers live.
      std::vector<std::int64_t> strides = cm::MLMultiArray::denseStrides(shape);
      // The strides are computed in a statement of their own because shape is moved from here. An
      // empty tensor gets a null pointer, whatever the host put in data.
      cm::MLMultiArray array(t.nbytes > 0 ? t.data : nullptr, std::move(shape), type, std::move(strides), {});
      // Assignment by name: within one group, a later tensor replaces an earlier one of the same
      // name.
      features[name] = cm::MLFeatureValue::featureValueWithMultiArray(std::move(array));
    }
    out.push_back(std::make_shared<cm::MLDictionaryFeatureProvider>(std::move(features)));
  }
  return out;
}

// Copies the elements in row-major order, last axis fastest, whatever the strides are, then
// narrows float64 to float32. The returned type can therefore differ from the array's, and callers
// must take the dtype from the result.
Packed contiguous(const cm::MLMultiArray& array) {
  const auto& shape = array.shape();
  const auto& strides = array.strides();
  const std::size_t es = cm::elementSize(array.dataType());
  std::int64_t n = 1;
  for (auto d : shape) n *= d;
  Packed p{std::vector<std::byte>(static_cast<std::size_t>(n) * es), array.dataType()};
  // An empty extent makes n zero, so inside this block lastExtent is nonzero and the division for
  // rows is defined.
  if (!shape.empty() && n > 0) {
    const auto* src = static_cast<const std::byte*>(array.dataPointer());
    const std::size_t nd = shape.size();
    const std::int64_t lastExtent = shape[nd - 1];
    const std::int64_t lastStride = strides[nd - 1];
    const std::int64_t rows = n / lastExtent;
    std::vector<std::int64_t> idx(nd - 1, 0);
    std::byte* dst = p.bytes.data();
    for (std::int64_t r = 0; r < rows; ++r) {
      std::int64_t off = 0;
      // Offsets and strides count elements, not bytes; es is applied only when the address is
      // formed. For shape {2, 3} with strides {1, 2}, row 1 has off = 1 and reads elements 1, 3
      // and 5.
      for (std::size_t k = 0; k + 1 < nd; ++k) off += idx[k] * strides[k];
      // Only a last axis of stride 1 is adjacent in storage, so only then can a whole row go in
      // one copy.
      if (lastStride == 1) {
        std::memcpy(dst, src + off * static_cast<std::int64_t>(es), static_cast<std::size_t>(lastExtent) * es);
        dst += lastExtent * static_cast<std::int64_t>(es);
      } else {
        for (std::int64_t j = 0; j < lastExtent; ++j, dst += es)
          std::memcpy(dst, src + (off + j * lastStride) * static_cast<std::int64_t>(es), es);
      }
      // Steps idx like an odometer, innermost axis first, carrying when an axis is full: in shape
      // {2, 2, 5}, {0, 1} becomes {1, 0}. The last axis has no index of its own, as the row copy
      // covers it. The decrement sits in the condition because k is unsigned.
      for (std::size_t k = nd - 1; k-- > 0;) {
        if (++idx[k] < shape[k]) break;
        idx[k] = 0;
      }
    }
  }
  // The bytes are already dense here, so element i lies at 8 * i. Values beyond the float range
  // become infinite, as 1e300 does.
  if (array.dataType() == MLMultiArrayDataType::Float64) {
    std::vector<std::byte> narrow(static_cast<std::size_t>(n) * 4);
    for (std::int64_t i = 0; i < n; ++i) {
      double d;
      std::memcpy(&d, p.bytes.data() + 8 * i, 8);
      const float f = static_cast<float>(d);
      std::memcpy(narrow.data() + 4 * i, &f, 4);
    }
    return {std::move(narrow), MLMultiArrayDataType::Float32};
  }
  return p;
}

// Applies the same test as collect, value present and holding a multi-array. The two must agree,
// or the first and count positions in the timed loop's checkpoints would no longer match the kept
// record.
std::int64_t multiArrayFeatureCount(const cm::MLFeatureProvider& p) {
  std::int64_t n = 0;
  for (const auto& name : p.featureNames()) {
    auto v = p.featureValueForName(name);
    if (v && v->multiArrayValue()) ++n;
  }
  return n;
}

namespace {

// The multi-array features of the results and the tensors to hand out. A
// dense array of an interface type is handed out from its own bytes, so they
// are copied once, into the block the host receives; only strided and
// float64 arrays are packed first.
struct Collected {
  struct Feature {
    std::string name;
    vk_dtype dtype;
    std::vector<std::int64_t> shape;
    std::span<const std::byte> bytes;  // the array's own bytes, unless packed is set
    std::optional<Packed> packed;
  };
  std::vector<Feature> features;
  // Refers into features, so a Collected may be moved, which leaves the vector's elements in
  // place, but a copy would still point into the original.
  std::vector<kit::TensorOut> tensors;
};

// Every other type maps to float32, which suits float64 only because contiguous narrows its bytes.
vk_dtype interfaceDtype(MLMultiArrayDataType t) {
  return t == MLMultiArrayDataType::Float16 ? VK_DTYPE_FLOAT16
         : t == MLMultiArrayDataType::Int32 ? VK_DTYPE_INT32
                                            : VK_DTYPE_FLOAT32;
}

// The results must outlive the collection: its tensors point into them.
Collected collect(const std::vector<std::shared_ptr<const cm::MLFeatureProvider>>& results) {
  Collected c;
  for (const auto& provider : results) {
    for (const auto& name : provider->featureNames()) {
      auto value = provider->featureValueForName(name);
      const cm::MLMultiArray* array = value ? value->multiArrayValue() : nullptr;
      if (!array) continue;
      Collected::Feature f{name, interfaceDtype(array->dataType()), array->shape(), {}, std::nullopt};
      // Float64 is packed even when its strides are dense, since its bytes have to be narrowed.
      const bool packedAlready = array->dataType() != MLMultiArrayDataType::Float64 &&
                                 array->strides() == cm::MLMultiArray::denseStrides(array->shape());
      if (packedAlready) {
        const std::size_t n = static_cast<std::size_t>(array->count()) * cm::elementSize(array->dataType());
        f.bytes = {static_cast<const std::byte*>(array->dataPointer()), n};
      } else {
        f.packed = contiguous(*array);
        // Taken again from the packed type, so the dtype describes the bytes that are handed out.
        f.dtype = interfaceDtype(f.packed->type);
      }
      c.features.push_back(std::move(f));
    }
  }
  // A second pass, once features has stopped growing: a push_back may relocate the elements, and
  // tensors needs their final addresses.
  for (const auto& f : c.features) {
    const std::span<const std::byte> bytes =
        f.packed ? std::span<const std::byte>(f.packed->bytes.data(), f.packed->bytes.size()) : f.bytes;
    c.tensors.push_back({f.name, f.dtype, {f.shape.data(), f.shape.size()}, bytes});
  }
  return c;
}

}  // namespace

void write(const std::vector<std::shared_ptr<const cm::MLFeatureProvider>>& results, vk_tensors* out) {
  // Has to live until the kit has copied the bytes, since it owns the packed ones.
  const Collected c = collect(results);
  kit::packTensors({c.tensors.data(), c.tensors.size()}, *out);
}

vk_tensors* writeList(const std::vector<std::shared_ptr<const cm::MLFeatureProvider>>& results) {
  const Collected c = collect(results);
  return kit::newTensorList({c.tensors.data(), c.tensors.size()});
}

}  // namespace velkora::coreml_plugin

// Passes both arguments straight to the kit that also builds the records, which keeps allocation
// and release matched.
extern "C" void vk_coreml_tensors_free(vk_tensors* t, int32_t free_struct) {
  velkora::engine_kit::freeTensors(t, free_struct);
}
