/*
 * Implements a dense row-major array of a run-time element type over reference-counted byte
 * storage. Factories allocate zeroed storage and fill it, while element access takes a flat index
 * and dispatches on the dtype to typed readers and writers that convert through double or int64.
 * Rows and slices are windows onto the same bytes, so a write through one shows in the other;
 * copy, astype and transpose fill new storage instead. The NDArray constructor checks byte count
 * and alignment, and the typed pointer casts elsewhere lean on those checks. The scalar
 * conversions at the end hold the rounding and saturation rules the readers and writers use.
 */
#include "velkora/formats/ndarray.hpp"

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>

#include "velkora/formats/errors.hpp"

namespace velkora {

namespace {

// Applies to storage allocated here. Windows and aliased memory may start at a lesser alignment,
// and the NDArray constructor asks only for alignment to the element size.
constexpr std::size_t kStorageAlignment = 64;

// Calls f.template operator()<T>() with T the stored element type of dtype, so
// element loops are instantiated per type instead of switching per element.
template <class F>
decltype(auto) withStoredType(DType dtype, F&& f) {
  switch (dtype) {
    case DType::float16: return f.template operator()<DType::float16>();
    case DType::float32: return f.template operator()<DType::float32>();
    case DType::float64: return f.template operator()<DType::float64>();
    case DType::int8: return f.template operator()<DType::int8>();
    case DType::int16: return f.template operator()<DType::int16>();
    case DType::int32: return f.template operator()<DType::int32>();
    case DType::int64: return f.template operator()<DType::int64>();
    case DType::uint8: return f.template operator()<DType::uint8>();
    case DType::uint16: return f.template operator()<DType::uint16>();
    case DType::uint32: return f.template operator()<DType::uint32>();
    case DType::uint64: return f.template operator()<DType::uint64>();
    case DType::bool_: return f.template operator()<DType::bool_>();
  }
  // Reached only when dtype holds none of the listed members, since each case above returns.
  throw StateError("bad dtype index " + std::to_string(dtype.index()));
}

// Relies on float16, float32 and float64 having the lowest member values; an integer member placed
// before float64 would be handled as a float type.
constexpr bool isFloatMember(DType::Member m) { return m <= DType::float64; }

// Element readers and writers per dtype; every element access of this file
// goes through these, so the conversion rules live in one place.
template <DType::Member M>
inline double readDouble(const StoredElementT<M>* p, std::int64_t i) {
  if constexpr (M == DType::float16) {
    // The stored element is the raw 16-bit pattern and serves directly as the table index, so no
    // bits are decoded per element.
    return halfTable()[p[i]];
  } else if constexpr (M == DType::bool_) {
    return p[i] != 0 ? 1.0 : 0.0;
  } else if constexpr (M == DType::uint64) {
    // uint64 travels as int64: values at or above 2^63 read as negatives.
    return static_cast<double>(static_cast<std::int64_t>(p[i]));
  } else {
    return static_cast<double>(p[i]);
  }
}

// Float types go through double and lose their fraction, so 2.9 gives 2 and -2.9 gives -2, while
// NaN and infinities throw from truncateToInt64. Integer types bypass double, which keeps int64
// values beyond 2^53 exact.
template <DType::Member M>
inline std::int64_t readInt(const StoredElementT<M>* p, std::int64_t i) {
  if constexpr (isFloatMember(M)) {
    return truncateToInt64(readDouble<M>(p, i));
  } else {
    return static_cast<std::int64_t>(p[i]);  // uint64: same 64 bits, C++20 modular
  }
}

// Float targets round, bool_ collapses to 0 or 1, and integer targets wrap. For int8, 300 is
// 0x12C, whose low byte 0x2C is stored as 44; for uint8, -1 is stored as 255.
template <DType::Member M>
inline void writeInt(StoredElementT<M>* p, std::int64_t i, std::int64_t v) {
  using T = StoredElementT<M>;
  if constexpr (M == DType::float16) {
    p[i] = doubleToHalf(static_cast<double>(v));
  } else if constexpr (M == DType::float32) {
    // The value is rounded twice, first to double and then to float, so it ends up the same as if
    // it had come in through writeDouble.
    p[i] = static_cast<float>(f32(static_cast<double>(v)));
  } else if constexpr (M == DType::float64) {
    p[i] = static_cast<double>(v);
  } else if constexpr (M == DType::bool_) {
    p[i] = v != 0 ? 1 : 0;
  } else {
    p[i] = static_cast<T>(v);  // keeps the low bits (modular since C++20)
  }
}

// Integer targets truncate and saturate to int64 first and then wrap in writeInt: 300.7 into uint8
// becomes 300 and is stored as 44. NaN or an infinity throws for those targets, so a bulk
// conversion can stop partway through its loop.
template <DType::Member M>
inline void writeDouble(StoredElementT<M>* p, std::int64_t i, double x) {
  if constexpr (M == DType::float16) {
    p[i] = doubleToHalf(x);
  } else if constexpr (M == DType::float32) {
    p[i] = static_cast<float>(f32(x));
  } else if constexpr (M == DType::float64) {
    p[i] = x;
  } else if constexpr (M == DType::bool_) {
    // NaN and infinities are stored as 1 here instead of throwing as they do for integer targets.
    // Negative zero compares equal to 0.0 and is stored as 0.
    p[i] = (x != 0.0 || std::isnan(x)) ? 1 : 0;
  } else {
    writeInt<M>(p, i, truncateToInt64(x));
  }
}

// The const on s does not extend to the elements: the pointer is writable, and the setters and
// fill loops depend on that. Access through it needs an address aligned to the element, which the
// NDArray constructor checks.
template <DType::Member M>
StoredElementT<M>* typedData(const ArrayStorage& s) {
  return reinterpret_cast<StoredElementT<M>*>(s.data());
}

// The shape serves only for the error message; a and b are the running product and the next
// extent.
std::int64_t mulChecked(std::int64_t a, std::int64_t b, std::span<const std::int64_t> shape) {
  std::int64_t r = 0;
  if (__builtin_mul_overflow(a, b, &r)) {
    throw ArgumentError("shape " + shapeText(shape) + " has more elements than fit in 64 bits");
  }
  return r;
}

std::string rangeText(std::int64_t index, std::int64_t size) {
  return "index " + std::to_string(index) + " is out of range [0, " + std::to_string(size) + ")";
}

}  // namespace

// ---------------------------------------------------------------- DType

DType DType::fromIndex(int index) {
  // The range check has to precede the cast, because withStoredType and tables indexed by dtype
  // expect a listed member.
  if (index < 0 || index >= kCount) throw ArgumentError("dtype index " + std::to_string(index) + " is not 0..11");
  return DType(static_cast<Member>(index));
}

std::string DType::toString() const {
  return m_ == bool_ ? std::string("DType.bool_") : "DType." + std::string(name());
}

// The match is exact, including case, and an unknown name throws instead of falling back to a
// default.
DType DType::byName(std::string_view name) {
  for (DType d : all()) {
    if (d.name() == name) return d;
  }
  throw ArgumentError("dtype: unknown name \"" + std::string(name) + "\"");
}

// ---------------------------------------------------------------- shapes

std::string shapeText(std::span<const std::int64_t> shape) {
  std::string s = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (i) s += ", ";
    s += std::to_string(shape[i]);
  }
  return s + "]";
}

