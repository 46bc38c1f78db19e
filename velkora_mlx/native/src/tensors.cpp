// Interface tensors to MLX arrays and back, and releasing what the plug-in
// handed out.
#include <climits>
#include <cstring>
#include <map>
#include <span>

#include "plugin.hpp"
#include "velkora/mlx_plugin.h"

namespace velkora::mlxplugin {

namespace {

// Checks and converts tensors in both directions. makeInputArrays validates each entry of a record
// before handing its data to MLX, collects the arrays by name and returns them in the order the
// names ask for. exportTensors brings each output into an element type of the interface, gathers
// all bytes and then lets the kit pack them. Errors leave through fail with a code: 1 for an
// element type not accepted, 2 for a missing input, 3 for a malformed record, 5 for outputs the
// interface cannot carry.
[[noreturn]] void fail(std::int64_t code, std::optional<std::string> description = std::nullopt) {
  throw mx::ErrorObject(kErrorDomain, code, std::move(description));
}

// Returns false for a code it does not know and leaves out unset, so the result must be tested
// before out is read.
bool inputType(std::int32_t code, mx::Dtype& out) {
  switch (code) {
    case VK_DTYPE_FLOAT32: out = mx::Dtype::float32; return true;
    case VK_DTYPE_FLOAT16: out = mx::Dtype::float16; return true;
    case VK_DTYPE_INT8: out = mx::Dtype::int8; return true;
    case VK_DTYPE_UINT8: out = mx::Dtype::uint8; return true;
    case VK_DTYPE_INT16: out = mx::Dtype::int16; return true;
    case VK_DTYPE_INT32: out = mx::Dtype::int32; return true;
    case VK_DTYPE_INT64: out = mx::Dtype::int64; return true;
    case VK_DTYPE_BOOL: out = mx::Dtype::bool_; return true;
    default: return false;
  }
}

// The inverse of inputType. Outputs pass through interfaceArray first, which replaces the wider
// unsigned and the other floating types.
std::int32_t outputCode(mx::Dtype t) {
  switch (t) {
    case mx::Dtype::float32: return VK_DTYPE_FLOAT32;
    case mx::Dtype::float16: return VK_DTYPE_FLOAT16;
    case mx::Dtype::int8: return VK_DTYPE_INT8;
    case mx::Dtype::uint8: return VK_DTYPE_UINT8;
    case mx::Dtype::int16: return VK_DTYPE_INT16;
    case mx::Dtype::int32: return VK_DTYPE_INT32;
    case mx::Dtype::int64: return VK_DTYPE_INT64;
    case mx::Dtype::bool_: return VK_DTYPE_BOOL;
    default: return VK_DTYPE_NONE;
  }
}

// The array in an element type the interface has. Unsigned types widen to
// the next signed type that holds every value; uint64 values above INT64_MAX
// and complex numbers have no such type and are refused.
mx::Array interfaceArray(const std::string& name, const mx::Array& a) {
  switch (a.dtype()) {
    case mx::Dtype::bfloat16:
    // bfloat16 widens to float32 exactly; float64 is narrowed and can lose precision.
    case mx::Dtype::float64: return mx::astype(a, mx::Dtype::float32, mx::defaultStream());
    case mx::Dtype::uint16: return mx::astype(a, mx::Dtype::int32);
    case mx::Dtype::uint32: return mx::astype(a, mx::Dtype::int64);
    case mx::Dtype::uint64: {
      const auto bytes = a.bytes();
      for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
        std::uint64_t v;
        // Copied rather than read through a cast pointer, since a byte buffer promises no uint64
        // alignment.
        std::memcpy(&v, bytes.data() + i, 8);
        // 9223372036854775807 passes; 9223372036854775808 would turn negative as int64 and is
        // refused.
        if (v > static_cast<std::uint64_t>(INT64_MAX))
          fail(5, "output " + name + ": uint64 value " + std::to_string(v) + " does not fit the interface's int64");
      }
      return mx::astype(a, mx::Dtype::int64);
    }
    case mx::Dtype::complex64: fail(5, "output " + name + ": complex64 has no element type in the interface");
    default: return a;
  }
}

}  // namespace

