// Component table parsing, the store layout, missing files with carry-over and
// the pack folder's manifest.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "velkora/definitions/suite.hpp"
#include "velkora/formats/hashing.hpp"
#include "velkora/formats/pyjson.hpp"
#include "velkora/store/components.hpp"
#include "velkora/store/embedded_pack.hpp"
#include "velkora/store/missing_components.hpp"
#include "velkora/test_support/files.hpp"
#include "velkora/test_support/temp_dir.hpp"

namespace velkora {
namespace {

namespace fs = std::filesystem;

using test_support::TempDir;

using test_support::readFile;
using test_support::writeFile;

// 64 copies of one character have the length of a SHA-256 digest in hexadecimal. With a lower-case
// hexadecimal digit the table accepts it, and different digits give different digests.
std::string digestOf(char c) { return std::string(64, c); }

// Builds one entry of the "components" list. The strings are pasted in without escaping, so they
// must hold no quotes or backslashes.
std::string componentJson(const std::string& sha, const std::string& gzSha, std::int64_t size, std::int64_t gzSize,
                          const std::string& kind = "file") {
  return "{\"gz_sha\": \"" + gzSha + "\", \"gz_size\": " + std::to_string(gzSize) + ", \"kind\": \"" + kind +
         "\", \"sha\": \"" + sha + "\", \"size\": " + std::to_string(size) + "}";
}

// The message lists at most three names and counts the rest: five files give "a, b, c, and 2
// more", three give no count. A single file takes the singular wording, "file ... has". The
// exception still keeps the full list, whatever the text leaves out.
TEST(MissingComponents, NamesTheFirstFilesAndHowToGetThem) {
  const std::string remedy = ". scripts/benchmark places the whole workload pack (see the README).";
  struct Case {
    std::vector<std::string> files;
    std::string text;
  };
  const Case cases[] = {
      {{"a.npz"}, "1 file this run needs has not been downloaded: a.npz" + remedy},
      {{"a.npz", "b/c.npz"}, "2 files this run needs have not been downloaded: a.npz, b/c.npz" + remedy},
      {{"a", "b", "c"}, "3 files this run needs have not been downloaded: a, b, c" + remedy},
      {{"a", "b", "c", "d", "e"}, "5 files this run needs have not been downloaded: a, b, c, and 2 more" + remedy},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const MissingComponents e(c.files);
    EXPECT_EQ(e.what(), c.text);
    EXPECT_EQ(e.count(), static_cast<std::int64_t>(c.files.size()));
    EXPECT_EQ(e.files(), c.files);
  }
}

// The entry with digest 'b' comes before the one with 'a', so a table that sorted its entries by
// digest would fail the index checks below.
TEST(ComponentTable, ParsesComponentsInOrderAndTreatsMissingNvidiaAsEmpty) {
  const std::string text = "{\"components\": [" + componentJson(digestOf('b'), digestOf('1'), 10, 4) + ", " +
                           componentJson(digestOf('a'), digestOf('2'), 20, 8, "tar") + "]}";
  const ComponentTable t = ComponentTable::fromTexts(text, "{}");
  ASSERT_EQ(t.components().size(), 2u);
  EXPECT_EQ(t.components()[0].sha, digestOf('b'));
  EXPECT_EQ(t.components()[1].kind, "tar");
  // The object is named after the digest of the unpacked content (all 'a'), not after the digest
  // of the compressed bytes (all '2').
  EXPECT_EQ(t.components()[1].objectName(), digestOf('a') + ".gz");
  ASSERT_NE(t.find(digestOf('a')), nullptr);
  EXPECT_EQ(t.find(digestOf('a'))->gzSize, 8);
  EXPECT_EQ(t.find(digestOf('c')), nullptr);
  EXPECT_TRUE(t.nvidia().empty());
  // The second text is kept byte for byte and the manifest digest is taken over exactly those
  // bytes, so a reformatted manifest would count as a different one.
  EXPECT_EQ(t.manifestBytes(), "{}");
  EXPECT_EQ(t.manifestSha(), sha256Hex(std::string_view("{}")));
}

// Each row spoils one property of an otherwise acceptable entry. Both digests must be unique in
// the table: the third row repeats "sha" under a new "gz_sha", the fourth repeats "gz_sha" under a
// new "sha". The exception type tells the kind of failure: ArgumentError for a bad value or an
// absent "components", TypeError for a JSON value of the wrong type, FormatError for text that is
// not JSON.
TEST(ComponentTable, RefusesBadTables) {
  const std::string ok = componentJson(digestOf('a'), digestOf('1'), 1, 1);
  const struct {
    const char* what;
    std::string text;
  } cases[] = {
      {"upper-case digest", "{\"components\": [" + componentJson(std::string(64, 'A'), digestOf('1'), 1, 1) + "]}"},
      {"short digest", "{\"components\": [" + componentJson(std::string(63, 'a'), digestOf('1'), 1, 1) + "]}"},
      {"content listed twice", "{\"components\": [" + ok + ", " + componentJson(digestOf('a'), digestOf('2'), 1, 1) + "]}"},
      {"object listed twice", "{\"components\": [" + ok + ", " + componentJson(digestOf('b'), digestOf('1'), 1, 1) + "]}"},
      {"unknown kind", "{\"components\": [" + componentJson(digestOf('a'), digestOf('1'), 1, 1, "zip") + "]}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_THROW(ComponentTable::fromTexts(c.text, ""), ArgumentError);
  }
  EXPECT_THROW(ComponentTable::fromTexts("{\"components\": {}}", ""), TypeError);
  EXPECT_THROW(ComponentTable::fromTexts("{\"nvidia\": {}}", ""), ArgumentError);  // no "components"
  EXPECT_THROW(ComponentTable::fromTexts("not json", ""), FormatError);
}

// The compiled table must be able to supply every pinned file of the
// compiled manifest, or a slim build could never complete its pack.
TEST(ComponentTable, CompiledTableCoversEveryPinOfTheEmbeddedManifest) {
  if (embeddedManifest().empty()) GTEST_SKIP() << "the embedded pack has not been generated into this tree yet";
  const ComponentTable t = ComponentTable::compiled();
  EXPECT_EQ(t.manifestBytes(), embeddedManifest());
  EXPECT_EQ(t.manifestSha(), embeddedManifestSha256());
  ASSERT_FALSE(t.components().empty());

  TempDir dir;
  // loadSuite takes a folder, so the compiled manifest is written to one of its own. None of the
  // pack's other files are there: the loop needs only the paths and digests the manifest declares.
  writeFile(dir.path() / "manifest.json", t.manifestBytes());
  const Suite suite = loadSuite(dir.path());
  int pinned = 0;
  for (const Workload& w : suite.workloads) {
    for (const Variant& v : w.variants) {
      for (const PackFile& f : w.files(v)) {
        // A file without a digest has no key to look up in the table, so it is not counted as
        // pinned.
        if (!f.sha256) continue;
        ++pinned;
        SCOPED_TRACE(f.path.string());
        EXPECT_NE(t.find(*f.sha256), nullptr);
      }
    }
  }
  // Without this count the test would also pass if the suite declared no pinned files and the loop
  // checked nothing.
  EXPECT_GT(pinned, 0);
}

TEST(ComponentStore, LayoutUnderTheDataFolder) {
  const ComponentTable t = ComponentTable::fromTexts("{\"components\": []}", "manifest");
  const ComponentStore s("/data", t);
  EXPECT_EQ(s.root(), fs::path("/data/store"));
  EXPECT_EQ(s.lockPath(), fs::path("/data/store/lock"));
  EXPECT_EQ(ComponentStore::lockPathIn("/data"), s.lockPath());
  EXPECT_EQ(s.downloadsDir(), fs::path("/data/store/downloads"));
  // The pack folder is named by the first 16 digits of the manifest digest, so packs with
  // different manifests live side by side under "packs".
  EXPECT_EQ(s.packDir(), fs::path("/data/store/packs") / t.manifestSha().substr(0, 16));
  EXPECT_EQ(s.nvidiaRoot(), fs::path("/data/store/nvidia"));
  EXPECT_FALSE(s.nvidiaDir().has_value());  // no list for "macos"
  EXPECT_FALSE(s.nvidiaPluginOnly());
}

// The arm64 list names just the ONNX Runtime CUDA provider and counts as plugin only; the x64 list
// also names libcublas.so and does not. Each platform's list leads to a folder of its own under
// "nvidia".
TEST(ComponentStore, NvidiaFolderAndPluginOnly) {
  const std::string text = "{\"components\": [], \"nvidia\": {"
                           "\"linux-x64\": {\"libcublas.so\": \"" + digestOf('a') +
                           "\", \"libonnxruntime_providers_cuda.so\": \"" + digestOf('b') + "\"},"
                           "\"linux-arm64\": {\"libonnxruntime_providers_cuda.so\": \"" + digestOf('b') + "\"}}}";
  const ComponentTable t = ComponentTable::fromTexts(text, "m");
  const ComponentStore x64("/d", t, "linux-x64");
  const ComponentStore arm("/d", t, "linux-arm64");
  ASSERT_TRUE(x64.nvidiaDir().has_value());
  EXPECT_EQ(x64.nvidiaDir()->parent_path(), fs::path("/d/store/nvidia"));
  EXPECT_NE(*x64.nvidiaDir(), *arm.nvidiaDir());
  EXPECT_FALSE(x64.nvidiaPluginOnly());
  EXPECT_TRUE(arm.nvidiaPluginOnly());
  // The list digest does not depend on the table's order of names.
  const std::string reordered = "{\"components\": [], \"nvidia\": {\"linux-x64\": {"
                                "\"libonnxruntime_providers_cuda.so\": \"" + digestOf('b') +
                                "\", \"libcublas.so\": \"" + digestOf('a') + "\"}}}";
  EXPECT_EQ(ComponentStore("/d", ComponentTable::fromTexts(reordered, "m"), "linux-x64").nvidiaDir(), x64.nvidiaDir());
}

// A data folder is ephemeral when its last name starts with "velkora_", in that exact case, and it
// lies at some depth below the temporary folder. A folder inside such a folder is not, because its
// own name is what counts. The "_other" row shows that whole path components are compared: with
// /tmp as the temporary folder, /tmp_other shares its leading characters but is not inside it.
TEST(ComponentStore, EphemeralOnlyForVelkoraFoldersInTheTemporaryFolder) {
  const ComponentTable t = ComponentTable::fromTexts("{\"components\": []}", "");
  fs::path tmp = fs::temp_directory_path().lexically_normal();
  // The last rows append text straight to this path. With the slash left on, "/tmp/" + "_other"
  // would give /tmp/_other, which is inside the temporary folder, and that row would expect the
  // wrong answer.
  if (!tmp.has_filename()) tmp = tmp.parent_path();  // TMPDIR may end in "/"
  const struct {
    fs::path dir;
    bool ephemeral;
  } cases[] = {
      {tmp / "velkora_abc", true},
      {tmp / "other" / "velkora_abc", true},
      {tmp / "Velkora", false},
      {"/home/someone/velkora_abc", false},
      {tmp / "velkora_abc" / "inner", false},
      {fs::path(tmp.string() + "/velkora_abc/"), true},
      {fs::path(tmp.string() + "_other") / "velkora_abc", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir.string());
    EXPECT_EQ(ComponentStore(c.dir, t).isEphemeral(), c.ephemeral);
  }
}

// Gives the tests a table of two components whose digests are the real ones of the texts "model"
// and "inputs", so a file written with such a text matches its entry. The sizes are 5 unpacked and
// 3 compressed for "model", 6 and 4 for "inputs".
class MissingTest : public ::testing::Test {
 protected:
  MissingTest()
      : table_(ComponentTable::fromTexts(
            "{\"components\": [" + componentJson(sha("model"), digestOf('1'), 5, 3) + ", " +
                componentJson(sha("inputs"), digestOf('2'), 6, 4) + "]}",
            "{\"suite\": \"x\"}")),
        store_(dir_.path(), table_) {}

  static std::string sha(const std::string& text) { return sha256Hex(std::string_view(text)); }
  fs::path inPack(const std::string& rel) const { return store_.packDir() / rel; }

  // The declaration order matters: members are constructed in this order, and store_ is built from
  // the other two.
  TempDir dir_;
  ComponentTable table_;
  ComponentStore store_;
};

TEST_F(MissingTest, JudgesEachPathOnceAndSortsOutUnlisted) {
  writeFile(inPack("present.bin"), "here");
  // present.bin holds "here", which does not have the digest given for it, yet it is reported in
  // neither list: a path that exists is not checked by content here. Of the absent paths, those
  // whose digest is in the table go to files, and those with no digest or an unknown one go to
  // unlisted. Both lists keep the order of the request.
  const MissingSet m = store_.missing({
      {inPack("a/model.bin"), sha("model")},
      {inPack("present.bin"), sha("model")},
      {inPack("a/model.bin"), sha("model")},  // named twice: one missing file
      {inPack("nodigest.bin"), std::nullopt},
      {inPack("unknown.bin"), sha("not in the table")},
      {inPack("b/inputs.npz"), sha("inputs")},
  });
  ASSERT_EQ(m.files.size(), 2u);
  EXPECT_EQ(m.files[0].path, inPack("a/model.bin"));
  EXPECT_EQ(m.files[1].path, inPack("b/inputs.npz"));
  EXPECT_EQ(m.files[1].component.sha, sha("inputs"));
  ASSERT_EQ(m.unlisted.size(), 2u);
  EXPECT_EQ(m.unlisted[0], inPack("nodigest.bin"));
  EXPECT_EQ(m.unlisted[1], inPack("unknown.bin"));
  EXPECT_FALSE(m.nvidia);
  EXPECT_FALSE(m.isEmpty());
}

// Unpacked bytes are summed per path, 6 + 6 + 5 = 17, since each path gets its own copy. Download
// bytes are summed per object, 4 + 3 = 7. The space needed is the 17 unpacked bytes plus 4, the
// larger of the two compressed sizes and not their sum, plus a reserve of 1 GiB.
TEST_F(MissingTest, SharedObjectCountsOnceInDownloadBytesButTwiceUnpacked) {
  // Two workloads naming one file's content at two paths share one object.
  const MissingSet m = store_.missing({
      {inPack("a/inputs.npz"), sha("inputs")},
      {inPack("b/inputs.npz"), sha("inputs")},
      {inPack("model.bin"), sha("model")},
  });
  ASSERT_EQ(m.files.size(), 3u);
  EXPECT_EQ(m.unpackedBytes(), 6 + 6 + 5);
  EXPECT_EQ(m.downloadBytes(), 4 + 3);
  EXPECT_EQ(m.neededBytes(), 4 + 17 + (std::int64_t{1} << 30));
  EXPECT_TRUE(store_.missing({}).isEmpty());
}

TEST_F(MissingTest, CarriesOverIdenticalFilesFromOlderPackFolders) {
  const fs::path older = store_.packsDir() / "0123456789abcdef";
  writeFile(older / "a" / "model.bin", "model");         // same digest: moved
  writeFile(older / "b" / "inputs.npz", "other bytes");  // other digest: stays
  // The call is more than a query: before it reports, it moves a file from an older pack folder
  // when the same relative path there has the wanted digest. What it moved is no longer missing,
  // so just the inputs remain in the result.
  const MissingSet m = store_.missing({
      {inPack("a/model.bin"), sha("model")},
      {inPack("b/inputs.npz"), sha("inputs")},
  });
  EXPECT_EQ(readFile(inPack("a/model.bin")), "model");
  EXPECT_FALSE(fs::exists(older / "a" / "model.bin"));
  ASSERT_EQ(m.files.size(), 1u);
  EXPECT_EQ(m.files[0].path, inPack("b/inputs.npz"));
  EXPECT_EQ(readFile(older / "b" / "inputs.npz"), "other bytes");
}

// The folders made for a carried file in the new pack folder are the
// owner's to write alone, even under a umask of 000.
TEST_F(MissingTest, CarriedFilesGetFoldersOnlyTheOwnerMayWrite) {
  writeFile(store_.packsDir() / "0123456789abcdef" / "deep" / "er" / "model.bin", "model");
  // The lambda ends the scope of the umask guard right after the call. With a umask of 0 nothing
  // is masked out of the mode asked for, so the check below sees the permissions the store itself
  // chose.
  const MissingSet m = [&] {
    const test_support::ScopedUmask open(0);
    return store_.missing({{inPack("deep/er/model.bin"), sha("model")}});
  }();
  // An empty set shows that the file was carried over; otherwise the new folders need not exist
  // and the loop would have nothing to judge.
  ASSERT_TRUE(m.isEmpty());
  for (const fs::path& folder : {store_.packDir(), inPack("deep"), inPack("deep/er")}) {
    SCOPED_TRACE(folder.string());
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & (S_IWGRP | S_IWOTH), 0u);
  }
}

// A component of kind "tar" is a folder, matched by one digest over its whole tree and moved with
// everything in it.
TEST_F(MissingTest, CarriesOverFoldersByTheirTreeDigest) {
  const fs::path older = store_.packsDir() / "fedcba9876543210";
  writeFile(older / "net.mlpackage" / "Manifest.json", "{}");
  writeFile(older / "net.mlpackage" / "Data" / "weights.bin", "w");
  const std::string treeSha = sha256Dir(older / "net.mlpackage");
  // The tree's digest is known only once its files are written, so this test needs its own table
  // and store. They share the fixture's data folder, which is how the new store finds the older
  // pack folder made above.
  const ComponentTable t = ComponentTable::fromTexts(
      "{\"components\": [" + componentJson(treeSha, digestOf('9'), 3, 2, "tar") + "]}", "{\"suite\": \"x\"}");
  const ComponentStore store(dir_.path(), t);
  const MissingSet m = store.missing({{store.packDir() / "net.mlpackage", treeSha}});
  EXPECT_TRUE(m.isEmpty());
  EXPECT_EQ(readFile(store.packDir() / "net.mlpackage" / "Data" / "weights.bin"), "w");
}

// The older pack has a file with the right name and digest, but the wanted path lies outside the
// current pack folder and so has no counterpart there. It is reported missing and the older file
// stays where it is.
TEST_F(MissingTest, DoesNotCarryPathsOutsideThePackFolder) {
  writeFile(store_.packsDir() / "0123456789abcdef" / "model.bin", "model");
  const MissingSet m = store_.missing({{dir_.path() / "elsewhere" / "model.bin", sha("model")}});
  ASSERT_EQ(m.files.size(), 1u);
  EXPECT_TRUE(fs::exists(store_.packsDir() / "0123456789abcdef" / "model.bin"));
}

// The store's data folder is a subfolder that the fixture does not create, so ensurePack has to
// make the whole chain of folders. It also leaves the name free for the failure test to put a
// plain file there.
class EnsurePackTest : public ::testing::Test {
 protected:
  EnsurePackTest() : store_(dir_.path() / "data", ComponentTable::fromTexts("{\"components\": []}", kManifest)) {}
  static constexpr const char* kManifest = "{\n \"suite\": \"velkora-test\"\n}\n";
  fs::path manifestPath() const { return store_.packDir() / "manifest.json"; }
  // Anything beside manifest.json counts as a leftover. The iterator throws if the pack folder
  // does not exist, so call this after ensurePack.
  bool noTemporaryFiles() const {
    for (const auto& e : fs::directory_iterator(store_.packDir())) {
      if (e.path().filename() != "manifest.json") return false;
    }
    return true;
  }

