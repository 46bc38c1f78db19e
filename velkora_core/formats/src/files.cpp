#include "velkora/formats/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "velkora/formats/errors.hpp"
#include "velkora/formats/scope_guard.hpp"

namespace velkora {

namespace {

SmallFile unusable(std::string why) {
  SmallFile out;
  out.state = SmallFile::State::unusable;
  out.why = std::move(why);
  return out;
}

const char* kindOf(mode_t mode) {
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  return "not a regular file";
}

}  // namespace

SmallFile readSmallFile(const std::filesystem::path& path, std::uintmax_t maxBytes) {
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    const int err = errno;
    struct stat link {};
    if (err == ENOENT && ::lstat(path.c_str(), &link) != 0) return {};
    return unusable(std::strerror(err));
  }
  ScopeGuard closeFile([fd] { ::close(fd); });
  struct stat st {};
  if (::fstat(fd, &st) != 0) return unusable(std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return unusable(kindOf(st.st_mode));
  if (static_cast<std::uintmax_t>(st.st_size) > maxBytes) {
    return unusable("larger than " + std::to_string(maxBytes) + " bytes");
  }
  SmallFile out;
  out.bytes.reserve(static_cast<std::size_t>(st.st_size));
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return unusable(std::strerror(errno));
    }
    out.bytes.append(buffer, static_cast<std::size_t>(n));
    // A file that grows while it is read is no document of ours either.
    if (out.bytes.size() > maxBytes) return unusable("larger than " + std::to_string(maxBytes) + " bytes");
  }
  out.state = SmallFile::State::read;
  return out;
}

void createFolders(const std::filesystem::path& folder) {
  std::error_code ec;
  if (folder.empty() || std::filesystem::is_directory(folder, ec)) return;
  const std::filesystem::path parent = folder.parent_path();
  if (parent != folder) createFolders(parent);
  if (::mkdir(folder.c_str(), kFolderMode) == 0) return;
  const int err = errno;
  // Made meanwhile by someone else is as good as made here.
  if (err == EEXIST && std::filesystem::is_directory(folder, ec)) return;
  throw FileSystemError("Creation failed", folder.string(), err == EEXIST ? ENOTDIR : err);
}

void replaceFile(const std::filesystem::path& path, std::string_view bytes, const std::filesystem::path& tmp) {
  const std::string tmpName = tmp.string();
  const int fd = ::open(tmpName.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kFileMode);
  if (fd < 0) throw FileSystemError("Cannot open file", tmpName, errno);
  // From here the temporary is ours: every failure removes it, so a full or
  // broken disk never leaves a half-written (or empty) one behind.
  bool open = true;
  const auto fail = [&](const char* what, const std::string& where) {
    const int err = errno;
    if (open) ::close(fd);
    ::unlink(tmpName.c_str());
    throw FileSystemError(what, where, err);
  };
  // A temporary left by an earlier failure keeps its mode through O_TRUNC.
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 07777 & ~kFileMode) != 0 &&
      ::fchmod(fd, st.st_mode & kFileMode) != 0) {
    fail("Cannot set the mode of file", tmpName);
  }
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("Cannot write file", tmpName);
    }
    written += static_cast<std::size_t>(n);
  }
  // The data must be on the disk before the rename makes it the document:
  // otherwise a crash can leave an empty file under the real name.
  if (::fsync(fd) != 0) fail("Cannot flush file", tmpName);
  open = false;
  if (::close(fd) != 0) fail("Cannot close file", tmpName);
  if (std::rename(tmpName.c_str(), path.c_str()) != 0) fail("Cannot rename file", path.string());
}

}  // namespace velkora
