// Test helpers: the plug-in opened with dlopen and driven through its table,
// input records the way the host builds them, and small exported functions.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "mlxfn_fixture.hpp"
#include "velkora/engine_api.h"
#include "velkora/formats/pyjson.hpp"
#include "velkora/test_support/temp_dir.hpp"

namespace vkmlx {

namespace fs = std::filesystem;
using velkora::List;
using velkora::Map;
using velkora::Value;

struct Plugin {
  void* handle = nullptr;
  const vk_backend_api* api = nullptr;
};

// Opened once per test program, never closed (as the host keeps engines).
inline const Plugin& plugin() {
  static const Plugin p = [] {
    Plugin q;
    q.handle = dlopen(VELKORA_MLX_PLUGIN, RTLD_NOW | RTLD_LOCAL);
    if (q.handle == nullptr) {
      ADD_FAILURE() << "dlopen: " << dlerror();
      return q;
    }
    auto entry = reinterpret_cast<vk_get_api_fn>(dlsym(q.handle, "vk_get_api_mlx"));
    if (entry != nullptr) q.api = entry();
    return q;
  }();
  return p;
}

inline const vk_backend_api& api() { return *plugin().api; }

template <typename F>
F symbol(const char* name) {
  return reinterpret_cast<F>(dlsym(plugin().handle, name));
}

// Takes an engine text and releases it through the table.
inline std::string take(char* text) {
  if (text == nullptr) return "<null>";
  std::string s = text;
  api().free(text);
  return s;
}

// One input tensor as the host lays it out; the record points into it.
struct Item {
  std::string name;
  std::int32_t dtype = VK_DTYPE_FLOAT32;
  std::vector<std::int64_t> shape;
  std::vector<std::uint8_t> data;
  std::int64_t nbytes = -1;  // -1: data.size()
  bool nullName = false, nullShape = false, nullData = false;
  std::int32_t ndim = -100;  // -100: shape.size()
};

inline Item floatItem(const std::string& name, std::vector<std::int64_t> shape, const std::vector<float>& v) {
  Item it{name, VK_DTYPE_FLOAT32, std::move(shape), std::vector<std::uint8_t>(v.size() * 4)};
  std::memcpy(it.data.data(), v.data(), it.data.size());
  return it;
}

class Record {
 public:
  explicit Record(std::vector<Item> items) : items_(std::move(items)) {
    tensors_.resize(std::max<std::size_t>(items_.size(), 1));
    for (std::size_t i = 0; i < items_.size(); ++i) {
      Item& it = items_[i];
      vk_tensor& t = tensors_[i];
      t.name = it.nullName ? nullptr : it.name.c_str();
      t.dtype = it.dtype;
      t.ndim = it.ndim == -100 ? static_cast<std::int32_t>(it.shape.size()) : it.ndim;
      if (it.shape.empty()) it.shape.push_back(0);  // room for one extent, as the host allocates
      t.shape = it.nullShape ? nullptr : it.shape.data();
      if (it.data.empty()) it.data.push_back(0);
      t.data = it.nullData ? nullptr : it.data.data();
      t.nbytes = it.nbytes >= 0 ? it.nbytes : static_cast<std::int64_t>(it.data.size());
    }
    record_ = {tensors_.data(), static_cast<std::int32_t>(items_.size()), 0};
  }
  const vk_tensors* get() const { return &record_; }

 private:
  std::vector<Item> items_;
  std::vector<vk_tensor> tensors_;
  vk_tensors record_{};
};

inline std::vector<float> floatsOf(const vk_tensor& t) {
  std::vector<float> v(static_cast<std::size_t>(t.nbytes) / 4);
  std::memcpy(v.data(), t.data, v.size() * 4);
  return v;
}

inline std::string variantJson(const std::string& id, const fs::path& path, const std::vector<std::string>& inputs,
                               const std::vector<std::string>& outputs, const Value& precision = "fp16") {
  List in, out;
  for (const auto& n : inputs) in.push_back(Value(n));
  for (const auto& n : outputs) out.push_back(Value(n));
  return velkora::compactJson(Map{{"id", id},
                                  {"path", path.string()},
                                  {"format", "mlx"},
                                  {"precision", precision},
                                  {"act", "fp16"},
                                  {"weights", "fp16"},
                                  {"quant", nullptr},
                                  {"sha256", nullptr},
                                  {"inputs", std::move(in)},
                                  {"outputs", std::move(out)}});
}

inline const char* kOptions = R"({"data_dir":"/tmp","mlx_exporter":"0.32.2","run":"0b6a4c1e-8d4f-4a55-9e21-3c7d2f1a9b00"})";

// A file in the test program's scratch folder, removed with the folder when
// the program ends.
inline fs::path scratch(const std::string& name) {
  static const velkora::test_support::TempDir dir{"velkora_mlx_plugin_test"};
  return dir.path() / name;
}

// An open session, closed at the end of the scope.
class Open {
 public:
  Open(const std::string& variant, const char* options = kOptions) {
    char* err = nullptr;
    handle_ = api().session_open("gpu", variant.c_str(), options, &err);
    error_ = err ? take(err) : "";
  }
  ~Open() { api().session_close(handle_); }
  Open(const Open&) = delete;
  Open& operator=(const Open&) = delete;
  void* get() const { return handle_; }
  const std::string& error() const { return error_; }

 private:
  void* handle_ = nullptr;
  std::string error_;
};

// The linear model y = x · Wᵀ + b, x [1, 4], y [1, 3], as an ".mlxfn" and
// compiled directly on the runtime for reference outputs.
struct LinearFn {
  fs::path file;
  std::shared_ptr<const velkora::cpu_runtime::CompiledModel> direct;

  explicit LinearFn(const std::string& name, const std::string& outDtype = "float32") : file(scratch(name + ".mlxfn")) {
    vt::ModelBuilder b;
    vt::linearModel(b, 4, 3, outDtype);
    vt::writeMlxfn(b, file, vt::mlxExporter());
    direct = b.compile();
  }
  std::vector<float> want(const std::vector<float>& x) const {
    return direct->predict({vt::floatTensor({1, 4}, x).view()})[0].toFloats();
  }
};

}  // namespace vkmlx
