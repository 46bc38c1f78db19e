// Element types, error objects, devices, arrays, astype, transpose, eval and
// the buffer cache.
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <new>

#include "internal.hpp"
#include "velkora/cpu_runtime/tensor.hpp"

namespace velkora::mlx {

namespace rt = velkora::cpu_runtime;
using detail::Layout;
using detail::Node;

// Builds arrays as handles to shared nodes and computes them on demand. astype and transpose only
// record an operation through makeOutputs; eval later walks from a node to its inputs, runs the
// operation and stores a layout (buffer, strides, offset) in the node. Buffers take their memory
// from a process-wide cache guarded by a mutex and offer it back when destroyed. Reading out packs
// the elements into row-major order whatever the strides, and astype does the same before it
// converts element by element.
std::size_t sizeOf(Dtype t) noexcept {
  switch (t) {
    case Dtype::bool_: case Dtype::uint8: case Dtype::int8: return 1;
    case Dtype::uint16: case Dtype::int16: case Dtype::float16: case Dtype::bfloat16: return 2;
    case Dtype::uint32: case Dtype::int32: case Dtype::float32: return 4;
    case Dtype::uint64: case Dtype::int64: case Dtype::float64: case Dtype::complex64: return 8;
  }
  return 0;
}

std::string_view dtypeName(Dtype t) noexcept {
  switch (t) {
    case Dtype::bool_: return "bool";
    case Dtype::uint8: return "uint8";
    case Dtype::uint16: return "uint16";
    case Dtype::uint32: return "uint32";
    case Dtype::uint64: return "uint64";
    case Dtype::int8: return "int8";
    case Dtype::int16: return "int16";
    case Dtype::int32: return "int32";
    case Dtype::int64: return "int64";
    case Dtype::float16: return "float16";
    case Dtype::bfloat16: return "bfloat16";
    case Dtype::float32: return "float32";
    case Dtype::float64: return "float64";
    case Dtype::complex64: return "complex64";
  }
  return "unknown";
}

ErrorObject::ErrorObject(std::string domain, std::int64_t code, std::optional<std::string> description)
    : domain_(std::move(domain)), code_(code), description_(std::move(description)) {
  printable_ = domain_ + " error " + std::to_string(code_);
  if (description_) printable_ += ": " + *description_;
}

namespace {

std::atomic<int> gDefaultType{static_cast<int>(DeviceType::gpu)};
std::atomic<int> gDefaultIndex{0};

}  // namespace

Device defaultDevice() noexcept {
  return Device{static_cast<DeviceType>(gDefaultType.load()), gDefaultIndex.load()};
}

void setDefaultDevice(Device device) noexcept {
  gDefaultType.store(static_cast<int>(device.type));
  gDefaultIndex.store(device.index);
}

Stream defaultStream(Device device) noexcept { return Stream{device.type == DeviceType::gpu ? 1 : 0, device}; }
Stream defaultStream() noexcept { return defaultStream(defaultDevice()); }

// --- Buffer cache ---------------------------------------------------------------

namespace {

// Released blocks by size. Bounded so that a burst of large arrays does not
// pin memory until the next clearCache().
constexpr std::size_t kCacheLimitBytes = std::size_t{512} << 20;

// held is the byte sum of the keys in blocks. Both change together under the mutex, and a block in
// the map belongs to the cache alone.
struct BufferCache {
  std::mutex mutex;
  std::multimap<std::size_t, std::uint8_t*> blocks;
  std::size_t held = 0;
};

// Never destroyed: buffers may be released during static destruction.
BufferCache& bufferCache() {
  static BufferCache* cache = new BufferCache;
  return *cache;
}

}  // namespace

namespace detail {

// Zero bytes are rounded up to 1, since malloc(0) may return NULL and would look like a failure.
// Only a block of exactly the same size is reused: a request for 64 bytes does not take a cached
// 128. A reused block still holds its old contents, so the user must write before reading.
Buffer::Buffer(std::size_t bytes) : data_(nullptr), bytes_(bytes == 0 ? 1 : bytes) {
  {
    BufferCache& c = bufferCache();
    std::lock_guard lock(c.mutex);
    auto it = c.blocks.find(bytes_);
    if (it != c.blocks.end()) {
      data_ = it->second;
      c.held -= bytes_;
      c.blocks.erase(it);
      return;
    }
  }
  data_ = static_cast<std::uint8_t*>(std::malloc(bytes_));
  if (data_ == nullptr) throw std::bad_alloc();
}

Buffer::~Buffer() {
  BufferCache& c = bufferCache();
  std::lock_guard lock(c.mutex);
  // The block is kept only if the total stays within 536870912 bytes; a larger block is freed even
  // when the cache is empty.
  if (c.held + bytes_ <= kCacheLimitBytes) {
    c.blocks.emplace(bytes_, data_);
    c.held += bytes_;
  } else {
    std::free(data_);
  }
}

}  // namespace detail

void clearCache() {
  BufferCache& c = bufferCache();
  std::lock_guard lock(c.mutex);
  for (auto& [bytes, block] : c.blocks) std::free(block);
  c.blocks.clear();
  c.held = 0;
}

std::size_t cacheMemory() {
  BufferCache& c = bufferCache();
  std::lock_guard lock(c.mutex);
  return c.held;
}

std::string version() { return "velkora-mlx-layer 1 (CPU runtime, no Metal)"; }

// --- Layout helpers ---------------------------------------------------------------

namespace detail {

// Strides count elements, not bytes, and are built from the last axis outward: shape [2, 3, 4]
// gives [12, 4, 1]. A zero extent makes the strides before it 0, but such an array has no elements
// to address.
std::vector<std::int64_t> rowMajorStrides(const Shape& shape) {
  std::vector<std::int64_t> s(shape.size());
  std::int64_t step = 1;
  for (std::size_t i = shape.size(); i-- > 0;) {
    s[i] = step;
    step *= shape[i];
  }
  return s;
}

std::int64_t elementCount(const Shape& shape) {
  std::int64_t n = 1;
  for (auto d : shape) n *= d;
  return n;
}

bool isRowContiguous(const Node& n) {
  if (!n.data) return true;
  if (n.data->offset != 0) return false;
  const auto want = rowMajorStrides(n.shape);
  // An axis of extent 1 is never stepped along, so its stride does not matter: shape [1, 3] with
  // strides [7, 1] still counts as packed.
  for (std::size_t i = 0; i < want.size(); ++i)
    if (n.shape[i] > 1 && n.data->strides[i] != want[i]) return false;
  return true;
}

Layout packedLayout(const Shape& shape, const void* bytes, std::size_t nbytes) {
  Layout l{std::make_shared<Buffer>(nbytes), rowMajorStrides(shape), 0};
  if (nbytes > 0) std::memcpy(l.buffer->data(), bytes, nbytes);
  return l;
}

void packInto(const Node& n, std::uint8_t* out) {
  const std::size_t elem = sizeOf(n.dtype);
  const std::int64_t count = elementCount(n.shape);
  // With no elements, out may be the null data() of an empty vector.
  if (count == 0) return;
  const Layout& l = *n.data;
  const std::uint8_t* base = l.buffer->data();
  if (isRowContiguous(n)) {
    std::memcpy(out, base + l.offset * static_cast<std::int64_t>(elem), static_cast<std::size_t>(count) * elem);
    return;
  }
  // Walk the logical indices in row-major order, carrying like an odometer.
  const std::size_t rank = n.shape.size();
  // Shape [3, 2] with strides [1, 3], a transposed 2 by 3 array, visits offsets 0, 3, 1, 4, 2, 5.
  std::vector<std::int32_t> index(rank, 0);
  std::int64_t at = l.offset;
  for (std::int64_t k = 0; k < count; ++k) {
    std::memcpy(out + static_cast<std::size_t>(k) * elem, base + at * static_cast<std::int64_t>(elem), elem);
    for (std::size_t d = rank; d-- > 0;) {
      if (++index[d] < n.shape[d]) {
        at += l.strides[d];
        break;
      }
      // This axis has run out: step back to its index 0 and let the next outer axis advance. In
      // the example, after offset 3 the last axis takes back 3 and the first adds 1.
      at -= l.strides[d] * (n.shape[d] - 1);
      index[d] = 0;
    }
  }
}

// Makes one pending node per output, all sharing a single Op, so that one run of the primitive
// serves the whole group. Each node's index selects its layout from the results. The inputs stay
// alive through op->inputs until that run.
std::vector<Array> makeOutputs(std::shared_ptr<const Primitive> primitive, std::vector<Array> inputs,
                               std::vector<OutputDesc> outputs, Stream stream) {
  auto op = std::make_shared<Op>();
  op->primitive = std::move(primitive);
  op->inputs = std::move(inputs);
  op->outputs = std::move(outputs);
  op->stream = stream;
  std::vector<Array> arrays;
  for (std::size_t i = 0; i < op->outputs.size(); ++i) {
    auto node = std::make_shared<Node>();
    node->dtype = op->outputs[i].dtype;
    node->shape = op->outputs[i].shape;
    node->op = op;
    node->index = static_cast<int>(i);
    arrays.emplace_back(std::move(node));
  }
  return arrays;
}

}  // namespace detail

// --- Arrays -------------------------------------------------------------------

Array::Array(const void* data, std::size_t nbytes, Shape shape, Dtype dtype) {
  std::int64_t count = 1;
  for (auto d : shape) {
    if (d < 0) throw Error("array: negative extent " + std::to_string(d));
    // Tested at each step because a wrapped product could match the byte count by accident.
    if (__builtin_mul_overflow(count, static_cast<std::int64_t>(d), &count))
      throw Error("array: the element count of the shape overflows");
  }
  std::int64_t expected = 0;
  if (__builtin_mul_overflow(count, static_cast<std::int64_t>(sizeOf(dtype)), &expected))
    throw Error("array: the byte size of the shape overflows");
  if (static_cast<std::uint64_t>(expected) != nbytes)
    throw Error("array: " + std::to_string(nbytes) + " bytes given for " + std::to_string(expected) +
                " bytes of " + std::string(dtypeName(dtype)) + " elements");
  if (data == nullptr && nbytes > 0) throw Error("array: no data for " + std::to_string(nbytes) + " bytes");
  auto node = std::make_shared<Node>();
  node->dtype = dtype;
  // The layout reads shape, so it has to be built before shape is moved into the node.
  node->data = detail::packedLayout(shape, data, nbytes);
  node->shape = std::move(shape);
  node_ = std::move(node);
}

Dtype Array::dtype() const noexcept { return node_->dtype; }
const Shape& Array::shape() const noexcept { return node_->shape; }
std::int64_t Array::size() const noexcept { return detail::elementCount(node_->shape); }
std::int64_t Array::nbytes() const noexcept { return size() * static_cast<std::int64_t>(sizeOf(dtype())); }
bool Array::evaluated() const noexcept { return node_->data.has_value(); }
bool Array::rowContiguous() const noexcept { return detail::isRowContiguous(*node_); }

std::vector<std::uint8_t> Array::bytes() const {
  eval(*this);
  std::vector<std::uint8_t> out(static_cast<std::size_t>(nbytes()));
  detail::packInto(*node_, out.data());
  return out;
}

// --- eval ---------------------------------------------------------------------

namespace {

// Works depth-first: inputs get their data before the primitive runs, which is why run() may read
// them unchecked. If an input or run() throws, neither results nor data is set and the inputs are
// kept, so the node stays pending and a later eval tries again. The recursion goes as deep as the
// chain of pending operations.
void evalNode(const std::shared_ptr<Node>& n) {
  if (n->data) return;
  if (n->placeholder) throw Error("eval: an argument of a function being compiled has no value while it is traced");
  const std::shared_ptr<detail::Op> op = n->op;
  // Results already present mean that a sibling output was evaluated first.
  if (!op->results) {
    for (const Array& in : op->inputs) evalNode(in.node());
    op->results = op->primitive->run(*op);
    op->inputs.clear();  // the results no longer need them
  }
  n->data = (*op->results)[static_cast<std::size_t>(n->index)];
  // The node needs only its data from now on. Dropping the Op lets it and its results go once the
  // last sibling has done the same.
  n->op.reset();
}

}  // namespace

void eval(const std::vector<Array>& arrays) {
  for (const Array& a : arrays) evalNode(a.node());
}

void eval(const Array& a) { evalNode(a.node()); }

// --- astype ---------------------------------------------------------------------

namespace {

// One element on its way between types: the integer kinds keep all 64 bits.
struct Element {
  enum Kind { Real, Signed, Unsigned } kind = Real;
  double real = 0;
  std::int64_t s = 0;
  std::uint64_t u = 0;
};

template <typename T>
T load(const std::uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

template <typename T>
void store(std::uint8_t* p, T v) {
  std::memcpy(p, &v, sizeof v);
}

// Integers do not pass through double, which would lose digits above 2^53: int64 9007199254740993
// must reach uint64 unchanged.
Element read(Dtype t, const std::uint8_t* p) {
  Element e;
  switch (t) {
    case Dtype::bool_: e.kind = Element::Unsigned; e.u = p[0] != 0; break;
    case Dtype::uint8: e.kind = Element::Unsigned; e.u = p[0]; break;
    case Dtype::uint16: e.kind = Element::Unsigned; e.u = load<std::uint16_t>(p); break;
    case Dtype::uint32: e.kind = Element::Unsigned; e.u = load<std::uint32_t>(p); break;
    case Dtype::uint64: e.kind = Element::Unsigned; e.u = load<std::uint64_t>(p); break;
    case Dtype::int8: e.kind = Element::Signed; e.s = load<std::int8_t>(p); break;
    case Dtype::int16: e.kind = Element::Signed; e.s = load<std::int16_t>(p); break;
    case Dtype::int32: e.kind = Element::Signed; e.s = load<std::int32_t>(p); break;
    case Dtype::int64: e.kind = Element::Signed; e.s = load<std::int64_t>(p); break;
    case Dtype::float16: e.real = rt::halfToFloat(load<std::uint16_t>(p)); break;
    case Dtype::bfloat16: e.real = rt::bfloat16ToFloat(load<std::uint16_t>(p)); break;
    case Dtype::float32: e.real = load<float>(p); break;
    case Dtype::float64: e.real = load<double>(p); break;
    case Dtype::complex64: e.real = load<float>(p); break;  // the real part
  }
  return e;
}

double asReal(const Element& e) {
  switch (e.kind) {
    case Element::Signed: return static_cast<double>(e.s);
    case Element::Unsigned: return static_cast<double>(e.u);
    case Element::Real: break;
  }
  return e.real;
}

// Truncation toward zero with saturation; NaN gives 0 (a plain cast would be
// undefined for both).
template <typename T>
T saturate(double d) {
  if (std::isnan(d)) return 0;
  constexpr double lo = static_cast<double>(std::numeric_limits<T>::min());
  constexpr double hi = static_cast<double>(std::numeric_limits<T>::max());
  // For 64-bit types hi rounds up to 2^63 or 2^64, which T cannot hold; comparing with >= keeps
  // that value away from the cast. For uint8, -2.5 gives 0, 3.9 gives 3 and 300.0 gives 255.
  if (d <= lo) return std::numeric_limits<T>::min();
  if (d >= hi) return std::numeric_limits<T>::max();
  return static_cast<T>(d);
}

// Integer sources wrap while real ones saturate: 300 from int32 to uint8 gives 44, but 300.0 from
// float32 gives 255.
template <typename T>
T toInteger(const Element& e) {
  switch (e.kind) {
    case Element::Signed: return static_cast<T>(e.s);    // modular, as C++20 defines it
    case Element::Unsigned: return static_cast<T>(e.u);
    case Element::Real: break;
  }
  return saturate<T>(e.real);
}

void write(Dtype t, std::uint8_t* p, const Element& e) {
  switch (t) {
    case Dtype::bool_:
      // The value is compared with zero in its own kind, without truncating first, so 0.5 and NaN
      // both become 1.
      p[0] = e.kind == Element::Real ? (e.real != 0.0 ? 1 : 0) : (e.kind == Element::Signed ? e.s != 0 : e.u != 0);
      break;
    case Dtype::uint8: store(p, toInteger<std::uint8_t>(e)); break;
    case Dtype::uint16: store(p, toInteger<std::uint16_t>(e)); break;
    case Dtype::uint32: store(p, toInteger<std::uint32_t>(e)); break;
    case Dtype::uint64: store(p, toInteger<std::uint64_t>(e)); break;
    case Dtype::int8: store(p, toInteger<std::int8_t>(e)); break;
    case Dtype::int16: store(p, toInteger<std::int16_t>(e)); break;
    case Dtype::int32: store(p, toInteger<std::int32_t>(e)); break;
    case Dtype::int64: store(p, toInteger<std::int64_t>(e)); break;
    case Dtype::float16: store(p, rt::floatToHalf(static_cast<float>(asReal(e)))); break;
    case Dtype::bfloat16: store(p, rt::floatToBFloat16(static_cast<float>(asReal(e)))); break;
    case Dtype::float32: store(p, static_cast<float>(asReal(e))); break;
    case Dtype::float64: store(p, asReal(e)); break;
    case Dtype::complex64:
      store(p, static_cast<float>(asReal(e)));
      // The imaginary half sits 4 bytes after the real one and has to be written, since a reused
      // buffer is not cleared.
      store(p + 4, 0.0f);
      break;
  }
}

// Packs the input first so that one row-major index finds both the source and the target element,
// even when the input is a transposed view. evalNode has given the input its data by then.
class AsType final : public detail::Primitive {
 public:
  std::vector<Layout> run(const detail::Op& op) const override {
    const Node& in = *op.inputs[0].node();
    const Dtype to = op.outputs[0].dtype;
    const std::int64_t count = detail::elementCount(in.shape);
    std::vector<std::uint8_t> packed(static_cast<std::size_t>(count) * sizeOf(in.dtype));
    detail::packInto(in, packed.data());
    Layout out{std::make_shared<detail::Buffer>(static_cast<std::size_t>(count) * sizeOf(to)),
               detail::rowMajorStrides(in.shape), 0};
    const std::size_t from = sizeOf(in.dtype), size = sizeOf(to);
    for (std::int64_t i = 0; i < count; ++i) {
      const auto k = static_cast<std::size_t>(i);
      write(to, out.buffer->data() + k * size, read(in.dtype, packed.data() + k * from));
    }
    return {std::move(out)};
  }
};

// Copies no elements: the output shares the input's buffer and offset, and only the strides are
// reordered. Strides [3, 1] of shape [2, 3] with axes {1, 0} become [1, 3] for shape [3, 2]. The
// shared buffer lives as long as either array holds it.
class Transpose final : public detail::Primitive {
 public:
  explicit Transpose(std::vector<int> axes) : axes_(std::move(axes)) {}
  std::vector<Layout> run(const detail::Op& op) const override {
    const Layout& in = *op.inputs[0].node()->data;
    Layout out{in.buffer, std::vector<std::int64_t>(axes_.size()), in.offset};
    for (std::size_t i = 0; i < axes_.size(); ++i) out.strides[i] = in.strides[static_cast<std::size_t>(axes_[i])];
    return {std::move(out)};
  }

 private:
  std::vector<int> axes_;
};

}  // namespace

Array astype(const Array& a, Dtype dtype, Stream stream) {
  // The same handle comes back, pending or not, with no operation recorded and the stream unused.
  if (a.dtype() == dtype) return a;
  static const auto primitive = std::make_shared<const AsType>();
  return detail::makeOutputs(primitive, {a}, {{dtype, a.shape()}}, stream)[0];
}

Array transpose(const Array& a, const std::vector<int>& axes) {
  const std::size_t rank = a.shape().size();
  if (axes.size() != rank) throw Error("transpose: " + std::to_string(axes.size()) + " axes for an array of rank " +
                                       std::to_string(rank));
  std::vector<bool> seen(rank, false);
  Shape shape(rank);
  for (std::size_t i = 0; i < rank; ++i) {
    const int axis = axes[i];
    // With as many axes as the rank, being in range and unrepeated is enough for a permutation;
    // {0, 0} for rank 2 fails on its second entry.
    if (axis < 0 || static_cast<std::size_t>(axis) >= rank || seen[static_cast<std::size_t>(axis)])
      throw Error("transpose: the axes are not a permutation of the array's axes");
    seen[static_cast<std::size_t>(axis)] = true;
    shape[i] = a.shape()[static_cast<std::size_t>(axis)];
  }
  return detail::makeOutputs(std::make_shared<const Transpose>(axes), {a}, {{a.dtype(), std::move(shape)}},
                             defaultStream())[0];
}

}  // namespace velkora::mlx
