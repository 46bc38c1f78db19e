/*
 * Computes SHA-256 digests of memory, files and folders as hexadecimal text, using OpenSSL or, for
 * files, a provider set at run time. sha256Path chooses between the file and the folder route. The
 * folder route walks the tree, sorts the regular files by the bytes of their relative paths and
 * hashes one line per file, so the order in which the system lists entries has no effect. The
 * provider is the only state shared between calls and sits behind a mutex.
 */
#include "velkora/formats/hashing.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <utility>

#include "velkora/formats/errors.hpp"
#include "velkora/formats/scope_guard.hpp"

namespace velkora {

namespace {

// Files are read in pieces of this size, so memory use does not grow with the file.
constexpr std::size_t kChunkBytes = 4 * 1024 * 1024;

std::mutex gProviderMutex;
std::shared_ptr<const NativeSha256File> gProvider;  // guarded by gProviderMutex

// Hands out a shared copy, so the provider runs outside the lock and stays alive even if
// setNativeSha256File replaces it meanwhile.
std::shared_ptr<const NativeSha256File> currentProvider() {
  std::lock_guard lock(gProviderMutex);
  return gProvider;
}

std::string hexOf(const unsigned char* digest, unsigned int n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s(static_cast<std::size_t>(n) * 2, '0');
  for (unsigned int i = 0; i < n; ++i) {
    s[2 * i] = kHex[digest[i] >> 4];
    s[2 * i + 1] = kHex[digest[i] & 0xF];
  }
  return s;
}

using DirId = std::pair<dev_t, ino_t>;

// Depth-first walk using stat, so links to files and folders are followed. The set holds only the
// folders open on the current path: a folder reached through two separate links is listed twice,
// while one that leads back into itself is an error.
void listInto(const std::filesystem::path& dir, const std::string& relPrefix, std::set<DirId>& ancestors,
              std::vector<PackageFile>& out) {
  DIR* listing = ::opendir(dir.c_str());
  if (!listing) {
    const int err = errno;
    throw FileSystemError("Directory listing failed", dir.string(), err);
  }
  ScopeGuard closeListing([listing] { ::closedir(listing); });
  for (;;) {
    // readdir returns null both at the end and on failure, and only errno tells them apart, so it
    // is cleared before each call.
    errno = 0;
    const dirent* e = ::readdir(listing);
    if (!e) {
      if (const int err = errno; err != 0) throw FileSystemError("Directory listing failed", dir.string(), err);
      break;
    }
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::filesystem::path full = dir / name;
    struct stat st{};
    if (::stat(full.c_str(), &st) != 0) {
      const int err = errno;
      struct stat lst{};
      // A link that leads nowhere is not a file; anything else is a real failure.
      if (::lstat(full.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode) && (err == ENOENT || err == ELOOP)) continue;
      throw FileSystemError("Cannot stat file", full.string(), err);
    }
    const std::string rel = relPrefix.empty() ? name : relPrefix + "/" + name;
    // FIFOs, sockets and devices match neither branch and are left out of the list without an
    // error.
    if (S_ISDIR(st.st_mode)) {
      const DirId id{st.st_dev, st.st_ino};
      if (!ancestors.insert(id).second) throw FileSystemError("Link cycle in folder", full.string());
      listInto(full, rel, ancestors, out);
      ancestors.erase(id);
    } else if (S_ISREG(st.st_mode) && name != ".DS_Store") {
      out.push_back({rel, full});
    }
  }
}

}  // namespace

// ---------------------------------------------------------------- Sha256

struct Sha256::Impl {
  EVP_MD_CTX* ctx = nullptr;
  // Freeing a null context does nothing, so this also holds when the constructor throws for want
  // of one.
  ~Impl() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
  impl_->ctx = EVP_MD_CTX_new();
  if (!impl_->ctx || EVP_DigestInit_ex(impl_->ctx, EVP_sha256(), nullptr) != 1) {
    throw StateError("OpenSSL SHA-256 is unavailable");
  }
}

Sha256::~Sha256() = default;

void Sha256::update(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return;
  if (EVP_DigestUpdate(impl_->ctx, bytes.data(), bytes.size()) != 1) throw StateError("OpenSSL SHA-256 update failed");
}

void Sha256::update(std::string_view bytes) {
  update(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// Finishes the context and does not start it again, so call it once and add no bytes afterwards.
std::string Sha256::hexDigest() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_DigestFinal_ex(impl_->ctx, digest, &n) != 1) throw StateError("OpenSSL SHA-256 final failed");
  return hexOf(digest, n);
}

std::string sha256Hex(std::span<const std::uint8_t> bytes) {
  Sha256 h;
  h.update(bytes);
  return h.hexDigest();
}

std::string sha256Hex(std::string_view bytes) {
  Sha256 h;
  h.update(bytes);
  return h.hexDigest();
}

// ---------------------------------------------------------------- files

void setNativeSha256File(NativeSha256File provider) {
  // An empty function becomes a null pointer, which sends sha256File back to its own read loop.
  auto next = provider ? std::make_shared<const NativeSha256File>(std::move(provider)) : nullptr;
  std::lock_guard lock(gProviderMutex);
  gProvider = std::move(next);
}

std::string sha256File(const std::filesystem::path& path) {
  if (const auto provider = currentProvider()) {
    std::optional<std::string> digest = (*provider)(path.string());
    // A provider that gives no digest is a failure; the file is not tried again with the loop
    // below.
    if (!digest) throw FileSystemError("cannot read", path.string());
    return std::move(*digest);
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    throw FileSystemError("Cannot open file", path.string(), err);
  }
  ScopeGuard closeFile([fd] { ::close(fd); });
  Sha256 h;
  std::vector<std::uint8_t> chunk(kChunkBytes);
  for (;;) {
    const ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0) {
      const int err = errno;
      if (err == EINTR) continue;
      throw FileSystemError("readSync failed", path.string(), err);
    }
    if (n == 0) break;
    h.update(std::span<const std::uint8_t>(chunk.data(), static_cast<std::size_t>(n)));
  }
  return h.hexDigest();
}

