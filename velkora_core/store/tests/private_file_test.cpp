// Private files: owner-only from the first byte, never through a planted
// link, nothing left behind on failure.
#include "velkora/store/private_file.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "velkora/formats/errors.hpp"
#include "velkora/test_support/expect.hpp"
#include "velkora/test_support/files.hpp"
#include "velkora/test_support/temp_dir.hpp"

namespace velkora {
namespace {

namespace fs = std::filesystem;
using test_support::readFile;
using test_support::TempDir;

// The mask keeps the permission, set-id and sticky bits and drops the file type, so the result
// compares directly with 0600. stat follows links: for a link this is the mode of its target.
mode_t modeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Counts direct children only, hidden ones included, so a leftover temporary file beside the
// target raises the number.
std::size_t entries(const fs::path& dir) {
  std::size_t n = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    (void)e;
    ++n;
  }
  return n;
}

TEST(PrivateFile, OwnerOnlyFromTheFirstByteWhateverTheUmask) {
  TempDir dir;
  const fs::path file = dir.path() / "sub" / "secret";
  const mode_t old = ::umask(0);  // a umask that would leave the file open to all
  mode_t seenWhileOpen = 0;
  // The callback reads the mode before it calls restrictToOwner. seenWhileOpen is therefore the
  // mode the file was created with, not one repaired afterwards.
  writePrivateFile(file, "seed", [&](int fd) -> std::optional<std::string> {
    struct stat st {};
    ::fstat(fd, &st);
    seenWhileOpen = st.st_mode & 07777;
    return restrictToOwner(fd);
  });
  ::umask(old);
  EXPECT_EQ(seenWhileOpen, 0600);
  EXPECT_EQ(modeOf(file), 0600);
  EXPECT_EQ(readFile(file), "seed");
  EXPECT_EQ(entries(file.parent_path()), 1u);  // no temporary file left
  // Writing over an existing file replaces the whole content, and the folder still holds one
  // entry.
  writePrivateFile(file, "second");
  EXPECT_EQ(readFile(file), "second");
  EXPECT_EQ(entries(file.parent_path()), 1u);
}

TEST(PrivateFile, ALinkAtTheTargetIsReplacedNotFollowed) {
  TempDir dir;
  const fs::path victim = dir.path() / "victim";
  test_support::writeFile(victim, "untouched");
  fs::create_symlink(victim, dir.path() / "secret");
  // Leftovers under the old fixed temporary name change nothing either.
  fs::create_symlink(victim, dir.path() / "secret.tmp");
  writePrivateFile(dir.path() / "secret", "seed");
  // Had the write gone through the link, the victim would now read "seed".
  EXPECT_EQ(readFile(victim), "untouched");
  EXPECT_FALSE(fs::is_symlink(dir.path() / "secret"));
  EXPECT_EQ(readFile(dir.path() / "secret"), "seed");
}

TEST(PrivateFile, AFailingRestrictionWritesNothingAndLeavesNothing) {
  TempDir dir;
  const fs::path file = dir.path() / "install_key";
  // A text returned by the callback means failure. The error joins the caller's message and that
  // text with a colon.
  const std::string message = test_support::messageOf<FileSystemError>([&] {
    writePrivateFile(
        file, "SECRET-SEED", [](int) { return std::optional<std::string>("chmod: not permitted"); },
        "cannot restrict the install key file to 0600");
  });
  EXPECT_EQ(message, "cannot restrict the install key file to 0600: chmod: not permitted");
  // Zero entries also rules out a temporary file, which the check on the target's name alone would
  // miss.
  EXPECT_EQ(entries(dir.path()), 0u);
  EXPECT_FALSE(fs::exists(file));
}

TEST(PrivateFile, FailuresNeverCarryTheBytes) {
  TempDir dir;
  test_support::writeFile(dir.path() / "plain", "a file where a folder should be");
  try {
    // The parent is a regular file, so no folder can be made there and the write has to fail.
    writePrivateFile(dir.path() / "plain" / "secret", "SECRET-SEED");
    ADD_FAILURE() << "no failure";
  } catch (const FileSystemError& e) {
    EXPECT_EQ(std::string(e.what()).find("SECRET-SEED"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace velkora