std::vector<mx::Array> makeInputArrays(const vk_tensors& record, std::int32_t first, std::int32_t count,
                                       const std::vector<std::string>& names) {
  // A null items pointer is accepted when count is 0, because the loop then reads nothing.
  if (count > 0 && record.items == nullptr) fail(3, "the input record has no items");
  std::map<std::string, mx::Array> byName;
  for (std::int32_t i = first; i < first + count; ++i) {
    const vk_tensor& t = record.items[i];
    if (t.name == nullptr) fail(3, "input " + std::to_string(i) + " has no name");
    const std::string name = t.name;
    mx::Dtype dtype;
    if (!inputType(t.dtype, dtype)) fail(1);
    if (t.ndim < 0) fail(3, "input " + name + ": ndim " + std::to_string(t.ndim));
    if (t.ndim > 0 && t.shape == nullptr) fail(3, "input " + name + ": no shape for " + std::to_string(t.ndim) + " dimensions");
    mx::Shape shape;
    // Starts at 1 so that a tensor with ndim 0 counts as one element.
    std::int64_t elements = 1;
    for (std::int32_t d = 0; d < t.ndim; ++d) {
      const std::int64_t e = t.shape[d];
      if (e < 0 || e > INT32_MAX)
        fail(3, "input " + name + ": extent " + std::to_string(e) + " is outside [0, " + std::to_string(INT32_MAX) + "]");
      // Two extents within the int32 range cannot overflow the product, but three can, so each
      // step is checked.
      if (__builtin_mul_overflow(elements, e, &elements))
        fail(3, "input " + name + ": the element count of its shape overflows");
      shape.push_back(static_cast<std::int32_t>(e));
    }
    std::int64_t expected = 0;
    if (__builtin_mul_overflow(elements, static_cast<std::int64_t>(mx::sizeOf(dtype)), &expected))
      fail(3, "input " + name + ": the byte count of its shape overflows");
    // The size must match exactly: float32 with shape 2 x 3 needs 6 * 4 = 24 bytes. A zero extent
    // needs 0 bytes, and then data may be null.
    if (t.nbytes != expected)
      fail(3, "input " + name + ": " + std::to_string(t.nbytes) + " bytes for a shape of " + std::to_string(expected));
    if (t.nbytes > 0 && t.data == nullptr) fail(3, "input " + name + ": " + std::to_string(t.nbytes) + " bytes without data");
    // When a name occurs twice the later entry wins. Entries that no name asks for are still
    // validated, then ignored.
    byName.insert_or_assign(name, mx::Array(t.data, static_cast<std::size_t>(t.nbytes), std::move(shape), dtype));
  }
  std::vector<mx::Array> arrays;
  for (const std::string& n : names) {
    auto it = byName.find(n);
    if (it == byName.end()) fail(2, "missing input " + n);
    // The function takes its inputs by position, so the order of names decides, not the order of
    // the record.
    arrays.push_back(it->second);
  }
  return arrays;
}

void exportTensors(const std::vector<std::pair<std::string, mx::Array>>& pairs, vk_tensors& out, Allocate allocate) {
  // The record counts its items in an int32.
  if (pairs.size() > static_cast<std::size_t>(INT32_MAX)) fail(5, "too many output tensors");
  struct Ready {
    const std::string* name;
    std::int32_t code;
    std::vector<std::int64_t> shape;
    std::vector<std::uint8_t> bytes;
  };
  // Every conversion that can be refused happens in this pass, before out is touched.
  std::vector<Ready> ready;
  for (const auto& [name, array] : pairs) {
    const mx::Array a = interfaceArray(name, array);
    ready.push_back({&name, outputCode(a.dtype()), {a.shape().begin(), a.shape().end()}, a.bytes()});
  }
  std::vector<kit::TensorOut> tensors;
  // The spans view the buffers held in ready, so ready must stay alive and unchanged until
  // packTensors returns.
  for (const Ready& r : ready) tensors.push_back({*r.name, r.code, r.shape, std::as_bytes(std::span(r.bytes))});
  // Blocks are released with std::free, so a substitute for allocate has to return memory that
  // free accepts.
  const kit::Heap heap{allocate, [](void* block) { std::free(block); }};
  kit::packTensors(tensors, out, heap);
}

}  // namespace velkora::mlxplugin

extern "C" void vk_mlx_tensors_free(vk_tensors* t, int32_t free_struct) {
  velkora::engine_kit::freeTensors(t, free_struct);
}
