/*
 * Reads and writes small documents whole. Trouble with reading comes back as an empty result,
 * while trouble with writing reaches the caller as an error. The JSON reader takes its text from
 * the size-capped reader, so a missing, oversized or malformed file looks the same to its caller.
 */
#include "files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "velkora/formats/errors.hpp"
#include "velkora/formats/files.hpp"
#include "velkora/formats/pyjson.hpp"
#include "velkora/stats/clean.hpp"

namespace velkora::network_files {

namespace fs = std::filesystem;

std::optional<std::string> readSmallFile(const fs::path& path, std::size_t limit) {
  // Opened without blocking so that a FIFO in the file's place never hangs
  // the reader; only a regular file is read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> out;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uintmax_t>(st.st_size) <= limit) {
    // One byte more than the limit tells a file that grew past it.
    std::string bytes(static_cast<std::size_t>(st.st_size) + 1, '\0');
    // The spare byte lets the end be seen without growing: a steady 10-byte file gets an 11-byte
    // buffer, and the second read returns 0.
    std::size_t done = 0;
    bool ok = true;
    for (;;) {
      if (done == bytes.size()) {
        // Here done is limit + 1, so the check after the loop drops the file.
        if (bytes.size() > limit) break;
        bytes.resize(std::min(limit + 1, bytes.size() + 65536));
      }
      const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // Zero is the end of the file; a negative count discards what was read so far.
        ok = n == 0;
        break;
      }
      done += static_cast<std::size_t>(n);
    }
    if (ok && done <= limit) {
      bytes.resize(done);
      out = std::move(bytes);
    }
  }
  ::close(fd);
  return out;
}

std::optional<Map> readJsonObject(const fs::path& path) {
  const std::optional<std::string> text = readSmallFile(path);
  if (!text) return std::nullopt;
  try {
    Value doc = parseJson(*text);
    if (!doc.isMap()) return std::nullopt;
    return std::move(doc.asMap());
  } catch (const Error&) {
    return std::nullopt;
  }
}

void writeDocument(const fs::path& path, const Value& document) {
  createFolders(path.parent_path());
  atomicWrite(path, pyJsonDumps(document));
}

}  // namespace velkora::network_files
