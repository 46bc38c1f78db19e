// Typed n-dimensional arrays: workload inputs, reference outputs, evaluation
// sets, engine tensors and the arrays the fidelity metrics compare.
//
// Row-major (C order) over packed little-endian storage with twelve element
// types. Element conversions follow NumPy's element semantics where a NumPy
// reference must be matched: float16 is IEEE binary16 with round-to-nearest-
// even, integers wrap to their width, doubles convert to integers by
// truncation toward zero (saturating at the int64 bounds; NaN and infinities
// raise UnsupportedError).
//
// Ownership: storage is a fixed-size buffer held by shared ownership; it never
// moves or grows. Copying an NDArray object, `[]`, `slice` and `reshape` give
// further handles onto the same storage (writes through one are seen through
// the others); `copy`, `astype`, `zeros` and `transpose` allocate new storage.
// The storage lives as long as any array that uses it.
//
// Threads: an array and its views are used by one thread at a time. The
// float16 table is built once on first use and read-only afterwards.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace velkora {

// Element type. The member order is the index other formats use (for example
// the .npy type codes); never reorder.
class DType {
 public:
  enum Member : std::uint8_t {
    float16 = 0,
    float32 = 1,
    float64 = 2,
    int8 = 3,
    int16 = 4,
    int32 = 5,
    int64 = 6,
    uint8 = 7,
    uint16 = 8,
    uint32 = 9,
    uint64 = 10,
    bool_ = 11,
  };
  static constexpr int kCount = 12;

  constexpr DType() noexcept : m_(float32) {}
  constexpr DType(Member m) noexcept : m_(m) {}
  // Lets a DType be used in switch statements and compared with members.
  constexpr operator Member() const noexcept { return m_; }

  constexpr int index() const noexcept { return m_; }
  // ArgumentError outside 0..11.
  static DType fromIndex(int index);

  // NumPy's type name: "float32", ..., "bool" for bool_.
  constexpr std::string_view name() const noexcept { return kNames[m_]; }
  // Bytes per element.
  constexpr std::size_t itemSize() const noexcept { return kItemSizes[m_]; }
  // float16, float32 and float64.
  constexpr bool isFloat() const noexcept { return m_ <= float64; }
  // "DType." + identifier: DType.float32, DType.bool_.
  std::string toString() const;

  // The member whose name() equals the text ("bool", never "bool_");
  // ArgumentError naming the argument "dtype" otherwise.
  static DType byName(std::string_view name);

  static constexpr std::array<DType, kCount> all() noexcept {
    return {float16, float32, float64, int8, int16, int32, int64, uint8, uint16, uint32, uint64, bool_};
  }

 private:
  static constexpr std::array<std::string_view, kCount> kNames = {
      "float16", "float32", "float64", "int8",   "int16",  "int32",
      "int64",   "uint8",   "uint16",  "uint32", "uint64", "bool"};
  static constexpr std::array<std::size_t, kCount> kItemSizes = {2, 4, 8, 1, 2, 4, 8, 1, 2, 4, 8, 1};
  Member m_;
};

// The C++ type each dtype's elements are stored as: float16 holds the binary16
// bit pattern as uint16_t, bool_ holds one byte 0 or 1 as uint8_t.
template <DType::Member M> struct StoredElement;
template <> struct StoredElement<DType::float16> { using type = std::uint16_t; };
template <> struct StoredElement<DType::float32> { using type = float; };
template <> struct StoredElement<DType::float64> { using type = double; };
template <> struct StoredElement<DType::int8> { using type = std::int8_t; };
template <> struct StoredElement<DType::int16> { using type = std::int16_t; };
template <> struct StoredElement<DType::int32> { using type = std::int32_t; };
template <> struct StoredElement<DType::int64> { using type = std::int64_t; };
template <> struct StoredElement<DType::uint8> { using type = std::uint8_t; };
template <> struct StoredElement<DType::uint16> { using type = std::uint16_t; };
template <> struct StoredElement<DType::uint32> { using type = std::uint32_t; };
template <> struct StoredElement<DType::uint64> { using type = std::uint64_t; };
template <> struct StoredElement<DType::bool_> { using type = std::uint8_t; };
template <DType::Member M> using StoredElementT = typename StoredElement<M>::type;

