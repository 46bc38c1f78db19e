// SHA-256 of bytes, files and folder trees, as 64 lowercase hexadecimal
// characters.
//
// File digests come from the native helper library when a provider is
// installed (setNativeSha256File); otherwise files are streamed in 4 MiB chunks
// through OpenSSL. Either way files are never read whole into memory.
//
// Folder digest: for each file of packageFiles(folder), in order, the UTF-8
// relative path, a 0x00 byte, the file's 64-character digest and a 0x0A byte
// are appended to one buffer, whose SHA-256 is the answer. Only relative paths
// and contents count (not timestamps, permissions or empty folders).
//
// Thread safety: all functions may be called from any thread; the provider is
// read under a lock and called outside it, so it must be thread-safe itself.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velkora {

// Incremental SHA-256 (OpenSSL EVP).
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::span<const std::uint8_t> bytes);
  void update(std::string_view bytes);
  // The digest of everything fed so far; the object must not be used after.
  std::string hexDigest();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

std::string sha256Hex(std::span<const std::uint8_t> bytes);
std::string sha256Hex(std::string_view bytes);

// The native helper's file digest: a digest, or none when it failed.
using NativeSha256File = std::function<std::optional<std::string>(const std::string& path)>;
// Installs the process-wide provider; an empty function removes it.
void setNativeSha256File(NativeSha256File provider);

// With a provider: its answer, or FileSystemError "cannot read" with the path
// when it answers none (no second try). Without one: FileSystemError for a
// file that cannot be opened, "readSync failed" (path, errno) for a failed read.
std::string sha256File(const std::filesystem::path& path);
// The folder digest above. Errors listing the folder or hashing a file
// propagate; a link cycle is a FileSystemError.
std::string sha256Dir(const std::filesystem::path& folder);
// sha256Dir for a folder (a link to a folder counts as one), else sha256File.
std::string sha256Path(const std::filesystem::path& path);

struct PackageFile {
  std::string relativePath;        // "/"-separated, relative to the folder
  std::filesystem::path fullPath;  // the folder joined with the relative path
};

// The files under folder, listed recursively following links (a link to a file
// counts as that file; links to folders are entered), without any file named
// exactly ".DS_Store", sorted by compareBytes of the relative paths. A link
// that leads back into a folder being listed is a FileSystemError.
std::vector<PackageFile> packageFiles(const std::filesystem::path& folder);

// Unsigned byte order: negative, zero or positive; at the first difference,
// a's byte minus b's byte; a prefix sorts first (a's length minus b's length).
int compareBytes(std::string_view a, std::string_view b) noexcept;

}  // namespace velkora