  TempDir dir_;
  ComponentStore store_;
};

TEST_F(EnsurePackTest, WritesTheManifestIntoANewPackFolder) {
  EXPECT_EQ(store_.ensurePack(), store_.packDir());
  EXPECT_EQ(readFile(manifestPath()), kManifest);
  EXPECT_TRUE(noTemporaryFiles());
}

TEST_F(EnsurePackTest, LeavesAnIdenticalManifestUntouched) {
  store_.ensurePack();
  struct stat before {};
  ASSERT_EQ(::stat(manifestPath().c_str(), &before), 0);
  EXPECT_EQ(store_.ensurePack(), store_.packDir());
  struct stat after {};
  ASSERT_EQ(::stat(manifestPath().c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);  // a rewrite renames a new file in
}

// The three contents are the manifest with one extra byte, an empty file and a cut-off beginning.
// They would slip past a check that looked just at a prefix or at the file's existence, so the
// comparison has to cover the full content.
TEST_F(EnsurePackTest, ReplacesAnyOtherContentWhole) {
  for (const std::string& other : {std::string(kManifest) + " ", std::string(""), std::string("{\n \"suite\"")}) {
    SCOPED_TRACE(other);
    writeFile(manifestPath(), other);
    store_.ensurePack();
    EXPECT_EQ(readFile(manifestPath()), kManifest);
    EXPECT_TRUE(noTemporaryFiles());
  }
}

// A regular file where a parent folder belongs makes creating the pack folder fail, and ensurePack
// must pass that on, not return a path that cannot be used.
TEST_F(EnsurePackTest, FileSystemFailuresReachTheCaller) {
  writeFile(dir_.path() / "data", "a file where the data folder should be");
  EXPECT_THROW(store_.ensurePack(), FileSystemError);
}

}  // namespace
}  // namespace velkora
