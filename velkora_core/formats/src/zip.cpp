/*
 * Reads zip archives from memory and writes new ones with stored, uncompressed members. Reading
 * starts at the back: the end record leads to the central directory, whose entries lead to the
 * local headers and the data, and sizes and CRC-32 are checked against the directory. Stored
 * members come back as views into the caller's archive, so those bytes must outlive them; deflated
 * members carry their own buffer. Writing appends the members first and then the directory, since
 * the directory needs their offsets, and switches to zip64 fields where 32 or 16 bits do not
 * suffice.
 */
#include "velkora/formats/zip.hpp"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <limits>

#include "velkora/formats/errors.hpp"
#include "velkora/formats/json_utf8.hpp"
#include "velkora/formats/scope_guard.hpp"

namespace velkora::zip {

namespace {

constexpr std::uint32_t kLocalSig = 0x04034b50;
constexpr std::uint32_t kCentralSig = 0x02014b50;
constexpr std::uint32_t kEndSig = 0x06054b50;
constexpr std::uint32_t kZip64EndSig = 0x06064b50;
constexpr std::uint32_t kZip64LocatorSig = 0x07064b50;
constexpr std::uint16_t kZip64ExtraId = 0x0001;
constexpr std::uint32_t kMax32 = 0xFFFFFFFF;
constexpr std::uint16_t kMax16 = 0xFFFF;
// The record sizes here cover the fixed parts only; names, extra fields and comments come on top.
constexpr std::size_t kEndSize = 22;
constexpr std::size_t kLocatorSize = 20;
constexpr std::size_t kZip64EndSize = 56;
constexpr std::size_t kCentralSize = 46;
constexpr std::size_t kLocalSize = 30;
constexpr std::uint16_t kFlagEncrypted = 0x0001;
constexpr std::uint16_t kFlagUtf8 = 0x0800;
// DOS dates pack years since 1980, month and day, so this is 1 January 1980. Using it for each
// member keeps the output independent of the clock.
constexpr std::uint16_t kDosDate1980 = (0 << 9) | (1 << 5) | 1;

[[noreturn]] void corrupt(const std::string& why) { throw FormatError("bad zip archive: " + why); }

// Bounds-checked little-endian reads from the archive.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> b) : b_(b) {}
  std::uint64_t size() const { return b_.size(); }
  void need(std::uint64_t pos, std::uint64_t n, const char* what) const {
    // Subtracting avoids the sum pos + n, which could wrap for 64-bit values taken from the
    // archive. With 100 bytes, pos 90 and n 20, 20 > 10 is refused.
    if (pos > b_.size() || n > b_.size() - pos) corrupt(std::string(what) + " lies outside the archive");
  }
  std::uint16_t u16(std::uint64_t pos) const {
    need(pos, 2, "a record");
    return static_cast<std::uint16_t>(b_[pos] | (b_[pos + 1] << 8));
  }
  std::uint32_t u32(std::uint64_t pos) const {
    need(pos, 4, "a record");
    return static_cast<std::uint32_t>(b_[pos]) | (static_cast<std::uint32_t>(b_[pos + 1]) << 8) |
           (static_cast<std::uint32_t>(b_[pos + 2]) << 16) | (static_cast<std::uint32_t>(b_[pos + 3]) << 24);
  }
  std::uint64_t u64(std::uint64_t pos) const {
    return static_cast<std::uint64_t>(u32(pos)) | (static_cast<std::uint64_t>(u32(pos + 4)) << 32);
  }
  std::span<const std::uint8_t> bytes(std::uint64_t pos, std::uint64_t n, const char* what) const {
    need(pos, n, what);
    return b_.subspan(static_cast<std::size_t>(pos), static_cast<std::size_t>(n));
  }

