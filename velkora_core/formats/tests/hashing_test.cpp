/*
 * Checks SHA-256 digests of strings, files and whole folders against published values and against
 * a text file of expected digests. That oracle is parsed once, on first use, and shared by the
 * byte, folder and provider tests; the folder tests rebuild its trees on disk before hashing them.
 * The provider tests install a callback that would outlive them, so a scope guard removes it
 * however the test ends.
 */
#include "velkora/formats/hashing.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "velkora/formats/errors.hpp"
#include "velkora/formats/scope_guard.hpp"
#include "velkora/test_support/files.hpp"
#include "velkora/test_support/temp_dir.hpp"

namespace velkora {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using test_support::TempDir;
using test_support::writeFile;

// SHA-256 of no bytes at all, which is also the expected digest of a folder without files.
constexpr const char* kEmptyDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

std::string oracleDir() { return (test_support::sourceDir() / "velkora_core/formats/tests/oracles").string(); }

// Repeatable content of n bytes: 7, 38, 69 and so on. As 31 and 251 share no factor, the values
// repeat only after 251 bytes. That is no power of two, so chunks of such a size differ from their
// neighbours, and a swapped or repeated chunk changes the digest.
std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((31 * i + 7) % 251);
  return s;
}

// Turns pairs of hex digits into bytes, so "4d61" gives "Ma"; an odd last digit is ignored. A lone
// "-" stands for the empty string, because the stream extraction in oracle() skips white space and
// could not read an empty field.
std::string unhex(const std::string& h) {
  if (h == "-") return {};
  std::string s;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) s.push_back(static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return s;
}

// Expected digests: by length for the content that pattern() makes, and by name for whole trees.
struct Oracle {
  std::vector<std::pair<std::size_t, std::string>> bytes;  // length, digest
  struct Tree {
    std::string digest;
    std::map<std::string, std::string> files;  // relative path, content
  };
  std::map<std::string, Tree> trees;
};

// Parses the oracle on the first call and keeps it for the whole run. Each record starts with its
// kind: bytes is followed by a length and a digest, tree by a name, a digest, a file count and
// that many pairs of path and content. Both parts of a pair are in hex, so they can hold spaces
// and line ends.
const Oracle& oracle() {
  static const Oracle o = [] {
    Oracle o;
    std::ifstream f(oracleDir() + "/hashing_oracle.txt");
    // ASSERT_TRUE would not compile in a lambda that returns a value. Without the file the oracle
    // stays empty, which the size checks in the tests then report.
    EXPECT_TRUE(f.good());
    std::string kind;
    while (f >> kind) {
      if (kind == "bytes") {
        std::size_t n = 0;
        std::string digest;
        f >> n >> digest;
        o.bytes.emplace_back(n, digest);
      } else if (kind == "tree") {
        std::string name;
        std::size_t count = 0;
        Oracle::Tree t;
        f >> name >> t.digest >> count;
        for (std::size_t i = 0; i < count; ++i) {
          std::string path, content;
          f >> path >> content;
          t.files[unhex(path)] = unhex(content);
        }
        o.trees[name] = t;
      }
    }
    return o;
  }();
  return o;
}

// ---------------------------------------------------------------- bytes

TEST(Sha256Test, PublishedVectors) {
  struct Case {
    std::string input;
    const char* digest;
  };
  const Case cases[] = {
      {"", kEmptyDigest},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input.substr(0, 16));
    EXPECT_EQ(sha256Hex(c.input), c.digest);
    // Fed in uneven pieces, the incremental form agrees.
    Sha256 h;
    // The pieces have lengths 1, 4, 13, 40, 121 and so on, since at moves on by the old step
    // before step grows. substr cuts the last piece at the end of the input, and the empty input
    // gets no update at all.
    for (std::size_t at = 0, step = 1; at < c.input.size(); at += step, step = step * 3 + 1) {
      h.update(std::string_view(c.input).substr(at, step));
    }
    EXPECT_EQ(h.hexDigest(), c.digest);
  }
}

TEST(Sha256Test, FilesMatchTheOracleAcrossChunkBoundaries) {
  TempDir tmp;
  ASSERT_FALSE(oracle().bytes.empty());
  for (const auto& [n, digest] : oracle().bytes) {
    SCOPED_TRACE(n);
    // The oracle holds only the length and the digest, so pattern() must keep the formula its
    // digests were made with.
    const std::string content = pattern(n);
    EXPECT_EQ(sha256Hex(content), digest);
    const fs::path p = tmp.path() / ("f" + std::to_string(n));
    writeFile(p, content);
    EXPECT_EQ(sha256File(p), digest);
    EXPECT_EQ(sha256Path(p), digest);
  }
}

