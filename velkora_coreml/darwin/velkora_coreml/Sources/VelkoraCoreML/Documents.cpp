// The plug-in's JSON writer, the description of a failure, the targets and
// the backend-level exports: abi, name, availability, targets and versions.
#include <algorithm>
#include <cctype>

#include "plugin.hpp"
#include "velkora/macos/foundation.hpp"
#include "velkora/macos/json_serialization.hpp"
#include "velkora/macos/sysctl.hpp"

namespace velkora::coreml_plugin {

// A value that cannot be serialised becomes an empty object, so callers get parseable text but no
// sign of the failure, even where they passed a list.
std::string json(const Value& value) {
  auto text = macos::jsonSerialize(value);
  return text ? *text : std::string("{}");
}

// A missing member and one of another type look the same to the caller: nullopt.
std::optional<std::string> stringMember(const Map& m, std::string_view key) {
  const Value* v = m.find(key);
  if (v && v->isString()) return v->asString();
  return std::nullopt;
}

// Has to be called inside a catch handler: it rethrows the exception being handled to find its
// type, and with none active the bare throw ends the process. The platform's own error comes first
// so that its domain and code survive.
cm::NSError currentError() {
  try {
    throw;
  } catch (const cm::NSErrorException& e) {
    return e.error();
  } catch (const std::exception& e) {
    return cm::NSError{kPluginDomain, 0, e.what()};
  } catch (...) {
    // Nothing below throws anything else; no stop request travels here.
    return cm::NSError{kPluginDomain, 0, "unknown failure"};
  }
}

// The processor's brand, else the machine's architecture.
std::string chipName() {
  return macos::sysctlText("machdep.cpu.brand_string").value_or(macos::sysctlText("hw.machine").value_or(""));
}

// Gives the system's name and version as a pair; the name later serves as a key in the versions
// document.
std::pair<std::string, std::string> osVersion() {
  const std::optional<std::string> system = macos::sysctlText("kern.ostype");
  if (system && *system == "Darwin")
    return {"macos", macos::versionText(macos::NSProcessInfo::processInfo()->operatingSystemVersion())};
  // Elsewhere the kernel is the system that ran, so its release is the version.
  std::string name = system.value_or("unknown");
  // Taken as unsigned char because tolower is undefined for negative values. "Linux" becomes
  // "linux".
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  return {name, macos::sysctlText("kern.osrelease").value_or("unknown")};
}

// Built on the first call and then kept, so references into it stay valid and the chip is looked
// up once. The order here is the order in which targets are listed. "auto" shares the role "npu"
// and is the one marked hidden.
const std::vector<TargetDef>& targetDefs() {
  static const std::vector<TargetDef> defs = [] {
    const std::string chip = chipName();
    return std::vector<TargetDef>{
        {"cpu", "cpu", chip + " CPU", cm::MLComputeUnits::CPUOnly, false},
        {"gpu", "gpu", chip + " GPU", cm::MLComputeUnits::CPUAndGPU, false},
        {"npu", "npu", "Apple Neural Engine", cm::MLComputeUnits::CPUAndNeuralEngine, false},
        {"auto", "npu", "Core ML automatic (ALL)", cm::MLComputeUnits::All, true},
    };
  }();
  return defs;
}

// The accelerator decides: for CPUAndGPU only the GPU is looked for, not the CPU beside it. All
// needs just one device of whatever kind.
bool machineHasUnits(cm::MLComputeUnits units, const std::vector<cm::MLComputeDevice>& devices) {
  auto has = [&](cm::MLComputeDevice d) { return std::find(devices.begin(), devices.end(), d) != devices.end(); };
  switch (units) {
    case cm::MLComputeUnits::CPUOnly: return has(cm::MLComputeDevice::CPU);
    case cm::MLComputeUnits::CPUAndGPU: return has(cm::MLComputeDevice::GPU);
    case cm::MLComputeUnits::CPUAndNeuralEngine: return has(cm::MLComputeDevice::NeuralEngine);
    case cm::MLComputeUnits::All: return !devices.empty();
  }
  // Reached for a value outside the enumerators.
  return false;
}

// Keeps the order of targetDefs. A machine with CPU and GPU but no Neural Engine gets cpu, gpu and
// auto; an empty device list gives no target, not even auto.
std::vector<TargetDef> listedTargets(const std::vector<cm::MLComputeDevice>& devices) {
  std::vector<TargetDef> listed;
  for (const TargetDef& t : targetDefs())
    if (machineHasUnits(t.units, devices)) listed.push_back(t);
  return listed;
}

}  // namespace velkora::coreml_plugin

using namespace velkora;
using namespace velkora::coreml_plugin;

extern "C" {

int32_t vk_coreml_abi(void) { return 2; }
// Answers the same number as the export above, so the two have to change together.
int32_t vk_coreml_abi_version(void) { return 2; }

// Allocated once and handed out again on each call, so a caller must not release it, unlike the
// documents the other exports build afresh.
const char* vk_coreml_backend_name(void) {
  static const char* const name = kit::heapText("coreml");
  return name;
}

const char* vk_coreml_hello(void) { return vk_coreml_backend_name(); }

int32_t vk_coreml_backend_available(char**) { return 1; }

char* vk_coreml_backend_targets(void) {
  List list;
  const List precisions{"fp16", "a8w8", "w8", "w4", "lut4"};
  for (const auto& t : listedTargets(cm::MLAllComputeDevices())) {
    Map options{{"compute_unit", t.key}};
    // A hidden target is still listed; this option is what lets the reader tell it apart.
    if (t.hidden) options.set("auto", true);
    list.push_back(Map{{"key", t.key},
                       {"role", t.role},
                       {"name", t.name},
                       {"vendor", "Apple"},
                       {"precisions", precisions},
                       {"options", Value(std::move(options))}});
  }
  return kit::heapText(json(Value(std::move(list))));
}

char* vk_coreml_backend_versions(void) {
  auto [system, version] = osVersion();
  // The second key is the system's own name, so on a Mac the document holds "coreml" and "macos".
  return kit::heapText(json(Map{{"coreml", cm::version()}, {system, version}}));
}

}  // extern "C"
