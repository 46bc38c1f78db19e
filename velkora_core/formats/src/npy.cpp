/*
 * Reads and writes NumPy .npy buffers and .npz archives, holding the latter as an ordered map from
 * name to array. Decoding first runs parseNpy, which checks preamble, header text, dtype, shape
 * and data length; only then is an array built, by copying the data out or by taking over an
 * expanded member's buffer. Encoding builds a padded header and puts the array's raw bytes after
 * it. The header is searched for its three keys and not parsed as a Python dictionary. Fortran
 * order is refused, as are big-endian multi-byte elements.
 */
#include "velkora/formats/npy.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>

#include "velkora/formats/errors.hpp"
#include "velkora/formats/files.hpp"
#include "velkora/formats/json_utf8.hpp"
#include "velkora/formats/scope_guard.hpp"
#include "velkora/formats/zip.hpp"

namespace velkora {

namespace {

constexpr std::uint8_t kMagic[6] = {0x93, 'N', 'U', 'M', 'P', 'Y'};

// Written type codes, by DType index.
constexpr const char* kWrittenCodes[DType::kCount] = {"<f2", "<f4", "<f8", "|i1", "<i2", "<i4",
                                                      "<i8", "|u1", "<u2", "<u4", "<u8", "|b1"};

// ---------------------------------------------------------------- header text

// Length of the white-space character at s[pos] (ASCII white space and the
// Unicode spaces a regular-expression \s matches), or 0.
std::size_t spaceAt(std::string_view s, std::size_t pos) {
  if (pos >= s.size()) return 0;
  const auto c = static_cast<unsigned char>(s[pos]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  // substr stops at the end of the text, so a sequence cut short there compares unequal instead of
  // reading past it.
  auto is = [&](std::string_view seq) { return s.substr(pos, seq.size()) == seq; };
  if (c == 0xC2 && is("\xC2\xA0")) return 2;          // U+00A0
  if (c == 0xE1 && is("\xE1\x9A\x80")) return 3;      // U+1680
  if (c == 0xE2 && pos + 2 < s.size()) {
    const auto c1 = static_cast<unsigned char>(s[pos + 1]);
    const auto c2 = static_cast<unsigned char>(s[pos + 2]);
    // These third bytes stand for U+2000 to U+200A, U+2028, U+2029 and U+202F.
    if (c1 == 0x80 && ((c2 >= 0x80 && c2 <= 0x8A) || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF)) return 3;
    if (c1 == 0x81 && c2 == 0x9F) return 3;  // U+205F
  }
  if (c == 0xE3 && is("\xE3\x80\x80")) return 3;      // U+3000
  if (c == 0xEF && is("\xEF\xBB\xBF")) return 3;      // U+FEFF
  return 0;
}

std::size_t skipSpace(std::string_view s, std::size_t pos) {
  while (std::size_t n = spaceAt(s, pos)) pos += n;
  return pos;
}

// Scans forward only, since a white-space character may take several bytes and is recognised by
// its first one. The end e moves on only past other characters, so inner spaces are kept and
// trailing ones dropped.
std::string_view trimSpace(std::string_view s) {
  const std::size_t b = skipSpace(s, 0);
  std::size_t e = b;  // one past the last character that is not white space
  for (std::size_t i = b; i < s.size();) {
    if (const std::size_t n = spaceAt(s, i)) {
      i += n;
    } else {
      e = ++i;
    }
  }
  return s.substr(b, e - b);
}

// The first place in the header where `'key' \s* : \s*` is followed by a value
// that `value` accepts; value answers the captured text or none.
template <class ValueMatcher>
std::optional<std::string_view> search(std::string_view header, std::string_view quotedKey, ValueMatcher value) {
  // An occurrence without a colon or with an unacceptable value does not end the search; it
  // resumes one byte further on.
  for (std::size_t at = header.find(quotedKey); at != std::string_view::npos; at = header.find(quotedKey, at + 1)) {
    std::size_t p = skipSpace(header, at + quotedKey.size());
    if (p >= header.size() || header[p] != ':') continue;
    p = skipSpace(header, p + 1);
    if (auto v = value(header, p)) return v;
  }
  return std::nullopt;
}

// Accepts single quotes only and returns the text between them, up to the next quote and without
// handling escapes.
std::optional<std::string_view> quotedValue(std::string_view h, std::size_t p) {
  if (p >= h.size() || h[p] != '\'') return std::nullopt;
  const std::size_t close = h.find('\'', p + 1);
  if (close == std::string_view::npos) return std::nullopt;
  return h.substr(p + 1, close - p - 1);
}

// Needs p to be no greater than h.size(), otherwise substr throws. search ensures this, because
// skipSpace stops at the end of the text.
std::optional<std::string_view> boolValue(std::string_view h, std::size_t p) {
  if (h.substr(p, 4) == "True") return h.substr(p, 4);
  if (h.substr(p, 5) == "False") return h.substr(p, 5);
  return std::nullopt;
}

// Returns the text between the parentheses, so an empty tuple gives an empty view, which differs
// from no match.
std::optional<std::string_view> tupleValue(std::string_view h, std::size_t p) {
  if (p >= h.size() || h[p] != '(') return std::nullopt;
  const std::size_t close = h.find(')', p + 1);
  if (close == std::string_view::npos) return std::nullopt;
  return h.substr(p + 1, close - p - 1);
}

std::string latin1ToUtf8(std::span<const std::uint8_t> b) {
  std::string s;
  s.reserve(b.size());
  // Every Latin-1 byte is the code point of the same number. Byte 0xA0 becomes C2 A0, the form
  // spaceAt looks for, so the header search deals with one encoding only.
  for (std::uint8_t c : b) detail::appendUtf8(s, c);
  return s;
}

std::int64_t parseExtent(std::string_view piece) {
  std::string_view digits = piece;
  // from_chars does not take a leading plus sign, so one is removed here; the last test below then
  // refuses "+-3". A minus sign gets through, and parseNpy rejects the negative extent.
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // All characters must be used up, so "3L" fails, as does a number too large for 64 bits.
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || (piece[0] == '+' && digits[0] == '-')) {
    throw FormatError("invalid extent \"" + std::string(piece) + "\" in an .npy shape");
  }
  return v;
}

DType dtypeFromDescr(std::string_view code) {
  // Tested before the byte-order mark is stripped, since ">f4" would otherwise pass for "f4". The
  // codes ">u1" and ">i1" go through because single bytes have no order.
  if (code.size() > 2 && code[0] == '>' && code.substr(1) != "u1" && code.substr(1) != "i1") {
    throw NpyFormatError("big-endian dtype " + std::string(code) + " is not supported");
  }
  std::string_view bare = code;
  if (!bare.empty() && (bare[0] == '<' || bare[0] == '|' || bare[0] == '=' || bare[0] == '>')) bare.remove_prefix(1);
  for (DType d : DType::all()) {
    // Compares without the leading mark on either side, so "<f4", "=f4" and "f4" all find float32.
    if (bare == std::string_view(kWrittenCodes[d.index()]).substr(1)) return d;
  }
  throw NpyFormatError("unsupported dtype " + std::string(code));
}

std::string shapeTuple(const Shape& shape) {
  std::string s = "(";
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (i) s += ", ";
    s += std::to_string(shape[i]);
  }
  // Python needs the trailing comma to tell a one-element tuple from a number in parentheses: [3]
  // gives "(3,)", and an empty shape gives "()".
  s += shape.size() == 1 ? ",)" : ")";
  return s;
}

// ---------------------------------------------------------------- files

[[noreturn]] void throwErrno(const char* what, const std::filesystem::path& path) {
  // Saved first, because building the path string could change errno.
  const int err = errno;
  throw FileSystemError(what, path.string(), err);
}

Bytes readWholeFile(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throwErrno("Cannot open file", path);
  ScopeGuard closeFile([fd] { ::close(fd); });
  Bytes out;
  // The size is only a hint for reserving memory. On input that cannot seek, such as a pipe, lseek
  // fails and reading goes ahead from the current position.
  const off_t end = ::lseek(fd, 0, SEEK_END);
  if (end > 0) out.reserve(static_cast<std::size_t>(end));
  if (::lseek(fd, 0, SEEK_SET) < 0 && end >= 0) throwErrno("Cannot read file", path);
  std::uint8_t chunk[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      // A signal interrupted the call before any data arrived, so the read is simply repeated.
      if (errno == EINTR) continue;
      throwErrno("Cannot read file", path);
    }
    // The end is where read returns 0, not the size measured earlier, so a file that grew or
    // shrank meanwhile is still read to its end.
    if (n == 0) break;
    out.insert(out.end(), chunk, chunk + n);
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------- ArrayMap

ArrayMap::ArrayMap(std::initializer_list<Entry> entries) {
  // Going through set means a repeated key keeps its first position but takes the last array.
  for (const Entry& e : entries) set(e.first, e.second);
}

// Replacing an array leaves its key where it was, and new keys go to the end, so iteration follows
// first insertion. The lookup is linear in the number of entries.
void ArrayMap::set(std::string key, NDArray array) {
  for (Entry& e : entries_) {
    if (e.first == key) {
      e.second = std::move(array);
      return;
    }
  }
  entries_.emplace_back(std::move(key), std::move(array));
}

// The pointer refers to an element of entries_, so a later set or erase may leave it dangling.
const NDArray* ArrayMap::find(std::string_view key) const noexcept {
  for (const Entry& e : entries_) {
    if (e.first == key) return &e.second;
  }
  return nullptr;
}

const NDArray& ArrayMap::at(std::string_view key) const {
  if (const NDArray* a = find(key)) return *a;
  throw ArgumentError("missing array \"" + std::string(key) + "\"");
}

bool ArrayMap::erase(std::string_view key) {
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->first == key) {
      entries_.erase(it);
      return true;
    }
  }
  return false;
}

