/*
 * Checks the helper binding against the real library, found by the normal search, and against
 * fakes and a keyed library opened by path. A test hands a NativeLibrary to NativeHelpers::bind
 * and asks the bound operations; a missing required export throws, while a refused version or an
 * unusable answer becomes none. The scripted fixture changes a fake's answers through hooks in the
 * library it has bound. The last test installs the helpers for the whole process, so nothing may
 * have used BuildConfig::current() there before.
 */
#include "velkora/native_helpers.hpp"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <set>
#include <thread>

#include "velkora/formats/errors.hpp"
#include "velkora/formats/hashing.hpp"
#include "velkora/formats/scope_guard.hpp"
#include "velkora/test_support/temp_dir.hpp"

namespace velkora {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;

// RTLD_NOW makes an unresolved function fail here instead of at its first call. RTLD_LOCAL keeps a
// library's exports out of the global scope, which matters because the fakes and the real library
// use the same vkn_ names.
NativeLibrary openPath(const fs::path& path) {
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) throw std::runtime_error(dlerror());
  return NativeLibrary(handle, path, false);
}

NativeLibrary openFake(const std::string& name) {
  return openPath(fs::path(NATIVE_FAKES_DIR) / ("lib" + name + ".so"));
}

// Throws instead of returning none, so a library that was not found and one that bind refused fail
// a test with different texts. The NativeLibrary goes out of scope on return, so callers depend on
// the bound functions staying usable without it.
NativeHelpers realHelpers() {
  auto library = openNativeLibrary("velkora_native", "vkn_abi_version");
  if (!library) throw std::runtime_error("libvelkora_native not found");
  auto helpers = NativeHelpers::bind(*library);
  if (!helpers) throw std::runtime_error("libvelkora_native refused");
  return *helpers;
}

TEST(NativeHelpersReal, HashesFiles) {
  const NativeHelpers helpers = realHelpers();
  TempDir dir;
  struct Case {
    const char* content;
    const char* digest;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("content '") + c.content + "'");
    const fs::path p = dir.write(std::string("f") + c.content, c.content);
    EXPECT_EQ(helpers.sha256File(p.string()), std::optional<std::string>(c.digest));
  }
}

TEST(NativeHelpersReal, UnreadablePathsGiveNone) {
  const NativeHelpers helpers = realHelpers();
  TempDir dir;
  // This file exists and can be hashed, so the NUL path gives none only if it is rejected for its
  // NUL. The length 7 counts the NUL and the six characters of ".other", which a plain C string
  // would lose.
  const fs::path real = dir.write("real", "abc");
  // A NUL would cut the path short and name the file before it.
  const std::string withNul = real.string() + std::string("\0.other", 7);
  for (const std::string& path : {(dir.path() / "absent").string(), dir.path().string(), withNul}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(helpers.sha256File(path), std::nullopt);
  }
  EXPECT_EQ(helpers.freeBytes(withNul), std::nullopt);
}

TEST(NativeHelpersReal, FreeBytes) {
  const NativeHelpers helpers = realHelpers();
  TempDir dir;
  ASSERT_TRUE(helpers.hasFreeBytes());
  const auto bytes = helpers.freeBytes(dir.path().string());
  ASSERT_TRUE(bytes.has_value());
  // Free space changes while tests run, so only the sign is checked; 0 is what a full disk gives.
  EXPECT_GE(*bytes, 0);
  EXPECT_EQ(helpers.freeBytes((dir.path() / "absent" / "x").string()), std::nullopt);
}

TEST(NativeHelpersReal, BuildKeyFollowsTheBuild) {
  const NativeHelpers helpers = realHelpers();
  ASSERT_TRUE(helpers.hasBuildKey());
#if VKN_EXPECT_BUILD_KEY
  const auto key = helpers.buildKey();
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(key->size(), 32u);
#else
  EXPECT_EQ(helpers.buildKey(), std::nullopt);
#endif
  // Opened by path, this library has a key however the staged one was built, so the success case
  // is covered in both configurations. hasBuildKey() above is true even without a key: it tells
  // that the export exists, not what it answers.
  auto keyed = NativeHelpers::bind(openPath(VKN_KEYED_LIB_PATH));
  ASSERT_TRUE(keyed.has_value());
  const std::string expected = VKN_TEST_KEY;
  EXPECT_EQ(keyed->buildKey(), std::optional<std::vector<uint8_t>>(std::vector<uint8_t>(expected.begin(), expected.end())));
}

TEST(NativeHelpersBind, OtherAbiVersionGivesNone) {
  EXPECT_EQ(NativeHelpers::bind(openFake("fake_abi2")), std::nullopt);
}

