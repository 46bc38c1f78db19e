// Test support: small model packages written on the fly (graph.json plus a
// weights file) and the plug-in opened with dlopen and driven through its
// table only.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "velkora/cpu_runtime/tensor.hpp"
#include "velkora/engine_api.h"
#include "velkora/formats/pyjson.hpp"
#include "velkora/formats/value.hpp"
#include "velkora/test_support/temp_dir.hpp"

namespace vt {

namespace fs = std::filesystem;
using velkora::List;
using velkora::Map;
using velkora::Value;

using velkora::test_support::TempDir;

// Keeps the order of the extents; an empty vector gives an empty list, the shape of a scalar.
inline Value shapeOf(const std::vector<std::int64_t>& s) {
  List l;
  for (auto d : s) l.push_back(Value(d));
  return Value(std::move(l));
}

// Writes <dir>/<name>.mlpackage with graph.json and weights.bin.
class Package {
 public:
  // Each package needs a folder of its own: weights.bin is opened for append while offsets count
  // from 0, so bytes left by an earlier package would shift every block. The folder is made here
  // because blocks are written before write() runs.
  Package(const fs::path& dir, const std::string& name, const std::string& activation = "fp32")
      : path_(dir / (name + ".mlpackage")) {
    fs::create_directories(path_);
    graph_ = Map{{"format", "velkora-graph"}, {"version", 1}, {"activation", activation}};
    // The four lists are put in place now because the builder calls below append to them through
    // asList().
    graph_["inputs"] = List{};
    graph_["outputs"] = List{};
    graph_["weights"] = List{};
    graph_["nodes"] = List{};
  }
  Package& input(const std::string& name, const std::vector<std::int64_t>& shape, const std::string& dtype = "float32") {
    graph_["inputs"].asList().push_back(Map{{"name", name}, {"dtype", dtype}, {"shape", shapeOf(shape)}});
    return *this;
  }
  Package& output(const std::string& name, const std::string& dtype = "float32") {
    graph_["outputs"].asList().push_back(Map{{"name", name}, {"dtype", dtype}});
    return *this;
  }
  // Appends raw bytes and answers where they lie. The stream closes on return, so the next block
  // lands right after this one. A block() call inside the arguments of weight() runs first: with
  // 32 bytes of scales and 64 of int8 data, the scales get offset 0 and the data offset 32.
  Map block(const void* data, std::size_t bytes) {
    std::ofstream f(path_ / "weights.bin", std::ios::binary | std::ios::app);
    f.write(static_cast<const char*>(data), static_cast<std::streamsize>(bytes));
    Map m{{"offset", offset_}, {"bytes", static_cast<std::int64_t>(bytes)}};
    offset_ += static_cast<std::int64_t>(bytes);
    return m;
  }
  Package& weight(const std::string& name, const std::string& encoding, const std::vector<std::int64_t>& shape,
                  const std::vector<std::uint8_t>& data, Map extra = {}) {
    Map w{{"name", name}, {"encoding", encoding}, {"shape", shapeOf(shape)}, {"file", "weights.bin"}};
    Map b = block(data.data(), data.size());
    w.set("offset", b.at("offset"));
    w.set("bytes", b.at("bytes"));
    for (auto& [k, v] : extra) w.set(k, v);
    graph_["weights"].asList().push_back(Value(std::move(w)));
    return *this;
  }
  Package& node(const std::string& name, const std::string& op, const std::vector<std::string>& inputs,
                const std::string& out, Map attrs = {}) {
    List in;
    for (const auto& i : inputs) in.push_back(Value(i));
    graph_["nodes"].asList().push_back(Map{{"name", name},
                                           {"op", op},
                                           {"inputs", Value(std::move(in))},
                                           {"outputs", List{Value(out)}},
                                           {"attrs", Value(std::move(attrs))}});
    return *this;
  }
  // Writes graph.json; answers the package folder.
  const fs::path& write() {
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the path is handed out.
    std::ofstream(path_ / "graph.json") << velkora::compactJson(graph_);
    return path_;
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
  Value graph_;
  // Equals the number of bytes this package has put into weights.bin, and so is the offset of the
  // next block.
  std::int64_t offset_ = 0;
};

// T has to be trivially copyable; elements keep native byte order. The empty case skips memcpy,
// which must not be given null pointers even for zero bytes.
template <typename T>
std::vector<std::uint8_t> bytesOf(const std::vector<T>& v) {
  std::vector<std::uint8_t> b(v.size() * sizeof(T));
  if (!b.empty()) std::memcpy(b.data(), v.data(), b.size());
  return b;
}

inline std::vector<float> ramp(std::size_t n, float start, float step) {
  std::vector<float> v(n);
  // Multiplying instead of adding step repeatedly keeps rounding errors from piling up.
  for (std::size_t i = 0; i < n; ++i) v[i] = start + step * static_cast<float>(i);
  return v;
}

inline std::vector<std::uint8_t> halves(const std::vector<float>& v) {
  std::vector<std::uint16_t> h(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) h[i] = velkora::cpu_runtime::floatToHalf(v[i]);
  return bytesOf(h);
}

// x [1, 4] -> b = x . w^T (w float16 [4, 4]), a = relu(b); outputs b then a.
inline fs::path twoOutputModel(const fs::path& dir, const std::string& name = "two") {
  Package p(dir, name);
  p.input("x", {1, 4}).output("b").output("a");
  // Rows run from negative to positive so that relu has something to cut: an x of four ones gives
  // b = -3.25, -1.25, 0.75, 2.75 and a = 0, 0, 0.75, 2.75.
  p.weight("w", "float16", {4, 4}, halves(ramp(16, -1.0f, 0.125f)));
  p.node("fc", "linear", {"x", "w"}, "b").node("act", "relu", {"b"}, "a");
  return p.write();
}

// Weight-compressed variants of one linear layer x [1, 8] -> y [1, 8].
inline fs::path compressedModel(const fs::path& dir, const std::string& kind) {
  // kind has to be one of the five names tested below, since the node at the end always refers to
  // weight w. Only a8w8 changes the activation type as well.
  Package p(dir, kind, kind == "a8w8" ? "int8" : "fp32");
  p.input("x", {1, 8}).output("y");
  // Eight floats take the 32 bytes passed to block() below: one scale per row of the 8 x 8 weight.
  const std::vector<float> scales(8, 0.05f);
  std::vector<std::uint8_t> q8(64), q4(32);
  // Cycles through -8 to 8, stored as two's complement bytes, so -8 becomes 248. The period of 17
  // is no multiple of the row length, so neighbouring rows differ.
  for (std::size_t i = 0; i < q8.size(); ++i) q8[i] = static_cast<std::uint8_t>(static_cast<int>(i % 17) - 8);
  // 32 bytes hold the 64 four-bit values of an 8 x 8 weight, two to a byte; the same bytes serve
  // as int4 values and as lut4 indices.
  for (std::size_t i = 0; i < q4.size(); ++i) q4[i] = static_cast<std::uint8_t>((i * 7) & 0xff);
  if (kind == "fp16") {
    p.weight("w", "float16", {8, 8}, halves(ramp(64, -0.5f, 1.0f / 64)));
  } else if (kind == "w8" || kind == "a8w8") {
    p.weight("w", "int8", {8, 8}, q8, Map{{"scales", Value(p.block(scales.data(), 32))}});
  } else if (kind == "w4") {
    p.weight("w", "int4", {8, 8}, q4, Map{{"block_size", 8}, {"scales", Value(p.block(scales.data(), 32))}});
  } else if (kind == "lut4") {
    // One entry for each of the 16 four-bit indices, from -0.4 to about 0.35, in 64 bytes.
    const auto lut = ramp(16, -0.4f, 0.05f);
    p.weight("w", "lut4", {8, 8}, q4, Map{{"lut", Value(p.block(lut.data(), 64))}});
  }
  p.node("fc", "linear", {"x", "w"}, "y");
  return p.write();
}

// A model whose predictions cost the same every time: eight element-wise
// passes over a 128 x 128 input, no weights. (Element-wise kernels are the
// runtime's own code; its matrix products go through a BLAS that serialises
// concurrent callers, which would hide the streams' parallelism.)
inline fs::path fixedCostModel(const fs::path& dir) {
  Package p(dir, "fixed");
  p.input("x", {128, 128}).output("y");
  std::string prev = "x";
  for (int i = 0; i < 8; ++i) {
    // Chains the nodes as x, h0 to h6, y, so each pass needs the result of the one before and none
    // can be skipped or run side by side.
    const std::string out = i == 7 ? "y" : "h" + std::to_string(i);
    p.node("s" + std::to_string(i), "sigmoid", {prev}, out);
    prev = out;
  }
  return p.write();
}

#ifdef VELKORA_COREML_PLUGIN_PATH
// The plug-in, opened by path and reached only through its table.
class Plugin {
 public:
  Plugin() {
    // RTLD_NOW makes an unresolved function fail here instead of in the middle of a test;
    // RTLD_LOCAL keeps the plug-in's symbols from being used to resolve those of libraries loaded
    // later.
    handle_ = ::dlopen(VELKORA_COREML_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
    if (!handle_) throw std::runtime_error(std::string("dlopen: ") + ::dlerror());
    auto entry = reinterpret_cast<vk_get_api_fn>(::dlsym(handle_, "vk_get_api_coreml"));
    if (!entry) throw std::runtime_error("no vk_get_api_coreml");
    api_ = entry();
  }
  // Kept loaded for the whole test program: its global queue threads and
  // once-initialised values live as long as the library.
  const vk_backend_api& api() const { return *api_; }
  // NULL when neither the plug-in nor a library it depends on has the name.
  void* symbol(const char* name) const { return ::dlsym(handle_, name); }

  static Plugin& instance() {
    // Built on first use. If the constructor throws, the next call tries again.
    static Plugin p;
    return p;
  }

  // Takes a text the plug-in handed out.
  std::string take(char* text) const {
    // A NULL text becomes a visible marker that a test can compare. Other texts are copied first
    // and then released through the table, because the memory belongs to the engine's allocator.
    if (!text) return "<null>";
    std::string s = text;
    api_->free(text);
    return s;
  }

 private:
  void* handle_ = nullptr;
  const vk_backend_api* api_ = nullptr;
};

#endif

// Input tensors owned by the test.
struct Inputs {
  struct Item {
    std::string name;
    int32_t dtype;
    std::vector<std::int64_t> shape;
    std::vector<std::uint8_t> data;
  };
  // Owns the names, shapes and bytes; records and list only point into it.
  std::vector<Item> items;
  std::vector<vk_tensor> records;
  vk_tensors list{};

