// flock on an O_CLOEXEC descriptor, plus the per-thread set of held paths.
#include "velkora/store/store_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <system_error>

#include "velkora/formats/files.hpp"

namespace velkora {

namespace fs = std::filesystem;

namespace {

std::set<std::string>& heldByThisThread() {
  thread_local std::set<std::string> held;
  return held;
}

}  // namespace

std::optional<StoreLock> StoreLock::tryAcquire(const fs::path& lockPath) {
  const std::string key = lockPath.lexically_normal().string();
  if (!heldByThisThread().insert(key).second) return std::nullopt;
  int fd = -1;
  // Gives up the attempt; throws the failure unless it is `busy`.
  const auto giveUp = [&](const char* what, const fs::path& where, int err) -> std::optional<StoreLock> {
    if (fd >= 0) ::close(fd);
    heldByThisThread().erase(key);
    if (err == EWOULDBLOCK) return std::nullopt;
    throw FileSystemError(what, where.string(), err);
  };
  try {
    createFolders(lockPath.parent_path());
  } catch (const FileSystemError& e) {
    return giveUp("Cannot create the store folder", e.path(), e.osError());
  }
  do {
    fd = ::open(lockPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, kFileMode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return giveUp("Cannot open the store lock", lockPath, errno);
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return giveUp("Cannot lock the store", lockPath, errno);
  return StoreLock(fd, lockPath);
}

StoreLock::StoreLock(StoreLock&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) { other.fd_ = -1; }

StoreLock& StoreLock::operator=(StoreLock&& other) noexcept {
  if (this != &other) {
    try {
      release();
    } catch (const FileSystemError&) {
      // The file is closed and the path forgotten; nobody to tell.
    }
    fd_ = other.fd_;
    path_ = std::move(other.path_);
    other.fd_ = -1;
  }
  return *this;
}

StoreLock::~StoreLock() {
  try {
    release();
  } catch (const FileSystemError&) {
    // Closing the descriptor below dropped the lock anyway.
  }
}

void StoreLock::release() {
  if (fd_ < 0) return;
  const int rc = ::flock(fd_, LOCK_UN);
  const int err = errno;
  ::close(fd_);
  fd_ = -1;
  heldByThisThread().erase(path_.lexically_normal().string());
  if (rc != 0) throw FileSystemError("Cannot unlock file", path_.string(), err);
}

}  // namespace velkora