TEST(Sha256Test, FileErrors) {
  TempDir tmp;
  try {
    sha256File(tmp.path() / "absent");
    FAIL() << "expected FileSystemError";
  } catch (const FileSystemError& e) {
    EXPECT_EQ(e.osError(), ENOENT);
    EXPECT_EQ(e.path(), (tmp.path() / "absent").string());
  }
  // A folder opens on Linux but cannot be read.
  try {
    sha256File(tmp.path());
    FAIL() << "expected FileSystemError";
  } catch (const FileSystemError& e) {
    EXPECT_EQ(e.message(), "readSync failed");
    EXPECT_EQ(e.osError(), EISDIR);
  }
  EXPECT_THROW(sha256Dir(tmp.path() / "absent"), FileSystemError);
  EXPECT_THROW(sha256Path(tmp.path() / "absent"), FileSystemError);
}

// ---------------------------------------------------------------- folders

TEST(FolderHashTest, TreesMatchTheOracle) {
  ASSERT_GE(oracle().trees.size(), 5u);
  for (const auto& [name, tree] : oracle().trees) {
    SCOPED_TRACE(name);
    TempDir tmp;
    for (const auto& [rel, content] : tree.files) writeFile(tmp.path() / rel, content);
    EXPECT_EQ(sha256Dir(tmp.path()), tree.digest);
    EXPECT_EQ(sha256Path(tmp.path()), tree.digest);
  }
  const auto& t = oracle().trees;
  // .DS_Store files at any depth do not count; x.DS_Store does.
  EXPECT_EQ(t.at("ds_store").digest, t.at("ds_store_less").digest);
  EXPECT_NE(t.at("ds_store_less").digest, t.at("flat").digest);
  // A rename alone changes the digest.
  EXPECT_NE(t.at("renamed").digest, t.at("flat").digest);
}

TEST(FolderHashTest, EmptyThingsHashAsEmptyInput) {
  TempDir tmp;
  EXPECT_EQ(sha256Dir(tmp.path()), kEmptyDigest);
  // Empty folders, however deep, add nothing.
  fs::create_directories(tmp.path() / "a" / "b" / "c");
  EXPECT_EQ(sha256Dir(tmp.path()), kEmptyDigest);
  // An empty file still counts, by its name.
  writeFile(tmp.path() / "empty", "");
  EXPECT_EQ(sha256File(tmp.path() / "empty"), kEmptyDigest);
  EXPECT_EQ(sha256Dir(tmp.path()), oracle().trees.at("empty_file").digest);
  // Timestamps and permissions do not count either.
  fs::permissions(tmp.path() / "empty", fs::perms::owner_read);
  fs::last_write_time(tmp.path() / "empty", fs::file_time_type::clock::now() - std::chrono::hours(100));
  // The owner can still read the file after the change of permissions, which hashing its content
  // needs.
  EXPECT_EQ(sha256Dir(tmp.path()), oracle().trees.at("empty_file").digest);
}

TEST(FolderHashTest, PackageFilesAreSortedByBytes) {
  TempDir tmp;
  // Each file holds its own path as content. The paths are given out of order, so the expected
  // list cannot come from the order of creation.
  for (const char* rel : {"a/b", "a.b", "B", "\xC3\xA9", "z", "a/.DS_Store", "x.DS_Store"}) writeFile(tmp.path() / rel, rel);
  const auto files = packageFiles(tmp.path());
  std::vector<std::string> rels;
  for (const PackageFile& f : files) {
    rels.push_back(f.relativePath);
    EXPECT_EQ(f.fullPath, tmp.path() / f.relativePath);
  }
  // Paths compare as whole byte strings with the slash as a plain byte: '.' is 0x2E and '/' is
  // 0x2F, so a.b comes before a/b. 'B' (0x42) comes before 'a' (0x61), and 0xC3 after 'z' (0x7A).
  EXPECT_EQ(rels, (std::vector<std::string>{"B", "a.b", "a/b", "x.DS_Store", "z", "\xC3\xA9"}));
}

TEST(FolderHashTest, CompareBytes) {
  struct Case {
    std::string a, b;
    int want;
  };
  // The answer is the difference of the first unequal bytes or, when one string begins the other,
  // of the lengths: "abc" against "a" gives 3 - 1 = 2. The exact values are compared, not just
  // their signs.
  const Case cases[] = {
      {"B", "a", 'B' - 'a'},
      {"a.b", "a/b", '.' - '/'},
      {"a", "ab", -1},
      {"abc", "a", 2},
      {"same", "same", 0},
      {"", "", 0},
      {"z", "\xC3\xA9", 'z' - 0xC3},  // unsigned: non-ASCII after ASCII
      {"\xFF", "\x01", 0xFE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a + " vs " + c.b);
    EXPECT_EQ(compareBytes(c.a, c.b), c.want);
  }
}

