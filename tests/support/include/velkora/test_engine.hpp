// Test-side access to the scripted test engine builds: where each build lies
// and its control exports (test_engine_control.h).
#pragma once

#include <dlfcn.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "velkora/test_engine_control.h"

namespace velkora::testing {

// The folder holding one folder per build, set by the build.
inline std::filesystem::path testEnginesDir() { return VELKORA_TEST_ENGINES_DIR; }

// The builds, by folder and library base name:
//   table/VelkoraMLXDynamic        entry vk_get_api_mlx only, name "mlx"
//   table/VelkoraCoreMLDynamic     entry vk_get_api_coreml only, name "coreml"
//   symbols/velkora_ort            generic symbols and vk_ort_configure, name "onnxruntime"
//   symbols/velkora_litert         generic symbols, name "litert"
//   both/VelkoraMLXDynamic         entry and generic symbols, name "mlx"
//   wrong_abi/VelkoraMLXDynamic    entry, abi 1
//   other_engine/velkora_ort       generic symbols, name "litert"
//   no_placement/velkora_ort       generic symbols without vk_session_placement
//   null_entry/VelkoraCoreMLDynamic  entry answering NULL
//   null_slot/VelkoraCoreMLDynamic   entry whose table has no placement
inline std::filesystem::path testEnginePath(const std::string& folder, const std::string& base) {
  return testEnginesDir() / folder / ("lib" + base + ".so");
}

// The control exports of one loaded build. Loading is idempotent: the same
// file opened by the host is the same library here.
class TestEngineControl {
 public:
  explicit TestEngineControl(const std::filesystem::path& library) {
    handle_ = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle_) throw std::runtime_error(std::string("cannot open test engine: ") + ::dlerror());
    bind(reset_, "vktest_reset");
    bind(set_, "vktest_set");
    bind(live_, "vktest_live_allocations");
    bind(total_, "vktest_total_allocations");
    bind(bad_, "vktest_bad_frees");
    bind(calls_, "vktest_calls");
    bind(captured_, "vktest_captured");
    bind(open_, "vktest_open_sessions");
  }

  void reset() const { reset_(); }
  void set(const std::string& key, const std::optional<std::string>& value) const {
    set_(key.c_str(), value ? value->c_str() : nullptr);
  }
  std::int64_t liveAllocations() const { return live_(); }
  std::int64_t totalAllocations() const { return total_(); }
  std::int64_t badFrees() const { return bad_(); }
  std::int64_t calls(const std::string& op) const { return calls_(op.c_str()); }
  std::optional<std::string> captured(const std::string& what) const {
    const char* v = captured_(what.c_str());
    return v ? std::optional<std::string>(v) : std::nullopt;
  }
  std::int64_t openSessions() const { return open_(); }

 private:
  template <class F>
  void bind(F& f, const char* name) {
    f = reinterpret_cast<F>(::dlsym(handle_, name));
    if (!f) throw std::runtime_error(std::string("test engine lacks ") + name);
  }

  void* handle_ = nullptr;
  void (*reset_)() = nullptr;
  void (*set_)(const char*, const char*) = nullptr;
  std::int64_t (*live_)() = nullptr;
  std::int64_t (*total_)() = nullptr;
  std::int64_t (*bad_)() = nullptr;
  std::int64_t (*calls_)(const char*) = nullptr;
  const char* (*captured_)(const char*) = nullptr;
  std::int64_t (*open_)() = nullptr;
};

}  // namespace velkora::testing
