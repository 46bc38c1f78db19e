/*
 * Binds the C functions of the helper library and wraps them so that failures come back as empty
 * optionals. instance() finds and binds the library once; installNativeHelpers() then routes the
 * build key and file hashing through that binding. Key bytes pass through two temporary buffers,
 * and each is wiped on every way out of its function.
 */
#include "velkora/native_helpers.hpp"

#include <string.h>  // explicit_bzero

#include <algorithm>

#include "velkora/formats/errors.hpp"
#include "velkora/formats/hashing.hpp"
#include "velkora/formats/scope_guard.hpp"

namespace velkora {

namespace {

template <class Fn>
Fn lookUp(const NativeLibrary& library, const char* name) {
  void* address = library.symbol(name);
  if (address == nullptr) {
    throw ArgumentError(std::string("Failed to lookup symbol '") + name + "' in the native helper library");
  }
  return reinterpret_cast<Fn>(address);
}

// A missing symbol becomes a null function pointer, which the wrappers test before calling.
template <class Fn>
Fn lookUpOptional(const NativeLibrary& library, const char* name) {
  return reinterpret_cast<Fn>(library.symbol(name));
}

// A path the C library can take: one without an embedded NUL, which would
// silently name another file.
std::optional<std::string> cPath(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return std::nullopt;
  return std::string(path);
}

}  // namespace

std::optional<NativeHelpers> NativeHelpers::bind(const NativeLibrary& library) {
  NativeHelpers helpers;
  helpers.abiVersion_ = lookUp<AbiFn>(library, "vkn_abi_version");
  helpers.sha256File_ = lookUp<Sha256FileFn>(library, "vkn_sha256_file");
  helpers.sha256Bytes_ = lookUp<Sha256BytesFn>(library, "vkn_sha256_bytes");
  helpers.monotonicNs_ = lookUp<MonotonicFn>(library, "vkn_monotonic_ns");
  helpers.killWithParent_ = lookUp<KillWithParentFn>(library, "vkn_kill_with_parent");
  helpers.freeBytes_ = lookUpOptional<FreeBytesFn>(library, "vkn_free_bytes");
  helpers.buildKey_ = lookUpOptional<BuildKeyFn>(library, "vkn_build_key");
  // Checked after the lookups, so a library of another version that also lacks a required export
  // throws instead of answering none.
  if (helpers.abiVersion_() != 1) return std::nullopt;
  return helpers;
}

const NativeHelpers* NativeHelpers::instance() {
  // The pointer handed out refers to the value inside this static, which is never reassigned once
  // decided.
  static detail::DecideOnce<NativeHelpers> decision;
  return decision.get([]() -> std::optional<NativeHelpers> {
    auto library = openNativeLibrary("velkora_native", "vkn_abi_version");
    if (!library) return std::nullopt;
    return bind(*library);
  });
}

std::optional<std::string> NativeHelpers::sha256File(std::string_view path) const {
  const auto p = cPath(path);
  if (!p) return std::nullopt;
  // Room for 64 digits and a terminator; readAscii takes exactly 64 bytes.
  char out[65] = {};
  if (sha256File_(p->c_str(), out) != 0) return std::nullopt;
  return readAscii(out);
}

std::optional<int64_t> NativeHelpers::freeBytes(std::string_view path) const {
  if (freeBytes_ == nullptr) return std::nullopt;
  const auto p = cPath(path);
  if (!p) return std::nullopt;
  const int64_t bytes = freeBytes_(p->c_str());
  // A negative number is the library's failure answer; 0 is a valid result, a full volume.
  if (bytes < 0) return std::nullopt;
  return bytes;
}

std::optional<std::vector<uint8_t>> NativeHelpers::buildKey() const {
  if (buildKey_ == nullptr) return std::nullopt;
  std::array<uint8_t, 32> scratch{};
  // explicit_bzero is never optimised away, unlike a plain memset.
  ScopeGuard wipe([&scratch] { explicit_bzero(scratch.data(), scratch.size()); });
  // The library answers the number of bytes written, so anything but 32 counts as no key.
  if (buildKey_(scratch.data()) != 32) return std::nullopt;
  return std::vector<uint8_t>(scratch.begin(), scratch.end());
}

std::optional<BuildKey> NativeBuildKeys::buildKey() const {
  std::optional<std::vector<uint8_t>> bytes = helpers_.buildKey();
  if (!bytes) return std::nullopt;
  // Declared after bytes, so it runs before the vector releases its memory, also on the size
  // mismatch below.
  ScopeGuard wipe([&bytes] { explicit_bzero(bytes->data(), bytes->size()); });
  BuildKey key{};
  if (bytes->size() != key.size()) return std::nullopt;
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

bool installNativeHelpers() {
  const NativeHelpers* helpers = NativeHelpers::instance();
  // Without the library, hashing and the key provider stay as they were.
  if (helpers == nullptr) return false;
  // First, so a configuration already in use leaves hashing as it was.
  BuildConfig::installKeyProvider(std::make_shared<const NativeBuildKeys>(*helpers));
  // The binding lives for the process and is immutable: safe from any thread.
  setNativeSha256File([helpers](const std::string& path) { return helpers->sha256File(path); });
  return true;
}

}  // namespace velkora