namespace {

// Throws unless `have` elements are exactly what `shape` needs.
void requireElementCount(std::int64_t have, std::span<const std::int64_t> shape, std::int64_t need) {
  if (have != need) {
    throw ArgumentError("data has " + std::to_string(have) + " elements, shape " + shapeText(shape) + " needs " +
                        std::to_string(need));
  }
}

}  // namespace

// An empty shape gives 1, because a 0-d array holds one element, and [2, 0, 3] gives 0. Each
// multiplication is checked, so a returned count is always a true, non-negative product.
std::int64_t checkedElementCount(std::span<const std::int64_t> shape) {
  std::int64_t n = 1;
  for (std::int64_t d : shape) {
    // Signs are checked for the whole shape before anything is multiplied, so a negative extent is
    // reported as such and not as an overflow.
    if (d < 0) throw ArgumentError("negative extent " + std::to_string(d) + " in shape " + shapeText(shape));
  }
  for (std::int64_t d : shape) n = mulChecked(n, d, shape);
  return n;
}

// ---------------------------------------------------------------- storage

ArrayStorage ArrayStorage::uninitialised(std::size_t byteCount) {
  // At least one byte so every storage has a distinct, aligned address.
  const std::size_t n = byteCount == 0 ? 1 : byteCount;
  auto* raw = static_cast<std::uint8_t*>(::operator new(n, std::align_val_t(kStorageAlignment)));
  // Memory from the aligned operator new must be released with the same alignment, hence the
  // custom deleter. If creating the shared_ptr throws, it runs the deleter on raw itself, so the
  // block does not leak.
  std::shared_ptr<std::uint8_t> p(raw, [](std::uint8_t* q) { ::operator delete(q, std::align_val_t(kStorageAlignment)); });
  // Records the requested size, so an empty storage has size 0 although one byte was allocated.
  return ArrayStorage(std::move(p), byteCount);
}

