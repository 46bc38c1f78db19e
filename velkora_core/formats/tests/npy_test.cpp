/*
 * Tests the .npy codec and the .npz archive layer by building buffers in memory, feeding them to
 * the decoder, and comparing arrays by dtype, shape and raw bytes. Small builders make headers and
 * archives with chosen lies in them, so a test can aim at one check in the reader. A second group
 * works against real NumPy: fixture files listed in a text manifest are read here, and files
 * written here are checked by a Python script through a manifest with the same columns. Fault
 * tests separate NpyFormatError, FormatError and RangeError, so changing which error the reader
 * throws can break them even if the input is still refused.
 */
#include "velkora/formats/npy.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>

#include "velkora/formats/errors.hpp"
#include "velkora/formats/zip.hpp"
#include "velkora/test_support/child_process.hpp"
#include "velkora/test_support/expect.hpp"
#include "velkora/test_support/files.hpp"
#include "velkora/test_support/python.hpp"
#include "velkora/test_support/temp_dir.hpp"

namespace velkora {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

using test_support::messageOf;
using test_support::readBytes;
using test_support::TempDir;

std::string oracleDir() { return (test_support::sourceDir() / "velkora_core/formats/tests/oracles").string(); }

Bytes toBytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Writes two lowercase digits per byte, high nibble first and in storage order, so the float32
// value 1.0 (bytes 00 00 80 3f) becomes 0000803f. The result is compared as text with the fixture
// data, so case and order matter.
std::string hexOf(std::span<const std::uint8_t> b) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  for (std::uint8_t c : b) {
    s.push_back(kHex[c >> 4]);
    s.push_back(kHex[c & 15]);
  }
  return s;
}