 private:
  std::span<const std::uint8_t> b_;
};

// Code page 437 above 0x7F, for names written without the UTF-8 flag.
constexpr char16_t kCp437High[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE,
    0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6,
    0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA,
    0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502,
    0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510, 0x2514,
    0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550,
    0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C,
    0x2588, 0x2584, 0x258C, 0x2590, 0x2580, 0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320,
    0x2321, 0x00F7, 0x2248, 0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0};

// With the UTF-8 flag the bytes are copied without validation. Otherwise bytes from 0x80 up go
// through the table, 0x80 being entry 0, and may grow to several bytes each.
std::string nameText(std::span<const std::uint8_t> raw, bool utf8) {
  std::string out;
  out.reserve(raw.size());
  for (std::uint8_t c : raw) {
    if (utf8 || c < 0x80) {
      out.push_back(static_cast<char>(c));
      continue;
    }
    detail::appendUtf8(out, kCp437High[c - 0x80]);
  }
  return out;
}

struct Entry {
  std::string name;
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint32_t crc = 0;
  std::uint64_t compressedSize = 0;
  std::uint64_t size = 0;
  std::uint64_t localOffset = 0;
};

struct Directory {
  std::uint64_t entries = 0;
  std::uint64_t size = 0;
  std::uint64_t offset = 0;
};

Directory findDirectory(const Reader& r) {
  if (r.size() < kEndSize) corrupt("too short for an end-of-directory record");
  // The end record is the last one whose comment reaches at most the end.
  const std::uint64_t last = r.size() - kEndSize;
  // A comment length has 16 bits, so the record starts at most 65535 bytes before the last
  // possible position.
  const std::uint64_t first = last > 0xFFFF ? last - 0xFFFF : 0;
  std::uint64_t end = UINT64_MAX;
  // The test compares before it decrements, so both last and first are tried and the loop also
  // ends properly when first is 0.
  for (std::uint64_t pos = last + 1; pos-- > first;) {
    if (r.u32(pos) == kEndSig && pos + kEndSize + r.u16(pos + 20) <= r.size()) {
      end = pos;
      break;
    }
  }
  if (end == UINT64_MAX) corrupt("no end-of-directory record");
  if (r.u16(end + 4) != 0 || r.u16(end + 6) != 0) corrupt("archives spanning several disks are not supported");
  Directory d{r.u16(end + 10), r.u32(end + 12), r.u32(end + 16)};
  // The zip64 locator has no pointer to it; it is recognised by standing directly before the end
  // record. Once found, the 64-bit record replaces all three values, whether or not the short
  // fields were saturated.
  if (end >= kLocatorSize && r.u32(end - kLocatorSize) == kZip64LocatorSig) {
    const std::uint64_t rec = r.u64(end - kLocatorSize + 8);
    r.need(rec, kZip64EndSize, "the zip64 end-of-directory record");
    if (r.u32(rec) != kZip64EndSig) corrupt("bad zip64 end-of-directory signature");
    if (r.u32(rec + 16) != 0 || r.u32(rec + 20) != 0) corrupt("archives spanning several disks are not supported");
    d = {r.u64(rec + 32), r.u64(rec + 40), r.u64(rec + 48)};
  }
  // With this established, readDirectory() can add offset and size without wrapping.
  r.need(d.offset, d.size, "the central directory");
  return d;
}

// Overrides the 32-bit fields that hold 0xFFFFFFFF from a zip64 extra field.
void applyZip64(std::span<const std::uint8_t> extra, Entry& e, std::uint32_t size32, std::uint32_t csize32,
                std::uint32_t offset32) {
  const Reader x(extra);
  std::uint64_t pos = 0;
  while (pos + 4 <= x.size()) {
    const std::uint16_t id = x.u16(pos);
    const std::uint16_t len = x.u16(pos + 2);
    const std::uint64_t body = pos + 4;
    if (body + len > x.size()) corrupt("extra field of " + e.name + " overruns its record");
    if (id == kZip64ExtraId) {
      std::uint64_t p = body;
      // The field holds no tags: only the saturated values are present, in the fixed order size,
      // compressed size, offset. If just the offset was 0xFFFFFFFF, the first 8 bytes are the
      // offset, so the three calls below must keep their order and conditions.
      auto take = [&](std::uint64_t& field) {
        if (p + 8 > body + len) corrupt("short zip64 field in " + e.name);
        field = x.u64(p);
        p += 8;
      };
      if (size32 == kMax32) take(e.size);
      if (csize32 == kMax32) take(e.compressedSize);
      if (offset32 == kMax32) take(e.localOffset);
      return;
    }
    pos = body + len;
  }
  // 0xFFFFFFFF is a marker and never a real value here, so without a zip64 field the true number
  // is unknown.
  if (size32 == kMax32 || csize32 == kMax32 || offset32 == kMax32) corrupt("missing zip64 field in " + e.name);
}

std::vector<Entry> readDirectory(const Reader& r, const Directory& d) {
  std::vector<Entry> entries;
  // The entry count is only a claim and may be huge with zip64. Each entry takes at least 46
  // bytes, so a directory of 460 bytes reserves room for 10 at most.
  entries.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(d.entries, d.size / kCentralSize)));
  std::uint64_t pos = d.offset;
  const std::uint64_t end = d.offset + d.size;
  for (std::uint64_t i = 0; i < d.entries; ++i) {
    if (pos + kCentralSize > end) corrupt("central directory is shorter than its entry count");
    if (r.u32(pos) != kCentralSig) corrupt("bad central directory signature");
    Entry e;
    e.flags = r.u16(pos + 8);
    e.method = r.u16(pos + 10);
    e.crc = r.u32(pos + 16);
    const std::uint32_t csize32 = r.u32(pos + 20);
    const std::uint32_t size32 = r.u32(pos + 24);
    const std::uint16_t nameLen = r.u16(pos + 28);
    const std::uint16_t extraLen = r.u16(pos + 30);
    const std::uint16_t commentLen = r.u16(pos + 32);
    const std::uint32_t offset32 = r.u32(pos + 42);
    const std::uint64_t next = pos + kCentralSize + nameLen + extraLen + commentLen;
    if (next > end) corrupt("central directory entry overruns the directory");
    // The name is set before applyZip64(), which puts it into its error messages.
    e.name = nameText(r.bytes(pos + kCentralSize, nameLen, "a member name"), (e.flags & kFlagUtf8) != 0);
    e.size = size32;
    e.compressedSize = csize32;
    e.localOffset = offset32;
    applyZip64(r.bytes(pos + kCentralSize + nameLen, extraLen, "an extra field"), e, size32, csize32, offset32);
    entries.push_back(std::move(e));
    pos = next;
  }
  return entries;
}