TEST(NativeHelpersBind, MissingRequiredExportIsALookupFailure) {
  try {
    NativeHelpers::bind(openFake("fake_missing_required"));
    FAIL() << "bound a library without vkn_monotonic_ns";
  } catch (const ArgumentError& e) {
    EXPECT_NE(e.message().find("'vkn_monotonic_ns'"), std::string::npos) << e.what();
  }
}

TEST(NativeHelpersBind, MissingOptionalExportsOnlyRemoveThoseOperations) {
  auto helpers = NativeHelpers::bind(openFake("fake_no_optional"));
  ASSERT_TRUE(helpers.has_value());
  EXPECT_FALSE(helpers->hasFreeBytes());
  EXPECT_FALSE(helpers->hasBuildKey());
  EXPECT_EQ(helpers->freeBytes("/"), std::nullopt);
  EXPECT_EQ(helpers->buildKey(), std::nullopt);
  // Exactly 64 digits, whatever the library left in the 65th byte.
  EXPECT_EQ(helpers->sha256File("/any"), std::optional<std::string>(std::string(64, '6')));
  // The fake answers -1 for this ending. For other paths it repeats the last digit of its id, 6
  // here, 64 times and then writes 'X', so a longer result above would show that the extra byte
  // was read.
  EXPECT_EQ(helpers->sha256File("/any/missing"), std::nullopt);
}

// Hooks and helpers come from the same loaded library, so a value set through a hook is what the
// next bound call is given. The answers are static variables inside the library and may outlast
// one test, so a test must first set the answer it depends on.
class Scripted : public ::testing::Test {
 protected:
  void SetUp() override {
    library_.emplace(openFake("fake_scripted"));
    setKey_ = reinterpret_cast<void (*)(int32_t)>(library_->symbol("fake_set_key_result"));
    setFree_ = reinterpret_cast<void (*)(int64_t)>(library_->symbol("fake_set_free_bytes"));
    // A fatal failure in SetUp keeps the test body from running, so tests may use the pointers and
    // helpers_ unchecked.
    ASSERT_NE(setKey_, nullptr);
    ASSERT_NE(setFree_, nullptr);
    helpers_ = NativeHelpers::bind(*library_);
    ASSERT_TRUE(helpers_.has_value());
  }
  std::optional<NativeLibrary> library_;
  std::optional<NativeHelpers> helpers_;
  void (*setKey_)(int32_t) = nullptr;
  void (*setFree_)(int64_t) = nullptr;
};

TEST_F(Scripted, BuildKeyOnlyWhenThirtyTwoBytesAreAnswered) {
  std::vector<uint8_t> key(32);
  for (int i = 0; i < 32; ++i) key[static_cast<size_t>(i)] = static_cast<uint8_t>(i);
  struct Case {
    int32_t answer;
    bool expectKey;
  };
  // The fake fills the buffer with 0 to 31 whatever it answers, so the returned length alone
  // decides: 31 and 33 are refused although the bytes are the same as for 32.
  const Case cases[] = {{32, true}, {0, false}, {31, false}, {33, false}, {-1, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE("answer " + std::to_string(c.answer));
    setKey_(c.answer);
    const auto got = helpers_->buildKey();
    if (c.expectKey) {
      EXPECT_EQ(got, std::optional<std::vector<uint8_t>>(key));
    } else {
      EXPECT_EQ(got, std::nullopt);
    }
  }
}

TEST_F(Scripted, FreeBytesNegativeAnswersGiveNone) {
  struct Case {
    int64_t answer;
    std::optional<int64_t> expected;
  };
  // 0 stays a value and INT64_MAX must come through without narrowing; -1 and INT64_MIN, the two
  // ends of the negative range, both become none.
  const Case cases[] = {
      {0, 0}, {12345, 12345}, {INT64_MAX, INT64_MAX}, {-1, std::nullopt}, {INT64_MIN, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("answer " + std::to_string(c.answer));
    setFree_(c.answer);
    EXPECT_EQ(helpers_->freeBytes("/"), c.expected);
  }
}

TEST(DecideOnce, AThrowingDecisionIsStillFinal) {
  detail::DecideOnce<int> decision;
  int calls = 0;
  auto decide = [&]() -> std::optional<int> {
    ++calls;
    throw ArgumentError("Failed to lookup symbol 'x'");
  };
  EXPECT_THROW(decision.get(decide), ArgumentError);
  EXPECT_EQ(decision.get(decide), nullptr);
  // A callable that would answer 7 changes nothing: the first throw reached its own caller and
  // settled the decision as none for later ones.
  EXPECT_EQ(decision.get([]() -> std::optional<int> { return 7; }), nullptr);
  EXPECT_EQ(calls, 1);
}

TEST(DecideOnce, ConcurrentFirstCallersShareOneDecision) {
  detail::DecideOnce<int> decision;
  std::atomic<int> calls{0};
  std::atomic<bool> go{false};
  std::vector<const int*> seen(8, nullptr);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      seen[i] = decision.get([&]() -> std::optional<int> {
        ++calls;
        // Keeps the first decision open for 20 ms after the threads are released, so the others
        // are likely to arrive while it is still being made.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return 5;
      });
    });
  }
  go = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(calls.load(), 1);
  ASSERT_NE(seen[0], nullptr);
  EXPECT_EQ(*seen[0], 5);
  // Eight equal addresses collapse to a set of one, so the callers share one stored object and not
  // equal copies; as seen[0] is not null, none of them is.
  EXPECT_EQ(std::set<const int*>(seen.begin(), seen.end()).size(), 1u);
}

