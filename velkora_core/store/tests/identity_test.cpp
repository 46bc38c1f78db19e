// Machine identity: hashed from the platform UUID, else kept in the data
// folder; file reuse, replacement of damaged files, unwritable folders.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <stdexcept>
#include <string>

#include "velkora/store/identity.hpp"
#include "velkora/test_support/temp_dir.hpp"

namespace velkora {
namespace {

namespace fs = std::filesystem;

const std::regex kIdPattern("^[0-9a-f]{32}$");

class IdentityTest : public ::testing::Test {
 protected:
  IdentityTest() { clearMachineIdentityCache(); }
  ~IdentityTest() override { clearMachineIdentityCache(); }
  fs::path file() const { return dir_ / "machine_id.json"; }
  std::string read() const {
    std::ifstream in(file(), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  void write(const std::string& text) const {
    fs::create_directories(dir_);
    std::ofstream(file(), std::ios::binary) << text;
  }
  static PlatformUuidFn uuid(std::optional<std::string> value) {
    return [value] { return value; };
  }

  test_support::TempDir tmp_{"vk_identity"};
  const fs::path dir_ = tmp_.path() / "data";  // not there until written
};

// Known answer: hmac.new(b"velkora-machine-id-v1", uuid.upper().encode(),
// hashlib.sha256).hexdigest()[:32] in Python.
TEST_F(IdentityTest, HashesThePlatformUuidWhateverItsCase) {
  const std::string upper = "4C4C4544-0042-3510-8052-B7C04F4A4E32";
  EXPECT_EQ(hashMachineId(upper), "14e14d6509fc8a3d34b880dc7371c57b");
  EXPECT_EQ(hashMachineId("4c4c4544-0042-3510-8052-b7c04f4a4e32"), hashMachineId(upper));

  const Map id = machineIdentity(dir_, uuid("4c4c4544-0042-3510-8052-b7c04f4a4e32"));
  EXPECT_EQ(id.at("machine_id"), Value("14e14d6509fc8a3d34b880dc7371c57b"));
  EXPECT_EQ(id.at("scheme"), Value("hmac-sha256/os-machine-id/v1"));
  EXPECT_FALSE(fs::exists(dir_));  // nothing written with a UUID
}

TEST_F(IdentityTest, WithAUuidAKeptFileIsNeitherReadNorChanged) {
  const std::string kept = "{\"machine_id\":\"0123456789abcdef0123456789abcdef\",\"scheme\":\"random/v1\"}";
  write(kept);
  const Map id = machineIdentity(dir_, uuid("ABC"));
  EXPECT_EQ(id.at("machine_id"), Value(hashMachineId("ABC")));
  EXPECT_EQ(read(), kept);
}

TEST_F(IdentityTest, WithoutAUuidCreatesThenReusesTheFile) {
  const Map first = machineIdentity(dir_, uuid(std::nullopt));
  EXPECT_EQ(first.at("scheme"), Value("random/v1"));
  const std::string id = first.at("machine_id").asString();
  EXPECT_TRUE(std::regex_match(id, kIdPattern));
  EXPECT_EQ(read(), "{\"machine_id\":\"" + id + "\",\"scheme\":\"random/v1\"}");
  EXPECT_EQ(fs::status(file()).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);  // no temporary file

  clearMachineIdentityCache();  // as a new start of the program
  EXPECT_EQ(machineIdentity(dir_, uuid(std::nullopt)).at("machine_id"), Value(id));
  // The file's scheme is not read; any valid identifier is kept.
  clearMachineIdentityCache();
  write("{\"machine_id\": \"ffffffffffffffffffffffffffffffff\", \"scheme\": \"other\"}");
  const Map kept = machineIdentity(dir_, {});
  EXPECT_EQ(kept.at("machine_id"), Value("ffffffffffffffffffffffffffffffff"));
  EXPECT_EQ(kept.at("scheme"), Value("random/v1"));
}

TEST_F(IdentityTest, DamagedFilesAreReplacedByANewIdentifier) {
  const struct {
    const char* what;
    std::string text;
  } cases[] = {
      {"upper-case hex", "{\"machine_id\":\"0123456789ABCDEF0123456789ABCDEF\"}"},
      {"31 digits", "{\"machine_id\":\"0123456789abcdef0123456789abcde\"}"},
      {"not a text", "{\"machine_id\":12345}"},
      {"not an object", "[\"0123456789abcdef0123456789abcdef\"]"},
      {"not JSON", "{\"machine_id\":\"0123456789abcdef0123456789abcdef\""},
      {"empty", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    clearMachineIdentityCache();
    write(c.text);
    const std::string id = machineIdentity(dir_, uuid(std::nullopt)).at("machine_id").asString();
    EXPECT_TRUE(std::regex_match(id, kIdPattern));
    EXPECT_EQ(read(), "{\"machine_id\":\"" + id + "\",\"scheme\":\"random/v1\"}");
  }

  // A FIFO in the file's place would block the start for ever: it is never
  // read, and the new identifier replaces it with a regular file.
  clearMachineIdentityCache();
  fs::remove(dir_ / "machine_id.json");
  ASSERT_EQ(::mkfifo((dir_ / "machine_id.json").c_str(), 0600), 0);
  const std::string id = machineIdentity(dir_, uuid(std::nullopt)).at("machine_id").asString();
  EXPECT_TRUE(std::regex_match(id, kIdPattern));
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir_ / "machine_id.json")));
  EXPECT_EQ(read(), "{\"machine_id\":\"" + id + "\",\"scheme\":\"random/v1\"}");
}

TEST_F(IdentityTest, FailingQueriesAndUnwritableFoldersStillAnswer) {
  const PlatformUuidFn throwing = []() -> std::optional<std::string> { throw std::runtime_error("no registry"); };
  EXPECT_EQ(machineIdentity(dir_, throwing).at("scheme"), Value("random/v1"));

  // A data folder below a regular file can never be created.
  fs::create_directories(dir_);
  std::ofstream(dir_ / "plain") << "x";
  const fs::path unwritable = dir_ / "plain" / "data";
  const Map a = machineIdentity(unwritable, uuid(std::nullopt));
  EXPECT_TRUE(std::regex_match(a.at("machine_id").asString(), kIdPattern));
  // Stable within the thread through the cache, new after it is forgotten.
  EXPECT_EQ(machineIdentity(unwritable, uuid(std::nullopt)), a);
  clearMachineIdentityCache();
  EXPECT_NE(machineIdentity(unwritable, uuid(std::nullopt)), a);
}

}  // namespace
}  // namespace velkora
