/*
 * Checks where the program keeps its data and where it finds its workloads, with real folders
 * under a temporary root. The process environment, set through ScopedEnv, steers the per-user
 * folder, while the VELKORA_ knobs travel inside a BuildConfig, so one test can compare
 * development and production builds side by side. Fallbacks are provoked by removing files or by
 * putting a file where a folder would be needed. Several tests build on the state left by their
 * earlier lines, so the order of the statements matters.
 */
#include "velkora/paths.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "velkora/formats/errors.hpp"
#include "velkora/test_support/env.hpp"
#include "velkora/test_support/files.hpp"
#include "velkora/test_support/temp_dir.hpp"

namespace velkora {
namespace {

namespace fs = std::filesystem;

using test_support::ScopedEnv;

// The home folder that the password database gives for the real user id, or an empty path when the
// user has no entry there.
fs::path passwdHome() {
  const passwd* entry = ::getpwuid(::getuid());
  return entry != nullptr ? fs::path(entry->pw_dir) : fs::path();
}

class PathsTest : public ::testing::Test {
 protected:
  static BuildConfig dev(Environment env) { return BuildConfig(false, BuildEnv::dev, std::move(env)); }
  static BuildConfig prod(Environment env) { return BuildConfig(false, BuildEnv::prod, std::move(env)); }
  // Gives the file a small JSON body; the tests depend on its presence, not on what it holds.
  void touch(const fs::path& p) { test_support::writeFile(p, "{}"); }