ArrayStorage ArrayStorage::allocate(std::size_t byteCount) {
  ArrayStorage s = uninitialised(byteCount);
  std::memset(s.data(), 0, byteCount == 0 ? 1 : byteCount);
  return s;
}

ArrayStorage ArrayStorage::copyOf(std::span<const std::uint8_t> bytes) {
  // An empty span may carry a null pointer, which memcpy must not receive even for a length of
  // zero.
  if (bytes.empty()) return allocate(0);
  ArrayStorage s = uninitialised(bytes.size());  // every byte is written next
  std::memcpy(s.data(), bytes.data(), bytes.size());
  return s;
}

ArrayStorage ArrayStorage::alias(std::shared_ptr<const void> owner, std::uint8_t* bytes, std::size_t byteCount) {
  if (bytes == nullptr && byteCount != 0) throw ArgumentError("storage of " + std::to_string(byteCount) + " bytes at a null address");
  // A null address is accepted for zero bytes only. It is replaced by a fresh empty storage, and
  // owner is then not kept.
  if (bytes == nullptr) return allocate(0);
  // The aliasing constructor shares owner's reference count but points at bytes, so the memory
  // stays alive as long as this storage or a window of it does. No bytes are copied.
  return ArrayStorage(std::shared_ptr<std::uint8_t>(std::move(owner), bytes), byteCount);
}

ArrayStorage ArrayStorage::window(std::size_t byteOffset, std::size_t byteCount) const {
  // Comparing against size_ - byteOffset avoids computing byteOffset + byteCount, which could wrap
  // around. The first test keeps that subtraction from going below zero. A zero-length window at
  // the very end passes.
  if (byteOffset > size_ || byteCount > size_ - byteOffset) {
    throw RangeError("window of " + std::to_string(byteCount) + " bytes at " + std::to_string(byteOffset) +
                     " outside storage of " + std::to_string(size_) + " bytes");
  }
  // The window shares ownership of the whole block, so it remains usable after the storage it came
  // from is gone, and even a small window keeps the full block allocated.
  return ArrayStorage(std::shared_ptr<std::uint8_t>(bytes_, bytes_.get() + byteOffset), byteCount);
}

// ---------------------------------------------------------------- NDArray

NDArray::NDArray() : dtype_(DType::float32), shape_{0}, size_(0), storage_(ArrayStorage::allocate(0)) {}

// Takes over data only once its size and address fit dtype and shape. The bytes must match
// exactly, not merely suffice: shape [2, 3] of float32 needs 24 bytes, and 28 are refused just as
// 20 are.
NDArray::NDArray(DType dtype, Shape shape, ArrayStorage data) : dtype_(dtype), shape_(std::move(shape)) {
  const std::int64_t need = checkedElementCount(shape_);
  const std::size_t item = dtype.itemSize();
  if (data.size() % item != 0) {
    throw ArgumentError("data has " + std::to_string(data.size()) + " bytes, not a whole number of " +
                        std::string(dtype.name()) + " elements");
  }
  const auto have = static_cast<std::int64_t>(data.size() / item);
  requireElementCount(have, shape_, need);
  // Gives an empty array a real address, so later code need not deal with a null data pointer.
  if (data.data() == nullptr) data = ArrayStorage::allocate(0);
  // Tests against the element size and not the allocation alignment, because row and slice windows
  // may start at any multiple of the element size.
  if (reinterpret_cast<std::uintptr_t>(data.data()) % item != 0) {
    throw ArgumentError("data is not aligned to " + std::to_string(item) + "-byte elements");
  }
  size_ = need;
  storage_ = std::move(data);
}

void NDArray::checkElementType(bool matches) {
  if (!matches) throw ArgumentError("element type does not match the array's dtype");
}