// Expands one raw deflate stream into a buffer the caller has already sized to the declared
// length. Producing more or fewer bytes than that is an error, so the declared size is a hard
// limit.
void inflateInto(std::span<const std::uint8_t> in, std::vector<std::uint8_t>& out, const std::string& name) {
  z_stream zs{};
  // Negative window bits select raw deflate, as zip members have no zlib header or checksum.
  if (inflateInit2(&zs, -MAX_WBITS) != Z_OK) throw StateError("zlib inflateInit2 failed");
  ScopeGuard endStream([&zs] { inflateEnd(&zs); });
  constexpr std::size_t kChunk = std::size_t{1} << 30;  // zlib counts in 32-bit units
  std::size_t inPos = 0;
  std::size_t outPos = 0;
  std::uint8_t probe = 0;  // catches output beyond the declared size
  for (;;) {
    // Input and output are windowed separately, so a 5 GiB member passes through in at least five
    // rounds.
    const std::size_t inAvail = std::min(in.size() - inPos, kChunk);
    const std::size_t outAvail = std::min(out.size() - outPos, kChunk);
    zs.next_in = const_cast<Bytef*>(in.data() + inPos);
    zs.avail_in = static_cast<uInt>(inAvail);
    // A full buffer does not mean the stream has ended: its end marker may still be unread. The
    // one-byte probe lets inflate go on to it, and also gives a valid pointer when the declared
    // size is 0.
    zs.next_out = outAvail ? out.data() + outPos : &probe;
    zs.avail_out = static_cast<uInt>(outAvail ? outAvail : 1);
    const int ret = inflate(&zs, Z_NO_FLUSH);
    const std::size_t used = inAvail - zs.avail_in;
    const std::size_t made = (outAvail ? outAvail : 1) - zs.avail_out;
    if (!outAvail && made) corrupt(name + " expands beyond its declared size");
    inPos += used;
    outPos += made;
    if (ret == Z_STREAM_END) break;
    if (ret == Z_OK) continue;
    // Neither input nor output moved, so another round would loop forever.
    if (ret == Z_BUF_ERROR && used == 0 && made == 0) {
      corrupt(inPos == in.size() ? name + " ends inside its deflate stream" : name + " makes no progress");
    }
    if (ret != Z_BUF_ERROR) corrupt(name + " has a bad deflate stream" + (zs.msg ? std::string(": ") + zs.msg : ""));
  }
  if (outPos != out.size()) corrupt(name + " expands to fewer bytes than declared");
}

// The crc argument carries on from an earlier piece, so two buffers can be summed as one. An empty
// second piece must return that running value.
std::uint32_t crcOf(std::span<const std::uint8_t> b, std::uint32_t crc = 0) {
  if (b.empty()) return crc;  // zlib answers the initial value for a null buffer
  return static_cast<std::uint32_t>(crc32_z(crc, b.data(), b.size()));
}

// ------------------------------------------------------------ writing

