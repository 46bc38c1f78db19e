#include "velkora/formats/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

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

}  // namespace velkora