TEST(NativeHelpersInstance, OneBindingForTheProcess) {
  std::vector<const NativeHelpers*> seen(6, nullptr);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&, i] { seen[i] = NativeHelpers::instance(); });
  }
  for (auto& t : threads) t.join();
  ASSERT_NE(seen[0], nullptr);
  EXPECT_EQ(std::set<const NativeHelpers*>(seen.begin(), seen.end()).size(), 1u);
  TempDir dir;
  const fs::path p = dir.write("abc", "abc");
  EXPECT_EQ(seen[0]->sha256File(p.string()),
            std::optional<std::string>("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
}

}  // namespace
}  // namespace velkora

namespace velkora {
namespace {

// The configuration's key is the library's; a library without one makes an
// unsigned build. Only a production build is ever signed.
TEST(NativeBuildKeys, TheLibrarysKeyOrNone) {
  const std::string testKey = VKN_TEST_KEY;
  struct Case {
    const char* what;
    NativeLibrary library;
    std::optional<std::string> key;
  };
  const Case cases[] = {
      {"keyed build", openPath(VKN_KEYED_LIB_PATH), testKey},
      {"library without vkn_build_key", openFake("fake_no_optional"), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto helpers = NativeHelpers::bind(c.library);
    ASSERT_TRUE(helpers.has_value());
    auto keys = std::make_shared<const NativeBuildKeys>(*helpers);
    const std::optional<BuildKey> key = keys->buildKey();
    ASSERT_EQ(key.has_value(), c.key.has_value());
    if (key) {
      EXPECT_EQ(std::string(key->begin(), key->end()), *c.key);
    }
    const BuildConfig config = BuildConfig::compiled(keys);
    // A key alone does not sign: with the keyed library in a build that is not prod, the
    // configuration must still be unsigned and show neither build key nor cache key.
    const bool signedBuild = c.key && BuildConfig::compiledEnv() == BuildEnv::prod;
    EXPECT_EQ(config.isSigned(), signedBuild);
    EXPECT_EQ(config.buildKey().has_value(), signedBuild);
    EXPECT_EQ(config.cacheKey().has_value(), signedBuild);
  }
}

TEST_F(Scripted, AKeyOfAnotherLengthIsNoKey) {
  setKey_(31);
  // Each answer gets a fresh NativeBuildKeys, so the result does not depend on whether one
  // remembers an earlier answer.
  EXPECT_EQ(NativeBuildKeys(*helpers_).buildKey(), std::nullopt);
  setKey_(32);
  EXPECT_TRUE(NativeBuildKeys(*helpers_).buildKey().has_value());
}

// Installed at start-up, file digests come from the helper library (a file
// it cannot read is its "cannot read", not the streaming reader's "Cannot
// open file") and the build configuration's key from the staged library.
TEST(InstallNativeHelpers, HashingAndTheBuildKeyComeFromTheHelperLibrary) {
  TempDir dir;
  const fs::path p = dir.write("abc", "abc");
  const fs::path absent = dir.path() / "absent";
  auto failureText = [&] {
    try {
      sha256File(absent);
    } catch (const FileSystemError& e) {
      return e.message();
    }
    return std::string("no error");
  };
  EXPECT_EQ(failureText(), "Cannot open file");
  ASSERT_TRUE(installNativeHelpers());
  // Puts hashing back for later tests, even if a line below throws. The guard does not reset the
  // build configuration.
  ScopeGuard reset([] { setNativeSha256File({}); });
  EXPECT_EQ(sha256File(p), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(failureText(), "cannot read");

  const bool signedBuild = VKN_EXPECT_BUILD_KEY && BuildConfig::compiledEnv() == BuildEnv::prod;
  // Reading current() puts the configuration in use, so it must come after the first install, and
  // the refusal of the second install depends on it.
  EXPECT_EQ(BuildConfig::current().isSigned(), signedBuild);
  EXPECT_EQ(BuildConfig::current().cacheKey().has_value(), signedBuild);
  // Too late once the configuration is in use.
  EXPECT_THROW(installNativeHelpers(), StateError);
}

}  // namespace
}  // namespace velkora
