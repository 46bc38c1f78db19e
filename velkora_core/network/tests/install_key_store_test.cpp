// The install key stores: the Keychain store's logic over a scripted
// Keychain, the file store, the fallback between them and the description.
#include "velkora/network/install_key_store.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "velkora/test_support/expect.hpp"
#include "velkora/test_support/files.hpp"
#include "velkora/test_support/temp_dir.hpp"

namespace velkora {
namespace {

namespace fs = std::filesystem;
using test_support::readFile;
using test_support::TempDir;

// A Keychain in memory: one item per service and account, and a status to
// answer in place of each call's own.
class FakeKeychain final : public KeychainCalls {
 public:
  std::map<std::string, std::string> items;
  // A status set here is returned at once, and the stored items stay as they are.
  std::optional<int> copyStatus, addStatus, updateStatus;
  std::vector<std::string> calls;

  int copyMatching(std::string_view service, std::string_view account, std::string& data) override {
    // Logged before a forced status is looked at, so calls that fail are in the list as well.
    calls.push_back("copy");
    if (copyStatus) return *copyStatus;
    auto it = items.find(key(service, account));
    if (it == items.end()) return kErrSecItemNotFound;
    data = it->second;
    return kErrSecSuccess;
  }
  int add(std::string_view service, std::string_view account, std::string_view data) override {
    calls.push_back("add");
    if (addStatus) return *addStatus;
    // Refusing a second add for the same key, as the real Keychain does, is what drives the store
    // on to update.
    if (items.count(key(service, account))) return kErrSecDuplicateItem;
    items[key(service, account)] = std::string(data);
    return kErrSecSuccess;
  }
  int update(std::string_view service, std::string_view account, std::string_view data) override {
    calls.push_back("update");
    if (updateStatus) return *updateStatus;
    items[key(service, account)] = std::string(data);
    return kErrSecSuccess;
  }