std::vector<std::string> ArrayMap::keys() const {
  std::vector<std::string> k;
  k.reserve(entries_.size());
  for (const Entry& e : entries_) k.push_back(e.first);
  return k;
}

// ---------------------------------------------------------------- .npy

namespace {

// What the header of an .npy buffer says, after every check of decodeNpy.
struct NpyLayout {
  DType dtype;
  Shape shape;
  // Counted from the start of the whole buffer, preamble included.
  std::size_t dataPos = 0;
  // Exactly the bytes the shape needs, even if the buffer goes on after them.
  std::size_t dataBytes = 0;
};

NpyLayout parseNpy(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 6 || std::memcmp(bytes.data(), kMagic, 6) != 0) throw NpyFormatError("not an .npy file");
  // The magic matched and fewer than 7 bytes exist, so the length is exactly 6.
  if (bytes.size() < 7) throw RangeError("buffer of 6 bytes ends before the .npy version");
  const int version = bytes[6];
  std::size_t headerLen = 0;
  std::size_t headerPos = 0;
  if (version == 1) {
    if (bytes.size() < 10) throw RangeError("buffer of " + std::to_string(bytes.size()) + " bytes ends inside the .npy preamble");
    // The length is little-endian: bytes 0x76 0x00 mean 118, which puts the data at 10 + 118 =
    // 128.
    headerLen = static_cast<std::size_t>(bytes[8] | (bytes[9] << 8));
    headerPos = 10;
  } else if (version == 2 || version == 3) {
    if (bytes.size() < 12) throw RangeError("buffer of " + std::to_string(bytes.size()) + " bytes ends inside the .npy preamble");
    headerLen = static_cast<std::size_t>(bytes[8]) | (static_cast<std::size_t>(bytes[9]) << 8) |
                (static_cast<std::size_t>(bytes[10]) << 16) | (static_cast<std::size_t>(bytes[11]) << 24);
    headerPos = 12;
  } else {
    throw NpyFormatError("unsupported .npy version " + std::to_string(version));
  }
  // headerPos was checked against the size above, so the subtraction cannot wrap, whereas
  // headerPos + headerLen is not compared directly.
  if (headerLen > bytes.size() - headerPos) {
    throw RangeError("header of " + std::to_string(headerLen) + " bytes runs past the " +
                     std::to_string(bytes.size() - headerPos) + " bytes after the .npy preamble");
  }
  const std::span<const std::uint8_t> raw = bytes.subspan(headerPos, headerLen);
  std::string header;
  if (version == 3) {
    if (detail::invalidUtf8At(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()))) {
      throw FormatError("malformed UTF-8 in an .npy header");
    }
    header.assign(raw.begin(), raw.end());
  } else {
    header = latin1ToUtf8(raw);
  }

  const auto descr = search(header, "'descr'", quotedValue);
  const auto fortran = search(header, "'fortran_order'", boolValue);
  const auto shapeBody = search(header, "'shape'", tupleValue);
  if (!descr || !fortran || !shapeBody) throw NpyFormatError("bad header: " + header);
  if (*fortran == "True") throw NpyFormatError("Fortran-order arrays are not supported");

  Shape shape;
  std::string_view rest = *shapeBody;
  for (;;) {
    const std::size_t comma = rest.find(',');
    const std::string_view piece = trimSpace(rest.substr(0, comma));
    // Empty pieces are skipped, so "3," gives one extent and an empty tuple gives a 0-d shape.
    if (!piece.empty()) shape.push_back(parseExtent(piece));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }

  const DType dtype = dtypeFromDescr(*descr);
  for (std::int64_t d : shape) {
    if (d < 0) throw NpyFormatError("negative extent " + std::to_string(d) + " in shape " + shapeTuple(shape));
  }
  std::int64_t count = 1;
  std::int64_t need = 0;
  for (std::int64_t d : shape) {
    // With negatives ruled out above, a failure here can only mean that the count is too large.
    if (__builtin_mul_overflow(count, d, &count)) throw NpyFormatError("shape " + shapeTuple(shape) + " has too many elements");
  }
  if (__builtin_mul_overflow(count, static_cast<std::int64_t>(dtype.itemSize()), &need)) {
    throw NpyFormatError("shape " + shapeTuple(shape) + " has too many elements");
  }
  const std::size_t dataPos = headerPos + headerLen;
  // Extra bytes after the data are tolerated; only a shortage is an error.
  if (static_cast<std::uint64_t>(need) > bytes.size() - dataPos) throw NpyFormatError("truncated data");
  return {dtype, std::move(shape), dataPos, static_cast<std::size_t>(need)};
}

