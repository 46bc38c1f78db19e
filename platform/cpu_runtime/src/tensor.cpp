/*
 * Converts tensor elements between float32 and the stored types, and recycles large memory blocks.
 * One type table supplies the names and byte sizes that allocation, checks and error messages
 * depend on. Tensor::fromFloats sizes a zeroed buffer from the shape, then encodes value by value;
 * Tensor::toFloats checks the buffer's length and decodes, both using the scalar half and bfloat16
 * routines. Separately, keepStorage parks freed blocks in one process-wide list that takeStorage
 * searches, and a mutex guards that list.
 */
#include <algorithm>
#include <cstring>
#include <limits>
#include <mutex>

#include "internal.hpp"
#include "velkora/cpu_runtime/tensor.hpp"

namespace velkora::cpu_runtime {

namespace {
struct DTypeRow {
  DType type;
  std::string_view name;
  std::size_t size;
};
// The lookups below scan this table. A type without a row is named "unknown" and has size 0, and a
// new type also needs a case in both toFloats and fromFloats.
constexpr DTypeRow kDTypes[] = {
    {DType::Float32, "float32", 4}, {DType::Float16, "float16", 2}, {DType::BFloat16, "bfloat16", 2},
    {DType::Int8, "int8", 1},       {DType::UInt8, "uint8", 1},     {DType::Int32, "int32", 4},
    {DType::Int64, "int64", 8},     {DType::Bool, "bool", 1},
};
}  // namespace

std::string_view dtypeName(DType t) noexcept {
  for (const auto& r : kDTypes)
    if (r.type == t) return r.name;
  return "unknown";
}

// The match is exact, including case. out is left untouched when the name is not found.
bool parseDType(std::string_view name, DType& out) noexcept {
  for (const auto& r : kDTypes)
    if (r.name == name) {
      out = r.type;
      return true;
    }
  return false;
}

std::size_t dtypeSize(DType t) noexcept {
  for (const auto& r : kDTypes)
    if (r.type == t) return r.size;
  return 0;
}

bool isFloating(DType t) noexcept { return t == DType::Float32 || t == DType::Float16 || t == DType::BFloat16; }

// An empty shape counts as one element, and any zero extent gives 0.
std::int64_t elementCount(const Shape& shape) {
  std::int64_t n = 1;
  for (auto d : shape) {
    if (d < 0) throw ArgumentError("negative extent in shape " + shapeText(shape));
    // Dividing the limit before multiplying means n * d can never overflow; counts up to 2^62
    // pass. The d != 0 test guards the division.
    if (d != 0 && n > (std::int64_t{1} << 62) / d) throw ArgumentError("shape " + shapeText(shape) + " is too large");
    n *= d;
  }
  return n;
}

std::string shapeText(const Shape& shape) {
  std::string s = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (i) s += ", ";
    s += std::to_string(shape[i]);
  }
  return s + "]";
}