std::vector<PackageFile> packageFiles(const std::filesystem::path& folder) {
  struct stat st{};
  if (::stat(folder.c_str(), &st) != 0) {
    const int err = errno;
    throw FileSystemError("Directory listing failed", folder.string(), err);
  }
  // The root is its own first ancestor, so a link inside it that points back to it is caught.
  std::set<DirId> ancestors{{st.st_dev, st.st_ino}};
  std::vector<PackageFile> files;
  listInto(folder, "", ancestors, files);
  std::sort(files.begin(), files.end(), [](const PackageFile& a, const PackageFile& b) {
    return compareBytes(a.relativePath, b.relativePath) < 0;
  });
  return files;
}

std::string sha256Dir(const std::filesystem::path& folder) {
  Sha256 h;
  for (const PackageFile& f : packageFiles(folder)) {
    // The line is path, NUL, digest, line feed. A path cannot contain NUL, so the end of the path
    // is unambiguous.
    std::string line = f.relativePath;
    line.push_back('\0');
    line += sha256File(f.fullPath);
    line.push_back('\n');
    h.update(line);
  }
  return h.hexDigest();
}

std::string sha256Path(const std::filesystem::path& path) {
  struct stat st{};
  // A path that cannot be examined also goes to sha256File, which is left to deal with it.
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return sha256Dir(path);
  return sha256File(path);
}

// Bytes compare as unsigned, so those from 0x80 up sort after ASCII even where char is signed.
// With equal beginnings the shorter text comes first: "a" against "a/b" gives 1 - 3 = -2.
int compareBytes(std::string_view a, std::string_view b) noexcept {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const auto x = static_cast<unsigned char>(a[i]);
    const auto y = static_cast<unsigned char>(b[i]);
    if (x != y) return static_cast<int>(x) - static_cast<int>(y);
  }
  if (a.size() == b.size()) return 0;
  // Clamped because plain narrowing of a huge length difference could change its sign.
  const auto diff = static_cast<long long>(a.size()) - static_cast<long long>(b.size());
  return static_cast<int>(std::clamp<long long>(diff, INT32_MIN, INT32_MAX));
}

}  // namespace velkora