TEST(FolderHashTest, LinksAreFollowed) {
  TempDir tmp;
  const fs::path real = tmp.path() / "real";
  writeFile(real / "shared" / "w.bin", pattern(300));
  writeFile(real / "top.txt", "top");
  writeFile(tmp.path() / "elsewhere" / "inner.txt", "inner");
  writeFile(tmp.path() / "target.txt", "target");
  fs::create_directory_symlink(tmp.path() / "elsewhere", real / "linked");
  fs::create_symlink(tmp.path() / "target.txt", real / "file_link");
  // This link has no counterpart in copy below, so equal digests show that it is left out and
  // raises no error.
  fs::create_symlink(tmp.path() / "nowhere", real / "dangling");
  // Two links to the same folder are no cycle.
  fs::create_directory_symlink(real / "shared", real / "again");

  // The same tree from plain files and folders: what each link points to stands under the name of
  // the link.
  const fs::path copy = tmp.path() / "copy";
  writeFile(copy / "shared" / "w.bin", pattern(300));
  writeFile(copy / "again" / "w.bin", pattern(300));
  writeFile(copy / "top.txt", "top");
  writeFile(copy / "linked" / "inner.txt", "inner");
  writeFile(copy / "file_link", "target");

  EXPECT_EQ(sha256Dir(real), sha256Dir(copy));
  std::vector<std::string> rels;
  for (const PackageFile& f : packageFiles(real)) rels.push_back(f.relativePath);
  EXPECT_EQ(rels, (std::vector<std::string>{"again/w.bin", "file_link", "linked/inner.txt", "shared/w.bin", "top.txt"}));
  // A link to a folder hashes as that folder.
  const fs::path link = tmp.path() / "link_to_copy";
  fs::create_directory_symlink(copy, link);
  EXPECT_EQ(sha256Path(link), sha256Dir(copy));
}

// Since links to folders are followed, a link back to a folder on the current path would make the
// walk endless: sub/up leads to the root, which again holds sub/up.
TEST(FolderHashTest, LinkCyclesAreFileSystemErrors) {
  struct Case {
    const char* what;
    std::vector<std::pair<const char*, const char*>> links;  // link, target, relative to the root
  };
  const Case cases[] = {
      {"link to the root", {{"sub/up", "."}}},
      {"link to its own folder", {{"sub/self", "sub"}}},
      {"two folders pointing at each other", {{"a/to_b", "b"}, {"b/to_a", "a"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    // The folders must exist before a link can be made inside them, and writeFile creates them on
    // the way.
    for (const char* dir : {"sub", "a", "b"}) writeFile(tmp.path() / dir / "f", "x");
    for (const auto& [link, target] : c.links) fs::create_directory_symlink(tmp.path() / target, tmp.path() / link);
    try {
      sha256Dir(tmp.path());
      // Unlike FAIL, this does not leave the test, so the remaining cases still run.
      ADD_FAILURE() << "expected FileSystemError";
    } catch (const FileSystemError& e) {
      EXPECT_THAT(e.message(), HasSubstr("cycle"));
    }
    EXPECT_THROW(packageFiles(tmp.path()), FileSystemError);
  }
}

// ---------------------------------------------------------------- native provider

TEST(NativeProviderTest, ProviderAnswersAreUsedAndAgree) {
  ScopeGuard reset([] { setNativeSha256File({}); });  // whatever the test installed
  TempDir tmp;
  const auto& tree = oracle().trees.at("nested");
  for (const auto& [rel, content] : tree.files) writeFile(tmp.path() / rel, content);

  std::mutex m;
  std::vector<std::string> asked;
  // Stands in for the native library: an independent digest of the whole file.
  setNativeSha256File([&](const std::string& path) -> std::optional<std::string> {
    // The lock lets the callback run on more than one thread at a time.
    std::lock_guard lock(m);
    asked.push_back(path);
    std::ifstream f(path, std::ios::binary);
    const std::string content((std::istreambuf_iterator<char>(f)), {});
    return sha256Hex(content);
  });
  EXPECT_EQ(sha256Dir(tmp.path()), tree.digest);
  // One question per file: a file hashed without the provider, or asked about twice, changes the
  // count.
  EXPECT_EQ(asked.size(), tree.files.size());
  EXPECT_EQ(sha256File(tmp.path() / "d1" / "z"), sha256Hex(std::string("z")));

  // An empty function removes the provider. The same digest with nothing asked then shows that
  // hashing without one agrees.
  setNativeSha256File({});
  asked.clear();
  EXPECT_EQ(sha256Dir(tmp.path()), tree.digest);
  EXPECT_TRUE(asked.empty());
}

// The file can be read, so only the provider's empty answer can cause the error: there must be no
// fallback to reading the file directly. The count of 1 after a single sha256File also rules out a
// second try.
TEST(NativeProviderTest, ProviderFailureIsFinal) {
  ScopeGuard reset([] { setNativeSha256File({}); });  // whatever the test installed
  TempDir tmp;
  writeFile(tmp.path() / "readable", "fine");
  std::atomic<int> calls{0};
  setNativeSha256File([&](const std::string&) -> std::optional<std::string> {
    ++calls;
    return std::nullopt;
  });
  try {
    sha256File(tmp.path() / "readable");
    FAIL() << "expected FileSystemError";
  } catch (const FileSystemError& e) {
    EXPECT_EQ(e.message(), "cannot read");
    EXPECT_EQ(e.path(), (tmp.path() / "readable").string());
  }
  EXPECT_EQ(calls.load(), 1);
  EXPECT_THROW(sha256Dir(tmp.path()), FileSystemError);
}

}  // namespace
}  // namespace velkora