// An .npy buffer with the given header text; the length field says the text's
// length unless told otherwise.
Bytes npy(int version, const std::string& header, const Bytes& data = {}, std::optional<std::uint32_t> length = {}) {
  Bytes b = {0x93, 'N', 'U', 'M', 'P', 'Y', static_cast<std::uint8_t>(version), 0};
  // An explicit length replaces only the number in the length field; the header text that follows
  // is written whole. This is how a test claims 70 header bytes while supplying 60.
  const std::uint32_t h = length.value_or(static_cast<std::uint32_t>(header.size()));
  b.push_back(static_cast<std::uint8_t>(h));
  b.push_back(static_cast<std::uint8_t>(h >> 8));
  // Version 1 has a two-byte little-endian length and other versions get four bytes. The invalid
  // versions 0 and 4 take this branch too, but the decoder is expected to stop at the version
  // number.
  if (version != 1) {
    b.push_back(static_cast<std::uint8_t>(h >> 16));
    b.push_back(static_cast<std::uint8_t>(h >> 24));
  }
  b.insert(b.end(), header.begin(), header.end());
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

// The shape text goes between the parentheses unchanged, so the caller writes the comma of a
// one-element tuple: "1," gives (1,) and "" gives (). No padding is added, so these headers also
// show that the reader does not insist on 64-byte alignment.
std::string header(const std::string& descr, const std::string& shape, const std::string& fortran = "False") {
  return "{'descr': '" + descr + "', 'fortran_order': " + fortran + ", 'shape': (" + shape + "), }\n";
}

// One deflated member in a hand-made archive, with the declared size and CRC
// given by the caller (to make liars).
Bytes deflatedArchive(const std::string& name, const Bytes& content, std::uint64_t declaredSize, std::uint32_t crc) {
  z_stream zs{};
  // Negative window bits select raw deflate, because a zip member carries no zlib header or
  // trailer.
  EXPECT_EQ(deflateInit2(&zs, 9, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // deflateBound gives room for the worst case, which lets a single deflate call with Z_FINISH
  // reach Z_STREAM_END. A smaller buffer could make that call stop early.
  Bytes packed(deflateBound(&zs, content.size()));
  // Without ZLIB_CONST the zlib input pointer is not const, hence the cast; deflate only reads
  // through it.
  zs.next_in = const_cast<Bytef*>(content.data());
  zs.avail_in = static_cast<uInt>(content.size());
  zs.next_out = packed.data();
  zs.avail_out = static_cast<uInt>(packed.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  packed.resize(zs.total_out);
  deflateEnd(&zs);

  Bytes b;
  // These writers append little-endian values to b. u16 keeps only the low 16 bits of its
  // argument, which u32 relies on when it passes the two halves in turn.
  auto u16 = [&](std::uint32_t v) {
    b.push_back(static_cast<std::uint8_t>(v));
    b.push_back(static_cast<std::uint8_t>(v >> 8));
  };
  auto u32 = [&](std::uint32_t v) {
    u16(v & 0xFFFF);
    u16(v >> 16);
  };
  auto u64 = [&](std::uint64_t v) {
    u32(static_cast<std::uint32_t>(v));
    u32(static_cast<std::uint32_t>(v >> 32));
  };
  // 0xFFFFFFFF in the 32-bit size field is itself the marker for "see the zip64 extra field", so a
  // declared size equal to it must already take the zip64 form.
  const bool zip64 = declaredSize >= 0xFFFFFFFF;
  // Local header, starting at offset 0: version, flags, method 8 (deflate), time, date, CRC and
  // the two sizes. The date 0x21 is 1 January 1980, the earliest a zip can hold (month 1 shifted
  // left by 5, plus day 1).
  u32(0x04034b50);
  u16(20), u16(0), u16(8), u16(0), u16(0x21), u32(crc);
  u32(static_cast<std::uint32_t>(packed.size())), u32(zip64 ? 0xFFFFFFFF : static_cast<std::uint32_t>(declaredSize));
  u16(static_cast<std::uint32_t>(name.size())), u16(zip64 ? 12 : 0);
  b.insert(b.end(), name.begin(), name.end());
  // The extra field takes 12 bytes: a two-byte id, a two-byte payload length of 8, and the 64-bit
  // declared size. Only the uncompressed size is there, since the packed size still fits its own
  // 32-bit field.
  if (zip64) u16(1), u16(8), u64(declaredSize);
  b.insert(b.end(), packed.begin(), packed.end());
  const std::size_t dir = b.size();
  // The directory record repeats the CRC and sizes of the local header, so the two agree even when
  // the values are false. Its last field is the local header's offset, 0 because the only member
  // opens the archive.
  u32(0x02014b50);
  u16(20), u16(20), u16(0), u16(8), u16(0), u16(0x21), u32(crc);
  u32(static_cast<std::uint32_t>(packed.size())), u32(zip64 ? 0xFFFFFFFF : static_cast<std::uint32_t>(declaredSize));
  u16(static_cast<std::uint32_t>(name.size())), u16(zip64 ? 12 : 0), u16(0), u16(0), u16(0), u32(0), u32(0);
  b.insert(b.end(), name.begin(), name.end());
  if (zip64) u16(1), u16(8), u64(declaredSize);
  const std::size_t dirSize = b.size() - dir;
  // End record: one entry on this disk, one in total, then the directory's size and start, and an
  // empty comment.
  u32(0x06054b50);
  u16(0), u16(0), u16(1), u16(1), u32(static_cast<std::uint32_t>(dirSize)), u32(static_cast<std::uint32_t>(dir)), u16(0);
  return b;
}

std::uint32_t crcOf(const Bytes& b) { return static_cast<std::uint32_t>(crc32_z(0, b.data(), b.size())); }

bool sameArray(const NDArray& a, const NDArray& b) {
  // The four-iterator std::equal also compares lengths. Working on bytes rather than values makes
  // -0.0 differ from 0.0, so a lost sign bit is noticed.
  return a.dtype() == b.dtype() && a.shape() == b.shape() &&
         std::equal(a.bytes().begin(), a.bytes().end(), b.bytes().begin(), b.bytes().end());
}

// One array of every dtype plus the shapes that need care.
ArrayMap sampleArrays() {
  ArrayMap m;
  const std::vector<double> six = {0, 1, -2, 3.5, 120, -0.0};
  for (DType d : DType::all()) m.set(std::string(d.name()), NDArray::fromDoubles(d, {2, 3}, six));
  m.set("scalar", NDArray(DType::float64, {}, std::vector<double>{-7.25}));
  m.set("empty", NDArray::zeros(DType::int16, {0, 4}));
  // The last element is 2^64 - 1, which a double cannot hold exactly, so this array is built from
  // integers instead of going through fromDoubles.
  m.set("vector", NDArray(DType::uint64, {3}, std::vector<std::uint64_t>{0, 1, ~std::uint64_t{0}}));
  // Rows 1 and 2 of a 4x2 array, holding 2, 3, 4, 5. Its elements do not start at the beginning of
  // the source array, which a writer that ignored the window would get wrong.
  m.set("window", NDArray::fromDoubles(DType::float32, {4, 2}, std::vector<double>{0, 1, 2, 3, 4, 5, 6, 7}).slice(1, 3));
  return m;
}

// ---------------------------------------------------------------- .npy writing

TEST(NpyEncodeTest, HeaderIsLaidOutAsNumPyLaysItOut) {
  NDArray a = NDArray::fromDoubles(DType::float32, {2, 3}, std::vector<double>{1, 2, 3, 4, 5, 6});
  const Bytes b = encodeNpy(a);
  // 152 is 128 bytes of preamble and header plus six 4-byte floats. The length field holds 118
  // because 10 + 118 = 128, a multiple of 64.
  ASSERT_EQ(b.size(), 152u);
  EXPECT_EQ(Bytes(b.begin(), b.begin() + 10), (Bytes{0x93, 'N', 'U', 'M', 'P', 'Y', 1, 0, 118, 0}));
  const std::string text(b.begin() + 10, b.begin() + 128);
  // The dictionary text has 59 characters, so 58 spaces and the closing newline bring it to the
  // 118 in the length field.
  EXPECT_EQ(text, "{'descr': '<f4', 'fortran_order': False, 'shape': (2, 3), }" + std::string(58, ' ') + "\n");
  EXPECT_TRUE(std::equal(b.begin() + 128, b.end(), a.bytes().begin()));
  EXPECT_TRUE(sameArray(decodeNpy(b), a));
}

TEST(NpyEncodeTest, ShapesAndTypeCodes) {
  struct Case {
    DType dtype;
    Shape shape;
    const char* descr;
    const char* shapeText;
  };
  // One-byte types are written with "|" since byte order means nothing for them, wider ones with
  // "<". The shapes cover 0-d, a zero extent in first and last place, and the trailing comma of a
  // one-element tuple.
  const Case cases[] = {
      {DType::float16, {}, "<f2", "()"},         {DType::float32, {5}, "<f4", "(5,)"},
      {DType::float64, {1, 2, 3}, "<f8", "(1, 2, 3)"}, {DType::int8, {0}, "|i1", "(0,)"},
      {DType::int16, {2, 0}, "<i2", "(2, 0)"},   {DType::int32, {1}, "<i4", "(1,)"},
      {DType::int64, {2, 1}, "<i8", "(2, 1)"},   {DType::uint8, {3}, "|u1", "(3,)"},
      {DType::uint16, {1}, "<u2", "(1,)"},       {DType::uint32, {1}, "<u4", "(1,)"},
      {DType::uint64, {1}, "<u8", "(1,)"},       {DType::bool_, {2}, "|b1", "(2,)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dtype.toString());
    NDArray a = NDArray::zeros(c.dtype, c.shape);
    for (std::int64_t i = 0; i < a.size(); ++i) a.setInt(i, i + 1);
    const Bytes b = encodeNpy(a);
    const std::size_t h = b[8] | (b[9] << 8);
    // The preamble of version 1.0 is 10 bytes, so it is the sum of preamble and header that must
    // be a multiple of 64, not the header length alone.
    EXPECT_EQ((10 + h) % 64, 0u);
    const std::string text(b.begin() + 10, b.begin() + 10 + static_cast<std::ptrdiff_t>(h));
    EXPECT_THAT(text, StartsWith(std::string("{'descr': '") + c.descr + "', 'fortran_order': False, 'shape': " +
                                 c.shapeText + ", }"));
    const NDArray back = decodeNpy(b);
    EXPECT_TRUE(sameArray(back, a));
    EXPECT_EQ(back.ndim(), c.shape.size());
  }
}

TEST(NpyEncodeTest, WindowWritesOnlyItsElements) {
  NDArray a = NDArray::fromDoubles(DType::int32, {4, 2}, std::vector<double>{0, 1, 2, 3, 4, 5, 6, 7});
  const NDArray back = decodeNpy(encodeNpy(a.slice(1, 3)));
  EXPECT_EQ(back.shape(), (Shape{2, 2}));
  EXPECT_EQ(back.toIntList(), (std::vector<std::int64_t>{2, 3, 4, 5}));
}

TEST(NpyEncodeTest, HugeRankFallsBackToVersionTwo) {
  // A header beyond 16 bits needs the 32-bit length field of version 2.0.
  NDArray a = NDArray::zeros(DType::uint8, Shape(30000, 1));
  // At three characters per axis ("1, ") the shape text alone is about 90000 characters, above the
  // 65535 that a 16-bit length can state.
  const Bytes b = encodeNpy(a);
  EXPECT_EQ(b[6], 2);
  // Three of the four length bytes are enough here, as the header is far below 2^24 bytes. The
  // preamble is now 12 bytes, which is why the alignment check below starts from 12.
  const std::size_t h = b[8] | (b[9] << 8) | (b[10] << 16);
  EXPECT_EQ((12 + h) % 64, 0u);
  EXPECT_TRUE(sameArray(decodeNpy(b), a));
}

// ---------------------------------------------------------------- .npy reading

TEST(NpyDecodeTest, AcceptedVariants) {
  // The cases below need at most these four bytes as data; some need fewer and leave the rest as
  // trailing bytes the decoder must ignore.
  const Bytes four = {1, 0, 0, 0};
  struct Case {
    const char* what;
    Bytes file;
    DType dtype;
    Shape shape;
  };
  const Case cases[] = {
      {"native byte order", npy(1, header("=f4", "1,"), four), DType::float32, {1}},
      {"no prefix", npy(1, header("f4", "1,"), four), DType::float32, {1}},
      {"one byte, big-endian marker", npy(1, header(">u1", "4,"), four), DType::uint8, {4}},
      {"one byte, no order", npy(1, header("|u1", "2, 2"), four), DType::uint8, {2, 2}},
      {"big-endian one-byte int", npy(1, header(">i1", "4"), four), DType::int8, {4}},
      {"version 2.0", npy(2, header("<i4", "1,"), four), DType::int32, {1}},
      {"version 3.0 with UTF-8", npy(3, "{'descr': '<u2', 'note': '\xC3\xA9', 'fortran_order': False, 'shape': (2,)}", four),
       DType::uint16, {2}},
      {"Latin-1 bytes in version 1.0", npy(1, "{'x': '\xE9', 'descr': '<f4', 'fortran_order': False, 'shape': (1,)}", four),
       DType::float32, {1}},
      {"keys in any order, odd spacing", npy(1, "{'shape' :( 2 ,2 ) ,'fortran_order':False,'descr':'|b1'}", four),
       DType::bool_, {2, 2}},
      {"empty shape is 0-d", npy(1, header("<i4", ""), four), DType::int32, {}},
      {"trailing comma", npy(1, header("<i2", "2,"), four), DType::int16, {2}},
      {"bytes after the data", npy(1, header("|u1", "2,"), four), DType::uint8, {2}},
      {"unicode blank around an extent", npy(3, header("|u1", "\xC2\xA0" "4\xE2\x80\x83,"), four), DType::uint8, {4}},
      {"minor version ignored", [&] { Bytes b = npy(1, header("<f4", "1,"), four); b[7] = 9; return b; }(),
       DType::float32, {1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NDArray a = decodeNpy(c.file);
    EXPECT_EQ(a.dtype(), c.dtype);
    EXPECT_EQ(a.shape(), c.shape);
    // This form of std::equal compares as many bytes as the array holds, for example two when the
    // shape is (2,) of uint8. A new case needing more than four data bytes would read past the end
    // of four.
    EXPECT_TRUE(std::equal(a.bytes().begin(), a.bytes().end(), four.begin()));
  }
}

TEST(NpyDecodeTest, FormatFaults) {
  // Eight bytes is also the product of the extents -2 and -4 for one-byte elements, so a reader
  // that checked only the product would accept that shape.
  const Bytes eight(8, 0);
  struct Case {
    const char* what;
    Bytes file;
    std::string message;
  };
  // The overflow cases are chosen to wrap: 2^32 * 2^32 is 2^64, which is 0 in 64 bits, and 2^61
  // elements of 8 bytes are again 2^64. Unchecked arithmetic would then see an array needing no
  // data. By contrast 2^40 one-byte elements can be counted, so that case must get as far as
  // "truncated data".
  const Case cases[] = {
      {"empty", {}, "not an .npy file"},
      {"five bytes", {0x93, 'N', 'U', 'M', 'P'}, "not an .npy file"},
      {"wrong magic", toBytes("\x93NUMPX\x01\x00\x10\x00"), "not an .npy file"},
      {"version 4", npy(4, header("<f4", "1,"), eight), "unsupported .npy version 4"},
      {"version 0", npy(0, header("<f4", "1,"), eight), "unsupported .npy version 0"},
      {"no shape", npy(1, "{'descr': '<f4', 'fortran_order': False}\n"),
       "bad header: {'descr': '<f4', 'fortran_order': False}\n"},
      {"structured type", npy(1, "{'descr': [('a', '<f4')], 'fortran_order': False, 'shape': (1,), }"),
       "bad header: {'descr': [('a', '<f4')], 'fortran_order': False, 'shape': (1,), }"},
      {"order not a word", npy(1, "{'descr': '<f4', 'fortran_order': 0, 'shape': (1,), }"),
       "bad header: {'descr': '<f4', 'fortran_order': 0, 'shape': (1,), }"},
      {"Fortran order, 1-D", npy(1, header("<f4", "2,", "True"), eight), "Fortran-order arrays are not supported"},
      {"big-endian float", npy(1, header(">f4", "1,"), eight), "big-endian dtype >f4 is not supported"},
      {"big-endian bool", npy(1, header(">b1", "1,"), eight), "big-endian dtype >b1 is not supported"},
      {"complex", npy(1, header("<c8", "1,"), eight), "unsupported dtype <c8"},
      {"object", npy(1, header("|O", "1,"), eight), "unsupported dtype |O"},
      {"one byte short", npy(1, header("<f4", "3,"), eight), "truncated data"},
      {"negative extent", npy(1, header("<f4", "-1,"), eight), "negative extent -1 in shape (-1,)"},
      {"negatives with a small product", npy(1, header("|u1", "-2, -4"), eight), "negative extent -2 in shape (-2, -4)"},
      {"extents whose product overflows", npy(1, header("|u1", "4294967296, 4294967296"), eight),
       "shape (4294967296, 4294967296) has too many elements"},
      {"product wrapping to zero", npy(1, header("|u1", "4294967296, 4294967296, 4294967296"), eight),
       "shape (4294967296, 4294967296, 4294967296) has too many elements"},
      {"bytes beyond int64", npy(1, header("<f8", "2305843009213693952,"), eight),
       "shape (2305843009213693952,) has too many elements"},
      {"more data than the buffer", npy(1, header("<f8", "4611686018427387904,"), eight),
       "shape (4611686018427387904,) has too many elements"},
      {"large but countable", npy(1, header("|u1", "1099511627776,"), eight), "truncated data"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Messages are compared whole. A bad header is echoed back in full, including its newline
    // where it has one.
    EXPECT_EQ(messageOf<NpyFormatError>([&] { decodeNpy(c.file); }), c.message);
  }
  // what() puts the class name in front of the message, while messageOf in the loop above yields
  // the message alone. The rethrow lets EXPECT_THROW see the exception after the inner check.
  EXPECT_THROW(
      {
        try {
          decodeNpy(Bytes{});
        } catch (const NpyFormatError& e) {
          EXPECT_STREQ(e.what(), "NpyFormatError: not an .npy file");
          throw;
        }
      },
      NpyFormatError);
}

TEST(NpyDecodeTest, BuffersEndingInsideThePreambleOrHeaderAreRangeErrors) {
  Bytes shortHeader = npy(1, std::string(60, ' '), {}, 70);
  EXPECT_THROW(decodeNpy(shortHeader), RangeError);
  // In 32-bit arithmetic 12 + 0xFFFFFFFF wraps to 11, which would seem to lie inside this 22-byte
  // buffer. The RangeError shows that the end of the header is not found that way.
  EXPECT_THROW(decodeNpy(npy(2, std::string(10, ' '), {}, 0xFFFFFFFF)), RangeError);
  const Bytes full = npy(1, header("<f4", "1,"), {0, 0, 0, 0});
  // Six bytes hold just the magic, seven stop before the minor version, and nine cut the two-byte
  // length field in half. Fewer than six is a different fault, "not an .npy file", tested above.
  for (std::size_t cut : {6u, 7u, 9u}) {
    SCOPED_TRACE(cut);
    EXPECT_THROW(decodeNpy(std::span(full).first(cut)), RangeError);
  }
  const Bytes v2 = npy(2, header("<f4", "1,"), {0, 0, 0, 0});
  // Eleven bytes leave out the last of the four length bytes.
  EXPECT_THROW(decodeNpy(std::span(v2).first(11)), RangeError);
}

TEST(NpyDecodeTest, OtherFaultsPassThroughTheirOwnKinds) {
  const Bytes four = {0, 0, 0, 0};
  // Extents that must be refused as numbers: a suffix, a word, a fraction, two signs, a value
  // beyond 64 bits and a hexadecimal form.
  for (const char* bad : {"2L,", "abc", "1.5,", "+-2,", "99999999999999999999,", "0x10,"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(decodeNpy(npy(1, header("|u1", bad), four)), FormatError);
  }
  // Malformed UTF-8 only matters in version 3.0; version 1.0 reads Latin-1.
  const std::string bad = "{'descr': '|u1', 'x': '\xC3\x28', 'fortran_order': False, 'shape': (1,)}";
  // 0xC3 opens a two-byte UTF-8 sequence and 0x28 is not a continuation byte. In Latin-1 both are
  // ordinary characters, so the same header decodes below.
  EXPECT_THROW(decodeNpy(npy(3, bad, four)), FormatError);
  EXPECT_NO_THROW(decodeNpy(npy(1, bad, four)));
}

TEST(NpyDecodeTest, DecodedArrayOwnsItsStorage) {
  Bytes file = encodeNpy(NDArray::fromDoubles(DType::float64, {2}, std::vector<double>{1.5, 2.5}));
  NDArray a = decodeNpy(file);
  // Overwriting the buffer before releasing it means an array that still pointed into it would
  // most likely show 0xFF bytes instead of the expected values.
  std::fill(file.begin(), file.end(), 0xFF);
  file.clear();
  file.shrink_to_fit();
  EXPECT_EQ(a.toFloat64List(), (std::vector<double>{1.5, 2.5}));
}

// A cut must fail at each length, because the data ends exactly at the end of the file. A flipped
// byte may still decode, for instance one in the last eight bytes, which hold element values;
// there the only demand is that whatever is thrown derives from Error.
TEST(NpyDecodeTest, EveryTruncationOrByteFlipFailsCleanly) {
  const Bytes file = encodeNpy(NDArray::fromDoubles(DType::int16, {2, 2}, std::vector<double>{1, 2, 3, 4}));
  for (std::size_t n = 0; n < file.size(); ++n) {
    SCOPED_TRACE(n);
    EXPECT_THROW(decodeNpy(std::span(file).first(n)), Error);
    Bytes flipped = file;
    flipped[n] ^= 0xFF;
    try {
      decodeNpy(flipped);
    } catch (const Error&) {
    }
  }
}

// ---------------------------------------------------------------- files NumPy wrote

struct FixtureLine {
  // The key selects the kind of row: "!" means data is the expected error message, "-" means file
  // is a bare .npy, and other values name an array in an .npz. Shape is written like 2x3, or "-"
  // for 0-d, and data is hex, or "-" for an array without elements.
  std::string file, key, dtype, shape, data;
};

std::vector<FixtureLine> fixtureLines() {
  std::ifstream f(oracleDir() + "/npy_fixtures.txt");
  // A missing list is only recorded as a failure here and gives an empty result; the caller's
  // check on the number of lines stops the test.
  EXPECT_TRUE(f.good());
  std::vector<FixtureLine> lines;
  std::string row;
  while (std::getline(f, row)) {
    std::istringstream in(row);
    FixtureLine l;
    in >> l.file >> l.key;
    if (l.key == "!") {
      // An error message contains spaces, so the rest of the line is taken whole. Skipping blanks
      // first keeps the separator out of the expected text.
      std::getline(in >> std::ws, l.data);
    } else {
      in >> l.dtype >> l.shape >> l.data;
    }
    lines.push_back(l);
  }
  return lines;
}

std::string shapeField(const Shape& s) {
  // A 0-d shape needs a visible mark, since an empty field would shift the columns when the row is
  // read with the stream operator. {0, 4} gives 0x4.
  if (s.empty()) return "-";
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) out += (i ? "x" : "") + std::to_string(s[i]);
  return out;
}

TEST(NumPyFilesTest, ReadsWhatNumPyWrote) {
  const std::string dir = oracleDir() + "/npy_fixtures/";
  std::map<std::string, ArrayMap> archives;
  std::map<std::string, std::vector<std::string>> expectedKeys;
  const auto lines = fixtureLines();
  ASSERT_GT(lines.size(), 30u);
  for (const FixtureLine& l : lines) {
    SCOPED_TRACE(l.file + " " + l.key);
    if (l.key == "!") {
      EXPECT_EQ(messageOf<NpyFormatError>([&] { decodeNpy(readBytes(dir + l.file)); }), l.data);
      continue;
    }
    NDArray a;
    if (l.key == "-") {
      a = decodeNpy(readBytes(dir + l.file));
    } else {
      // An archive is read once and reused for its later rows. Keys are collected in row order and
      // compared with the archive's order at the end, so the rows of one archive must follow its
      // member order.
      if (!archives.count(l.file)) archives[l.file] = readNpz(dir + l.file);
      expectedKeys[l.file].push_back(l.key);
      a = archives[l.file].at(l.key);
    }
    EXPECT_EQ(a.dtype().name(), l.dtype);
    EXPECT_EQ(shapeField(a.shape()), l.shape);
    // An array without elements has no hex digits, so it is matched by "-", as in the list.
    EXPECT_EQ(a.size() == 0 ? "-" : hexOf(a.bytes()), l.data);
  }
  // Keys come in archive order; mixed.npz's directory is skipped and its
  // repeated key keeps the first position.
  for (const auto& [file, keys] : expectedKeys) {
    SCOPED_TRACE(file);
    EXPECT_EQ(archives[file].keys(), keys);
  }
  // Indexing creates an empty map if no row named mixed.npz, and the comparison then fails rather
  // than passing unnoticed.
  EXPECT_EQ(archives["mixed.npz"].keys(), (std::vector<std::string>{"a", "x"}));
}

TEST(NumPyFilesTest, CompressedAndStoredArchivesReadTheSame) {
  const std::string dir = oracleDir() + "/npy_fixtures/";
  const ArrayMap stored = readNpz(dir + "savez.npz");
  const ArrayMap packed = readNpz(dir + "savez_compressed.npz");
  ASSERT_EQ(stored.keys(), packed.keys());
  for (const auto& [key, a] : stored) {
    SCOPED_TRACE(key);
    EXPECT_TRUE(sameArray(a, packed.at(key)));
  }
}

TEST(NumPyFilesTest, NumPyReadsWhatWeWrite) {
  TempDir tmp;
  const ArrayMap arrays = sampleArrays();
  std::ostringstream manifest;
  // Rows use the columns that fixtureLines reads: file, key or "-", dtype, shape and hex data.
  auto note = [&](const std::string& file, const std::string& key, const NDArray& a) {
    manifest << file << ' ' << key << ' ' << a.dtype().name() << ' ' << shapeField(a.shape()) << ' '
             << (a.size() == 0 ? "-" : hexOf(a.bytes())) << '\n';
  };
  writeNpz(tmp.path() / "ours.npz", arrays);
  std::vector<Bytes> encoded;
  for (const auto& [key, a] : arrays) {
    note("ours.npz", key, a);
    note(key + ".npy", "-", a);
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // Python opens the file. The encoded temporaries live just as long, which keeps the data
    // pointer valid during the write.
    std::ofstream(tmp.path() / (key + ".npy"), std::ios::binary).write(
        reinterpret_cast<const char*>(encodeNpy(a).data()), static_cast<std::streamsize>(encodeNpy(a).size()));
    encoded.push_back(encodeNpy(a));
  }
  // The zip64 form NumPy's own writer uses for its local headers.
  std::vector<zip::NewMember> members;
  std::size_t i = 0;
  for (const auto& [key, a] : arrays) {
    // encoded was filled by iterating the same map, so index i and the key stay in step only while
    // both loops visit the arrays in the same order.
    members.push_back({key + ".npy", encoded[i++], 0644});
    note("ours_zip64.npz", key, a);
  }
  const Bytes zip64 = zip::writeArchive(members, true);
  std::ofstream(tmp.path() / "ours_zip64.npz", std::ios::binary)
      .write(reinterpret_cast<const char*>(zip64.data()), static_cast<std::streamsize>(zip64.size()));
  std::ofstream(tmp.path() / "manifest.txt") << manifest.str();

  test_support::ChildOptions python;
  python.args = {test_support::kPython, oracleDir() + "/check_npy_written.py", tmp.path().string()};
  // Merging the error stream into the output puts a Python traceback into the failure text printed
  // below.
  python.err = test_support::Stream::sameAsOutput();
  const test_support::ChildResult r = test_support::runChild(python);
  const std::string& text = r.out;
  ASSERT_LT(r.status, 128) << text;  // not ended by a signal
  EXPECT_EQ(r.status, 0) << text;
  // Three rows are noted per array: in ours.npz, as a bare .npy and in ours_zip64.npz. Checking
  // the count catches a script that exits with 0 after looking at too few arrays.
  EXPECT_THAT(text, HasSubstr("checked " + std::to_string(3 * arrays.size()) + " arrays, 0 faults"));

  // And our reader takes the zip64 form too.
  const ArrayMap back = decodeNpz(zip64);
  ASSERT_EQ(back.keys(), arrays.keys());
  for (const auto& [key, a] : arrays) EXPECT_TRUE(sameArray(back.at(key), a)) << key;
}

// ---------------------------------------------------------------- .npz

TEST(NpzTest, RoundTripKeepsOrderDtypesAndShapes) {
  const ArrayMap arrays = sampleArrays();
  const ArrayMap back = decodeNpz(encodeNpz(arrays));
  ASSERT_EQ(back.keys(), arrays.keys());
  for (const auto& [key, a] : arrays) {
    SCOPED_TRACE(key);
    EXPECT_TRUE(sameArray(back.at(key), a));
  }
  EXPECT_EQ(encodeNpz(arrays), encodeNpz(arrays)) << "the same arrays must give the same bytes";
  // An archive without members is valid and gives an empty map.
  EXPECT_TRUE(decodeNpz(encodeNpz(ArrayMap{})).empty());
}

TEST(NpzTest, MembersAreStoredWithModeAndUtf8Names) {
  ArrayMap m;
  m.set("caf\xC3\xA9", NDArray::zeros(DType::uint8, {1}));
  const Bytes zipBytes = encodeNpz(m);
  const auto members = zip::readArchive(zipBytes, 1 << 20);
  ASSERT_EQ(members.size(), 1u);
  EXPECT_EQ(members[0].name, "caf\xC3\xA9.npy");
  EXPECT_TRUE(members[0].expanded.empty()) << "a stored member is read in place";
  // Central directory: made on Unix, mode 0100644, UTF-8 flag, stored.
  const std::size_t cd = zipBytes.size() - 22 - (46 + members[0].name.size());
  ASSERT_EQ(zipBytes[cd], 0x50);
  EXPECT_EQ(zipBytes[cd + 5], 3);
  // The flags are at offsets 8 and 9. The UTF-8 flag is bit 11, so it appears as 0x08 in the high
  // byte.
  EXPECT_EQ(zipBytes[cd + 9] & 0x08, 0x08);
  EXPECT_EQ(zipBytes[cd + 10] | (zipBytes[cd + 11] << 8), 0);
  // Offsets 38 to 41 hold the external attributes, whose upper 16 bits carry the Unix mode;
  // 0100644 is a regular file with permissions 0644.
  EXPECT_EQ(zipBytes[cd + 40] | (zipBytes[cd + 41] << 8), 0100644);
  EXPECT_EQ(decodeNpz(zipBytes).keys(), (std::vector<std::string>{"caf\xC3\xA9"}));
}

TEST(NpzTest, NamesWithoutTheUtf8FlagAreCodePage437) {
  ArrayMap m;
  m.set("\x82t\xE1", NDArray::zeros(DType::uint8, {1}));  // é, t, ß in code page 437
  Bytes zipBytes = encodeNpz(m);
  // The stored name is 7 bytes, three for the key and four for ".npy". Only the directory record
  // is edited below; the flags in the local header stay as written.
  const std::size_t cd = zipBytes.size() - 22 - (46 + 7);
  ASSERT_EQ(zipBytes[cd], 0x50);
  zipBytes[cd + 9] &= ~0x08;  // clear the UTF-8 flag
  EXPECT_EQ(decodeNpz(zipBytes).keys(), (std::vector<std::string>{"\xC3\xA9t\xC3\x9F"}));
}

TEST(NpzTest, ArrayMapReplacesInPlace) {
  ArrayMap m;
  m.set("a", NDArray::zeros(DType::int8, {1}));
  m.set("b", NDArray::zeros(DType::int8, {2}));
  // Setting an existing key swaps the array but keeps the key's position, so the order stays a, b
  // and a now has three elements.
  m.set("a", NDArray::zeros(DType::int8, {3}));
  EXPECT_EQ(m.keys(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(m.at("a").size(), 3);
  EXPECT_THROW(m.at("c"), ArgumentError);
  EXPECT_TRUE(m.erase("a"));
  EXPECT_FALSE(m.erase("a"));
  EXPECT_EQ(m.keys(), (std::vector<std::string>{"b"}));
}

TEST(NpzTest, CrcMismatchIsRefused) {
  ArrayMap m;
  m.set("a", NDArray::fromDoubles(DType::float32, {4}, std::vector<double>{1, 2, 3, 4}));
  Bytes zipBytes = encodeNpz(m);
  // 30 bytes of local header, 5 of name, 128 of .npy preamble and header, then the third data
  // byte. The array stays well formed with a slightly different first float, so only the CRC can
  // reveal the change.
  zipBytes[30 + 5 + 128 + 2] ^= 0x01;  // a data byte of the only member
  EXPECT_THAT(messageOf<FormatError>([&] { decodeNpz(zipBytes); }), HasSubstr("CRC-32 mismatch in a.npy"));

  const Bytes npyBytes = encodeNpy(m.at("a"));
  EXPECT_THAT(messageOf<FormatError>([&] { decodeNpz(deflatedArchive("a.npy", npyBytes, npyBytes.size(), crcOf(npyBytes) ^ 1)); }),
              HasSubstr("CRC-32 mismatch"));
  // The same hand-made layout with the right CRC must decode, which shows that the refusal above
  // comes from the checksum and not from the archive's form.
  EXPECT_EQ(decodeNpz(deflatedArchive("a.npy", npyBytes, npyBytes.size(), crcOf(npyBytes))).keys(),
            (std::vector<std::string>{"a"}));
}

TEST(NpzTest, ExpansionBeyondTheCapOrTheDeclaredSizeIsRefused) {
  // 8 MiB of zeros deflate to a few kilobytes.
  const Bytes npyBytes = encodeNpy(NDArray::zeros(DType::uint8, {8 << 20}));
  const Bytes honest = deflatedArchive("z.npy", npyBytes, npyBytes.size(), crcOf(npyBytes));
  ASSERT_LT(honest.size(), 64u << 10);
  EXPECT_EQ(decodeNpz(honest).at("z").size(), 8 << 20);
  // The cap of 1048576 bytes is far above the packed size but below the 8 MiB of contents, so it
  // must apply to expanded bytes.
  EXPECT_THAT(messageOf<FormatError>([&] { decodeNpz(honest, NpzLimits{1 << 20}); }),
              HasSubstr("expand to more than 1048576 bytes"));
  // Stored members are not expanded, so the cap leaves them alone.
  ArrayMap stored;
  stored.set("z", NDArray::zeros(DType::uint8, {2 << 20}));
  EXPECT_EQ(decodeNpz(encodeNpz(stored), NpzLimits{1 << 20}).at("z").size(), 2 << 20);
  // A member that claims to be small but inflates further.
  const Bytes liar = deflatedArchive("z.npy", npyBytes, 4096, crcOf(npyBytes));
  EXPECT_THAT(messageOf<FormatError>([&] { decodeNpz(liar); }), HasSubstr("expands beyond its declared size"));
  // One that claims more than it holds.
  const Bytes shortOne = deflatedArchive("z.npy", npyBytes, npyBytes.size() + 1, crcOf(npyBytes));
  EXPECT_THAT(messageOf<FormatError>([&] { decodeNpz(shortOne); }), HasSubstr("fewer bytes than declared"));
  // A zip64 size of 1 TiB is refused by the default cap before any allocation.
  const Bytes huge = deflatedArchive("z.npy", npyBytes, std::uint64_t{1} << 40, 0);
  EXPECT_THAT(messageOf<FormatError>([&] { decodeNpz(huge); }), HasSubstr("expand to more than"));
}

TEST(NpzTest, MalformedArchivesFailCleanly) {
  ArrayMap m;
  m.set("a", NDArray::fromDoubles(DType::int16, {3}, std::vector<double>{1, 2, 3}));
  m.set("b", NDArray::zeros(DType::bool_, {}));
  const Bytes good = encodeNpz(m);
  const Bytes good64 = [&] {
    std::vector<Bytes> enc = {encodeNpy(m.at("a")), encodeNpy(m.at("b"))};
    std::vector<zip::NewMember> members = {{"a.npy", enc[0], 0644}, {"b.npy", enc[1], 0644}};
    return zip::writeArchive(members, true);
  }();
  for (const Bytes* archive : {&good, &good64}) {
    for (std::size_t n = 0; n < archive->size(); ++n) {
      SCOPED_TRACE(n);
      // The end record comes last in the file, so cutting even one byte damages it and a shortened
      // archive can never be accepted.
      EXPECT_THROW(decodeNpz(std::span(*archive).first(n)), Error);
      Bytes flipped = *archive;
      flipped[n] ^= 0xFF;
      try {
        decodeNpz(flipped);  // may still decode when the byte does not matter
      } catch (const Error&) {
      }
    }
  }
  struct Case {
    const char* what;
    std::size_t offset;  // into the central directory record of "a.npy"
    std::uint8_t value;
    const char* message;
  };
  // Two directory records of 46 + 5 bytes precede the end record, and "a.npy" has the first. The
  // cases edit the plain archive, not the zip64 one.
  const std::size_t cd = good.size() - 22 - 2 * (46 + 5);
  // Offset 8 is the flags, where bit 0 means encrypted, and 10 is the method. Offset 45 is the top
  // byte of the local header's position, so 0x7F moves it to 0x7F000000. Offset 20 is the low byte
  // of the packed size, which drops from 134 to 1 while the full size stays 134.
  const Case cases[] = {
      {"encrypted", 8, 0x01, "a.npy is encrypted"},
      {"bzip2", 10, 12, "a.npy uses compression method 12"},
      {"local header beyond the archive", 45, 0x7F, "a local header lies outside the archive"},
      {"sizes disagree for a stored member", 20, 0x01, "a.npy is stored with differing sizes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes bad = good;
    bad[cd + c.offset] = c.value;
    EXPECT_THAT(messageOf<FormatError>([&] { decodeNpz(bad); }), HasSubstr(c.message));
  }
  EXPECT_THAT(messageOf<FormatError>([&] { decodeNpz(toBytes("not a zip at all, long enough to search")); }),
              HasSubstr("no end-of-directory record"));
}

TEST(NpzTest, BadMembersFailTheWholeRead) {
  ArrayMap m;
  m.set("good", NDArray::zeros(DType::uint8, {2}));
  const Bytes goodNpy = encodeNpy(m.at("good"));
  const Bytes notNpy = toBytes("plain text");
  // The valid member comes first, so a reader that returned what it had decoded so far would be
  // caught. The error is the same one decodeNpy gives for the bytes alone.
  std::vector<zip::NewMember> members = {{"good.npy", goodNpy, 0644}, {"bad.npy", notNpy, 0644}};
  EXPECT_EQ(messageOf<NpyFormatError>([&] { decodeNpz(zip::writeArchive(members)); }), "not an .npy file");
}

TEST(NpzFileTest, WriteReplacesAndReadsBack) {
  TempDir tmp;
  const fs::path path = tmp.path() / "set.npz";
  ArrayMap first;
  first.set("x", NDArray::zeros(DType::float32, {2}));
  writeNpz(path, first);
  ArrayMap second;
  second.set("y", NDArray::fromDoubles(DType::int64, {1}, std::vector<double>{42}));
  writeNpz(path, second);
  const ArrayMap back = readNpz(path);
  // The second write replaces the whole archive: x is gone, not merged with y.
  EXPECT_EQ(back.keys(), (std::vector<std::string>{"y"}));
  EXPECT_EQ(back.at("y").getInt(0), 42);
  // The next test blocks this same temporary name to force a failure, so the two must change
  // together if the writer picks another name.
  EXPECT_FALSE(fs::exists(tmp.path() / "set.npz.tmp"));
}

TEST(NpzFileTest, FailedWriteLeavesTheOldFile) {
  TempDir tmp;
  const fs::path path = tmp.path() / "set.npz";
  ArrayMap first;
  first.set("x", NDArray::zeros(DType::float32, {2}));
  writeNpz(path, first);
  const Bytes before = readBytes(path);
  // A directory already holding that name makes opening it as a file fail, so the write stops
  // before the old archive is touched.
  fs::create_directory(tmp.path() / "set.npz.tmp");  // the temporary file cannot be created
  EXPECT_THROW(writeNpz(path, sampleArrays()), FileSystemError);
  EXPECT_EQ(readBytes(path), before);
  // A missing parent directory is an error; the writer is not expected to create it.
  EXPECT_THROW(writeNpz(tmp.path() / "missing" / "set.npz", first), FileSystemError);
}

TEST(NpzFileTest, MissingFileIsAFileSystemError) {
  TempDir tmp;
  // Caught by hand rather than with EXPECT_THROW so that the error code and path can be checked.
  // FAIL covers the case where nothing is thrown.
  try {
    readNpz(tmp.path() / "absent.npz");
    FAIL() << "expected FileSystemError";
  } catch (const FileSystemError& e) {
    EXPECT_EQ(e.osError(), ENOENT);
    EXPECT_THAT(e.path(), HasSubstr("absent.npz"));
  }
}

}  // namespace
}  // namespace velkora
