// libvelkora_native, exercised through the built shared library.
#include "velkora/vkn.h"
#include "sha256_shim.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "velkora/test_support/child_process.hpp"
#include "velkora/test_support/exports.hpp"
#include "velkora/test_support/temp_dir.hpp"

namespace fs = std::filesystem;
using velkora::test_support::definedDynamicSymbols;
using velkora::test_support::runForked;

namespace {

// Takes exactly 64 characters, so a missing terminator cannot make it read on; the tests check
// out[64] separately.
std::string digestText(const char out[65]) { return std::string(out, 64); }

// Hashes the vector in one piece through the export. An empty vector may hand over a null data(),
// which is allowed with length 0.
std::string vknBytes(const std::vector<uint8_t>& data) {
  char out[65];
  vkn_sha256_bytes(data.data(), data.size(), out);
  EXPECT_EQ(out[64], '\0');
  return digestText(out);
}

// The independent reference for inputs that have no digest written down here. It answers lowercase
// hex, high four bits first, to match the library's text.
std::string opensslDigest(const uint8_t* data, size_t len) {
  unsigned char md[32];
  unsigned int mdLen = 0;
  EXPECT_EQ(EVP_Digest(data, len, md, &mdLen, EVP_sha256(), nullptr), 1);
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned i = 0; i < mdLen; ++i) {
    hex += digits[md[i] >> 4];
    hex += digits[md[i] & 15];
  }
  return hex;
}

// The same seed gives the same bytes on every run, so a failing length or split can be reproduced.
// Each byte is the low eight bits of one generator value.
std::vector<uint8_t> randomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

