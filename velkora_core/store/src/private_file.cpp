/*
 * Replaces a file whole: the bytes go into a randomly named sibling of the target, are flushed to
 * disk, and a rename then puts the sibling in place. A reader of the target path therefore finds
 * either the old content or the complete new one. A failed step throws, and the scope guard then
 * closes the descriptor and removes the sibling unless the rename has happened.
 */
#include "velkora/store/private_file.hpp"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "velkora/formats/errors.hpp"
#include "velkora/formats/files.hpp"
#include "velkora/formats/scope_guard.hpp"
#include "velkora/formats/text.hpp"

namespace velkora {

namespace fs = std::filesystem;

namespace {

// path + ".tmp-" + 16 random hexadecimal digits.
std::string uniqueTemporary(const fs::path& path) {
  unsigned char bytes[8];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw StateError("the secure random source failed");
  return path.string() + ".tmp-" + hexLower(bytes, sizeof bytes);
}

}  // namespace

std::optional<std::string> restrictToOwner(int fd) {
  if (::fchmod(fd, S_IRUSR | S_IWUSR) != 0) return std::string(std::strerror(errno));
  return std::nullopt;
}

void writePrivateFile(const fs::path& path, std::string_view bytes, const RestrictFileFn& restrict,
                      std::string_view restrictFailure) {
  if (path.has_parent_path()) createFolders(path.parent_path());
  const std::string tmp = uniqueTemporary(path);
  int fd;
  do {
    // O_EXCL turns an existing entry of this name into an error, so the bytes go only into a file
    // created here.
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    const int err = errno;
    throw FileSystemError("Cannot create file", tmp, err);
  }
  bool placed = false;
  ScopeGuard cleanUp([&] {
    if (fd >= 0) ::close(fd);
    if (!placed) ::unlink(tmp.c_str());
  });
  // Runs before the first write, so no content is in the file if the restriction fails.
  if (restrict) {
    if (const std::optional<std::string> why = restrict(fd)) {
      throw FileSystemError(std::string(restrictFailure) + ": " + *why, tmp);
    }
  }
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      throw FileSystemError("Cannot write file", tmp, err);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) {
    const int err = errno;
    throw FileSystemError("Cannot flush file", tmp, err);
  }
  // The descriptor is forgotten even when close fails, or the guard would close that number a
  // second time.
  const int closed = ::close(fd);
  const int closeErr = errno;
  fd = -1;
  if (closed != 0) throw FileSystemError("Cannot close file", tmp, closeErr);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    throw FileSystemError("Cannot rename file", path.string(), err);
  }
  placed = true;
}

}  // namespace velkora