NDArray NDArray::zeros(DType dtype, Shape shape) {
  const std::int64_t n = checkedElementCount(shape);
  std::int64_t bytes = 0;
  // The element count can fit while the byte count does not: 2^60 float64 elements need 2^63
  // bytes, one more than int64 can hold.
  if (__builtin_mul_overflow(n, static_cast<std::int64_t>(dtype.itemSize()), &bytes)) {
    throw ArgumentError("shape " + shapeText(shape) + " has more bytes than fit in 64 bits");
  }
  return NDArray(dtype, std::move(shape), ArrayStorage::allocate(static_cast<std::size_t>(bytes)));
}

// Allocates first and then compares the number of values with the shape, so a bad shape is
// reported before a bad count. For integer dtypes a NaN or infinity among the values throws and
// the partly filled array is discarded.
NDArray NDArray::fromDoubles(DType dtype, Shape shape, std::span<const double> values) {
  NDArray a = zeros(dtype, std::move(shape));
  requireElementCount(static_cast<std::int64_t>(values.size()), a.shape_, a.size_);
  withStoredType(dtype, [&]<DType::Member M>() {
    auto* p = typedData<M>(a.storage_);
    for (std::int64_t i = 0; i < a.size_; ++i) writeDouble<M>(p, i, values[static_cast<std::size_t>(i)]);
  });
  return a;
}

// Writes through writeInt instead of going by way of double, so int64 values beyond 2^53 reach an
// integer array unrounded.
NDArray NDArray::fromInts(DType dtype, Shape shape, std::span<const std::int64_t> values) {
  NDArray a = zeros(dtype, std::move(shape));
  requireElementCount(static_cast<std::int64_t>(values.size()), a.shape_, a.size_);
  withStoredType(dtype, [&]<DType::Member M>() {
    auto* p = typedData<M>(a.storage_);
    for (std::int64_t i = 0; i < a.size_; ++i) writeInt<M>(p, i, values[static_cast<std::size_t>(i)]);
  });
  return a;
}

// The index is flat: it counts elements in row-major order over the whole array. In shape [2, 3],
// row 1 column 2 is index 1 * 3 + 2 = 5.
void NDArray::checkIndex(std::int64_t index) const {
  if (index < 0 || index >= size_) throw RangeError(rangeText(index, size_));
}

// On a float array the fraction is cut off, and NaN or an infinity throws instead of yielding a
// number.
std::int64_t NDArray::getInt(std::int64_t index) const {
  checkIndex(index);
  return withStoredType(dtype_, [&]<DType::Member M>() { return readInt<M>(typedData<M>(storage_), index); });
}

// Converts to double whatever the dtype, so 64-bit integers beyond 2^53 may come back rounded;
// getInt returns them exactly.
double NDArray::getDouble(std::int64_t index) const {
  checkIndex(index);
  return withStoredType(dtype_, [&]<DType::Member M>() { return readDouble<M>(typedData<M>(storage_), index); });
}

// Writes into the shared storage, so arrays that are windows onto the same bytes see the new
// value.
void NDArray::setInt(std::int64_t index, std::int64_t value) {
  checkIndex(index);
  withStoredType(dtype_, [&]<DType::Member M>() { writeInt<M>(typedData<M>(storage_), index, value); });
}

void NDArray::setDouble(std::int64_t index, double value) {
  checkIndex(index);
  withStoredType(dtype_, [&]<DType::Member M>() { writeDouble<M>(typedData<M>(storage_), index, value); });
}

std::vector<double> NDArray::toFloat64List() const {
  std::vector<double> out(static_cast<std::size_t>(size_));
  if (size_ == 0) return out;
  // Stored float64 elements already have the layout of the result, so one block copy replaces the
  // per-element conversion.
  if (dtype_ == DType::float64) {
    std::memcpy(out.data(), storage_.data(), storage_.size());
    return out;
  }
  withStoredType(dtype_, [&]<DType::Member M>() {
    const auto* p = typedData<M>(storage_);
    for (std::int64_t i = 0; i < size_; ++i) out[static_cast<std::size_t>(i)] = readDouble<M>(p, i);
  });
  return out;
}

