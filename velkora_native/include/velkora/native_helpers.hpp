// The binding of libvelkora_native: SHA-256 of a file, free bytes of a
// volume, the build key; and the start-up that puts them to use.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velkora/definitions/build_config.hpp"
#include "velkora/native_library.hpp"

namespace velkora {

// Bound exports of the helper library. Immutable once built; every member
// may be called from any thread.
class NativeHelpers {
 public:
  // The process-wide binding, or nullptr when the helper library is missing,
  // unloadable or of another ABI version. Decided once, by the first caller;
  // concurrent first callers wait for that decision. When the library lacks
  // a required export, the first caller gets the ArgumentError and every
  // later caller nullptr.
  static const NativeHelpers* instance();

  // Binds an open library. None when its vkn_abi_version is not 1; throws
  // ArgumentError naming the symbol when a required export is missing
  // (vkn_abi_version, vkn_sha256_file, vkn_sha256_bytes, vkn_monotonic_ns,
  // vkn_kill_with_parent). vkn_free_bytes and vkn_build_key are optional.
  static std::optional<NativeHelpers> bind(const NativeLibrary& library);

  // The file's SHA-256 as 64 lowercase hexadecimal digits, or none when the
  // library cannot read it (or the path holds a NUL byte).
  std::optional<std::string> sha256File(std::string_view path) const;

  // Free bytes (at least 0) of the volume holding `path`, or none when the
  // library lacks the query or cannot answer.
  std::optional<int64_t> freeBytes(std::string_view path) const;

  // A new copy of the 32-byte build key, or none when the library lacks the
  // function or the build has no key. The scratch buffer the library writes
  // into is wiped before this returns.
  std::optional<std::vector<uint8_t>> buildKey() const;

  bool hasFreeBytes() const { return freeBytes_ != nullptr; }
  bool hasBuildKey() const { return buildKey_ != nullptr; }

 private:
  using AbiFn = int32_t (*)();
  using Sha256FileFn = int32_t (*)(const char*, char*);
  using Sha256BytesFn = void (*)(const uint8_t*, size_t, char*);
  using MonotonicFn = int64_t (*)();
  using KillWithParentFn = int32_t (*)(int64_t);
  using FreeBytesFn = int64_t (*)(const char*);
  using BuildKeyFn = int32_t (*)(uint8_t*);

  NativeHelpers() = default;

  AbiFn abiVersion_ = nullptr;
  Sha256FileFn sha256File_ = nullptr;
  FreeBytesFn freeBytes_ = nullptr;
  BuildKeyFn buildKey_ = nullptr;
  // Bound so that a library lacking them is refused; never called.
  Sha256BytesFn sha256Bytes_ = nullptr;
  MonotonicFn monotonicNs_ = nullptr;
  KillWithParentFn killWithParent_ = nullptr;
};

// The build key of a build configuration, asked of the helper library on
// every call. Thread-safe.
class NativeBuildKeys final : public BuildKeyProvider {
 public:
  explicit NativeBuildKeys(NativeHelpers helpers) : helpers_(helpers) {}
  std::optional<BuildKey> buildKey() const override;

 private:
  NativeHelpers helpers_;
};

// The start-up of every program that makes a build configuration (the
// worker program in both its modes, the desktop application): call it first,
// before BuildConfig::current() is read and before any file is hashed. When
// the helper library is usable, its file digest becomes the one of
// velkora/formats/hashing.hpp and its build key the key of
// BuildConfig::current(), so a build whose library holds a key is signed.
// Answers whether the library is in use. Throws what NativeHelpers::instance
// throws on the first request, and StateError when the configuration is
// already in use.
bool installNativeHelpers();

namespace detail {

// An outcome decided by the first call of get() and never revisited, also
// when deciding throws (the thrower sees the exception, later callers the
// empty outcome). Thread-safe.
template <class T>
class DecideOnce {
 public:
  const T* get(const std::function<std::optional<T>()>& decide) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (decided_) return value_ ? &*value_ : nullptr;
    decided_ = true;
    value_ = decide();
    return value_ ? &*value_ : nullptr;
  }

 private:
  std::mutex mutex_;
  bool decided_ = false;
  std::optional<T> value_;
};

}  // namespace detail

}  // namespace velkora