// An expanded .npz member: its buffer becomes the array's storage when the
// data lies aligned in it (as NumPy aligns it), saving a copy of every
// compressed array.
NDArray decodeNpyAdopting(std::vector<std::uint8_t>&& buffer) {
  // The layout owns its shape and holds plain offsets, so it stays valid once buffer is moved
  // away.
  NpyLayout l = parseNpy(buffer);
  const auto address = reinterpret_cast<std::uintptr_t>(buffer.data()) + l.dataPos;
  // The NDArray constructor refuses misaligned storage, so such data is copied into an aligned
  // block instead.
  if (address % l.dtype.itemSize() != 0) {
    return NDArray(l.dtype, std::move(l.shape), ArrayStorage::copyOf(std::span(buffer).subspan(l.dataPos, l.dataBytes)));
  }
  ArrayStorage whole = ArrayStorage::adopt(std::move(buffer));
  return NDArray(l.dtype, std::move(l.shape), whole.window(l.dataPos, l.dataBytes));
}

// The version 1.0 header (or 2.0 for a header beyond 16 bits) of an array.
Bytes npyHeader(const NDArray& array) {
  std::string header = "{'descr': '";
  header += kWrittenCodes[array.dtype().index()];
  header += "', 'fortran_order': False, 'shape': ";
  header += shapeTuple(array.shape());
  header += ", }";
  // Blanks so that preamble, header and newline end on a multiple of 64.
  const auto padded = [&](std::size_t preamble) {
    // The outer remainder turns 64 into 0 when the length already fits. A float32 array of shape
    // (3, 4) has 59 characters of header text; 10 + 59 + 1 = 70 needs 58 blanks, giving a header
    // of 118 and a total of 128.
    const std::size_t blanks = (64 - (preamble + header.size() + 1) % 64) % 64;
    return header.size() + blanks + 1;
  };
  std::size_t preamble = 10;
  std::size_t total = padded(preamble);
  const bool wide = total > 0xFFFF;  // only for ranks in the thousands
  if (wide) {
    preamble = 12;
    // The longer preamble shifts the alignment, so the padding has to be worked out again.
    total = padded(preamble);
  }
  header.append(total - header.size() - 1, ' ');
  header.push_back('\n');

  Bytes out(preamble + header.size());
  std::memcpy(out.data(), kMagic, 6);
  out[6] = wide ? 2 : 1;
  out[7] = 0;
  // Writes the header length little-endian, in 2 bytes for version 1 and 4 for version 2. It
  // counts blanks and newline but not the preamble.
  for (std::size_t i = 0; i < preamble - 8; ++i) out[8 + i] = static_cast<std::uint8_t>(total >> (8 * i));
  std::memcpy(out.data() + preamble, header.data(), header.size());
  return out;
}

}  // namespace