// A single NaN or infinity in a float array makes the whole call throw, as no integer stands for
// it.
std::vector<std::int64_t> NDArray::toIntList() const {
  std::vector<std::int64_t> out(static_cast<std::size_t>(size_));
  withStoredType(dtype_, [&]<DType::Member M>() {
    const auto* p = typedData<M>(storage_);
    for (std::int64_t i = 0; i < size_; ++i) out[static_cast<std::size_t>(i)] = readInt<M>(p, i);
  });
  return out;
}

NDArray NDArray::astype(DType target) const {
  // Copies even when there is nothing to convert, so the result has its own storage in this case
  // too.
  if (target == dtype_) return copy();
  NDArray out = zeros(target, shape_);
  const std::int64_t n = size_;
  withStoredType(dtype_, [&]<DType::Member S>() {
    // The nested dispatch fixes both source and target types before the loop starts, so no dtype
    // test runs per element.
    withStoredType(target, [&]<DType::Member D>() {
      const auto* src = typedData<S>(storage_);
      auto* dst = typedData<D>(out.storage_);
      // Double is the common type as soon as either side is a float. Between integer types int64
      // is used instead, since 2^53 + 1 would become 2^53 on its way through double.
      if constexpr (isFloatMember(S) || isFloatMember(D)) {
        for (std::int64_t i = 0; i < n; ++i) writeDouble<D>(dst, i, readDouble<S>(src, i));
      } else {
        for (std::int64_t i = 0; i < n; ++i) writeInt<D>(dst, i, readInt<S>(src, i));
      }
    });
  });
  return out;
}

// Keeps the element order and changes only the extents. One extent may be -1 and is worked out
// from the others: 12 elements as [3, -1] become [3, 4].
NDArray NDArray::reshape(const Shape& requested) const {
  Shape resolved = requested;
  auto fail = [&](const char* why) {
    throw ArgumentError("cannot reshape " + shapeText(shape_) + " to " + shapeText(requested) + why);
  };
  int unknown = -1;
  for (std::size_t i = 0; i < resolved.size(); ++i) {
    if (resolved[i] == -1) {
      if (unknown >= 0) fail(" (only one extent may be -1)");
      unknown = static_cast<int>(i);
    } else if (resolved[i] < 0) {
      fail(" (negative extent)");
    }
  }
  if (unknown >= 0) {
    bool anyZero = false;
    std::int64_t others = 1;
    bool overflow = false;
    for (std::size_t i = 0; i < resolved.size(); ++i) {
      if (static_cast<int>(i) == unknown) continue;
      // Zeros are tracked apart from the product, because the division below must not run with
      // others equal to 0.
      if (resolved[i] == 0) anyZero = true;
      overflow = overflow || __builtin_mul_overflow(others, resolved[i], &others);
    }
    if (anyZero) {
      // With a zero among the other extents, any value would give a product of 0, so 0 is chosen.
      // The final check then accepts it only for an array without elements.
      resolved[static_cast<std::size_t>(unknown)] = 0;
    } else {
      if (overflow) fail("");  // the others alone exceed any element count
      // The division may leave a remainder, which the product check below catches: 10 elements as
      // [3, -1] give 10 / 3 = 3, and 3 * 3 = 9 differs from 10.
      resolved[static_cast<std::size_t>(unknown)] = size_ / others;
    }
  }
  std::int64_t product = 1;
  for (std::int64_t d : resolved) {
    if (__builtin_mul_overflow(product, d, &product)) fail("");
  }
  if (product != size_) fail("");
  // size_ stays right without an update because the product was just shown to equal it.
  NDArray out = *this;
  out.shape_ = std::move(resolved);
  return out;
}

// Returns row i along the first axis as a window, so writing to the row changes this array. For
// shape [2, 3, 4] of float32, row 1 has 12 elements and starts at byte 1 * 12 * 4 = 48. A row of a
// 1-d array is a 0-d array of one element.
NDArray NDArray::operator[](std::int64_t i) const {
  if (shape_.empty()) throw RangeError("row " + std::to_string(i) + " of a 0-d array");
  if (i < 0 || i >= shape_[0]) throw RangeError("row " + rangeText(i, shape_[0]));
  Shape rowShape(shape_.begin() + 1, shape_.end());
  const std::int64_t rowSize = checkedElementCount(rowShape);
  const std::size_t item = dtype_.itemSize();
  ArrayStorage w = storage_.window(static_cast<std::size_t>(i * rowSize) * item, static_cast<std::size_t>(rowSize) * item);
  return NDArray(dtype_, std::move(rowShape), std::move(w));
}

