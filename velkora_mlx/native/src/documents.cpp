// The plug-in's JSON writer and the backend-level exports: name,
// availability, targets and versions.
#include <cstdlib>

#include "plugin.hpp"
#include "velkora/macos/foundation.hpp"
#include "velkora/macos/json_serialization.hpp"
#include "velkora/macos/sysctl.hpp"
#include "velkora/mlx_plugin.h"

namespace velkora::mlxplugin {

namespace {

// The processor's brand, else the machine's architecture.
std::string brandText() {
  // value_or evaluates its argument first, so hw.machine is queried even when the brand is found.
  // The text is empty when neither can be read.
  return macos::sysctlText("machdep.cpu.brand_string").value_or(macos::sysctlText("hw.machine").value_or(""));
}

// The operating system's release as the process information tells it.
std::string osVersion() { return macos::versionText(macos::NSProcessInfo::processInfo()->operatingSystemVersion()); }

std::string reportedVersion() {
  try {
    // An exception or an empty text both end as "unknown", so the versions document can still be
    // written with its other entries.
    std::string v = mx::version();
    return v.empty() ? "unknown" : v;
  } catch (const std::exception&) {
    return "unknown";
  }
}

}  // namespace

std::string jsonString(const Value& value) {
  auto text = macos::jsonSerialize(value, {macos::JSONNumberSpelling::PythonRepr, true});
  return text ? *text : "{}";
}

}  // namespace velkora::mlxplugin

using namespace velkora::mlxplugin;
using velkora::List;
using velkora::Map;
using velkora::Value;

extern "C" {

int32_t vk_mlx_abi(void) { return VK_ABI_VERSION; }

const char* vk_mlx_backend_name(void) {
  // Each call returns this same pointer, so a caller must not pass it to vk_mlx_free.
  static const char* name = kit::heapText("mlx");  // created once, kept for the process
  return name;
}

// Available in every case, so reason_out is left untouched.
int32_t vk_mlx_backend_available(char** /*reason_out*/) { return VK_AVAILABLE; }

char* vk_mlx_backend_targets(void) {
  std::string text;
  // The text is built inside the try because a C++ exception must not leave a function with a C
  // interface.
  try {
    const Map target{{"key", "gpu"},
                     {"role", "gpu"},
                     {"name", brandText() + " GPU (MLX)"},
                     {"vendor", "Apple"},
                     {"precisions", List{"fp16", "bf16", "w8", "w4"}},
                     {"options", Map{}}};
    text = jsonString(List{Value(target)});
  } catch (const std::exception&) {
    text = "{}";
  }
  return kit::heapText(text);
}

char* vk_mlx_backend_versions(void) {
  std::string text;
  try {
    // "mlx" is the constant the exporter gate compares with, while "mlx_reported" is asked of the
    // library at run time, so the two can differ.
    text = jsonString(Map{{"macos", osVersion()},
                          {"mlx", kMlxVersion},
                          {"mlx_reported", reportedVersion()},
                          {"mlx_binding", kMlxBindingVersion}});
  } catch (const std::exception&) {
    text = "{}";
  }
  return kit::heapText(text);
}

// Releases with std::free, so it fits only malloc'd blocks; NULL does nothing.
void vk_mlx_free(void* p) { std::free(p); }

int32_t vk_mlx_stop_requested(const int32_t* flag) { return vk_stop_requested(flag); }

int32_t vk_mlx_call_progress(vk_progress_fn fn, void* user, double fraction) {
  return fn == nullptr ? 0 : fn(user, fraction);
}

}  // extern "C"