// True when T is the stored element type of dtype (uint16_t matches float16 and
// uint16, uint8_t matches uint8 and bool_).
template <class T>
constexpr bool isStoredElement(DType dtype) noexcept {
  switch (dtype) {
    case DType::float16: return std::is_same_v<T, std::uint16_t>;
    case DType::float32: return std::is_same_v<T, float>;
    case DType::float64: return std::is_same_v<T, double>;
    case DType::int8: return std::is_same_v<T, std::int8_t>;
    case DType::int16: return std::is_same_v<T, std::int16_t>;
    case DType::int32: return std::is_same_v<T, std::int32_t>;
    case DType::int64: return std::is_same_v<T, std::int64_t>;
    case DType::uint8: return std::is_same_v<T, std::uint8_t>;
    case DType::uint16: return std::is_same_v<T, std::uint16_t>;
    case DType::uint32: return std::is_same_v<T, std::uint32_t>;
    case DType::uint64: return std::is_same_v<T, std::uint64_t>;
    case DType::bool_: return std::is_same_v<T, std::uint8_t>;
  }
  return false;
}

using Shape = std::vector<std::int64_t>;

// A shape as the system prints it: "[2, 3]", "[]" for 0-d.
std::string shapeText(std::span<const std::int64_t> shape);
// The number of elements of a shape (1 for []), as a checked product:
// ArgumentError for a negative extent or a product beyond int64.
std::int64_t checkedElementCount(std::span<const std::int64_t> shape);

// A window onto shared, fixed-size bytes. Cheap to copy; copies share the
// bytes. Freshly allocated storage is zero-filled and 64-byte aligned.
class ArrayStorage {
 public:
  ArrayStorage() noexcept = default;

  static ArrayStorage allocate(std::size_t byteCount);
  static ArrayStorage copyOf(std::span<const std::uint8_t> bytes);
  // Takes the vector's buffer over without copying.
  template <class T>
  static ArrayStorage adopt(std::vector<T> elements) {
    static_assert(std::is_trivially_copyable_v<T>);
    auto owner = std::make_shared<std::vector<T>>(std::move(elements));
    auto* bytes = reinterpret_cast<std::uint8_t*>(owner->data());
    const std::size_t n = owner->size() * sizeof(T);
    return alias(std::move(owner), bytes, n);
  }
  // Bytes owned by someone else: `owner` is kept alive as long as any window
  // uses the bytes, which must neither move nor be freed while it lives.
  static ArrayStorage alias(std::shared_ptr<const void> owner, std::uint8_t* bytes, std::size_t byteCount);

  // A sub-window sharing the same bytes; RangeError when it does not fit.
  ArrayStorage window(std::size_t byteOffset, std::size_t byteCount) const;

  std::uint8_t* data() const noexcept { return bytes_.get(); }
  std::size_t size() const noexcept { return size_; }

 private:
  ArrayStorage(std::shared_ptr<std::uint8_t> bytes, std::size_t size) noexcept
      : bytes_(std::move(bytes)), size_(size) {}
  static ArrayStorage uninitialised(std::size_t byteCount);
  std::shared_ptr<std::uint8_t> bytes_;  // aliasing pointer to the window's first byte
  std::size_t size_ = 0;
};

class NDArray {
 public:
  // An empty float32 array of shape [0].
  NDArray();
  // ArgumentError for a negative extent, an element count beyond int64, storage
  // that is not a whole number of elements or not aligned to the element size,
  // and, with the message "data has <n> elements, shape <shape> needs <m>",
  // an element count that differs from product(shape).
  NDArray(DType dtype, Shape shape, ArrayStorage data);
  // Takes the elements over without copying; T must be the stored element type
  // of dtype (ArgumentError otherwise).
  template <class T>
  NDArray(DType dtype, Shape shape, std::vector<T> data)
      : NDArray(dtype, std::move(shape), adoptChecked(dtype, std::move(data))) {}

  static NDArray zeros(DType dtype, Shape shape);
  // Each element stored through setDouble / setInt.
  static NDArray fromDoubles(DType dtype, Shape shape, std::span<const double> values);
  static NDArray fromInts(DType dtype, Shape shape, std::span<const std::int64_t> values);