  test_support::TempDir tmp_{"velkora_paths"};
  // Must stay below tmp_: members are initialised in order of declaration, and this one reads
  // tmp_.
  const fs::path root_ = tmp_.path();
};

TEST_F(PathsTest, UserDataDirIsTheXdgDataFolder) {
  struct Case {
    // std::nullopt stands for a variable that is not set, which is a different case from one set
    // to an empty string.
    std::optional<std::string> xdg, home, profile;
    fs::path want;
  };
  // Order of preference: XDG_DATA_HOME, then HOME, then USERPROFILE. An empty or relative value is
  // passed over as if it were not set, so "relative/data" with the home "/home/u" gives
  // "/home/u/.local/share/Velkora".
  const Case cases[] = {
      {"/x/data", "/home/u", std::nullopt, "/x/data/Velkora"},
      {std::nullopt, "/home/u", std::nullopt, "/home/u/.local/share/Velkora"},
      {"", "/home/u", std::nullopt, "/home/u/.local/share/Velkora"},
      {"relative/data", "/home/u", std::nullopt, "/home/u/.local/share/Velkora"},
      {std::nullopt, std::nullopt, "/users/w", "/users/w/.local/share/Velkora"},
      // Without a usable home in the environment: the password database's.
      {std::nullopt, std::nullopt, std::nullopt, passwdHome() / ".local/share/Velkora"},
      {std::nullopt, "", std::nullopt, passwdHome() / ".local/share/Velkora"},
      {std::nullopt, "relative/home", "also/relative", passwdHome() / ".local/share/Velkora"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want.string());
    ScopedEnv env{{"XDG_DATA_HOME", c.xdg}, {"HOME", c.home}, {"USERPROFILE", c.profile}};
    EXPECT_EQ(userDataDir(), c.want);
  }
}

TEST_F(PathsTest, IsWritable) {
  EXPECT_TRUE(isWritable(root_ / "a" / "b"));
  // Asking is not free of effects: the missing folders "a" and "b" are created by the check.
  EXPECT_TRUE(fs::is_directory(root_ / "a" / "b"));
  EXPECT_TRUE(fs::is_empty(root_ / "a" / "b")) << "the probe file is deleted";
  touch(root_ / "file");
  EXPECT_FALSE(isWritable(root_ / "file" / "sub")) << "a folder cannot live under a file";
}

TEST_F(PathsTest, DataDirCandidates) {
  ScopedEnv env{{"XDG_DATA_HOME", (root_ / "xdg").string()}, {"HOME", (root_ / "home").string()}};
  // The knob goes in through the BuildConfig, unlike the XDG and HOME variables above, which are
  // read from the process.
  const Environment withKnob{{"VELKORA_DATA", (root_ / "knob").string()}};
  EXPECT_EQ(resolveDataDir(dev(withKnob)), root_ / "knob");
  EXPECT_TRUE(chooseDataDir(dev(withKnob)).unwritable.empty());
  EXPECT_EQ(resolveDataDir(prod(withKnob)), root_ / "xdg" / "Velkora") << "production builds ignore VELKORA_DATA";

  // Neither the knob's folder nor the user folder can be written.
  touch(root_ / "blocked");
  // With a plain file at "blocked", no folder can be made below it, so both the knob's folder and
  // the user folder fail, even for a user whom permission bits would not stop.
  ScopedEnv blocked{{"XDG_DATA_HOME", (root_ / "blocked").string()}};
  const Environment blockedKnob{{"VELKORA_DATA", (root_ / "blocked" / "d").string()}};
  const DataDirChoice choice = chooseDataDir(dev(blockedKnob));
  // The refused folders are listed in the order they were tried, the knob's first.
  EXPECT_EQ(choice.unwritable, (std::vector<fs::path>{root_ / "blocked" / "d", root_ / "blocked" / "Velkora"}));
  fs::path a = choice.path;
  fs::path b = resolveDataDir(dev(blockedKnob));
  for (const auto& p : {a, b}) {
    SCOPED_TRACE(p.string());
    // The last resort lies directly in the system's temporary folder, with a name that starts with
    // "velkora_".
    EXPECT_EQ(p.parent_path(), fs::temp_directory_path());
    EXPECT_EQ(p.filename().string().rfind("velkora_", 0), 0u);
    EXPECT_TRUE(fs::is_directory(p));
  }
  EXPECT_NE(a, b) << "each start gets a new folder";
  // These two lie outside the fixture's own temporary folder, so they are removed by hand.
  fs::remove_all(a);
  fs::remove_all(b);
}

TEST_F(PathsTest, BundledCandidates) {
  // Only paths are computed, so the program need not exist. They derive from its folder,
  // ".../MacOS": first the sibling "Resources", then the folder itself, then "share/velkora" one
  // level up.
  auto c = bundledWorkloadCandidates("/A.app/Contents/MacOS/A");
  ASSERT_EQ(c.size(), 3u);
  EXPECT_EQ(c[0], fs::path("/A.app/Contents/Resources/workloads"));
  EXPECT_EQ(c[1], fs::path("/A.app/Contents/MacOS/workloads"));
  EXPECT_EQ(c[2], fs::path("/A.app/Contents/share/velkora/workloads"));
}

TEST_F(PathsTest, WorkloadsDirOrder) {
  const fs::path exe = root_ / "A.app" / "Contents" / "MacOS" / "A";
  const fs::path data = root_ / "data";
  int storeCalls = 0;
  PackStore store{[&](const fs::path& d) {
    ++storeCalls;
    EXPECT_EQ(d, data);
    return d / "store" / "packs" / "0123456789abcdef";
  }};
  const Environment knob{{"VELKORA_WORKLOADS", "/knob/pack"}};
  const Environment slim{{"VELKORA_SLIM", "1"}};

  // In development the knob beats the folder handed in, and that folder beats the store and the
  // bundle.
  EXPECT_EQ(resolveWorkloadsDir(dev(knob), data, fs::path("/given"), store, exe), fs::path("/knob/pack"));
  EXPECT_EQ(resolveWorkloadsDir(dev({}), data, fs::path("/given"), store, exe), fs::path("/given"));
  // Neither of the two choices above may touch the store.
  EXPECT_EQ(storeCalls, 0);

  // Production: always the store's pack, knob or bundle notwithstanding.
  touch(root_ / "A.app" / "Contents" / "Resources" / "workloads" / "manifest.json");
  EXPECT_EQ(resolveWorkloadsDir(prod(knob), data, std::nullopt, store, exe), data / "store/packs/0123456789abcdef");
  EXPECT_EQ(resolveWorkloadsDir(dev(slim), data, std::nullopt, store, exe), data / "store/packs/0123456789abcdef");
  EXPECT_EQ(storeCalls, 2);
  // A production build with an empty store function has no other source to fall back on, so it
  // throws.
  EXPECT_THROW(resolveWorkloadsDir(prod({}), data, std::nullopt, PackStore{}, exe), StateError);

  // Development, not slim: the bundle's candidates in order.
  EXPECT_EQ(resolveWorkloadsDir(dev({}), data, std::nullopt, store, exe),
            root_ / "A.app" / "Contents" / "Resources" / "workloads");
  // Removes only the manifest and leaves the folder in place, so the next check shows that the
  // manifest is what makes a candidate count.
  fs::remove(root_ / "A.app" / "Contents" / "Resources" / "workloads" / "manifest.json");
  touch(root_ / "A.app" / "Contents" / "share" / "velkora" / "workloads" / "manifest.json");
  EXPECT_EQ(resolveWorkloadsDir(dev({}), data, std::nullopt, store, exe),
            root_ / "A.app" / "Contents" / "share" / "velkora" / "workloads")
      << "a candidate folder without manifest.json is passed over";
  fs::remove_all(root_ / "A.app" / "Contents" / "share");
  // With no candidate left, the answer is empty rather than an exception.
  EXPECT_EQ(resolveWorkloadsDir(dev({}), data, std::nullopt, store, exe), std::nullopt);
}

TEST_F(PathsTest, BundledCandidatesDefaultToTheRunningProgram) {
  std::error_code ec;
  // Linux links /proc/self/exe to the running program, which is where the search starts when no
  // program path is passed.
  const fs::path beside = fs::read_symlink("/proc/self/exe").parent_path() / "workloads";
  // Must stop the test here: the lines below write into this folder and then delete it whole.
  ASSERT_FALSE(fs::exists(beside)) << "a pack beside the test program would be used";
  touch(beside / "manifest.json");
  auto found = resolveWorkloadsDir(dev({}), root_ / "data");
  // The error code keeps a failed clean-up from throwing before the result is checked.
  fs::remove_all(beside, ec);
  EXPECT_EQ(found, beside);
}

}  // namespace
}  // namespace velkora