// Rounds to nearest, ties to even, with separate paths for NaN and infinity, overflow, subnormal
// and normal results.
std::uint16_t floatToHalf(float f) noexcept {
  std::uint32_t x;
  std::memcpy(&x, &f, 4);
  const std::uint32_t sign = (x >> 16) & 0x8000u;
  const std::uint32_t absx = x & 0x7fffffffu;
  // NaN keeps its top payload bits and becomes quiet, as the F16C instruction does.
  if (absx >= 0x7f800000u)
    return static_cast<std::uint16_t>(sign | 0x7c00u | (absx > 0x7f800000u ? 0x200u | ((absx >> 13) & 0x3ffu) : 0u));
  // This bound is 65520, midway between 65504, the largest finite half, and 65536. The tie goes to
  // even, which here is infinity.
  if (absx >= 0x477ff000u) return static_cast<std::uint16_t>(sign | 0x7c00u);  // rounds past 65504
  // The bound is 2^-14, the smallest normal half.
  if (absx < 0x38800000u) {
    // Subnormal half (or zero): scale into the 10-bit mantissa with rounding.
    if (absx < 0x33000000u) return static_cast<std::uint16_t>(sign);  // below half the smallest subnormal
    const std::uint32_t mant = (absx & 0x7fffffu) | 0x800000u;
    // Smaller exponents shift further: 2^-24 has exponent field 103, so shift is 23 and mant >> 23
    // gives 1, the smallest subnormal.
    const int shift = 126 - static_cast<int>(absx >> 23);  // 14..24
    std::uint32_t h = mant >> shift;  // in units of 2^-24, the smallest half subnormal
    const std::uint32_t rem = mant & ((1u << shift) - 1u);
    const std::uint32_t halfway = 1u << (shift - 1);
    // If this carries h to 0x400, the bits are already those of the smallest normal half.
    if (rem > halfway || (rem == halfway && (h & 1u))) ++h;
    return static_cast<std::uint16_t>(sign | h);
  }
  // Rebiases the exponent from 127 to 15 while keeping the top 10 mantissa bits: 1.0 is
  // 0x3f800000, which becomes 0x1fc00 - 0x1c000 = 0x3c00.
  std::uint32_t h = ((absx >> 13) - (112u << 10));
  const std::uint32_t rem = absx & 0x1fffu;
  // A carry out of the mantissa correctly raises the exponent. It cannot reach infinity, since the
  // 65520 check has already returned.
  if (rem > 0x1000u || (rem == 0x1000u && (h & 1u))) ++h;
  return static_cast<std::uint16_t>(sign | h);
}

// Every half has an exact float32 value, so nothing is rounded here.
float halfToFloat(std::uint16_t h) noexcept {
  const std::uint32_t sign = static_cast<std::uint32_t>(h & 0x8000u) << 16;
  const std::uint32_t exp = (h >> 10) & 0x1fu;
  const std::uint32_t mant = h & 0x3ffu;
  std::uint32_t x;
  if (exp == 0) {
    if (mant == 0) {
      x = sign;
    } else {
      // A subnormal half is a multiple of 2^-24 and becomes a normal float, so the multiplication
      // finds the exponent.
      const float v = static_cast<float>(mant) * 0x1p-24f;
      std::memcpy(&x, &v, 4);
      x |= sign;
    }
  } else if (exp == 31) {
    x = sign | 0x7f800000u | (mant << 13);
  } else {
    x = sign | ((exp + 112u) << 23) | (mant << 13);
  }
  float f;
  std::memcpy(&f, &x, 4);
  return f;
}

std::uint16_t floatToBFloat16(float f) noexcept {
  std::uint32_t x;
  std::memcpy(&x, &f, 4);
  // NaNs leave first because the rounding add could carry their payload into the sign bit. Setting
  // 0x40 makes the result quiet.
  if ((x & 0x7fffffffu) > 0x7f800000u) return static_cast<std::uint16_t>((x >> 16) | 0x40u);
  // Adds just under half a unit, plus one if the kept part is odd, so ties go to even: 0x3f808000
  // gives 0x3f80, while 0x3f818000 gives 0x3f82.
  x += 0x7fffu + ((x >> 16) & 1u);
  return static_cast<std::uint16_t>(x >> 16);
}

float bfloat16ToFloat(std::uint16_t b) noexcept {
  const std::uint32_t x = static_cast<std::uint32_t>(b) << 16;
  float f;
  std::memcpy(&f, &x, 4);
  return f;
}

Tensor::Tensor(DType t, Shape s) : dtype(t), shape(std::move(s)) {
  // Counts from the member, since s has already been moved from.
  data.assign(static_cast<std::size_t>(elementCount(shape)) * dtypeSize(dtype), std::byte{0});
}

// Callers must write every element before reading any, as this makes no promise about the
// contents.
Tensor Tensor::uninitialised(DType t, Shape s) {
  Tensor out;
  out.dtype = t;
  out.shape = std::move(s);
  out.data.resize(static_cast<std::size_t>(elementCount(out.shape)) * dtypeSize(t));
  return out;
}

