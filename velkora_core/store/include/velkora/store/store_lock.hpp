// The component store's lock: keeps benchmark runs and downloads of one data
// folder apart, across processes and within one thread.
//
// An exclusive, non-waiting flock on data/store/lock, held on a descriptor
// opened with O_CLOEXEC so that worker programs started while it is held
// never inherit it (a lock a child keeps would outlive its holder). The
// operating system drops it when the holder ends, so a crash never leaves the
// store locked. Each thread also remembers the lock paths it holds, so the
// same thread asking twice is refused without touching the file.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "velkora/formats/errors.hpp"
#include "velkora/store/fetch_failure.hpp"  // FetchBusy, raised when tryAcquire answers none

namespace velkora {

// One held lock. Move-only; releasing happens exactly once, by release() or,
// failing that, by the destructor (which swallows an unlock failure).
// A lock belongs to the thread that acquired it: release it there.
class StoreLock {
 public:
  // Creates the parent folders and the (empty) lock file as needed, and takes
  // the lock without waiting. None exactly when the store is busy: another
  // process (or another open of the file in this process) holds it, or this
  // thread already holds the path. Any other failure (the folder or the file
  // cannot be created or opened, a file system without locks) is no busy
  // store: FileSystemError naming the path that failed.
  static std::optional<StoreLock> tryAcquire(const std::filesystem::path& lockPath);

  StoreLock(StoreLock&& other) noexcept;
  StoreLock& operator=(StoreLock&& other) noexcept;
  StoreLock(const StoreLock&) = delete;
  StoreLock& operator=(const StoreLock&) = delete;
  ~StoreLock();

  // Unlocks and closes the file and forgets the path. When unlocking fails
  // the file is still closed and the path forgotten, then FileSystemError is
  // thrown. Calling it again does nothing.
  void release();

  const std::filesystem::path& path() const noexcept { return path_; }
  bool held() const noexcept { return fd_ >= 0; }

 private:
  StoreLock(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::filesystem::path path_;
};

}  // namespace velkora
