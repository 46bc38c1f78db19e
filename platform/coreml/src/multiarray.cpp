// Multi-arrays, feature values and feature providers.
#include <algorithm>
#include <limits>

#include "velkora/coreml/coreml.hpp"

namespace velkora::coreml {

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

constexpr std::int64_t kMaxBytes = std::int64_t{1} << 40;

std::int64_t checkedCount(const std::vector<std::int64_t>& shape) {
  std::int64_t n = 1;
  for (auto d : shape) {
    if (d < 0) throwError(kCoreMLErrorDomain, MLModelErrorFeatureType, "multi-array extents must not be negative");
    if (d != 0 && n > kMaxBytes / d)
      throwError(kCoreMLErrorDomain, MLModelErrorFeatureType, "multi-array is too large");
    n *= d;
  }
  return n;
}

}  // namespace

MLMultiArray::MLMultiArray(std::vector<std::int64_t> shape, MLMultiArrayDataType type)
    : shape_(std::move(shape)), type_(type) {
  count_ = checkedCount(shape_);
  strides_.assign(shape_.size(), 1);
  for (std::size_t k = shape_.size(); k-- > 1;) strides_[k - 1] = strides_[k] * std::max<std::int64_t>(shape_[k], 1);
  const std::int64_t bytes = count_ * static_cast<std::int64_t>(elementSize(type_));
  if (bytes > kMaxBytes) throwError(kCoreMLErrorDomain, MLModelErrorFeatureType, "multi-array is too large");
  storage_ = std::make_shared<std::vector<std::byte>>(static_cast<std::size_t>(std::max<std::int64_t>(bytes, 1)));
}

MLMultiArray::MLMultiArray(std::vector<std::int64_t> shape, MLMultiArrayDataType type, std::vector<std::int64_t> strides)
    : shape_(std::move(shape)), strides_(std::move(strides)), type_(type) {
  if (strides_.size() != shape_.size())
    throwError(kCoreMLErrorDomain, MLModelErrorFeatureType, "multi-array strides must match its extents");
  count_ = checkedCount(shape_);
  std::int64_t last = 0;  // largest element offset reached
  for (std::size_t k = 0; k < shape_.size(); ++k) {
    if (strides_[k] < 0) throwError(kCoreMLErrorDomain, MLModelErrorFeatureType, "multi-array strides must not be negative");
    if (shape_[k] == 0) continue;
    if (strides_[k] > kMaxBytes / shape_[k]) throwError(kCoreMLErrorDomain, MLModelErrorFeatureType, "multi-array is too large");
    last += (shape_[k] - 1) * strides_[k];
    if (last > kMaxBytes) throwError(kCoreMLErrorDomain, MLModelErrorFeatureType, "multi-array is too large");
  }
  const std::int64_t elements = count_ == 0 ? 0 : last + 1;
  const std::int64_t bytes = elements * static_cast<std::int64_t>(elementSize(type_));
  if (bytes > kMaxBytes) throwError(kCoreMLErrorDomain, MLModelErrorFeatureType, "multi-array is too large");
  storage_ = std::make_shared<std::vector<std::byte>>(static_cast<std::size_t>(std::max<std::int64_t>(bytes, 1)));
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
  return it == features_.end() ? nullptr : it->second;
}

}  // namespace velkora::coreml
