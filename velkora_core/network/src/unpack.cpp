/*
 * Turns a downloaded gzip part into a finished file or folder and puts it in place only after its
 * hash matches. Bytes flow in chunks: readChunks reads the part, GzipInflater::feed inflates each
 * chunk into a sink, and the sink writes either to one OutFile or to TarExtractor::write, which
 * cuts the stream into entries. Both decoders keep their place in a State between calls, so a
 * chunk may end anywhere, and finish must be called at the end to catch a cut stream.
 * unpackComponent runs this on a temporary path beside the destination and turns errors into fetch
 * failures.
 */
#include "velkora/network/unpack.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include "velkora/formats/files.hpp"
#include "velkora/formats/hashing.hpp"
#include "velkora/formats/json_utf8.hpp"
#include "velkora/formats/scope_guard.hpp"
#include "velkora/store/fetch_failure.hpp"

namespace velkora {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kBlock = 512;
constexpr std::size_t kReadChunk = 1 << 16;
// Headers and padding a legitimate archive needs per entry, at most.
constexpr std::int64_t kOverheadPerEntry = 2 * kBlock;
// Far more entries than a model package has; a header flood stops here.
constexpr std::int64_t kMaxEntries = 1 << 16;

// A file written with plain descriptors: never through a link, closed in
// every outcome.
class OutFile {
 public:
  explicit OutFile(const fs::path& path) : path_(path) {
    do {
      fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    } while (fd_ < 0 && errno == EINTR);
    if (fd_ < 0) {
      const int err = errno;
      throw FileSystemError("Cannot create file", path.string(), err);
    }
  }
  ~OutFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  OutFile(const OutFile&) = delete;
  OutFile& operator=(const OutFile&) = delete;

  void write(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        const int err = errno;
        throw FileSystemError("Cannot write file", path_.string(), err);
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  void close() {
    const int rc = ::close(fd_);
    const int err = errno;
    // Cleared even when close failed, so the destructor does not close the same number a second
    // time; by then it may belong to another file.
    fd_ = -1;
    if (rc != 0) throw FileSystemError("Cannot close file", path_.string(), err);
  }

 private:
  fs::path path_;
  int fd_ = -1;
};

// Reads a file in chunks, handing each to `chunk`.
void readChunks(const fs::path& path, const std::function<void(std::string_view)>& chunk) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    const int err = errno;
    throw FileSystemError("Cannot open file", path.string(), err);
  }
  // The callback may throw, so the descriptor is closed by a guard and not at the return.
  ScopeGuard closeFd([fd] { ::close(fd); });
  std::vector<char> buffer(kReadChunk);
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      throw FileSystemError("Cannot read file", path.string(), err);
    }
    if (n == 0) return;
    chunk(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
  }
}

// A tar text field ends at its first NUL, but one that fills its whole width has none, so the
// width bounds the scan.
std::string fieldText(const unsigned char* field, std::size_t width) {
  std::size_t n = 0;
  while (n < width && field[n] != 0) ++n;
  return std::string(reinterpret_cast<const char*>(field), n);
}

// Reads an octal number with blanks around it allowed; an empty or all-blank field counts as 0.
// "00000001750" gives 512 + 7 * 64 + 5 * 8 = 1000.
std::int64_t octalSize(const unsigned char* field) {
  std::string text = fieldText(field, 12);
  const auto b = text.find_first_not_of(' ');
  const auto e = text.find_last_not_of(' ');
  text = b == std::string::npos ? "" : text.substr(b, e - b + 1);
  std::int64_t size = 0;
  for (char c : text) {
    if (c < '0' || c > '7') throw ArchiveError("bad tar entry size");
    if (size > (INT64_MAX >> 3)) throw ArchiveError("bad tar entry size");
    size = size * 8 + (c - '0');
  }
  return size;
}

