// Unpacking: the tar table, gzip fed in pieces of every awkward size, caps,
// and the placing of a component once it matches its pin.
#include "velkora/network/unpack.hpp"

#include <zlib.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "velkora/formats/hashing.hpp"
#include "velkora/store/fetch_failure.hpp"
#include "velkora/test_support/expect.hpp"
#include "velkora/test_support/files.hpp"
#include "velkora/test_support/temp_dir.hpp"

namespace velkora {
namespace {

namespace fs = std::filesystem;
using test_support::readFile;
using test_support::TempDir;

// One ustar entry as a test writes it: any name, prefix, type and size
// text, so that malformed archives can be made too.
struct Entry {
  // The name goes into a field of 100 bytes and is cut there, so a longer path has to be split
  // between prefix and name.
  std::string name;
  std::string data;
  char type = '0';
  // The leading folders of a long path. The reader joins them to the name with a slash: prefix
  // "/etc" and name "x" are read as "/etc/x".
  std::string prefix;
  std::optional<std::string> sizeField;  // the octal text as written; none: the data's size
};

// Builds the 512-byte header block at the fixed ustar offsets. Fields left out here stay zero, the
// checksum at offset 148 among them, so an extractor that verified checksums would turn down the
// good archives of these tests too.
std::string header(const Entry& e) {
  std::string h(512, '\0');
  std::memcpy(h.data(), e.name.data(), std::min<std::size_t>(e.name.size(), 100));
  std::memcpy(h.data() + 100, "0000644", 7);
  char size[16];
  // Eleven octal digits, zero-padded, as the 12-byte size field takes them: 1500 bytes give
  // "00000002734". The twelfth byte stays the zero of the fill and ends the number.
  std::snprintf(size, sizeof size, "%011llo", static_cast<unsigned long long>(e.data.size()));
  // A size text given by the test wins even when it contradicts the data. It is a string with its
  // own length, so the base-256 case can carry zero bytes.
  const std::string field = e.sizeField.value_or(size);
  std::memcpy(h.data() + 124, field.data(), std::min<std::size_t>(field.size(), 12));
  h[156] = e.type;
  // Six bytes, so the terminating zero of the literal is copied as well; it is part of the ustar
  // magic.
  std::memcpy(h.data() + 257, "ustar", 6);
  std::memcpy(h.data() + 345, e.prefix.data(), std::min<std::size_t>(e.prefix.size(), 155));
  return h;
}

// Lays out header, data and padding for each entry in order. Without the end block the archive
// stops right after the last padded entry, which the truncation cases need.
std::string tar(const std::vector<Entry>& entries, bool endBlock = true) {
  std::string out;
  for (const Entry& e : entries) {
    out += header(e);
    out += e.data;
    // Fills the data up to the next 512-byte border: 1500 bytes leave 476 in the last block and
    // get 36 zeros. The outer modulo turns a full 512 into 0, so empty or exactly fitting data
    // gets no extra block.
    out.append((512 - e.data.size() % 512) % 512, '\0');
  }
  // Two zero blocks of 512 bytes mark the end of a tar archive.
  if (endBlock) out.append(1024, '\0');
  return out;
}

std::string gzip(std::string_view bytes) {
  z_stream z{};
  // Adding 16 to the window bits of 15 makes zlib write a gzip header and trailer in place of the
  // zlib ones.
  deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  // The bound depends on the settings of the stream, so it is asked for after the init. With room
  // for the worst case, a single deflate call with Z_FINISH can complete the stream.
  std::string out(deflateBound(&z, bytes.size()) + 64, '\0');
  // zlib declares its input pointer without const by default, though deflate only reads from it.
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// 60 + 1 + 60 = 121 bytes, too long for the name field. Behind "pkg/Data/" it makes a prefix of
// 130 bytes, which still fits into 155.
const std::string kLongDir = std::string(60, 'd') + "/" + std::string(60, 'e');  // a path over 100 bytes

// Covers the accepted shapes: a folder entry (type '5'), a file of several blocks with a long
// prefix, an empty file, and a file with the old zero type byte whose path steps up but stays
// inside.
std::vector<Entry> goodEntries() {
  return {
      {"pkg/", "", '5'},
      {"pkg/Manifest.json", "{\"a\": 1}"},
      {"weights.bin", std::string(1500, 'w'), '0', "pkg/Data/" + kLongDir},
      {"pkg/empty", ""},
      {"pkg/sub/../moved.txt", "moved", '\0'},
  };
}

TEST(Tar, UnpacksFilesFoldersLongPathsAndInnerParentSteps) {
  TempDir dir;
  const fs::path archive = dir.write("a.tar.gz", gzip(tar(goodEntries())));
  extractTarGz(archive, dir.path() / "out", 1 << 20);
  EXPECT_EQ(readFile(dir.path() / "out" / "pkg" / "Manifest.json"), "{\"a\": 1}");
  EXPECT_EQ(readFile(dir.path() / "out" / "pkg" / "Data" / kLongDir / "weights.bin"), std::string(1500, 'w'));
  EXPECT_TRUE(fs::is_regular_file(dir.path() / "out" / "pkg" / "empty"));
  EXPECT_EQ(fs::file_size(dir.path() / "out" / "pkg" / "empty"), 0u);
  EXPECT_EQ(readFile(dir.path() / "out" / "pkg" / "moved.txt"), "moved");
  // "pkg/sub/../moved.txt" has to be resolved as text before folders are made; creating its
  // parents step by step would leave an empty "sub" behind.
  EXPECT_FALSE(fs::exists(dir.path() / "out" / "pkg" / "sub"));
}

// Each archive must fail with exactly the given message. Entry types appear there as character
// codes, so '2' is told as 50 and 'x' as 120.
TEST(Tar, RefusesWhatIsNotAPlainFolderOfFiles) {
  const struct {
    const char* what;
    std::vector<Entry> entries;
    bool endBlock;
    std::string message;
  } cases[] = {
      {"parent step out", {{"../x", "evil"}}, true, "tar path leaves its folder: ../x"},
      {"deeper parent step out", {{"a/../../x", "evil"}}, true, "tar path leaves its folder: a/../../x"},
      {"absolute", {{"/tmp/x", "evil"}}, true, "tar path leaves its folder: /tmp/x"},
      {"absolute by prefix", {{"x", "evil", '0', "/etc"}}, true, "tar path leaves its folder: /etc/x"},
      {"symbolic link", {{"link", "", '2'}}, true, "unsupported tar entry type 50: link"},
      {"hard link", {{"link", "", '1'}}, true, "unsupported tar entry type 49: link"},
      // The path is judged before the type: a link out of the folder is told as such.
      {"symbolic link climbing out", {{"../link", "", '2'}}, true, "tar path leaves its folder: ../link"},
      {"absolute hard link", {{"/etc/link", "", '1'}}, true, "tar path leaves its folder: /etc/link"},
      {"pax header", {{"pax", "30 path=../../etc/passwd\n", 'x'}}, true, "unsupported tar entry type 120: pax"},
      {"GNU long name", {{"././@LongLink", "../x", 'L'}}, true, "unsupported tar entry type 76: ././@LongLink"},
      {"inside an entry's data", {{"a", std::string(600, 'a')}}, false, "truncated tar"},
      {"no end block", {{"a", "a"}}, false, "truncated tar"},
      {"bad size", {{"a", "", '0', "", std::string("12x")}}, true, "bad tar entry size"},
      {"base-256 size", {{"a", "", '0', "", std::string("\x80\x00\x00\x01", 4)}}, true, "bad tar entry size"},
      {"name not UTF-8", {{"a\xff", "x"}}, true, "tar entry name is not UTF-8"},
      {"more than pinned", {{"a", std::string(2000, 'a')}}, true, "tar archive unpacks to more than its pinned size"},
      {"file naming the folder itself", {{"a/..", "x"}}, true, "tar file entry names its own folder: a/.."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    std::string bytes = tar(c.entries, c.endBlock);
    // Keeps the header and 100 of the 600 data bytes. The row is found by its label, so renaming
    // the label would drop the cut.
    if (std::string(c.what) == "inside an entry's data") bytes.resize(512 + 100);
    const fs::path archive = dir.write("a.tar.gz", gzip(bytes));
    // The target lies two levels down, so that a "../x" that got through would land in "root",
    // where the scan below can see it. The cap of 1024 is passed only by the row with 2000 bytes.
    EXPECT_EQ(test_support::messageOf<ArchiveError>([&] { extractTarGz(archive, dir.path() / "root" / "out", 1024); }),
              c.message);
    // Nothing was written outside the folder.
    std::vector<std::string> outside;
    for (const auto& e : fs::recursive_directory_iterator(dir.path())) {
      const std::string rel = fs::relative(e.path(), dir.path()).string();
      // Remains inside the target folder are allowed after a failure; the archive itself and the
      // parent "root" are expected as well.
      if (rel != "a.tar.gz" && rel != "root" && !rel.starts_with("root/out")) outside.push_back(rel);
    }
    // The streamed part is evaluated only when the check fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(outside.empty()) << outside.front();
  }
}

TEST(Tar, EndsAtTheEndBlockAndIgnoresWhatFollows) {
  TempDir dir;
  // A flood after the end block is never read (it would even break the cap).
  const std::string bytes = tar({{"a", "a"}}) + std::string(1 << 20, '\x7f');
  // The archive up to its end block already takes 2048 bytes, yet a cap of 16 suffices: the cap
  // counts the data of entries, here one byte, and not headers or padding.
  extractTarGz(dir.write("a.tar.gz", gzip(bytes)), dir.path() / "out", 16);
  EXPECT_EQ(readFile(dir.path() / "out" / "a"), "a");
}

// The same archive, compressed, fed in pieces of awkward sizes: the same tree.
TEST(Gzip, AnyPieceSizeGivesTheSameTree) {
  const std::string compressed = gzip(tar(goodEntries()));
  TempDir dir;
  extractTarGz(dir.write("a.tar.gz", compressed), dir.path() / "whole", 1 << 20);
  const std::string expected = sha256Dir(dir.path() / "whole");
  // One byte splits every header field, 511 and 513 drift across the 512-byte block borders, and
  // 65536 hands over the whole input at once, since even the uncompressed tar has just 6144 bytes.
  for (std::size_t piece : {std::size_t{1}, std::size_t{511}, std::size_t{513}, std::size_t{65536}}) {
    SCOPED_TRACE(piece);
    const fs::path out = dir.path() / ("p" + std::to_string(piece));
    GzipInflater inflater;
    TarExtractor extractor(out, 1 << 20);
    const ByteSink sink = [&](std::string_view b) {
      // The decoder's output goes on in pieces of the same size.
      for (std::size_t at = 0; at < b.size(); at += piece) extractor.write(b.substr(at, piece));
    };
    // substr shortens the last piece to what is left, so the compressed length need not be a
    // multiple of the piece.
    for (std::size_t at = 0; at < compressed.size(); at += piece)
      inflater.feed(std::string_view(compressed).substr(at, piece), sink);
    // The decoder is finished first because it is the source of the extractor's bytes.
    inflater.finish();
    extractor.finish();
    EXPECT_EQ(sha256Dir(out), expected);
  }
}

TEST(Gzip, MalformedTruncatedAndConcatenatedStreams) {
  TempDir dir;
  const fs::path target = dir.path() / "out.bin";
  // Only the error type and a non-empty message are required here, not the wording.
  EXPECT_FALSE(test_support::messageOf<ArchiveError>([&] {
                 gunzipFile(dir.write("bad.gz", "not gzip at all"), target, 100);
               }).empty());
  const std::string whole = gzip("hello world");
  // The last four bytes are the length field of the gzip trailer. All compressed data is present,
  // so the error must come from the missing trailer alone.
  EXPECT_EQ(test_support::messageOf<ArchiveError>(
                [&] { gunzipFile(dir.write("cut.gz", whole.substr(0, whole.size() - 4)), target, 100); }),
            "truncated gzip stream");
  // Two gzip members back to back count as one stream, and their contents are joined.
  gunzipFile(dir.write("two.gz", gzip("hello ") + gzip("world")), target, 100);
  EXPECT_EQ(readFile(target), "hello world");
  // 101 bytes against a cap of 100: one byte too many is enough to fail.
  EXPECT_EQ(test_support::messageOf<ArchiveError>(
                [&] { gunzipFile(dir.write("big.gz", gzip(std::string(101, 'x'))), target, 100); }),
            "the stream unpacks to more than its pinned size");
}

class UnpackComponent : public ::testing::Test {
 protected:
  // Describes a component by its unpacked content, not by the gzip bytes. For "tar" the digest is
  // left empty, and a test that expects success must set it, since the pin is then the digest of a
  // tree.
  MissingFile missing(const std::string& content, const char* kind = "file") const {
    Component c;
    c.kind = kind;
    c.sha = std::string(kind) == "tar" ? "" : sha256Hex(std::string_view(content));
    c.size = static_cast<std::int64_t>(content.size());
    return MissingFile{dir_.path() / "pack" / "net" / "model.bin", c};
  }
  // Counts the direct children only, which is how the tests notice a leftover beside the
  // component.
  std::size_t entries(const fs::path& folder) const {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
  }
  TempDir dir_;
};

TEST_F(UnpackComponent, PlacesAFileThatMatchesItsPin) {
  const MissingFile f = missing("model bytes");
  // An existing file at the target must be replaced, not taken as a reason to stop or to keep the
  // old bytes.
  test_support::writeFile(f.path, "an older copy");
  unpackComponent(dir_.write("x.part", gzip("model bytes")), f);
  EXPECT_EQ(readFile(f.path), "model bytes");
  EXPECT_EQ(entries(f.path.parent_path()), 1u);  // no .unpack left
}

TEST_F(UnpackComponent, PlacesAFolderThatMatchesItsTreeDigest) {
  TempDir made;
  extractTarGz(made.write("a.tar.gz", gzip(tar(goodEntries()))), made.path() / "tree", 1 << 20);
  MissingFile f = missing("", "tar");
  f.path = dir_.path() / "pack" / "net.mlpackage";
  // The pin comes from a tree that extractTarGz made from the same entries, so the test compares
  // the two ways of unpacking.
  f.component.sha = sha256Dir(made.path() / "tree");
  // For a folder the size works as an upper limit: the entries hold 1513 bytes of data, far below
  // it, and the component is still accepted.
  f.component.size = 1 << 20;
  unpackComponent(dir_.write("t.part", gzip(tar(goodEntries()))), f);
  EXPECT_EQ(sha256Dir(f.path), f.component.sha);
}

// Folders and files of an unpacked component, and the folders made on the
// way to it, are the owner's to write alone, even under a umask of 000.
TEST_F(UnpackComponent, NothingItMakesIsWritableByOthers) {
  TempDir made;
  extractTarGz(made.write("a.tar.gz", gzip(tar(goodEntries()))), made.path() / "tree", 1 << 20);
  MissingFile folder = missing("", "tar");
  folder.path = dir_.path() / "pack" / "deep" / "net.mlpackage";
  folder.component.sha = sha256Dir(made.path() / "tree");
  folder.component.size = 1 << 20;
  MissingFile file = missing("model bytes");
  file.path = dir_.path() / "pack" / "other" / "model.bin";
  // Both parts are written before the umask is opened. The final scan covers the whole temporary
  // folder and could otherwise report the test's own files.
  const fs::path tarPart = dir_.write("t.part", gzip(tar(goodEntries())));
  const fs::path filePart = dir_.write("f.part", gzip("model bytes"));
  {
    const test_support::ScopedUmask open(0);
    unpackComponent(tarPart, folder);
    unpackComponent(filePart, file);
  }
  // Asserted first, because a folder in which nothing was unpacked would also have nothing
  // writable by others.
  ASSERT_EQ(sha256Dir(folder.path), folder.component.sha);
  EXPECT_EQ(test_support::writableByOthers(dir_.path()), std::vector<std::string>{});
}

TEST_F(UnpackComponent, FailuresLeaveNothingAndSayWhich) {
  const MissingFile f = missing("model bytes");
  test_support::writeFile(f.path, "kept");
  // The content is valid gzip and has the pinned length of 11 bytes, so only the digest can tell
  // it apart.
  EXPECT_EQ(
      test_support::messageOf<FetchCorrupt>([&] { unpackComponent(dir_.write("x.part", gzip("other bytes")), f); }),
      "model.bin: the unpacked file did not match its pin.");
  // A failed unpack must leave the earlier copy untouched and nothing beside it.
  EXPECT_EQ(readFile(f.path), "kept");
  EXPECT_EQ(entries(f.path.parent_path()), 1u);
  EXPECT_TRUE(test_support::messageOf<FetchCorrupt>([&] {
                unpackComponent(dir_.write("y.part", "garbage"), f);
              }).starts_with("model.bin: "));
  MissingFile t = missing("", "tar");
  t.component.size = 100;
  // A bad archive is reported under the name of the part file, while the file failures above carry
  // the name of the target.
  EXPECT_EQ(test_support::messageOf<FetchCorrupt>([&] {
              unpackComponent(dir_.write("abc.part", gzip(tar({{"../x", "evil"}}))), t);
            }),
            "abc.part: tar path leaves its folder: ../x");
  EXPECT_FALSE(fs::exists(t.path.string() + ".unpack"));
  EXPECT_FALSE(fs::exists(t.path.parent_path() / "x"));
}

}  // namespace
}  // namespace velkora
