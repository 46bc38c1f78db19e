// Multi-arrays, feature values and feature providers.
#include <algorithm>
#include <limits>

#include "velkora/coreml/coreml.hpp"

namespace velkora::coreml {

// Lays out n-dimensional arrays over owned or borrowed memory, and wraps arrays and strings as
// feature values that a provider finds by name. The array constructors check the extents first and
// the strides second, and set up storage last, so a refused layout throws before storage is
// allocated or adopted. Strides count elements, not bytes, and elementSize converts only at the
// end. Copies of an array share one storage pointer.
std::size_t elementSize(MLMultiArrayDataType t) noexcept {
  switch (t) {
    case MLMultiArrayDataType::Float16: return 2;
    case MLMultiArrayDataType::Float64: return 8;
    case MLMultiArrayDataType::Float32:
    case MLMultiArrayDataType::Int32: return 4;
  }
  return 4;
}

namespace {

// Caps the element count, the largest offset and the byte size alike. At most 2^40 + 1 elements of
// 8 bytes come to about 2^43, so the final product fits in 64 bits.
constexpr std::int64_t kMaxBytes = std::int64_t{1} << 40;

[[noreturn]] void layoutError(const char* text) { throwError(kCoreMLErrorDomain, MLModelErrorFeatureType, text); }

std::int64_t checkedCount(const std::vector<std::int64_t>& shape) {
  std::int64_t n = 1;
  for (auto d : shape) {
    if (d < 0) layoutError("multi-array extents must not be negative");
    // Dividing first refuses an oversized product without computing it. An empty shape leaves n at
    // 1, the count of a scalar.
    if (d != 0 && n > kMaxBytes / d) layoutError("multi-array is too large");
    n *= d;
  }
  return n;
}

// Bytes of storage that `strides` reach over `shape`, checked.
std::size_t reachedBytes(const std::vector<std::int64_t>& shape, const std::vector<std::int64_t>& strides,
                         std::int64_t count, MLMultiArrayDataType type) {
  if (strides.size() != shape.size()) layoutError("multi-array strides must match its extents");
  std::int64_t last = 0;  // largest element offset reached
  for (std::size_t k = 0; k < shape.size(); ++k) {
    if (strides[k] < 0) layoutError("multi-array strides must not be negative");
    // A zero extent reaches no element, and would divide by zero on the next line.
    if (shape[k] == 0) continue;
    if (strides[k] > kMaxBytes / shape[k]) layoutError("multi-array is too large");
    // The last index on an axis is its extent less one: {2, 3} with strides {8, 2} gives 1*8 + 2*2
    // = 12, so 13 elements.
    last += (shape[k] - 1) * strides[k];
    if (last > kMaxBytes) layoutError("multi-array is too large");
  }
  // Other axes may have moved `last` even when one extent is zero, so the count decides.
  const std::int64_t elements = count == 0 ? 0 : last + 1;
  const std::int64_t bytes = elements * static_cast<std::int64_t>(elementSize(type));
  if (bytes > kMaxBytes) layoutError("multi-array is too large");
  return static_cast<std::size_t>(bytes);
}

// Zero-filled storage of at least one byte, so every owned array has an address.
std::shared_ptr<std::byte> zeroedStorage(std::size_t bytes) {
  // The trailing () zeroes the bytes, and new[] needs the array deleter.
  return std::shared_ptr<std::byte>(new std::byte[std::max<std::size_t>(bytes, 1)](),
                                    std::default_delete<std::byte[]>());
}

}  // namespace

std::vector<std::int64_t> MLMultiArray::denseStrides(const std::vector<std::int64_t>& shape) {
  std::vector<std::int64_t> strides(shape.size(), 1);
  // Runs from the last axis down to axis 1, each step filling the stride to its left: {2, 3, 4}
  // gives {12, 4, 1}.
  for (std::size_t k = shape.size(); k-- > 1;) {
    // An empty array may still name extents whose layout no memory holds.
    if (__builtin_mul_overflow(strides[k], std::max<std::int64_t>(shape[k], 1), &strides[k - 1]))
      layoutError("multi-array is too large");
  }
  return strides;
}

// The shape is copied, not moved, because denseStrides reads it in the same call.
MLMultiArray::MLMultiArray(std::vector<std::int64_t> shape, MLMultiArrayDataType type)
    : MLMultiArray(shape, type, denseStrides(shape)) {}

MLMultiArray::MLMultiArray(std::vector<std::int64_t> shape, MLMultiArrayDataType type,
                           std::vector<std::int64_t> strides)
    : shape_(std::move(shape)), strides_(std::move(strides)), type_(type) {
  count_ = checkedCount(shape_);
  storageBytes_ = reachedBytes(shape_, strides_, count_, type_);
  storage_ = zeroedStorage(storageBytes_);
}

MLMultiArray::MLMultiArray(void* data, std::vector<std::int64_t> shape, MLMultiArrayDataType type,
                           std::vector<std::int64_t> strides, Deallocator deallocator)
    : shape_(std::move(shape)), strides_(std::move(strides)), type_(type) {
  count_ = checkedCount(shape_);
  storageBytes_ = reachedBytes(shape_, strides_, count_, type_);
  // Must come before the deallocator is adopted, so that a refused array never releases the
  // caller's memory.
  if (data == nullptr && storageBytes_ > 0) layoutError("multi-array data must not be NULL");
  auto* bytes = static_cast<std::byte*>(data);
  if (deallocator) {
    // A shared_ptr runs its deleter for a null pointer too, so an empty array given null still
    // calls the deallocator.
    storage_ = std::shared_ptr<std::byte>(bytes, [release = std::move(deallocator)](std::byte* p) { release(p); });
  } else {
    storage_ = std::shared_ptr<std::byte>(std::shared_ptr<std::byte>(), bytes);  // borrowed: no owner to release
  }
}

std::shared_ptr<const MLFeatureValue> MLFeatureValue::featureValueWithMultiArray(MLMultiArray array) {
  auto v = std::make_shared<MLFeatureValue>();
  v->type_ = MLFeatureType::MultiArray;
  v->array_.emplace(std::move(array));
  return v;
}

std::shared_ptr<const MLFeatureValue> MLFeatureValue::featureValueWithString(std::string text) {
  auto v = std::make_shared<MLFeatureValue>();
  v->type_ = MLFeatureType::String;
  v->text_ = std::move(text);
  return v;
}

std::vector<std::string> MLDictionaryFeatureProvider::featureNames() const {
  std::vector<std::string> names;
  names.reserve(features_.size());
  for (const auto& [k, v] : features_) names.push_back(k);
  return names;
}

std::shared_ptr<const MLFeatureValue> MLDictionaryFeatureProvider::featureValueForName(const std::string& name) const {
  auto it = features_.find(name);
  // An unknown name gives null, not an exception.
  return it == features_.end() ? nullptr : it->second;
}

}  // namespace velkora::coreml