namespace detail {
namespace {
constexpr std::size_t kStorageAlign = 64;
// Blocks from this size up are kept when freed, at most kKeptBlocks of them
// and kKeptBytes in all; the oldest goes first.
constexpr std::size_t kKeepFrom = std::size_t{1} << 20;
constexpr std::size_t kKeptBlocks = 8;
constexpr std::size_t kKeptBytes = std::size_t{256} << 20;

struct Kept {
  void* p;
  std::size_t bytes;
};
struct KeptBlocks {
  // Reserving up front means push_back in keepStorage never reallocates, so it cannot throw inside
  // that noexcept function.
  KeptBlocks() { blocks.reserve(kKeptBlocks); }
  std::mutex mutex;
  std::vector<Kept> blocks;  // oldest first, never more than reserved
  std::size_t bytes = 0;
};
KeptBlocks& kept() {
  static auto* k = new KeptBlocks;  // outlives every tensor freed at exit
  return *k;
}
// The alignment must match the one given to operator new in takeStorage.
void release(void* p) noexcept { ::operator delete(p, std::align_val_t(kStorageAlign)); }
}  // namespace

// Reuses a kept block only if its size is exactly equal, trying the newest first. A reused block
// still holds old bytes. The caller owns the result and hands it back through keepStorage with the
// same size.
void* takeStorage(std::size_t bytes) {
  if (bytes >= kKeepFrom) {
    auto& k = kept();
    std::lock_guard<std::mutex> lock(k.mutex);
    for (auto it = k.blocks.rbegin(); it != k.blocks.rend(); ++it)
      if (it->bytes == bytes) {
        void* p = it->p;
        // A reverse iterator's base() is one element further on, so next(it).base() is the forward
        // iterator to the match itself.
        k.blocks.erase(std::next(it).base());
        k.bytes -= bytes;
        return p;
      }
  }
  return ::operator new(std::max<std::size_t>(bytes, 1), std::align_val_t(kStorageAlign));
}

void keepStorage(void* p, std::size_t bytes) noexcept {
  if (p == nullptr) return;
  if (bytes < kKeepFrom || bytes > kKeptBytes) {
    release(p);
    return;
  }
  // The list never exceeds kKeptBlocks, so this array cannot overflow. Evicted blocks are freed
  // after the lock is released, keeping the critical section short.
  void* drop[kKeptBlocks];
  std::size_t dropped = 0;
  {
    auto& k = kept();
    std::lock_guard<std::mutex> lock(k.mutex);
    // Evicts until both limits hold: with five 50 MiB blocks kept, adding 20 MiB would make 270,
    // so one goes and 220 remain. Blocks above kKeptBytes were released earlier, so an emptied
    // list always has room.
    while (!k.blocks.empty() && (k.blocks.size() >= kKeptBlocks || k.bytes + bytes > kKeptBytes)) {
      drop[dropped++] = k.blocks.front().p;
      k.bytes -= k.blocks.front().bytes;
      k.blocks.erase(k.blocks.begin());
    }
    k.blocks.push_back({p, bytes});
    k.bytes += bytes;
  }
  for (std::size_t i = 0; i < dropped; ++i) release(drop[i]);
}
}  // namespace detail

// Compares sizes only, so a 2-byte element passes for both Float16 and BFloat16.
void Tensor::checkElement(std::size_t size) const {
  if (size != dtypeSize(dtype))
    throw ArgumentError("tensor of " + std::string(dtypeName(dtype)) + " read with an element of " +
                        std::to_string(size) + " bytes");
}