 private:
  static std::string key(std::string_view s, std::string_view a) { return std::string(s) + "/" + std::string(a); }
};

// fromBytes gives an optional, which is dereferenced unchecked because the text is exactly 32
// bytes long.
Seed seedOf(char c) { return *Seed::fromBytes(std::string(32, c)); }

// A missing item and one of the wrong length both read as no seed, while another failing status
// throws with the call's name and the number in the message.
TEST(KeychainStore, ReadsThirtyTwoBytesAndTellsStatusesApart) {
  auto keychain = std::make_shared<FakeKeychain>();
  KeychainInstallKeyStore store(kInstallKeyService, kInstallKeyAccount, keychain);
  EXPECT_EQ(store.readSeed(), std::nullopt);  // not found
  // Spelled out instead of built from the constants, so the test fails if the service or account
  // name changes and stored seeds would no longer be found.
  keychain->items["com.velkora.install-key/ed25519-seed"] = std::string(31, 'x');
  EXPECT_EQ(store.readSeed(), std::nullopt);  // 31 bytes
  keychain->items["com.velkora.install-key/ed25519-seed"] = std::string(32, 'x');
  EXPECT_EQ(store.readSeed(), seedOf('x'));
  keychain->copyStatus = -25308;  // user interaction not allowed
  const std::string message = test_support::messageOf<KeystoreUnavailable>([&] { store.readSeed(); });
  EXPECT_EQ(message, "SecItemCopyMatching: OSStatus -25308");
  EXPECT_EQ(KeystoreUnavailable(message).what(),
            std::string("KeystoreUnavailable: SecItemCopyMatching: OSStatus -25308"));
}

TEST(KeychainStore, WritingAnExistingItemUpdatesIt) {
  auto keychain = std::make_shared<FakeKeychain>();
  KeychainInstallKeyStore store(kInstallKeyService, kInstallKeyAccount, keychain);
  store.writeSeed(seedOf('a'));
  store.writeSeed(seedOf('b'));
  // The first write adds. The second is told of a duplicate and then updates, so a write starts
  // with add and does not read first.
  EXPECT_EQ(keychain->calls, (std::vector<std::string>{"add", "add", "update"}));
  EXPECT_EQ(store.readSeed(), seedOf('b'));
  // A failed update is also reported under the name SecItemAdd, but with its own status.
  keychain->updateStatus = -61;
  EXPECT_EQ(test_support::messageOf<KeystoreUnavailable>([&] { store.writeSeed(seedOf('c')); }),
            "SecItemAdd: OSStatus -61");
  // updateStatus is still -61, so the -25291 in the message shows that the failed add ended the
  // write before an update.
  keychain->addStatus = kErrSecNotAvailable;
  EXPECT_EQ(test_support::messageOf<KeystoreUnavailable>([&] { store.writeSeed(seedOf('c')); }),
            "SecItemAdd: OSStatus -25291");
}

// Blanks around the text are trimmed; other text that is not the base64 of exactly 32 bytes reads
// as no seed and raises no error.
TEST(FileStore, ReadsTrimmedCanonicalBase64OfThirtyTwoBytes) {
  TempDir dir;
  FileInstallKeyStore store(dir.path() / "install_key");
  EXPECT_EQ(store.readSeed(), std::nullopt);  // no file
  const std::string text = seedOf('k').base64();
  const struct {
    std::string file;
    bool reads;
  } cases[] = {
      {text, true},
      {"  " + text + "\n", true},
      {"\n\t" + text + " \r\n", true},
      {text.substr(0, 40), false},
      {text + text, false},
      {"not base64 at all!", false},
      {seedOf('k').base64().replace(10, 1, " "), false},
      {"", false},
      {std::string(5000, 'A'), false},
  };
  // A seed takes 44 base64 characters. The first 40 decode to only 30 bytes, the doubled text has
  // padding in its middle, and the 5000 letters would decode to 3750 bytes.
  for (const auto& c : cases) {
    // Cut short to keep the 5000-character case readable in a failure message.
    SCOPED_TRACE(c.file.substr(0, 60));
    test_support::writeFile(store.path(), c.file);
    EXPECT_EQ(store.readSeed(), c.reads ? std::optional<Seed>(seedOf('k')) : std::nullopt);
  }
  fs::remove(store.path());
  fs::create_directory(store.path());
  EXPECT_EQ(store.readSeed(), std::nullopt);  // a folder is no seed
}

TEST(FileStore, WritesTheSeedOwnerOnlyAndNothingWhenItCannotRestrict) {
  TempDir dir;
  FileInstallKeyStore store(dir.path() / "data" / "install_key");
  store.writeSeed(seedOf('s'));
  EXPECT_EQ(readFile(store.path()), seedOf('s').base64());
  EXPECT_EQ(fs::status(store.path()).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(store.readSeed(), seedOf('s'));

  // The second argument replaces the step that restricts the file. Returning an error text makes
  // that step fail without needing a file system that refuses chmod.
  FileInstallKeyStore refusing(dir.path() / "other" / "install_key",
                               [](int) { return std::optional<std::string>("chmod: Operation not permitted"); });
  const std::string message = test_support::messageOf<FileSystemError>([&] { refusing.writeSeed(seedOf('s')); });
  EXPECT_NE(message.find("cannot restrict the install key file to 0600: chmod: Operation not permitted"),
            std::string::npos);
  // The seed is secret, so its text must not turn up in an error message.
  EXPECT_EQ(message.find(seedOf('s').base64()), std::string::npos);
  EXPECT_TRUE(fs::is_empty(dir.path() / "other"));  // no temporary file, no seed
}

// The member order matters: store is built from dir and keychain, so both must be declared before
// it, and it is destroyed before the folder is.
struct Stores {
  std::shared_ptr<FakeKeychain> keychain = std::make_shared<FakeKeychain>();
  TempDir dir;
  std::unique_ptr<FallbackInstallKeyStore> store = platformInstallKeyStore(dir.path(), keychain);
  fs::path file() const { return dir.path() / "install_key"; }
};

TEST(FallbackStore, KeychainFirstThenTheFile) {
  Stores s;
  EXPECT_EQ(s.store->answered(), std::nullopt);
  EXPECT_EQ(describeInstallKeyStore(*s.store), "none yet (keychain)");
  // An empty Keychain and a valid file: the file answers.
  FileInstallKeyStore(s.file()).writeSeed(seedOf('f'));
  EXPECT_EQ(s.store->readSeed(), seedOf('f'));
  // The label is the same for an empty Keychain as for one that cannot be used.
  EXPECT_EQ(s.store->answered(), "file (keychain unavailable)");
  // A write goes to the Keychain, which answers from then on.
  s.store->writeSeed(seedOf('k'));
  EXPECT_EQ(s.store->answered(), "keychain");
  EXPECT_EQ(s.store->readSeed(), seedOf('k'));
  EXPECT_EQ(describeInstallKeyStore(*s.store), "keychain");
  EXPECT_EQ(readFile(s.file()), seedOf('f').base64());  // the file is left alone
}

TEST(FallbackStore, AnUnavailableKeychainMovesReadsAndWritesToTheFile) {
  Stores s;
  // Reads go through copy and writes through add, so both must fail for the Keychain to be out of
  // use in both directions.
  s.keychain->copyStatus = kErrSecNotAvailable;
  s.keychain->addStatus = kErrSecNotAvailable;
  s.store->writeSeed(seedOf('w'));
  EXPECT_EQ(s.store->answered(), "file (keychain unavailable)");
  EXPECT_EQ(readFile(s.file()), seedOf('w').base64());
  EXPECT_EQ(s.store->readSeed(), seedOf('w'));
  EXPECT_EQ(describeInstallKeyStore(*s.store), "file (keychain unavailable)");
}

// No Keychain calls are passed in, so the default ones are used. The expected answers hold only
// where those cannot take the write.
TEST(FallbackStore, ThisPlatformAnswersFromTheFile) {
  TempDir dir;
  auto store = platformInstallKeyStore(dir.path());
  EXPECT_EQ(describeInstallKeyStore(*store), "none yet (keychain)");
  store->writeSeed(seedOf('p'));
  EXPECT_EQ(describeInstallKeyStore(*store), "file (keychain unavailable)");
  EXPECT_EQ(readFile(dir.path() / "install_key"), seedOf('p').base64());
}

// The Keychain is empty, so the read goes on to the file, where a link loop is an error and not a
// missing file. The store lets that error through, while describeInstallKeyStore turns it into
// text.
TEST(FallbackStore, OtherFailuresPassOnAndDescribeSaysUnreadable) {
  Stores s;
  fs::create_symlink(s.file(), s.file());  // a link to itself cannot be read
  EXPECT_THROW(s.store->readSeed(), FileSystemError);
  EXPECT_TRUE(describeInstallKeyStore(*s.store).starts_with("unreadable (")) << describeInstallKeyStore(*s.store);
}

}  // namespace
}  // namespace velkora