// The entry path as components inside the root: "" and "." dropped, ".."
// taking one back; none when it is absolute or climbs out.
std::optional<fs::path> containedPath(const std::string& entry) {
  if (entry.empty() || entry.front() == '/') return std::nullopt;
  std::vector<std::string> parts;
  std::size_t at = 0;
  // The <= lets the last part through: with no slash left, slash becomes entry.size() and at ends
  // one past it. "a/./b/../c/" comes out as "a/c", while "a/../../b" fails at its second "..".
  while (at <= entry.size()) {
    const std::size_t slash = std::min(entry.find('/', at), entry.size());
    const std::string part = entry.substr(at, slash - at);
    if (part == "..") {
      if (parts.empty()) return std::nullopt;
      parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    at = slash + 1;
  }
  fs::path out;
  for (const std::string& p : parts) out /= p;
  return out;
}

}  // namespace

// ---- gzip ----

struct GzipInflater::State {
  z_stream z{};
  bool ended = false;  // the last member ended and nothing followed yet
  bool any = false;    // some input was fed
};

GzipInflater::GzipInflater() : state_(std::make_unique<State>()) {
  // 15 is the largest window, and adding 16 makes zlib expect a gzip header and trailer.
  if (inflateInit2(&state_->z, 15 + 16) != Z_OK) throw StateError("inflateInit2 failed");
}

GzipInflater::~GzipInflater() { inflateEnd(&state_->z); }

void GzipInflater::feed(std::string_view compressed, const ByteSink& sink) {
  State& s = *state_;
  std::array<unsigned char, kReadChunk> out;
  s.z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
  s.z.avail_in = static_cast<uInt>(compressed.size());
  if (!compressed.empty()) s.any = true;
  // Until the input is used up and zlib holds no more output for it.
  for (;;) {
    // A gzip file may hold several members back to back. The reset waits until more input shows
    // up, so a stream that stops after a whole member leaves ended true for finish.
    if (s.ended) {
      if (s.z.avail_in == 0) break;
      // Another member follows.
      if (inflateReset(&s.z) != Z_OK) throw StateError("inflateReset failed");
      s.ended = false;
    }
    s.z.next_out = out.data();
    s.z.avail_out = static_cast<uInt>(out.size());
    const int rc = inflate(&s.z, Z_NO_FLUSH);
    // Z_BUF_ERROR only says that no progress was possible with the input and space at hand, so it
    // is no fault in the data.
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
      throw ArchiveError(s.z.msg != nullptr ? s.z.msg : "malformed gzip stream");
    }
    // A chunk that inflates to 150000 bytes comes out in rounds of 65536, 65536 and 18928. If the
    // member goes on, one more round yields nothing and ends the loop.
    const std::size_t have = out.size() - s.z.avail_out;
    if (have > 0) sink(std::string_view(reinterpret_cast<const char*>(out.data()), have));
    if (rc == Z_STREAM_END) {
      s.ended = true;
    } else if (have == 0) {
      break;  // everything fed is used; more input is needed
    }
  }
}

void GzipInflater::finish() {
  if (!state_->ended) throw ArchiveError(state_->any ? "truncated gzip stream" : "empty gzip stream");
}

// ---- tar ----

struct TarExtractor::State {
  fs::path root;
  std::int64_t maxDataBytes;
  std::int64_t dataBytes = 0;  // file data written so far
  std::int64_t decoded = 0;    // every byte seen so far
  std::int64_t entries = 0;
  std::string header;            // a header block being gathered
  std::int64_t owed = 0;         // data bytes of the current entry still to come
  std::int64_t padding = 0;      // padding bytes still to skip
  std::unique_ptr<OutFile> out;  // the current entry's file, when it has data
  bool ended = false;
};

TarExtractor::TarExtractor(fs::path root, std::int64_t maxDataBytes) : state_(std::make_unique<State>()) {
  state_->maxDataBytes = maxDataBytes;
  createFolders(root);
  std::error_code ec;
  state_->root = fs::absolute(root, ec).lexically_normal();
}

