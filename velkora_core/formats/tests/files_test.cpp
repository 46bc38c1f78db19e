#include "velkora/formats/files.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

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
    fs::remove_all(doc);
    fs::remove_all(dir.path() / "real");
    c.make();
    const SmallFile got = readSmallFile(doc, 16);
    EXPECT_EQ(got.state, c.state);
    EXPECT_EQ(got.why, c.why);
    if (c.state == State::read) EXPECT_FALSE(got.bytes.empty());
  }
}

}  // namespace
}  // namespace velkora