class Writer {
 public:
  void u16(std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
  }
  void u32(std::uint32_t v) {
    u16(static_cast<std::uint16_t>(v));
    u16(static_cast<std::uint16_t>(v >> 16));
  }
  void u64(std::uint64_t v) {
    u32(static_cast<std::uint32_t>(v));
    u32(static_cast<std::uint32_t>(v >> 32));
  }
  void bytes(std::span<const std::uint8_t> b) { out.insert(out.end(), b.begin(), b.end()); }
  void text(const std::string& s) { out.insert(out.end(), s.begin(), s.end()); }
  std::vector<std::uint8_t> out;
};

std::uint32_t clamp32(std::uint64_t v, bool force) { return force || v >= kMax32 ? kMax32 : static_cast<std::uint32_t>(v); }

}  // namespace

std::vector<Member> readArchive(std::span<const std::uint8_t> archive, std::uint64_t maxExpandedBytes) {
  const Reader r(archive);
  const Directory d = findDirectory(r);
  const std::vector<Entry> entries = readDirectory(r, d);

  // Refuse archives that would expand too far before expanding anything.
  // Stored members are already in memory, so only compressed ones count.
  std::uint64_t total = 0;
  for (const Entry& e : entries) {
    if ((!e.name.empty() && e.name.back() == '/') || e.method == 0) continue;
    // The first test keeps the subtraction from wrapping. With a limit of 100, a total of 70 and a
    // size of 40, 70 > 60 is refused.
    if (e.size > maxExpandedBytes || total > maxExpandedBytes - e.size) {
      corrupt("compressed members expand to more than " + std::to_string(maxExpandedBytes) + " bytes");
    }
    total += e.size;
  }

  std::vector<Member> members;
  members.reserve(entries.size());
  for (const Entry& e : entries) {
    Member m;
    m.name = e.name;
    // A trailing slash marks a folder: it is returned by name alone, without looking at its local
    // header. An empty name counts as a file.
    m.isFile = e.name.empty() || e.name.back() != '/';
    if (!m.isFile) {
      members.push_back(std::move(m));
      continue;
    }
    if (e.flags & kFlagEncrypted) corrupt(e.name + " is encrypted");
    if (e.method != 0 && e.method != 8) corrupt(e.name + " uses compression method " + std::to_string(e.method));
    r.need(e.localOffset, kLocalSize, "a local header");
    if (r.u32(e.localOffset) != kLocalSig) corrupt("bad local header signature for " + e.name);
    // The local name and extra field may differ in length from the directory's copies, so the data
    // position needs the local lengths. Sizes come from the directory, because archives written as
    // a stream can leave them zero in the local header.
    const std::uint64_t dataPos = e.localOffset + kLocalSize + r.u16(e.localOffset + 26) + r.u16(e.localOffset + 28);
    const std::span<const std::uint8_t> raw = r.bytes(dataPos, e.compressedSize, "member data");
    if (e.method == 0) {
      if (e.compressedSize != e.size) corrupt(e.name + " is stored with differing sizes");
      m.content = raw;
    } else {
      if (e.size > std::numeric_limits<std::size_t>::max()) corrupt(e.name + " is too large");
      m.expanded.resize(static_cast<std::size_t>(e.size));
      inflateInto(raw, m.expanded, e.name);
      // The view points into the vector's heap buffer, which stays in place when the member is
      // moved into the list.
      m.content = m.expanded;
    }
    if (crcOf(m.content) != e.crc) corrupt("CRC-32 mismatch in " + e.name);
    members.push_back(std::move(m));
  }
  return members;
}