TarExtractor::~TarExtractor() = default;

// Works through three states in this order: file data still owed, then padding, then a header. The
// counters and the partial header live in State, so an entry may be spread over many calls.
void TarExtractor::write(std::string_view decoded) {
  State& s = *state_;
  if (s.ended) return;  // past the end block: read and ignored
  s.decoded += static_cast<std::int64_t>(decoded.size());
  while (!decoded.empty() && !s.ended) {
    if (s.owed > 0) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::int64_t>(s.owed, decoded.size()));
      s.out->write(decoded.substr(0, n));
      decoded.remove_prefix(n);
      s.owed -= static_cast<std::int64_t>(n);
      if (s.owed == 0) {
        s.out->close();
        s.out.reset();
      }
      continue;
    }
    if (s.padding > 0) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::int64_t>(s.padding, decoded.size()));
      decoded.remove_prefix(n);
      s.padding -= static_cast<std::int64_t>(n);
      continue;
    }
    const std::size_t take = std::min(kBlock - s.header.size(), decoded.size());
    s.header.append(decoded.substr(0, take));
    decoded.remove_prefix(take);
    if (s.header.size() < kBlock) break;

    const auto* h = reinterpret_cast<const unsigned char*>(s.header.data());
    // One block of zeros is enough to end the archive; the second one that tar writers add is
    // ignored with the rest.
    if (std::all_of(h, h + kBlock, [](unsigned char c) { return c == 0; })) {
      s.ended = true;
      break;
    }
    if (++s.entries > kMaxEntries) throw ArchiveError("tar archive holds too many entries");
    std::string name = fieldText(h, 100);
    const std::string prefix = fieldText(h + 345, 155);
    const std::string path = prefix.empty() ? name : prefix + "/" + name;
    if (detail::invalidUtf8At(path)) throw ArchiveError("tar entry name is not UTF-8");
    const std::int64_t size = octalSize(h + 124);
    const unsigned char type = h[156];
    // h points into header, so the name, size and type had to be copied out before this. The next
    // header then starts empty.
    s.header.clear();

    const std::optional<fs::path> rel = containedPath(path);
    if (!rel) throw ArchiveError("tar path leaves its folder: " + path);
    // NUL is the old mark for a plain file. Links, devices and extended headers are refused, so an
    // archive cannot create a link for a later entry to write through.
    if (type != 0 && type != '0' && type != '5') {
      throw ArchiveError("unsupported tar entry type " + std::to_string(type) + ": " + path);
    }
    const fs::path target = s.root / *rel;
    if (type == '5') {
      createFolders(target);
      continue;
    }
    // A path such as "a/.." is contained but comes out empty, which would name the root itself.
    if (rel->empty()) throw ArchiveError("tar file entry names its own folder: " + path);
    // The declared size is counted before the file is created, so an entry that goes over the
    // limit is refused before its data is written.
    s.dataBytes += size;
    if (s.dataBytes > s.maxDataBytes) throw ArchiveError("tar archive unpacks to more than its pinned size");
    createFolders(target.parent_path());
    s.out = std::make_unique<OutFile>(target);
    if (size == 0) {
      s.out->close();
      s.out.reset();
    }
    s.owed = size;
    // A size of 1000 leaves 488 bytes in its last block and needs 24 of padding. For 1024 the
    // inner result is 512, which the outer % turns into 0.
    s.padding = (static_cast<std::int64_t>(kBlock) - size % static_cast<std::int64_t>(kBlock)) %
                static_cast<std::int64_t>(kBlock);
  }
  // An entry costs a 512-byte header and up to 511 bytes of padding, which its 1024 covers. The 2
  // extra shares leave room for a header still being gathered: with 3 entries the allowance is
  // 5120 bytes.
  if (!s.ended && s.decoded > s.maxDataBytes + kOverheadPerEntry * (s.entries + 2)) {
    throw ArchiveError("tar archive unpacks to more than its pinned size");
  }
}