// Returns rows start up to but not including end as a window on the same bytes; start == end is
// allowed and gives a first extent of 0. For shape [4, 3] of float64, slice(1, 3) starts at byte
// 24, spans 48 bytes and has shape [2, 3].
NDArray NDArray::slice(std::int64_t start, std::int64_t end) const {
  if (shape_.empty()) throw StateError("slice of a 0-d array");
  if (start < 0 || start > end || end > shape_[0]) {
    throw RangeError("slice [" + std::to_string(start) + ", " + std::to_string(end) + ") is out of range [0, " +
                     std::to_string(shape_[0]) + "]");
  }
  Shape outShape = shape_;
  outShape[0] = end - start;
  const std::int64_t rowSize = checkedElementCount(std::span<const std::int64_t>(shape_).subspan(1));
  const std::size_t item = dtype_.itemSize();
  ArrayStorage w = storage_.window(static_cast<std::size_t>(start * rowSize) * item,
                                   static_cast<std::size_t>((end - start) * rowSize) * item);
  return NDArray(dtype_, std::move(outShape), std::move(w));
}

// Moves the last axis to second place, turning [n, y, x, c] into [n, c, y, x], and works for 4-d
// arrays only. The result is a reordered copy, not a view.
NDArray NDArray::transpose() const {
  if (shape_.size() != 4) throw ArgumentError("axes [0, 3, 1, 2] for ndim " + std::to_string(shape_.size()));
  const std::int64_t d0 = shape_[0], d1 = shape_[1], d2 = shape_[2], d3 = shape_[3];
  NDArray out = zeros(dtype_, {d0, d3, d1, d2});
  // Elements are moved as stored bits, so only the element width matters.
  auto run = [&]<class T>() {
    const auto* src = reinterpret_cast<const T*>(storage_.data());
    auto* dst = reinterpret_cast<T*>(out.storage_.data());
    std::int64_t o = 0;
    for (std::int64_t n = 0; n < d0; ++n) {
      const std::int64_t base = n * d1 * d2 * d3;
      for (std::int64_t c = 0; c < d3; ++c) {
        for (std::int64_t y = 0; y < d1; ++y) {
          const T* row = src + base + y * d2 * d3 + c;
          // Output is written strictly in sequence while the source is read with a stride of d3.
          // For shape [1, 2, 2, 3] and c = 1 the source elements are 1, 4, 7 and 10.
          for (std::int64_t x = 0; x < d2; ++x) dst[o++] = row[x * d3];
        }
      }
    }
  };
  switch (dtype_.itemSize()) {
    case 1: run.template operator()<std::uint8_t>(); break;
    case 2: run.template operator()<std::uint16_t>(); break;
    case 4: run.template operator()<std::uint32_t>(); break;
    // Covers the 8-byte types, the one stored width the cases above leave over.
    default: run.template operator()<std::uint64_t>(); break;
  }
  return out;
}

NDArray NDArray::copy() const {
  // Copies only the bytes this array covers, so copying a row or slice also frees the result from
  // the larger block behind it.
  return NDArray(dtype_, shape_, ArrayStorage::copyOf(bytes()));
}

std::string NDArray::toString() const {
  return "NDArray(" + std::string(dtype_.name()) + ", " + shapeText(shape_) + ")";
}

// ---------------------------------------------------------------- scalars

double halfToDouble(std::uint16_t bits) noexcept {
  const int e = (bits >> 10) & 0x1F;
  const int m = bits & 0x3FF;
  const double sign = (bits & 0x8000) ? -1.0 : 1.0;
  if (e == 31) {
    // Each half NaN maps to this one double NaN; its sign and payload are dropped.
    if (m != 0) return std::bit_cast<double>(std::uint64_t{0xFFF8000000000000});
    return sign * std::numeric_limits<double>::infinity();
  }
  // Zero and subnormals have no implicit leading 1 and count in steps of 2^-24, so 0x0001 is
  // 2^-24. Multiplying by sign keeps negative zero.
  if (e == 0) return sign * static_cast<double>(m) * 0x1p-24;
  // Adds the implicit 1 and removes the exponent bias of 15: 0x3C00 has e = 15 and m = 0, giving
  // 1.0, and 0x7BFF gives 65504, the largest finite half.
  return sign * (static_cast<double>(m) / 1024.0 + 1.0) * std::ldexp(1.0, e - 15);
}

