// Element types and tensors crossing the runtime's boundary.
//
// Tensors are dense, row-major and little-endian. A TensorView borrows its
// bytes (the caller keeps them alive for the call); a Tensor owns them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velkora::cpu_runtime {

using Shape = std::vector<std::int64_t>;

// Explicit values: they are stable across versions of the runtime.
enum class DType : int {
  Float32 = 0,
  Float16 = 1,
  BFloat16 = 2,
  Int8 = 3,
  UInt8 = 4,
  Int32 = 5,
  Int64 = 6,
  Bool = 7,
};

// "float32", "float16", "bfloat16", "int8", "uint8", "int32", "int64", "bool".
std::string_view dtypeName(DType t) noexcept;
// Inverse of dtypeName; false when the text names no element type.
bool parseDType(std::string_view name, DType& out) noexcept;
std::size_t dtypeSize(DType t) noexcept;
bool isFloating(DType t) noexcept;

// Product of the extents (1 for rank 0). Throws ArgumentError for a negative
// extent or a product that does not fit in 2^62.
std::int64_t elementCount(const Shape& shape);
// "[1, 3, 224, 224]"
std::string shapeText(const Shape& shape);

// IEEE half and bfloat16 conversions, round to nearest even; NaN stays NaN.
std::uint16_t floatToHalf(float f) noexcept;
float halfToFloat(std::uint16_t h) noexcept;
std::uint16_t floatToBFloat16(float f) noexcept;
float bfloat16ToFloat(std::uint16_t b) noexcept;

struct TensorView {
  DType dtype = DType::Float32;
  Shape shape;
  const void* data = nullptr;
  std::size_t bytes = 0;  // must equal elementCount(shape) * dtypeSize(dtype)
};

namespace detail {
// Blocks of tensor storage, 64-byte aligned. Large blocks freed are kept for
// the next tensor of the same size (a few of them, process-wide).
void* takeStorage(std::size_t bytes);
void keepStorage(void* p, std::size_t bytes) noexcept;
}  // namespace detail

// Allocator of tensor storage. Growing a tensor leaves the new elements as
// they are (the zero-filled constructor fills them itself), and the blocks
// of a prediction loop's outputs go round instead of being mapped, faulted
// in and zeroed afresh by every prediction.
template <typename T>
struct StorageAllocator {
  using value_type = T;
  StorageAllocator() = default;
  template <typename U>
  StorageAllocator(const StorageAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return static_cast<T*>(detail::takeStorage(n * sizeof(T))); }
  void deallocate(T* p, std::size_t n) noexcept { detail::keepStorage(p, n * sizeof(T)); }
  template <typename U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
  template <typename U>
  bool operator==(const StorageAllocator<U>&) const noexcept {
    return true;
  }
};

using Storage = std::vector<std::byte, StorageAllocator<std::byte>>;

struct Tensor {
  DType dtype = DType::Float32;
  Shape shape;
  Storage data;

  Tensor() = default;
  Tensor(DType dtype, Shape shape);  // zero-filled
  // A tensor whose bytes the caller writes in full.
  static Tensor uninitialised(DType dtype, Shape shape);

  std::int64_t elements() const { return elementCount(shape); }
  TensorView view() const { return {dtype, shape, data.data(), data.size()}; }

  // Typed access; throws ArgumentError when T does not match dtype's size.
  template <typename T>
  std::span<T> as() {
    checkElement(sizeof(T));
    return {reinterpret_cast<T*>(data.data()), data.size() / sizeof(T)};
  }
  template <typename T>
  std::span<const T> as() const {
    checkElement(sizeof(T));
    return {reinterpret_cast<const T*>(data.data()), data.size() / sizeof(T)};
  }

  // Values as float32 whatever the floating or integer element type.
  std::vector<float> toFloats() const;
  static Tensor fromFloats(DType dtype, Shape shape, std::span<const float> values);

 private:
  void checkElement(std::size_t size) const;
};

}  // namespace velkora::cpu_runtime