bool TarExtractor::ended() const noexcept { return state_->ended; }

void TarExtractor::finish() {
  State& s = *state_;
  // Stopping right after a complete entry is not enough; the end block must have been seen.
  if (s.owed > 0 || !s.ended) throw ArchiveError("truncated tar");
}

// ---- whole objects ----

void extractTarGz(const fs::path& archive, const fs::path& folder, std::int64_t maxDataBytes) {
  GzipInflater gzip;
  TarExtractor tar(folder, maxDataBytes);
  const ByteSink toTar = [&](std::string_view bytes) { tar.write(bytes); };
  // What follows the end block is ignored unread: the object's digest was
  // checked before, and a stream of zeros after it would only cost time.
  readChunks(archive, [&](std::string_view chunk) {
    if (!tar.ended()) gzip.feed(chunk, toTar);
  });
  // Once the tar has ended, later chunks are not fed, so the gzip stream may rightly be
  // unfinished. Otherwise gzip is asked first, so that a cut stream is reported as such and not as
  // a short tar.
  if (!tar.ended()) gzip.finish();
  tar.finish();
}

void gunzipFile(const fs::path& compressed, const fs::path& target, std::int64_t maxBytes) {
  GzipInflater gzip;
  OutFile out(target);
  std::int64_t written = 0;
  const ByteSink toFile = [&](std::string_view bytes) {
    written += static_cast<std::int64_t>(bytes.size());
    if (written > maxBytes) throw ArchiveError("the stream unpacks to more than its pinned size");
    out.write(bytes);
  };
  readChunks(compressed, [&](std::string_view chunk) { gzip.feed(chunk, toFile); });
  gzip.finish();
  out.close();
}

void unpackComponent(const fs::path& part, const MissingFile& file) {
  const fs::path& destination = file.path;
  const std::string destName = destination.filename().string();
  // Beside the destination, so that the rename stays within one folder.
  const fs::path tmp = destination.string() + ".unpack";
  const auto removeTmp = [&] {
    std::error_code ec;
    fs::remove_all(tmp, ec);
  };
  try {
    createFolders(destination.parent_path());
    std::error_code ec;
    // Clears what an interrupted run left behind; a leftover folder would also keep gunzipFile
    // from creating its file here.
    fs::remove_all(tmp, ec);
    if (ec) throw FileSystemError("Deletion failed", tmp.string(), ec.value());
    if (file.component.kind == "tar") {
      try {
        extractTarGz(part, tmp, file.component.size);
      } catch (const ArchiveError& e) {
        // Only an ArchiveError becomes FetchCorrupt here; other errors go on to the handlers
        // below.
        throw FetchCorrupt(part.filename().string() + ": " + e.message());
      }
    } else {
      try {
        gunzipFile(part, tmp, file.component.size);
      } catch (const ArchiveError& e) {
        throw FetchCorrupt(destName + ": " + e.message());
      }
    }
    if (sha256Path(tmp) != file.component.sha)
      throw FetchCorrupt(destName + ": the unpacked file did not match its pin.");
    // The old content goes only now that the new one has passed the hash check. It has to go
    // first, because a rename cannot replace a folder that still has content.
    fs::remove_all(destination, ec);
    if (ec) throw FileSystemError("Deletion failed", destination.string(), ec.value());
    fs::rename(tmp, destination, ec);
    if (ec) throw FileSystemError("Cannot rename file", tmp.string(), ec.value());
  } catch (const FileSystemError& e) {
    removeTmp();
    if (isDiskFullError(e.osError())) throw FetchNoSpace("The disk filled up while unpacking.");
    throw;
  } catch (const fs::filesystem_error& e) {
    removeTmp();
    if (isDiskFullError(e.code().value())) throw FetchNoSpace("The disk filled up while unpacking.");
    throw;
  } catch (...) {
    removeTmp();
    throw;
  }
}

}  // namespace velkora