std::uint16_t doubleToHalf(double x) noexcept {
  const auto bits = std::bit_cast<std::uint64_t>(x);
  const auto s = static_cast<std::uint16_t>((bits >> 48) & 0x8000);
  const int E = static_cast<int>((bits >> 52) & 0x7FF);
  const std::uint64_t F = bits & 0xFFFFFFFFFFFFFULL;
  // Infinity keeps its sign, and a NaN becomes a quiet NaN with the payload dropped.
  if (E == 2047) return static_cast<std::uint16_t>(s | (F == 0 ? 0x7C00 : 0x7E00));
  if (E == 0 && F == 0) return s;
  const int e = E - 1023;
  if (e > 15) return static_cast<std::uint16_t>(s | 0x7C00);
  const std::uint64_t M = E != 0 ? (F | (std::uint64_t{1} << 52)) : F;
  int h = 0;
  // Normal results drop 42 of the 52 fraction bits, leaving 10 below the leading 1.
  int k = 42;
  if (e >= -14) {
    h = e + 15;
  } else {
    // Below 2^-14 the result is subnormal with a fixed unit of 2^-24, so more bits go as the
    // exponent falls. Shifts of 64 or more are undefined in C++, and values that small round to
    // signed zero anyway.
    k = 28 - e;
    if (k > 63) return s;
  }
  std::uint64_t q = M >> k;
  const std::uint64_t r = M & ((std::uint64_t{1} << k) - 1);
  const std::uint64_t half = std::uint64_t{1} << (k - 1);
  // Rounds to nearest and sends ties to the even q, so a tie moves up only when q is odd.
  if (r > half || (r == half && (q & 1))) ++q;
  // A subnormal that rounds up to q = 0x400 needs no special care, because that bit pattern is
  // already the smallest normal half.
  if (h == 0) return static_cast<std::uint16_t>(s | q);
  // Rounding can carry out of the 11-bit significand. For 65520, q is 2047 with an exact tie,
  // rounds to 2048, is halved to 1024 and raises h to 31, so the result is infinity.
  if (q >= 0x800) {
    q >>= 1;
    ++h;
  }
  if (h >= 31) return static_cast<std::uint16_t>(s | 0x7C00);
  return static_cast<std::uint16_t>(s | (h << 10) | (q & 0x3FF));
}

const std::array<double, 65536>& halfTable() noexcept {
  // Built on the first call, and C++ guarantees that concurrent first calls initialise it once.
  // The table takes 65536 * 8 bytes, or 512 KiB.
  static const std::array<double, 65536> table = [] {
    std::array<double, 65536> t{};
    for (std::uint32_t i = 0; i < 65536; ++i) t[i] = halfToDouble(static_cast<std::uint16_t>(i));
    return t;
  }();
  return table;
}

double f32(double x) noexcept {
  // A double beyond float's range converts with undefined behaviour in C++;
  // IEEE rounding sends it to FLT_MAX below the halfway point to 2^128, else
  // to infinity.
  constexpr double kMax = std::numeric_limits<float>::max();
  if (std::fabs(x) > kMax && std::isfinite(x)) {
    constexpr double kHalfway = 0x1.ffffffp127;
    // The comparison includes the halfway point itself, because ties go to the even neighbour,
    // which here is 2^128 and thus infinity.
    const double r = std::fabs(x) >= kHalfway ? std::numeric_limits<double>::infinity() : kMax;
    return std::signbit(x) ? -r : r;
  }
  return static_cast<double>(static_cast<float>(x));
}

std::int64_t truncateToInt64(double x) {
  if (std::isnan(x)) throw UnsupportedError("cannot convert NaN to an integer");
  if (std::isinf(x)) throw UnsupportedError(std::string("cannot convert ") + (x > 0 ? "Infinity" : "-Infinity") + " to an integer");
  // 2^63 is exact as a double while the int64 maximum is not, so the bounds are tested as powers
  // of two. Casting a value outside them would be undefined behaviour; it is clamped instead.
  if (x >= 0x1p63) return std::numeric_limits<std::int64_t>::max();
  if (x <= -0x1p63) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(x);
}

}  // namespace velkora
