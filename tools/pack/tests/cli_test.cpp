// The velkora-pack program as the README runs it.
#include <gtest/gtest.h>

#include <fstream>

#include "pack_test_support.hpp"
#include "velkora/formats/hashing.hpp"
#include "velkora/test_support/child_process.hpp"

namespace velkora::pack {
namespace {

namespace fs = std::filesystem;
// Starts the packing program as a child process and judges it by its exit status, its printed text
// and the files it leaves behind. run() puts the program's path in front of a case's arguments and
// merges the error stream into the output, so a failed expectation can show everything the child
// said. One test compares a placed pack with the one tinyPack() generates in this process, and the
// other feeds in argument lists that must fail.
fs::path program() { return VELKORA_PACK_PROGRAM; }

// The program's exit status and what it printed (both streams).
test_support::ChildResult run(const std::vector<std::string>& args) {
  test_support::ChildOptions options;
  options.args = {program().string()};
  options.args.insert(options.args.end(), args.begin(), args.end());
  options.err = test_support::Stream::sameAsOutput();
  return test_support::runChild(options);
}

TEST(Program, PlacesTheTinyPackIntoADataFolder) {
  ASSERT_TRUE(fs::exists(program())) << program();
  const fs::path data = testing::scratchFolder("cli-data");
  const test_support::ChildResult r = run({"--threads", "2", "--quiet", "place", "--tiny", "--data", data.string()});
  ASSERT_EQ(r.status, 0) << r.out;
  const std::string sha = testing::tinyPack().result.manifestSha256;
  // The folder is named by the first 16 characters of the manifest digest, so this holds only if
  // the child, with 2 threads, produced the same manifest as this process did with 4.
  EXPECT_EQ(sha256File(data / "store" / "packs" / sha.substr(0, 16) / "manifest.json"), sha);
  EXPECT_NE(r.out.find("placed "), std::string::npos) << r.out;
}

TEST(Program, RefusesIncompleteOrWrongArguments) {
  ASSERT_TRUE(fs::exists(program())) << program();
  const fs::path occupied = testing::scratchFolder("cli-occupied");
  fs::create_directories(occupied);
  std::ofstream(occupied / "keep.txt") << "x";
  const struct {
    const char* what;
    std::vector<std::string> args;
  } cases[] = {
      {"no subcommand", {}},
      {"generate without --out", {"generate", "--tiny"}},
      {"place without --data", {"place", "--tiny"}},
      {"a negative thread count", {"--threads", "-1", "generate", "--tiny", "--out", "/nonexistent/x"}},
      {"an occupied folder", {"--quiet", "generate", "--tiny", "--out", occupied.string()}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const test_support::ChildResult r = run(c.args);
    EXPECT_NE(r.status, 0) << r.out;
  }
  // The refusal must not have emptied the occupied folder.
  EXPECT_TRUE(fs::exists(occupied / "keep.txt"));
}

}  // namespace
}  // namespace velkora::pack
