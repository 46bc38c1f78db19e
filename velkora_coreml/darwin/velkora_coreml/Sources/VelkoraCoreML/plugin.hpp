// Internals of the Core ML plug-in shared by its sources and its in-process
// tests: targets, the JSON writer, sessions, tensor conversion, the
// compiled-model cache and its per-run memo, placement. Texts, errors and
// tensor lists handed across the interface come from the implementer's kit.
//
// Nothing may cross the C boundary but status codes and texts: every export
// catches what the layers below throw.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "VelkoraCoreMLC.h"
#include "velkora/coreml/coreml.hpp"
#include "velkora/engine_kit.hpp"
#include "velkora/formats/value.hpp"

namespace velkora::coreml_plugin {

namespace cm = velkora::coreml;
namespace fs = std::filesystem;
namespace kit = velkora::engine_kit;

struct TargetDef {
  std::string key;
  std::string role;
  std::string name;
  cm::MLComputeUnits units;
  bool hidden = false;
};

// Every target a session may open by key, built once per process, in the
// order cpu, gpu, npu, auto.
const std::vector<TargetDef>& targetDefs();
// Whether the machine has the device the units ask for besides the CPU: the
// CPU itself for CPU only, the GPU, the Neural Engine; any device for all
// units.
bool machineHasUnits(cm::MLComputeUnits units, const std::vector<cm::MLComputeDevice>& devices);
// The rows of targetDefs the targets document lists on a machine with these
// devices, in table order.
std::vector<TargetDef> listedTargets(const std::vector<cm::MLComputeDevice>& devices);
std::string chipName();
// The versions document's member for the operating system that runs the
// plug-in: "macos" and its product version on macOS, else the system's name
// in lower case and its kernel release ("linux", "6.1.0-18-amd64").
std::pair<std::string, std::string> osVersion();

// The plug-in's one JSON writer: sorted keys, compact, "{}" when the value
// cannot be serialised.
std::string json(const Value& value);
std::optional<std::string> stringMember(const Map& m, std::string_view key);

// Errors of the plug-in itself.
inline constexpr const char* kPluginDomain = "velkora";
enum PluginError : std::int64_t { DTypeNotSupported = 1, MalformedRecord = 2, ByteCountMismatch = 3 };

// The printable description of the exception being handled (inside a catch).
cm::NSError currentError();

struct Session {
  std::shared_ptr<const cm::MLModel> model;
  fs::path compiled;
  TargetDef target;
  std::optional<std::string> precisionLabel;
  std::mutex lock;  // not taken by any operation: predictions are not serialised
  // Temporary folder of a compile that did not go into the cache; removed
  // with the session.
  fs::path temporary;
  ~Session();
};

// What a handle points to: one reference to its session.
struct Handle {
  std::shared_ptr<Session> session;
};
std::shared_ptr<Session> sessionOf(void* handle);

// Tensor conversion.
// k input sets of the record. Their multi-arrays borrow the records' data,
// which the host lends for the call: use the providers only inside the call
// that received `in` (threads it starts included, joined before it returns).
std::vector<std::shared_ptr<const cm::MLFeatureProvider>> providers(const vk_tensors* in, std::int64_t k);
// The multi-array features of the results, in order, packed into `out`, or
// into a new record, each array's bytes copied once into the block handed
// out; all or nothing (std::bad_alloc).
void write(const std::vector<std::shared_ptr<const cm::MLFeatureProvider>>& results, vk_tensors* out);
vk_tensors* writeList(const std::vector<std::shared_ptr<const cm::MLFeatureProvider>>& results);
struct Packed {
  std::vector<std::byte> bytes;
  cm::MLMultiArrayDataType type;
};
Packed contiguous(const cm::MLMultiArray& array);
std::int64_t multiArrayFeatureCount(const cm::MLFeatureProvider& p);

// The compiled-model cache.
struct CompiledLocation {
  fs::path url;
  bool fromCache = false;
  fs::path temporary;  // set on the no-cache path: the folder to remove later
};
CompiledLocation compiledModel(const Map& variant, const Map& options, bool recompile);
std::optional<std::string> treeHash(const fs::path& folder);
// The entry's sidecar: the compiled tree's digest, the system's build and
// what the entry was compiled from (sourceSignature).
std::string sidecar(const std::string& tree, const std::string& source);
// The source model's files (one, or a package's tree) with their sizes,
// modification and change times and file numbers; none when it cannot be
// read. A model replaced or rewritten in place signs differently, though its
// manifest digest (the cache key) is the same.
std::optional<std::string> sourceSignature(const fs::path& source);
const std::string& osBuild();
// The cache key of a digest: its first 16 characters when they are all
// hexadecimal digits, else none.
std::optional<std::string> cacheKey(const Value& sha256);
// Removes a file or tree, ignoring failure.
void removeQuietly(const fs::path& p);

// The per-run memo.
std::optional<std::string> treeSignature(const fs::path& folder);
std::optional<std::string> memoTreeHash(const fs::path& folder, const std::optional<std::string>& run);
void memoStore(const fs::path& folder, const std::optional<std::string>& run, const std::string& tree);

// Placement.
std::string precisionLabel(const std::set<std::string>& operatorNames);
std::optional<Map> computePlanPlacement(const Session& session);

}  // namespace velkora::coreml_plugin
