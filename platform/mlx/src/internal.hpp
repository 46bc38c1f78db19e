// The graph behind arrays: nodes, the operations that compute them and the
// buffers that hold their elements.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "velkora/mlx/mlx.hpp"

namespace velkora::mlx::detail {

// A block of element bytes from the buffer cache; going out of use returns
// it to the cache.
class Buffer {
 public:
  explicit Buffer(std::size_t bytes);
  ~Buffer();
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;

  std::uint8_t* data() const noexcept { return data_; }
  std::size_t bytes() const noexcept { return bytes_; }

 private:
  std::uint8_t* data_;
  std::size_t bytes_;
};

// Where an evaluated array's elements lie: element strides and an element
// offset into a shared buffer (views share their source's buffer).
struct Layout {
  std::shared_ptr<Buffer> buffer;
  std::vector<std::int64_t> strides;
  std::int64_t offset = 0;
};

struct OutputDesc {
  Dtype dtype;
  Shape shape;
};

struct Op;

// The computation of an operation. run() sees every input evaluated and
// answers one layout per output; it must not keep the op.
class Primitive {
 public:
  virtual ~Primitive() = default;
  virtual std::vector<Layout> run(const Op& op) const = 0;
};

struct Op {
  std::shared_ptr<const Primitive> primitive;
  std::vector<Array> inputs;
  std::vector<OutputDesc> outputs;
  Stream stream;
  std::optional<std::vector<Layout>> results;  // set once run() succeeded
};

struct Node {
  Dtype dtype = Dtype::float32;
  Shape shape;
  std::optional<Layout> data;  // set once evaluated
  std::shared_ptr<Op> op;      // pending: the op and which of its outputs
  int index = 0;
  bool placeholder = false;    // an argument of a function being traced
};

std::vector<std::int64_t> rowMajorStrides(const Shape& shape);
std::int64_t elementCount(const Shape& shape);  // shapes here are already checked
bool isRowContiguous(const Node& n);

// The arrays of an op's outputs, pending.
std::vector<Array> makeOutputs(std::shared_ptr<const Primitive> primitive, std::vector<Array> inputs,
                               std::vector<OutputDesc> outputs, Stream stream);
// A fresh evaluated array owning a packed copy of `bytes`.
Layout packedLayout(const Shape& shape, const void* bytes, std::size_t nbytes);
// Packs an evaluated node's elements in row-major order into `out` (nbytes).
void packInto(const Node& n, std::uint8_t* out);

}  // namespace velkora::mlx::detail