NDArray decodeNpy(std::span<const std::uint8_t> bytes) {
  NpyLayout l = parseNpy(bytes);
  // Copying makes the array independent of the caller's buffer and puts the data at an aligned
  // address.
  return NDArray(l.dtype, std::move(l.shape), ArrayStorage::copyOf(bytes.subspan(l.dataPos, l.dataBytes)));
}

Bytes encodeNpy(const NDArray& array) {
  Bytes out = npyHeader(array);
  const auto data = array.bytes();
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

// ---------------------------------------------------------------- .npz

ArrayMap decodeNpz(std::span<const std::uint8_t> zipBytes, const NpzLimits& limits) {
  std::vector<zip::Member> members = zip::readArchive(zipBytes, limits.maxExpandedBytes);
  ArrayMap out;
  for (zip::Member& m : members) {
    if (!m.isFile) continue;
    std::string key = m.name;
    // Turns "weights.npy" into "weights"; a name without the suffix stays as it is. Should two
    // members end up with the same key, the later one replaces the earlier.
    if (key.size() >= 4 && key.compare(key.size() - 4, 4, ".npy") == 0) key.resize(key.size() - 4);
    // Stored members point into zipBytes and are copied out; expanded ones
    // hand their buffer over.
    out.set(std::move(key), m.expanded.empty() ? decodeNpy(m.content) : decodeNpyAdopting(std::move(m.expanded)));
  }
  return out;
}

ArrayMap readNpz(const std::filesystem::path& path, const NpzLimits& limits) {
  const Bytes bytes = readWholeFile(path);
  // bytes may be freed on return, because decodeNpz leaves no array pointing into it.
  return decodeNpz(bytes, limits);
}

Bytes encodeNpz(const ArrayMap& arrays) {
  std::vector<Bytes> headers;
  headers.reserve(arrays.size());
  // All headers are finished before the first member is made, so the vector no longer changes
  // while members are assembled. Both loops walk the map in the same order, which is what lets i
  // pair each header with its array.
  for (const auto& entry : arrays) headers.push_back(npyHeader(entry.second));
  std::vector<zip::NewMember> members;
  members.reserve(arrays.size());
  std::size_t i = 0;
  for (const auto& [key, array] : arrays) members.push_back({key + ".npy", headers[i++], 0644, array.bytes()});
  return zip::writeArchive(members);
}

void writeNpz(const std::filesystem::path& path, const ArrayMap& arrays) {
  // Encoding completes before replaceFile is called, so a failure here leaves an existing file at
  // path untouched.
  const Bytes bytes = encodeNpz(arrays);
  std::filesystem::path tmp = path;
  // Appends to the full name, so "model.npz" uses "model.npz.tmp" in the same directory.
  tmp += ".tmp";
  replaceFile(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), tmp);
}

}  // namespace velkora
