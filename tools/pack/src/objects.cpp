/*
 * Packs single files or whole folders into gzip objects whose bytes depend only on their content.
 * Data is streamed in blocks through one gzip writer, so file size does not drive memory use. For
 * a folder, each file contributes a tar header with fixed owner, mode and time, its contents and
 * zero padding, in the order packageFiles returns. The writer must be finished explicitly, which
 * ends the stream and yields the compressed size.
 */
#include "objects.hpp"

#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>

#include "velkora/formats/errors.hpp"
#include "velkora/formats/hashing.hpp"

namespace velkora::pack {

namespace {

// A deflate stream with a fixed gzip header (time 0, no name, OS "unknown"),
// so the object's bytes depend on its content only.
class GzipWriter {
 public:
  explicit GzipWriter(const std::filesystem::path& target) : path_(target), out_(target, std::ios::binary | std::ios::trunc) {
    if (!out_) throw FileSystemError("cannot create", target.string(), errno);
    // Zeroed allocator fields make zlib use its default allocation functions.
    std::memset(&z_, 0, sizeof z_);
    // Window bits 15 select a 32 KiB window, and the added 16 asks for a gzip wrapper instead of a
    // zlib one.
    if (deflateInit2(&z_, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
      throw StateError("deflateInit2 failed");
    std::memset(&header_, 0, sizeof header_);
    header_.os = 255;
    // zlib keeps this pointer and reads it when the first output is produced, so the header has to
    // be a member that outlives this call.
    deflateSetHeader(&z_, &header_);
  }
  ~GzipWriter() { deflateEnd(&z_); }
  GzipWriter(const GzipWriter&) = delete;
  GzipWriter& operator=(const GzipWriter&) = delete;

  void write(const std::uint8_t* data, std::size_t n) { pump(data, n, Z_NO_FLUSH); }
  std::int64_t finish() {
    pump(nullptr, 0, Z_FINISH);
    out_.flush();
    if (!out_) throw FileSystemError("cannot write", path_.string(), errno);
    return written_;
  }

 private:
  void pump(const std::uint8_t* data, std::size_t n, int flush) {
    z_.next_in = const_cast<Bytef*>(data);
    z_.avail_in = static_cast<uInt>(n);
    std::uint8_t buf[1 << 16];
    int rc = Z_OK;
    do {
      z_.next_out = buf;
      z_.avail_out = sizeof buf;
      rc = deflate(&z_, flush);
      // Z_BUF_ERROR is deliberately let through: it only means no progress was possible, as after
      // an empty write or when the last round filled the buffer exactly.
      if (rc == Z_STREAM_ERROR) throw StateError("deflate failed");
      const std::size_t have = sizeof buf - z_.avail_out;
      out_.write(reinterpret_cast<const char*>(buf), static_cast<std::streamsize>(have));
      written_ += static_cast<std::int64_t>(have);
    } while (z_.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
    if (!out_) throw FileSystemError("cannot write", path_.string(), errno);
  }

  std::filesystem::path path_;
  std::ofstream out_;
  z_stream z_;
  gz_header header_;
  std::int64_t written_ = 0;
};

void streamFile(const std::filesystem::path& source, GzipWriter& gz) {
  std::ifstream in(source, std::ios::binary);
  if (!in) throw FileSystemError("cannot open", source.string(), errno);
  std::vector<char> buf(1 << 20);
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    const auto got = in.gcount();
    // The last read usually comes up short and fails the stream, yet its bytes still count, so
    // they are written before the loop tests the state again.
    if (got > 0) gz.write(reinterpret_cast<const std::uint8_t*>(buf.data()), static_cast<std::size_t>(got));
  }
  if (in.bad()) throw FileSystemError("cannot read", source.string(), errno);
}

// Fills digits from the right: 0644 in a field of 8 becomes "0000644" and a NUL. Whatever is left
// of the value did not fit; a 12-byte size field ends just below 8 GiB.
void octal(std::uint8_t* field, std::size_t width, std::uint64_t value) {
  // width - 1 octal digits and a terminating NUL.
  for (std::size_t i = width - 1; i-- > 0;) {
    field[i] = static_cast<std::uint8_t>('0' + (value & 7));
    value >>= 3;
  }
  field[width - 1] = 0;
  if (value != 0) throw ArgumentError("tar field overflow");
}

}  // namespace

std::vector<std::uint8_t> ustarHeader(std::string_view path, std::uint64_t size) {
  std::vector<std::uint8_t> h(512, 0);
  std::string_view name = path, prefix;
  if (path.size() > 100) {
    // Looks for the last slash at index 155 or lower, so the prefix fits its 155 bytes; the rest
    // must fit the 100-byte name. The slash itself is stored in neither field.
    const auto cut = path.rfind('/', 155);
    if (cut == std::string_view::npos || path.size() - cut - 1 > 100) throw ArgumentError("tar path too long: " + std::string(path));
    prefix = path.substr(0, cut);
    name = path.substr(cut + 1);
  }
  std::memcpy(h.data(), name.data(), name.size());
  octal(h.data() + 100, 8, 0644);
  octal(h.data() + 108, 8, 0);
  octal(h.data() + 116, 8, 0);
  octal(h.data() + 124, 12, size);
  octal(h.data() + 136, 12, 0);
  h[156] = '0';
  std::memcpy(h.data() + 257, "ustar", 6);
  h[263] = '0';
  h[264] = '0';
  if (!prefix.empty()) std::memcpy(h.data() + 345, prefix.data(), prefix.size());
  // The checksum is computed with its own field read as blanks.
  std::memset(h.data() + 148, ' ', 8);
  unsigned sum = 0;
  for (std::uint8_t b : h) sum += b;
  // Six digits and a NUL, followed by a blank, as the format lays this field out. The largest
  // possible sum, 512 * 255 = 130560, fits six octal digits.
  octal(h.data() + 148, 7, sum);
  h[155] = ' ';
  return h;
}

std::int64_t gzipFile(const std::filesystem::path& source, const std::filesystem::path& target) {
  GzipWriter gz(target);
  streamFile(source, gz);
  return gz.finish();
}

std::int64_t gzipTarFolder(const std::filesystem::path& folder, const std::filesystem::path& target) {
  GzipWriter gz(target);
  static const std::uint8_t zeros[1024] = {};
  for (const auto& file : packageFiles(folder)) {
    // The size is written ahead of the contents, so the file must not change until it has been
    // streamed.
    const auto size = static_cast<std::uint64_t>(std::filesystem::file_size(file.fullPath));
    const auto header = ustarHeader(file.relativePath, size);
    gz.write(header.data(), header.size());
    streamFile(file.fullPath, gz);
    // Pads to the next 512-byte boundary: 1000 bytes need 24 more, and the outer modulo makes it 0
    // for 1024.
    gz.write(zeros, (512 - size % 512) % 512);
  }
  // Two zero blocks of 512 bytes mark the end of a tar archive.
  gz.write(zeros, sizeof zeros);
  return gz.finish();
}

}  // namespace velkora::pack