std::vector<std::uint8_t> writeArchive(std::span<const NewMember> members, bool forceZip64) {
  struct Written {
    std::uint64_t offset;
    std::uint32_t crc;
  };
  Writer w;
  std::size_t total = kZip64EndSize + kLocatorSize + kEndSize;
  // The name is stored twice, and 48 is the most the zip64 extras take: 20 bytes in the local
  // header and 28 in the directory. The buffer thus need not grow while writing.
  for (const NewMember& m : members) total += kLocalSize + kCentralSize + 2 * m.name.size() + 48 + m.content.size() + m.tail.size();
  w.out.reserve(total);
  std::vector<Written> written;
  written.reserve(members.size());
  for (const NewMember& m : members) {
    if (m.name.size() > kMax16) throw ArgumentError("zip member name longer than 65535 bytes");
    const std::uint64_t size = m.content.size() + m.tail.size();
    // A size of exactly 0xFFFFFFFF needs zip64 too, as that value is the marker.
    const bool zip64 = forceZip64 || size >= kMax32;
    // The offset must be taken before the header is appended. Content and tail form one member,
    // hence the chained checksum.
    const Written rec{w.out.size(), crcOf(m.tail, crcOf(m.content))};
    w.u32(kLocalSig);
    w.u16(zip64 ? 45 : 20);
    w.u16(kFlagUtf8);
    w.u16(0);  // stored
    w.u16(0);  // 00:00
    w.u16(kDosDate1980);
    w.u32(rec.crc);
    w.u32(zip64 ? kMax32 : static_cast<std::uint32_t>(size));
    w.u32(zip64 ? kMax32 : static_cast<std::uint32_t>(size));
    w.u16(static_cast<std::uint16_t>(m.name.size()));
    w.u16(zip64 ? 20 : 0);
    w.text(m.name);
    // Both sizes are written, first expanded and then compressed; they are equal because the data
    // is stored.
    if (zip64) {
      w.u16(kZip64ExtraId);
      w.u16(16);
      w.u64(size);
      w.u64(size);
    }
    w.bytes(m.content);
    w.bytes(m.tail);
    written.push_back(rec);
  }

  const std::uint64_t dirOffset = w.out.size();
  for (std::size_t i = 0; i < members.size(); ++i) {
    const NewMember& m = members[i];
    const std::uint64_t size = m.content.size() + m.tail.size();
    const bool bigSize = forceZip64 || size >= kMax32;
    // Tested apart from the size: a small member behind 4 GiB of data needs a long offset only.
    const bool bigOffset = forceZip64 || written[i].offset >= kMax32;
    // Offset alone gives 4 + 8 = 12 bytes, sizes alone 20, both 28. This can differ from the local
    // header's extra field, which has no offset.
    const std::uint16_t extraLen = static_cast<std::uint16_t>((bigSize || bigOffset) ? 4 + (bigSize ? 16 : 0) + (bigOffset ? 8 : 0) : 0);
    const std::uint16_t version = extraLen ? 45 : 20;
    w.u32(kCentralSig);
    w.u16(static_cast<std::uint16_t>((3 << 8) | version));  // made on Unix, so the mode below counts
    w.u16(version);
    w.u16(kFlagUtf8);
    w.u16(0);
    w.u16(0);
    w.u16(kDosDate1980);
    w.u32(written[i].crc);
    w.u32(clamp32(size, bigSize));
    w.u32(clamp32(size, bigSize));
    w.u16(static_cast<std::uint16_t>(m.name.size()));
    w.u16(extraLen);
    w.u16(0);  // comment
    w.u16(0);  // disk
    w.u16(0);  // internal attributes
    // The upper half of the external attributes holds the Unix mode: permissions 0644 become
    // 0100644 shifted left by 16.
    w.u32((0100000u | (m.permissions & 07777u)) << 16);  // regular file with its mode
    w.u32(clamp32(written[i].offset, bigOffset));
    w.text(m.name);
    if (extraLen) {
      w.u16(kZip64ExtraId);
      w.u16(static_cast<std::uint16_t>(extraLen - 4));
      // The order matches what applyZip64() takes: both sizes, then the offset.
      if (bigSize) {
        w.u64(size);
        w.u64(size);
      }
      if (bigOffset) w.u64(written[i].offset);
    }
  }
  const std::uint64_t dirSize = w.out.size() - dirOffset;
  const std::uint64_t count = members.size();
  const bool zip64End = forceZip64 || count >= kMax16 || dirSize >= kMax32 || dirOffset >= kMax32;
  if (zip64End) {
    const std::uint64_t recPos = w.out.size();
    w.u32(kZip64EndSig);
    // The length leaves out the signature and this field itself, 12 bytes together, so it is 44.
    w.u64(kZip64EndSize - 12);
    w.u16((3 << 8) | 45);
    w.u16(45);
    w.u32(0);
    w.u32(0);
    w.u64(count);
    w.u64(count);
    w.u64(dirSize);
    w.u64(dirOffset);
    // The locator has to touch the end record that follows, since findDirectory() looks for it
    // exactly 20 bytes before.
    w.u32(kZip64LocatorSig);
    w.u32(0);
    w.u64(recPos);
    w.u32(1);
  }
  w.u32(kEndSig);
  w.u16(0);
  w.u16(0);
  // The count is saturated only if it needs to be: when a far directory offset alone forced zip64,
  // 3 members are still written as 3.
  const std::uint16_t count16 = zip64End && (forceZip64 || count >= kMax16) ? kMax16 : static_cast<std::uint16_t>(count);
  w.u16(count16);
  w.u16(count16);
  w.u32(clamp32(dirSize, forceZip64));
  w.u32(clamp32(dirOffset, forceZip64));
  w.u16(0);
  // The buffer is a member of a local object, so a plain return would copy it.
  return std::move(w.out);
}

}  // namespace velkora::zip