std::vector<float> Tensor::toFloats() const {
  const auto n = static_cast<std::size_t>(elements());
  // Checked before the loop, because the copies below trust the shape and would read past a short
  // buffer.
  if (data.size() < n * dtypeSize(dtype)) throw ArgumentError("tensor data is shorter than its shape");
  std::vector<float> out(n);
  const std::byte* p = data.data();
  for (std::size_t i = 0; i < n; ++i) {
    switch (dtype) {
      case DType::Float32: std::memcpy(&out[i], p + 4 * i, 4); break;
      case DType::Float16: {
        std::uint16_t h;
        std::memcpy(&h, p + 2 * i, 2);
        out[i] = halfToFloat(h);
        break;
      }
      case DType::BFloat16: {
        std::uint16_t h;
        std::memcpy(&h, p + 2 * i, 2);
        out[i] = bfloat16ToFloat(h);
        break;
      }
      case DType::Int8: out[i] = static_cast<float>(static_cast<std::int8_t>(p[i])); break;
      case DType::UInt8: out[i] = static_cast<float>(static_cast<std::uint8_t>(p[i])); break;
      case DType::Bool: out[i] = p[i] != std::byte{0} ? 1.0f : 0.0f; break;
      case DType::Int32: {
        std::int32_t v;
        std::memcpy(&v, p + 4 * i, 4);
        // Integers beyond 2^24 may round: 16777217 becomes 16777216.
        out[i] = static_cast<float>(v);
        break;
      }
      case DType::Int64: {
        std::int64_t v;
        std::memcpy(&v, p + 8 * i, 8);
        out[i] = static_cast<float>(v);
        break;
      }
    }
  }
  return out;
}

namespace {
// Float to integer conversion that truncates toward zero and saturates (NaN
// gives 0), so no value is undefined behaviour.
template <typename I>
I saturate(float f) {
  if (!(f == f)) return 0;
  const double d = static_cast<double>(f);
  if (d <= static_cast<double>(std::numeric_limits<I>::min())) return std::numeric_limits<I>::min();
  // For Int64 the maximum becomes 2^63 as a double, one above the real limit. Using >= catches
  // that value, which the cast could not represent. For int8, 300 gives 127.
  if (d >= static_cast<double>(std::numeric_limits<I>::max())) return std::numeric_limits<I>::max();
  return static_cast<I>(d);
}
}  // namespace

Tensor Tensor::fromFloats(DType t, Shape s, std::span<const float> values) {
  Tensor out(t, std::move(s));
  const auto n = static_cast<std::size_t>(out.elements());
  // Rejects a wrong count before any element is written, so the loop can index values by n.
  if (values.size() != n)
    throw ArgumentError(std::to_string(values.size()) + " values for a shape of " + shapeText(out.shape));
  std::byte* p = out.data.data();
  for (std::size_t i = 0; i < n; ++i) {
    const float f = values[i];
    switch (t) {
      case DType::Float32: std::memcpy(p + 4 * i, &f, 4); break;
      case DType::Float16: {
        const auto h = floatToHalf(f);
        std::memcpy(p + 2 * i, &h, 2);
        break;
      }
      case DType::BFloat16: {
        const auto h = floatToBFloat16(f);
        std::memcpy(p + 2 * i, &h, 2);
        break;
      }
      case DType::Int8: p[i] = static_cast<std::byte>(saturate<std::int8_t>(f)); break;
      case DType::UInt8: p[i] = static_cast<std::byte>(saturate<std::uint8_t>(f)); break;
      // Any nonzero value is true, NaN included, so 0.5 stores 1 here but truncates to 0 in the
      // integer types.
      case DType::Bool: p[i] = f != 0.0f ? std::byte{1} : std::byte{0}; break;
      case DType::Int32: {
        const auto v = saturate<std::int32_t>(f);
        std::memcpy(p + 4 * i, &v, 4);
        break;
      }
      case DType::Int64: {
        const auto v = saturate<std::int64_t>(f);
        std::memcpy(p + 8 * i, &v, 8);
        break;
      }
    }
  }
  return out;
}

}  // namespace velkora::cpu_runtime