// Hides the shared helper of the same name, so that tests here get a fixed folder prefix and a
// writer that takes byte vectors.
class TempDir : public velkora::test_support::TempDir {
 public:
  TempDir() : velkora::test_support::TempDir("vkn_test") {}
  fs::path file(const std::string& name, const std::vector<uint8_t>& bytes) const {
    // The view carries its length explicitly, so zero bytes among random data do not count as an
    // end.
    return write(name, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  }
};

// ---- SHA-256 -----------------------------------------------------------------

TEST(VknSha256, KnownDigests) {
  struct Case {
    std::string input;
    const char* digest;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmno"
       "pqrsmnopqrstnopqrstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      // Around the block and padding boundaries: from 56 buffered bytes on the
      // length spills into a second block.
      {std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
      {std::string(56, 'a'), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
      {std::string(57, 'a'), "f13b2d724659eb3bf47f2dd6af1accc87b81f09f59f2b75e5c0bed6589dfe8c6"},
      {std::string(63, 'a'), "7d3e74a05d7db15bce4ad9ec0658ea98e3f06eeecf16b4c6fff2da457ddc2f34"},
      {std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
      {std::string(65, 'a'), "635361c48bb9eab14198e76ea8ab7f1a41685d6ad62aa9146d301d4f17eb0ae0"},
      {std::string(119, 'a'), "31eba51c313a5c08226adf18d4a359cfdfd8d2e816b13f4af952f7ea6584dcfb"},
      {std::string(120, 'a'), "2f3d335432c70b580af0e8e1b3674a7c020d683aa5f73aaaedfdc55af904c21c"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("length " + std::to_string(c.input.size()));
    char out[65];
    // The length comes from the std::string, so the terminating NUL is not hashed.
    vkn_sha256_bytes(reinterpret_cast<const uint8_t*>(c.input.data()), c.input.size(), out);
    EXPECT_EQ(out[64], '\0');
    EXPECT_EQ(digestText(out), c.digest);
  }
}

TEST(VknSha256, EmptyInputMayBeNull) {
  char out[65];
  vkn_sha256_bytes(nullptr, 0, out);
  EXPECT_STREQ(out, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(VknSha256, AgreesWithOpenSslOverManyLengths) {
  const std::vector<uint8_t> data = randomBytes(4 * 1024 + 17, 1);
  // Tries each length up to 300, then every 61st, ending at 4082. Because 61 and 64 share no
  // factor, the later lengths keep falling at different places within a block.
  for (size_t len = 0; len <= data.size(); len += (len < 300 ? 1 : 61)) {
    SCOPED_TRACE("length " + std::to_string(len));
    char out[65];
    vkn_sha256_bytes(data.data(), len, out);
    ASSERT_EQ(digestText(out), opensslDigest(data.data(), len));
  }
}

// Pieces that start and end inside a block, fill the buffer exactly, or pass
// straight through whole blocks must not change the digest.
TEST(VknSha256, PiecesAnywhereGiveTheSameDigest) {
  const std::vector<uint8_t> data = randomBytes(1000, 2);
  // Each row must add up to 1000, the size of `data`, or the digest would cover a different input.
  // In {3, 61, 936}, 3 bytes wait, 61 complete the block exactly, and 936 pass as 14 direct blocks
  // with 40 left over.
  const std::vector<std::vector<size_t>> splits = {
      {0, 1000},    {1, 999},          {63, 937},         {64, 936},    {65, 935},
      {55, 1, 944}, {56, 8, 936},      {10, 0, 0, 990},   {3, 61, 936}, {100, 28, 872},
      {127, 1, 872}, {1, 1, 1, 1, 996}, {500, 500},        {999, 1},     {200, 300, 0, 500},
  };
  const std::string expected = opensslDigest(data.data(), data.size());
  for (const auto& pieces : splits) {
    std::string trace;
    for (size_t p : pieces) trace += std::to_string(p) + " ";
    SCOPED_TRACE("pieces " + trace);
    char out[65];
    shim_sha256_pieces(data.data(), pieces.data(), pieces.size(), out);
    EXPECT_EQ(digestText(out), expected);
  }
  // Every split point of a shorter input, in two pieces.
  for (size_t len : {0u, 1u, 55u, 56u, 64u, 65u, 130u}) {
    // The cuts at 0 and at `len` make the first or the last piece empty, which must not disturb
    // what is already buffered.
    for (size_t cut = 0; cut <= len; ++cut) {
      SCOPED_TRACE("length " + std::to_string(len) + " cut " + std::to_string(cut));
      const size_t pieces[] = {cut, len - cut};
      char out[65];
      // Length 0 goes in as a null pointer with two empty pieces; the shim does not advance a null
      // pointer.
      shim_sha256_pieces(len == 0 ? nullptr : data.data(), pieces, 2, out);
      ASSERT_EQ(digestText(out), opensslDigest(data.data(), len));
    }
  }
}

TEST(VknSha256File, MatchesBytesAcrossReadChunks) {
  TempDir dir;
  constexpr size_t MiB = 1024 * 1024;
  const std::vector<uint8_t> data = randomBytes(12 * MiB + 65, 3);
  // Sizes on either side of the 4 MiB read chunk. One byte less leaves 63 bytes buffered at the
  // end, one byte more needs a second read for a single byte, and 12 MiB + 65 takes three full
  // chunks, then one block and one byte.
  for (size_t size : {size_t{0}, size_t{1}, size_t{56}, 4 * MiB - 1, 4 * MiB, 4 * MiB + 1, 8 * MiB,
                      12 * MiB + 65}) {
    SCOPED_TRACE("size " + std::to_string(size));
    std::vector<uint8_t> bytes(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(size));
    fs::path p = dir.file(std::to_string(size), bytes);
    char out[65];
    ASSERT_EQ(vkn_sha256_file(p.c_str(), out), 0);
    EXPECT_EQ(out[64], '\0');
    // Compared with both the in-memory export and OpenSSL, so a mismatch shows whether the file
    // reading or the hash itself is at fault.
    EXPECT_EQ(digestText(out), vknBytes(bytes));
    EXPECT_EQ(digestText(out), opensslDigest(bytes.data(), bytes.size()));
  }
}

TEST(VknSha256File, FailuresLeaveTheOutputAlone) {
  TempDir dir;
  struct Case {
    const char* what;
    fs::path path;
  };
  // The missing paths fail in fopen. A folder can be opened for reading on Linux and fails only at
  // the first read, so it exercises the later ferror branch.
  const Case cases[] = {
      {"missing file", dir.path() / "absent"},
      {"missing folder", dir.path() / "absent" / "file"},
      {"folder (reads fail)", dir.path()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    char out[65];
    // Fills all 65 bytes, the terminator's place included, with a letter that is no hex digit, so
    // that any write by the library would show.
    std::memset(out, 'z', sizeof out);
    EXPECT_EQ(vkn_sha256_file(c.path.c_str(), out), -1);
    // The length is given explicitly because the untouched buffer holds no NUL.
    EXPECT_EQ(std::string(out, sizeof out), std::string(65, 'z'));
  }
}

// ---- exports -------------------------------------------------------------------

TEST(VknExports, ExactlyTheSevenFunctions) {
  std::set<std::string> names;
  std::set<std::string> functions;
  // `names` takes every defined symbol whatever its type, so a stray exported variable fails the
  // first comparison; `functions` then shows that all seven have type T.
  for (const auto& [symbol, type] : definedDynamicSymbols(VKN_LIB_PATH)) {
    names.insert(symbol);
    if (type == "T") functions.insert(symbol);
  }
  const std::set<std::string> expected = {
      "vkn_abi_version", "vkn_sha256_bytes",     "vkn_sha256_file", "vkn_free_bytes",
      "vkn_monotonic_ns", "vkn_kill_with_parent", "vkn_build_key",
  };
  EXPECT_EQ(names, expected);
  EXPECT_EQ(functions, expected);
}

TEST(VknExports, AbiVersionIsOne) { EXPECT_EQ(vkn_abi_version(), 1); }

// ---- free bytes and clock -------------------------------------------------------

TEST(VknFreeBytes, AnswersTheVolumesAvailableBytes) {
  TempDir dir;
  struct statvfs st {};
  ASSERT_EQ(statvfs(dir.path().c_str(), &st), 0);
  // The same product as in the library, without its clamp, so it serves only for volumes whose
  // free space fits in int64_t.
  const int64_t direct = static_cast<int64_t>(st.f_bavail * st.f_frsize);
  const int64_t answered = vkn_free_bytes(dir.path().c_str());
  // Checked first because on a nearly full volume the error answer -1 could lie within the
  // tolerance below.
  ASSERT_GE(answered, 0);
  // Other processes write to the same volume meanwhile.
  EXPECT_LT(std::llabs(answered - direct), int64_t{1} << 30);
}

TEST(VknFreeBytes, UnqueryablePathIsMinusOne) {
  TempDir dir;
  EXPECT_EQ(vkn_free_bytes((dir.path() / "absent" / "deeper").c_str()), -1);
  // An empty path names nothing, so statvfs fails instead of falling back to the current folder.
  EXPECT_EQ(vkn_free_bytes(""), -1);
}

TEST(VknMonotonic, IsTheMonotonicClockInNanoseconds) {
  timespec before{}, after{};
  clock_gettime(CLOCK_MONOTONIC, &before);
  const int64_t a = vkn_monotonic_ns();
  const int64_t b = vkn_monotonic_ns();
  clock_gettime(CLOCK_MONOTONIC, &after);
  // The two calls are bracketed by direct readings of the same clock, so a different clock or unit
  // would fall outside them. Equal values are accepted, since consecutive readings may coincide.
  EXPECT_LE(before.tv_sec * 1000000000LL + before.tv_nsec, a);
  EXPECT_LE(a, b);
  EXPECT_LE(b, after.tv_sec * 1000000000LL + after.tv_nsec);
}

// ---- kill with parent ----------------------------------------------------------------

// Not supported in this build: whatever it is passed, the answer is -1 and
// the process is left as it was (no parent-death signal is set or cleared).
TEST(VknKillWithParent, IsUnsupportedAndChangesNothing) {
  // Real signals, zero, a negative number, the first value past the signal range, one that becomes
  // 0 if cut to 32 bits, and both ends of int64_t.
  const int64_t cases[] = {SIGTERM, SIGKILL, 0, -1, NSIG, int64_t{1} << 40, INT64_MIN, INT64_MAX};
  for (int64_t signal : cases) {
    SCOPED_TRACE("signal " + std::to_string(signal));
    // The parent-death signal is a setting of the process, so each case runs in a fork and leaves
    // the test program's own setting alone. The results 90 to 93 tell which step failed.
    const int status = runForked([signal] {
      // A known setting comes first, so that clearing it to 0 and replacing it with `signal` would
      // both be noticed.
      if (prctl(PR_SET_PDEATHSIG, SIGHUP) != 0) return 90;
      if (vkn_kill_with_parent(signal) != -1) return 91;
      // Starts at a value that is no signal, so it cannot pass for SIGHUP unless prctl really
      // filled it in.
      int setting = -1;
      if (prctl(PR_GET_PDEATHSIG, &setting) != 0) return 92;
      return setting == SIGHUP ? 0 : 93;
    });
    EXPECT_EQ(status, 0);
  }
}

// ---- build key -------------------------------------------------------------------------

using BuildKeyFn = int32_t (*)(uint8_t*);

TEST(VknBuildKey, DeliverableFollowsTheBuildsKeyFile) {
  uint8_t key[32];
  // A recognisable fill, so that the build without a key can show that the buffer was not touched.
  std::memset(key, 0x5a, sizeof key);
#if VKN_EXPECT_BUILD_KEY
  ASSERT_EQ(vkn_build_key(key), 32);
  std::ifstream in(VKN_BUILD_KEY_FILE, std::ios::binary);
  std::vector<uint8_t> expected((std::istreambuf_iterator<char>(in)), {});
  // The whole file is compared, so the key file must be exactly 32 bytes long, with no trailing
  // newline.
  EXPECT_EQ(std::vector<uint8_t>(key, key + 32), expected);
#else
  // Built without a key file: no key, nothing written.
  EXPECT_EQ(vkn_build_key(key), 0);
  EXPECT_EQ(std::vector<uint8_t>(key, key + 32), std::vector<uint8_t>(32, 0x5a));
#endif
}

// Loads a second build of the library, made with a known test key, at run time. It cannot simply
// be called by name, because vkn_build_key in this program already refers to the library it is
// linked with.
class KeyedLibrary : public ::testing::Test {
 protected:
  void SetUp() override {
    // RTLD_LOCAL keeps this copy's symbols out of the global lookup, so they do not mix with the
    // linked library's; dlsym on the handle finds this copy's function.
    handle_ = dlopen(VKN_KEYED_LIB_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle_, nullptr) << dlerror();
    buildKey_ = reinterpret_cast<BuildKeyFn>(dlsym(handle_, "vkn_build_key"));
    // A fatal failure in SetUp keeps GoogleTest from running the test body, so the tests can call
    // buildKey_ without checking it.
    ASSERT_NE(buildKey_, nullptr);
  }
  void* handle_ = nullptr;  // stays loaded: libraries are never unloaded
  BuildKeyFn buildKey_ = nullptr;
};

TEST_F(KeyedLibrary, AnswersTheKeyFileOnEveryCall) {
  const std::string expected = VKN_TEST_KEY;
  ASSERT_EQ(expected.size(), 32u);
  // Asked twice because answering must not use up or change the stored halves.
  for (int call = 0; call < 2; ++call) {
    SCOPED_TRACE("call " + std::to_string(call));
    // Cleared for each call, so the second cannot pass on bytes left by the first.
    uint8_t key[32] = {};
    EXPECT_EQ(buildKey_(key), 32);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(key), 32), expected);
  }
}

// The key is put together at run time: it never lies whole in the file.
TEST_F(KeyedLibrary, KeyIsNotStoredWhole) {
  std::ifstream in(VKN_KEYED_LIB_PATH, std::ios::binary);
  const std::string image((std::istreambuf_iterator<char>(in)), {});
  // A file that could not be opened would read as empty, and the search below would then succeed
  // without having looked at anything.
  ASSERT_GT(image.size(), 1000u);
  EXPECT_EQ(image.find(VKN_TEST_KEY), std::string::npos);
}

}  // namespace
