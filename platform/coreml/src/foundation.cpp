// Error objects, the file manager and atomic writes.
#include "velkora/coreml/foundation.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "velkora/formats/errors.hpp"
#include "velkora/formats/files.hpp"

namespace velkora::coreml {

namespace fs = std::filesystem;

// Provides the error type's text and throwing helpers, and the file operations the rest of the
// layer uses. File failures are mostly turned into an NSErrorException carrying the POSIX code,
// while enumerate and contentsAtPath answer an empty optional instead. Moves across file systems
// and atomic writes share one pattern: the new content is built under a temporary name beside the
// destination and then renamed into place.
std::string NSError::description() const {
  return "Error Domain=" + domain + " Code=" + std::to_string(code) + " \"" + localizedDescription + "\"";
}

void throwError(const std::string& domain, std::int64_t code, std::string description) {
  throw NSErrorException(NSError{domain, code, std::move(description)});
}

namespace {

[[noreturn]] void throwPosix(int err, const std::string& what, const fs::path& p) {
  throwError(kPOSIXErrorDomain, err, what + " \"" + p.string() + "\": " + std::strerror(err));
}

}  // namespace

NSFileManager& NSFileManager::defaultManager() {
  static NSFileManager manager;
  return manager;
}

void NSFileManager::setMoverForTesting(NSMover mover) { mover_ = std::move(mover); }

bool NSFileManager::fileExistsAtPath(const fs::path& p) const {
  struct stat st{};
  // lstat looks at the entry itself, so a link whose target is gone still exists here.
  return ::lstat(p.c_str(), &st) == 0;
}

void NSFileManager::removeItemAtPath(const fs::path& p) const {
  std::error_code ec;
  // remove_all treats a missing path as success, so absence has to be checked for separately.
  if (!fileExistsAtPath(p)) throwPosix(ENOENT, "cannot remove", p);
  fs::remove_all(p, ec);
  if (ec) throwPosix(ec.value(), "cannot remove", p);
}

void NSFileManager::createDirectoryAtPath(const fs::path& p, bool withIntermediateDirectories) const {
  // Folders are made with the system's folder mode: never writable by group
  // or others, whatever the umask allows.
  if (withIntermediateDirectories) {
    try {
      createFolders(p);
    } catch (const FileSystemError& e) {
      throwPosix(e.osError(), "cannot create folder", e.path());
    }
  } else if (::mkdir(p.c_str(), kFolderMode) != 0) {
    throwPosix(errno, "cannot create folder", p);
  }
}

void NSFileManager::moveItemAtPath(const fs::path& from, const fs::path& to) const {
  // rename would silently replace an existing file, so the destination is checked first.
  if (fileExistsAtPath(to)) throwPosix(EEXIST, "cannot move onto existing item", to);
  // A mover set for testing answers like errno, with 0 for success, so returning EXDEV from it
  // leads into the copy path below.
  const int err = mover_ ? mover_(from, to) : (::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno);
  if (err == 0) return;
  if (err != EXDEV) throwPosix(err, "cannot move", from);
  // Another file system: copy the whole tree beside the destination first,
  // so a failed copy never leaves a half-written destination.
  static std::atomic<unsigned> serial{0};
  fs::path staging = to;
  // The name lies beside the destination so that the final rename stays within one file system.
  // The process id and serial keep concurrent moves apart, as in "b.copying.812.0".
  staging += ".copying." + std::to_string(::getpid()) + "." + std::to_string(serial++);
  std::error_code ec;
  fs::copy(from, staging, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
  if (ec) {
    // A separate code keeps the cleanup from overwriting the error that is about to be reported.
    std::error_code ignored;
    fs::remove_all(staging, ignored);
    throwPosix(ec.value(), "cannot copy", from);
  }
  if (::rename(staging.c_str(), to.c_str()) != 0) {
    const int e = errno;
    std::error_code ignored;
    fs::remove_all(staging, ignored);
    throwPosix(e, "cannot move", staging);
  }
  // The destination is complete by now; a failure here reports an error with the destination in
  // place and the source possibly partly removed.
  fs::remove_all(from, ec);
  if (ec) throwPosix(ec.value(), "cannot remove", from);
}

std::optional<std::vector<NSDirectoryItem>> NSFileManager::enumerate(const fs::path& root) const {
  std::error_code ec;
  fs::recursive_directory_iterator it(root, fs::directory_options::none, ec);
  if (ec) return std::nullopt;
  std::vector<NSDirectoryItem> items;
  for (const fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return std::nullopt;
    NSDirectoryItem item;
    item.url = it->path();
    struct stat st{};
    // An entry that vanishes before lstat is still listed, with its remaining fields at their
    // defaults. Links are not followed, so they do not count as regular files.
    if (::lstat(item.url.c_str(), &st) == 0) {
      item.isRegularFile = S_ISREG(st.st_mode);
      item.fileSize = static_cast<std::int64_t>(st.st_size);
      item.modificationSeconds =
          static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
      item.systemNumber = static_cast<std::uint64_t>(st.st_dev);
      item.fileNumber = static_cast<std::uint64_t>(st.st_ino);
    }
    items.push_back(std::move(item));
  }
  // A failed increment moves the iterator to the end, which leaves the loop before the check in
  // its body can see the error.
  if (ec) return std::nullopt;
  return items;
}

std::optional<std::string> NSFileManager::contentsAtPath(const fs::path& p) const {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  // The input stream is tested, not `ss`: inserting an empty file sets the fail bit on `ss`, yet
  // the right answer there is an empty string.
  if (in.bad()) return std::nullopt;
  return ss.str();
}

void writeAtomically(const fs::path& path, const std::string& text) {
  static std::atomic<unsigned> serial{0};
  fs::path tmp = path;
  tmp += ".tmp." + std::to_string(::getpid()) + "." + std::to_string(serial++);
  // Written with the system's file mode, flushed, then renamed into place.
  try {
    replaceFile(path, text, tmp);
  } catch (const FileSystemError& e) {
    // The path in the error tells the step: the target itself means the replacement failed,
    // another path means the temporary file did.
    throwPosix(e.osError(), e.path() == path.string() ? "cannot replace" : "cannot write", e.path());
  }
}

}  // namespace velkora::coreml
