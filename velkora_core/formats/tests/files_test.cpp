/*
 * Checks the reading of small files, and the modes of created folders and files, on real entries
 * in a temporary folder. Each read case puts one kind of entry at the same path and compares the
 * state and the reason text. The mode tests set the umask of the process for their scope and read
 * the permission bits back from disk.
 */
#include "velkora/formats/files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>

#include "velkora/formats/errors.hpp"
#include "velkora/test_support/files.hpp"
#include "velkora/test_support/temp_dir.hpp"

namespace velkora {
namespace {

namespace fs = std::filesystem;
using State = SmallFile::State;

TEST(ReadSmallFile, OnlyRegularFilesOfSaneSizeAreRead) {
  test_support::TempDir dir;
  const fs::path doc = dir.path() / "doc.json";
  struct Case {
    const char* label;
    std::function<void()> make;
    State state;
    const char* why;
  };
  const Case cases[] = {
      {"nothing there", [] {}, State::missing, ""},
      {"a regular file", [&] { test_support::writeFile(doc, "[1, 2]"); }, State::read, ""},
      {"at the size limit", [&] { test_support::writeFile(doc, std::string(16, 'x')); }, State::read, ""},
      {"a link to a file", [&] {
         test_support::writeFile(dir.path() / "real", "[1, 2]");
         fs::create_symlink(dir.path() / "real", doc);
       },
       State::read, ""},
      {"over the size limit", [&] { test_support::writeFile(doc, std::string(17, 'x')); }, State::unusable,
       "larger than 16 bytes"},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(doc.c_str(), 0600), 0); }, State::unusable, "a FIFO"},
      {"a folder", [&] { fs::create_directory(doc); }, State::unusable, "a folder"},
      {"a device", [&] { fs::create_symlink("/dev/zero", doc); }, State::unusable, "a device"},
      {"a dangling link", [&] { fs::create_symlink(dir.path() / "gone", doc); }, State::unusable,
       "No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The cases share one path, so the entry of the previous case goes first. remove_all removes a
    // link itself and not its target, so /dev/zero is left alone.
    fs::remove_all(doc);
    fs::remove_all(dir.path() / "real");
    c.make();
    const SmallFile got = readSmallFile(doc, 16);
    EXPECT_EQ(got.state, c.state);
    EXPECT_EQ(got.why, c.why);
    if (c.state == State::read) {
      EXPECT_FALSE(got.bytes.empty());
    }
  }
}

// The umask of this process for one test.
class Umask {
 public:
  // umask() sets the new mask and returns the old one. Two objects in one scope are destroyed in
  // reverse order, so the mask saved first is also restored last.
  explicit Umask(mode_t mask) : old_(::umask(mask)) {}
  ~Umask() { ::umask(old_); }

 private:
  mode_t old_;
};

// lstat does not follow a link, so this is the mode of the entry itself. 07777 drops the file type
// bits and keeps the permission, set-id and sticky bits.
mode_t modeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(CreatedModes, FoldersAndFilesAreNeverWritableByOthersWhateverTheUmask) {
  test_support::TempDir dir;
  // With a mask of 0 the system takes no bits away, so the modes below are those the created
  // entries were really given.
  const Umask open(0);
  createFolders(dir.path() / "a" / "b");
  EXPECT_EQ(modeOf(dir.path() / "a"), 0755u);
  EXPECT_EQ(modeOf(dir.path() / "a" / "b"), 0755u);
  createFolders(dir.path() / "a" / "b");  // already there: nothing to do

  const fs::path doc = dir.path() / "a" / "doc.json";
  replaceFile(doc, "{}", dir.path() / "a" / "doc.json.tmp");
  EXPECT_EQ(modeOf(doc), 0644u);
  EXPECT_EQ(test_support::readFile(doc), "{}");
  // A temporary left world-writable by an earlier failure is narrowed.
  test_support::writeFile(dir.path() / "a" / "doc.json.tmp", "stale");
  // This sets 0777, so a temporary reused with its old mode would leave doc with 0777 instead of
  // 0644.
  fs::permissions(dir.path() / "a" / "doc.json.tmp", fs::perms::all);
  replaceFile(doc, "[]", dir.path() / "a" / "doc.json.tmp");
  EXPECT_EQ(modeOf(doc), 0644u);

  // A stricter umask still narrows them.
  const Umask strict(077);
  createFolders(dir.path() / "private");
  // 0755 without the bits of 077 is 0700; in the same way the file below goes from 0644 to 0600.
  EXPECT_EQ(modeOf(dir.path() / "private"), 0700u);
  replaceFile(dir.path() / "private" / "doc", "x", dir.path() / "private" / "doc.tmp");
  EXPECT_EQ(modeOf(dir.path() / "private" / "doc"), 0600u);
}

TEST(CreatedModes, AFolderThatCannotBeMadeNamesWhatIsInTheWay) {
  test_support::TempDir dir;
  test_support::writeFile(dir.path() / "plain", "x");
  try {
    createFolders(dir.path() / "plain" / "sub");
    FAIL() << "no error";
  } catch (const FileSystemError& e) {
    // The path in the error is the existing plain file, not the folder that was asked for.
    EXPECT_EQ(e.path(), (dir.path() / "plain").string());
    EXPECT_EQ(e.osError(), ENOTDIR);
  }
}

}  // namespace
}  // namespace velkora
