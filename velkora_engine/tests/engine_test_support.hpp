// Shared pieces of the engine tests: opening a test engine build, variants
// and small arrays.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "velkora/engine_bindings.hpp"
#include "velkora/ffi_backend.hpp"
#include "velkora/test_engine.hpp"

namespace velkora::testing {

// RTLD_NOW resolves the library's function references at load time, so an unresolved one fails
// here and not in the middle of a test. RTLD_LOCAL keeps its symbols out of later lookups by other
// libraries.
inline NativeLibrary openTestEngine(const std::string& folder, const std::string& base) {
  auto path = testEnginePath(folder, base);
  void* h = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!h) throw std::runtime_error(std::string("cannot open ") + path.string() + ": " + ::dlerror());
  return NativeLibrary(h, path, false);
}

// Only id and outputs vary. The path follows the id, so "v1" gives /pack/models/v1.mlxfn, and
// tests pick a scripted behaviour by its id.
inline Variant variant(const std::string& id, std::vector<std::string> outputs = {}) {
  Variant v;
  v.id = id;
  v.format = "mlx";
  v.precision = "fp16";
  v.path = "/pack/models/" + id + ".mlxfn";
  v.outputs = std::move(outputs);
  return v;
}

inline NDArray f32(Shape shape, std::vector<float> values) { return NDArray(DType::float32, std::move(shape), std::move(values)); }

inline std::string hexOf(std::span<const std::uint8_t> bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    // High nibble first, so 0x3c becomes "3c" and the text keeps the bytes in memory order.
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// The sizes are compared before memcmp, so it never reads past the shorter array. Comparison is by
// bits: equal NaN patterns match, while 0.0 and -0.0 differ.
inline bool sameArray(const NDArray& a, const NDArray& b) {
  return a.dtype() == b.dtype() && a.shape() == b.shape() && a.byteSize() == b.byteSize() &&
         std::memcmp(a.bytes().data(), b.bytes().data(), a.byteSize()) == 0;
}

// A backend over the table build of "mlx", with a fresh engine state. Checks
// at the end that every block the engine handed out was released, once.
class EngineFixture : public ::testing::Test {
 protected:
  EngineFixture() : control_(testEnginePath("table", "VelkoraMLXDynamic")) {}

  void SetUp() override {
    // The baseline is taken after the reset, so each test is measured against the fresh state and
    // not against an earlier test.
    control_.reset();
    baseline_ = control_.liveAllocations();
  }
  // Backends and sessions local to a test body are destroyed before this runs, so whatever they
  // release on destruction is already counted.
  void TearDown() override {
    EXPECT_EQ(control_.liveAllocations(), baseline_) << "engine blocks not released";
    EXPECT_EQ(control_.badFrees(), 0) << "releases of blocks the engine did not hand out";
  }

  std::unique_ptr<FfiBackend> makeBackend(Map options = {}) {
    return std::make_unique<FfiBackend>(bindingsFor(openTestEngine("table", "VelkoraMLXDynamic"), "mlx"), "mlx",
                                        std::move(options));
  }
  // Returns a copy, so a test can change the options of its target without touching the backend's
  // list.
  Target target(FfiBackend& b, const std::string& key) {
    for (const auto& t : b.allTargets())
      if (t.key == key) return t;
    throw std::runtime_error("no target " + key);
  }
  std::unique_ptr<FfiSession> session(FfiBackend& b, const std::string& id, std::vector<std::string> outputs = {}) {
    return b.open(variant(id, std::move(outputs)), target(b, "cpu"));
  }

  TestEngineControl control_;
  std::int64_t baseline_ = 0;
};

}  // namespace velkora::testing