  // Takes float32 values only, and their number has to match the product of the extents, which is
  // not checked here.
  Inputs& add(const std::string& name, const std::vector<float>& values, std::vector<std::int64_t> shape) {
    items.push_back({name, VK_DTYPE_FLOAT32, std::move(shape), bytesOf(values)});
    return *this;
  }
  // Rebuilds the records on every call because add() can move the items and leave earlier pointers
  // dangling. The answer points into this object, so call get() after the last add() and keep the
  // object alive while the list is in use. Four floats of shape [1, 4] give ndim 2 and nbytes 16.
  const vk_tensors* get() {
    records.clear();
    for (auto& it : items)
      records.push_back(vk_tensor{it.name.c_str(), it.dtype, static_cast<int32_t>(it.shape.size()), it.shape.data(),
                                  it.data.empty() ? nullptr : it.data.data(),
                                  static_cast<std::int64_t>(it.data.size())});
    list.items = records.empty() ? nullptr : records.data();
    list.count = static_cast<int32_t>(records.size());
    return &list;
  }
};

// Expects a float32 tensor and does not look at dtype. The values are copied, so they stay usable
// after the tensor list is released.
inline std::vector<float> floatsOf(const vk_tensor& t) {
  std::vector<float> v(static_cast<std::size_t>(t.nbytes) / 4);
  if (!v.empty()) std::memcpy(v.data(), t.data, v.size() * 4);
  return v;
}

// A digest per path: variants whose first 16 digits agree share a cache entry.
inline std::string digestFor(const fs::path& path) {
  char buf[32];
  // Zero padding gives exactly 16 hex digits for a 64-bit hash, 20 characters with the suffix.
  // std::hash is only sure to repeat within one run of the program, so these digests are not for
  // storing as expected values.
  std::snprintf(buf, sizeof buf, "%016zx", std::hash<std::string>{}(path.string()));
  return std::string(buf) + "00aa";
}

// Passing sha lets a test choose the digest, for instance to make two paths share a cache entry or
// to keep one path and change its digest.
inline std::string variantJson(const fs::path& path, std::optional<std::string> sha = std::nullopt) {
  return velkora::compactJson(
      Map{{"id", "v"}, {"path", path.string()}, {"quant", nullptr}, {"sha256", sha ? *sha : digestFor(path)}});
}

inline std::string optionsJson(const fs::path& dataDir, const std::string& run = "") {
  Map m{{"data_dir", dataDir.string()}};
  // An empty run leaves the key out altogether instead of sending an empty text.
  if (!run.empty()) m.set("run", run);
  return velkora::compactJson(m);
}

}  // namespace vt
