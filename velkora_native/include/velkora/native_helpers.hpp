// The binding of libvelkora_native: SHA-256 of a file, free bytes of a
// volume, the build key.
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

// Makes NativeHelpers' sha256File the file digest of velkora/hashing.hpp
// (setNativeSha256File) when the helper library is usable; answers whether
// it did. Meant for start-up, before files are hashed; throws what
// NativeHelpers::instance throws on the first request.
bool installNativeSha256File();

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