  DType dtype() const noexcept { return dtype_; }
  const Shape& shape() const noexcept { return shape_; }
  std::size_t ndim() const noexcept { return shape_.size(); }
  // Number of elements, product(shape).
  std::int64_t size() const noexcept { return size_; }
  std::size_t byteSize() const noexcept { return storage_.size(); }
  // The element window this array uses (shares the bytes).
  const ArrayStorage& storage() const noexcept { return storage_; }
  // Exactly this array's element bytes, little-endian, not copied.
  std::span<const std::uint8_t> bytes() const noexcept { return {storage_.data(), storage_.size()}; }
  std::span<std::uint8_t> mutableBytes() noexcept { return {storage_.data(), storage_.size()}; }

  // Typed views of the elements for tight loops; T must be the stored element
  // type of dtype() (ArgumentError otherwise).
  template <class T>
  std::span<const T> elements() const {
    checkElementType(isStoredElement<T>(dtype_));
    return {reinterpret_cast<const T*>(storage_.data()), static_cast<std::size_t>(size_)};
  }
  template <class T>
  std::span<T> mutableElements() {
    checkElementType(isStoredElement<T>(dtype_));
    return {reinterpret_cast<T*>(storage_.data()), static_cast<std::size_t>(size_)};
  }

  // Element access by flat row-major index; RangeError outside [0, size()).
  // getInt of a float element truncates toward zero (UnsupportedError for NaN
  // and infinities); a uint64 element at or above 2^63 reads as the negative
  // int64 with the same bits (and getDouble converts that negative value).
  std::int64_t getInt(std::int64_t index) const;
  double getDouble(std::int64_t index) const;
  // Integers wrap to the element width; bool stores v != 0.
  void setInt(std::int64_t index, std::int64_t value);
  // float16 rounds to nearest even, float32 rounds to nearest, integers
  // truncate toward zero then wrap (UnsupportedError for NaN and infinities),
  // bool stores 1 for anything but 0.0 and -0.0 (NaN included).
  void setDouble(std::int64_t index, double value);

  std::vector<double> toFloat64List() const;
  std::vector<std::int64_t> toIntList() const;

  // Converted copy; the same dtype gives an independent copy. Float sources or
  // targets convert through double, integer pairs through int64.
  NDArray astype(DType target) const;
  // Same storage, new shape. At most one extent may be -1 (inferred); any
  // other negative extent, or a product that differs, is an ArgumentError
  // "cannot reshape <shape> to <requested>".
  NDArray reshape(const Shape& requested) const;
  // Row i along the first axis, sharing storage. RangeError outside
  // [0, shape[0]) and for a 0-d array.
  NDArray operator[](std::int64_t i) const;
  // Rows [start, end) along the first axis, sharing storage. StateError "slice
  // of a 0-d array"; RangeError unless 0 <= start <= end <= shape[0].
  NDArray slice(std::int64_t start, std::int64_t end) const;
  // Rank 4 only: axes [0, 3, 1, 2] (channels-last to channels-first) into new
  // storage, elements copied as stored. ArgumentError
  // "axes [0, 3, 1, 2] for ndim <rank>" otherwise.
  NDArray transpose() const;
  NDArray copy() const;

  // "NDArray(float32, [1, 3])".
  std::string toString() const;

 private:
  template <class T>
  static ArrayStorage adoptChecked(DType dtype, std::vector<T> data) {
    checkElementType(isStoredElement<T>(dtype));
    return ArrayStorage::adopt(std::move(data));
  }
  static void checkElementType(bool matches);
  void checkIndex(std::int64_t index) const;

  DType dtype_;
  Shape shape_;
  std::int64_t size_ = 0;
  ArrayStorage storage_;
};

// binary16 bit pattern to double (exact; every NaN becomes the quiet NaN with
// the sign bit set, 0xFFF8000000000000).
double halfToDouble(std::uint16_t bits) noexcept;
// double to binary16, round-to-nearest-even, overflow to infinity, NaN to
// S | 0x7E00.
std::uint16_t doubleToHalf(double x) noexcept;
// halfToDouble of every pattern, built once on first use.
const std::array<double, 65536>& halfTable() noexcept;
// x rounded to the nearest float32 (ties to even, overflow to infinity) and
// widened back.
double f32(double x) noexcept;
// x truncated toward zero, saturating at the int64 bounds; UnsupportedError
// for NaN and infinities.
std::int64_t truncateToInt64(double x);

}  // namespace velkora
