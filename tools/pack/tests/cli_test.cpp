// The velkora-pack program as the README runs it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "pack_test_support.hpp"
#include "velkora/formats/hashing.hpp"

namespace velkora::pack {
namespace {

namespace fs = std::filesystem;
fs::path program() { return VELKORA_PACK_PROGRAM; }

int run(const std::string& args, const fs::path& log) {
  const std::string cmd = "'" + program().string() + "' " + args + " >'" + log.string() + "' 2>&1";
  const int status = std::system(cmd.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(Program, PlacesTheTinyPackIntoADataFolder) {
  ASSERT_TRUE(fs::exists(program())) << program();
  const fs::path data = testing::scratchFolder("cli-data");
  const fs::path log = testing::scratchFolder("cli-log");
  ASSERT_EQ(run("--threads 2 --quiet place --tiny --data '" + data.string() + "'", log), 0) << readAll(log);
  const std::string sha = testing::tinyPack().result.manifestSha256;
  EXPECT_EQ(sha256File(data / "store" / "packs" / sha.substr(0, 16) / "manifest.json"), sha);
  EXPECT_NE(readAll(log).find("placed "), std::string::npos) << readAll(log);
}

TEST(Program, RefusesIncompleteOrWrongArguments) {
  ASSERT_TRUE(fs::exists(program())) << program();
  const fs::path log = testing::scratchFolder("cli-bad");
  const fs::path occupied = testing::scratchFolder("cli-occupied");
  fs::create_directories(occupied);
  std::ofstream(occupied / "keep.txt") << "x";
  const struct {
    const char* what;
    std::string args;
  } cases[] = {
      {"no subcommand", ""},
      {"generate without --out", "generate --tiny"},
      {"place without --data", "place --tiny"},
      {"a negative thread count", "--threads -1 generate --tiny --out /nonexistent/x"},
      {"an occupied folder", "--quiet generate --tiny --out '" + occupied.string() + "'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_NE(run(c.args, log), 0) << readAll(log);
  }
  EXPECT_TRUE(fs::exists(occupied / "keep.txt"));
}

}  // namespace
}  // namespace velkora::pack
