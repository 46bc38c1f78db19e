// The store's upkeep: removing all or old downloads, the NVIDIA checks, the
// CUDA stand-ins, the components address and the byte texts.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "velkora/definitions/build_config.hpp"
#include "velkora/formats/hashing.hpp"
#include "velkora/store/components.hpp"
#include "velkora/store/fetch_failure.hpp"
#include "velkora/store/store_lock.hpp"
#include "velkora/test_support/expect.hpp"
#include "velkora/test_support/files.hpp"
#include "velkora/test_support/run_fakes.hpp"
#include "velkora/test_support/temp_dir.hpp"

namespace velkora {
namespace {

namespace fs = std::filesystem;

using test_support::readFile;
using test_support::TempDir;
using test_support::writeFile;

// Used to pin the fixture's libraries: a file holding exactly the hashed text matches its pin, and
// other content does not.
std::string sha(const std::string& text) { return sha256Hex(std::string_view(text)); }

// Below 1,000,000,000 bytes the megabytes are rounded up, so 1,000,001 gives 2 MB and 999,999,999
// gives 1000 MB rather than 1.0 GB. From there on one decimal is rounded to nearest: 1.05 is
// stored slightly above the tie and gives 1.1, while 1.25 is an exact tie and goes to the even
// 1.2. Negative sizes read as 0 MB.
TEST(FormatBytes, DecimalMegabytesRoundedUpThenGigabytesWithOneDecimal) {
  const struct {
    std::int64_t bytes;
    const char* text;
  } cases[] = {
      {0, "0 MB"},
      {1, "1 MB"},
      {1'000'000, "1 MB"},
      {1'000'001, "2 MB"},
      {999'999'999, "1000 MB"},
      {1'000'000'000, "1.0 GB"},
      {1'050'000'000, "1.1 GB"},
      {1'250'000'000, "1.2 GB"},  // half to even on the exact double
      {6'600'000'000, "6.6 GB"},
      {-5, "0 MB"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatBytes(c.bytes), c.text) << c.bytes;
}

// The variable counts only with BuildEnv::dev. The same environment under prod is ignored, and a
// dev build without the variable falls back to the built-in address.
TEST(ComponentsUrl, TheKnobOfADevelopmentBuildElseTheBuiltInAddress) {
  const Environment env{{"VELKORA_COMPONENTS_URL", "http://127.0.0.1:8080/c"}};
  EXPECT_EQ(componentsUrlFor(BuildConfig(false, BuildEnv::dev, env)), "http://127.0.0.1:8080/c");
  EXPECT_EQ(componentsUrlFor(BuildConfig(false, BuildEnv::prod, env)), kBuiltInComponentsUrl);
  EXPECT_EQ(componentsUrlFor(BuildConfig(false, BuildEnv::dev, {})), kBuiltInComponentsUrl);
  EXPECT_TRUE(std::string(kBuiltInComponentsUrl).starts_with("https://"));
  EXPECT_TRUE(std::string(kBuiltInComponentsUrl).ends_with("/components"));
}

// The platform is passed to the store by name, so the NVIDIA list applies whatever system runs the
// tests. Each pin is the digest of a short text, which lets a test make a matching library just by
// writing that text.
class UpkeepTest : public ::testing::Test {
 protected:
  // A table with a linux-x64 NVIDIA list of two files, to exercise what a
  // macOS store never does.
  UpkeepTest()
      : table_(ComponentTable::fromTexts("{\"components\": [], \"nvidia\": {\"linux-x64\": {\"libcublas.so\": \"" +
                                             sha("cublas") + "\", \"libcudnn.so\": \"" + sha("cudnn") + "\"}}}",
                                         "{\"suite\": \"x\"}")),
        store_(data_.path(), table_, "linux-x64") {}

  // Members are built in this order, and store_ is made from data_ and table_, so both must stay
  // above it.
  TempDir data_;
  ComponentTable table_;
  ComponentStore store_;
};

TEST_F(UpkeepTest, RemoveAllKeepsOnlyTheLockFile) {
  writeFile(store_.packDir() / "manifest.json", "{}");
  writeFile(store_.downloadsDir() / "x.part", "part");
  writeFile(store_.root() / "update" / "pkg", "p");
  store_.removeAll();
  std::vector<fs::path> left;
  // The listing includes folders, so comparing it with a single path shows that packs, downloads
  // and update are all gone. The test never writes the lock file itself: it appears because
  // removeAll takes the lock.
  for (const auto& e : fs::directory_iterator(store_.root())) left.push_back(e.path());
  EXPECT_EQ(left, std::vector<fs::path>{store_.lockPath()});
  // The lock was given back.
  EXPECT_TRUE(StoreLock::tryAcquire(store_.lockPath()).has_value());
  // An empty data folder: nothing to remove, no failure.
  TempDir other;
  ComponentStore(other.path(), table_).removeAll();
}

// The lock is held by the same thread that calls removeAll, and that is still a refusal. The
// manifest must survive, so the lock has to be taken before the first deletion.
TEST_F(UpkeepTest, RemoveAllRefusesAStoreInUse) {
  writeFile(store_.packDir() / "manifest.json", "{}");
  std::optional<StoreLock> held = StoreLock::tryAcquire(store_.lockPath());
  ASSERT_TRUE(held);
  EXPECT_EQ(test_support::messageOf<FetchBusy>([&] { store_.removeAll(); }), kStoreBusyMessage);
  EXPECT_TRUE(fs::exists(store_.packDir() / "manifest.json"));
}

// What is current is decided by packDir and nvidiaDir. Sibling folders under the two roots go,
// while plain files and whatever a link points to stay.
TEST_F(UpkeepTest, RemoveOldVersionsKeepsTheCurrentFoldersOnly) {
  writeFile(store_.packDir() / "manifest.json", "{}");
  writeFile(store_.packsDir() / "0123456789abcdef" / "old.bin", "old");
  writeFile(store_.packsDir() / "stray.txt", "a file, not a folder");
  // nvidiaDir is optional and can be dereferenced here only because the table has a list for
  // linux-x64.
  writeFile(*store_.nvidiaDir() / "libcublas.so", "cublas");
  writeFile(store_.nvidiaRoot() / "fedcba9876543210" / "libcublas.so", "older");
  // A link to a folder outside the store is not a folder to delete through.
  writeFile(data_.path() / "outside" / "keep.bin", "keep");
  fs::create_directory_symlink(data_.path() / "outside", store_.packsDir() / "link");
  store_.removeOldVersions();
  EXPECT_TRUE(fs::exists(store_.packDir() / "manifest.json"));
  EXPECT_FALSE(fs::exists(store_.packsDir() / "0123456789abcdef"));
  EXPECT_TRUE(fs::exists(store_.packsDir() / "stray.txt"));
  EXPECT_TRUE(fs::exists(*store_.nvidiaDir() / "libcublas.so"));
  EXPECT_FALSE(fs::exists(store_.nvidiaRoot() / "fedcba9876543210"));
  // The check is on the content behind the link, which a recursive delete that followed the link
  // would have removed.
  EXPECT_EQ(readFile(data_.path() / "outside" / "keep.bin"), "keep");
  // Neither root there: nothing to do.
  TempDir other;
  ComponentStore(other.path(), table_).removeOldVersions();
}

// The steps build on each other: no list, no files, one file, one wrong file, then both right.
// Only a file with wrong content is a problem worth a message; absent files just give no folder.
TEST_F(UpkeepTest, NvidiaFolderIsVerifiedOnlyWhenWholeAndPinned) {
  std::vector<std::string> problems;
  EXPECT_EQ(ComponentStore(data_.path(), table_).verifiedNvidiaDir(problems), std::nullopt);  // macOS: no list
  EXPECT_EQ(store_.verifiedNvidiaDir(problems), std::nullopt);                                // nothing there
  writeFile(*store_.nvidiaDir() / "libcublas.so", "cublas");
  EXPECT_EQ(store_.verifiedNvidiaDir(problems), std::nullopt);  // one file missing
  EXPECT_TRUE(problems.empty());
  writeFile(*store_.nvidiaDir() / "libcudnn.so", "tampered");
  EXPECT_EQ(store_.verifiedNvidiaDir(problems), std::nullopt);
  // The wrong file is reported and deleted, while its matching neighbour is kept, so only
  // libcudnn.so has to be fetched again.
  EXPECT_EQ(problems, std::vector<std::string>{"NVIDIA library libcudnn.so did not match its pin; download it again"});
  EXPECT_FALSE(fs::exists(*store_.nvidiaDir() / "libcudnn.so"));
  EXPECT_TRUE(fs::exists(*store_.nvidiaDir() / "libcublas.so"));
  writeFile(*store_.nvidiaDir() / "libcudnn.so", "cudnn");
  EXPECT_EQ(store_.verifiedNvidiaDir(problems), store_.nvidiaDir());
  // The list is only appended to: the earlier message is still there and the successful check
  // added none.
  EXPECT_EQ(problems.size(), 1u);
}

TEST(VerifiedNvidiaDirFor, NoneOutsideSlimBuildsAndOnThisPlatform) {
  TempDir data;
  EXPECT_EQ(verifiedNvidiaDirFor(BuildConfig(false, BuildEnv::dev, {}), data.path()), std::nullopt);
  EXPECT_EQ(verifiedNvidiaDirFor(BuildConfig(false, BuildEnv::prod, {}), data.path()), std::nullopt);
  // The function takes no argument, so it reads state kept outside the calls above. Getting no
  // folder in these builds must not count as a problem.
  EXPECT_TRUE(nvidiaProblems().empty());
}

// The pair keeps the backend's address, so the backend must outlive it. Role and device are the
// same for each key, even "cpu"; only the backend, key and options tell the targets apart.
TargetPair pairOf(Backend& backend, const std::string& key, Map options = {}) {
  Target t;
  t.backend = backend.name();
  t.key = key;
  t.role = "gpu";
  t.options = std::move(options);
  t.device = TargetDevice{"dgpu", "RTX 4090", "gpu0"};
  return TargetPair{&backend, t};
}

TEST(CudaStandIns, OneOnnxRuntimeCudaTargetPerCublasLtTarget) {
  testing::FakeBackend ort("onnxruntime", "onnx", {}), ort2("onnxruntime", "onnx", {}), cublas("cublaslt", "gemm", {}),
      coreml("coreml", "mlpackage", {});
  // The order matters: ort stands before ort2, so the test can tell that the first match is taken,
  // and coreml in front shows that other backends are passed over.
  const std::vector<TargetPair> pairs = {pairOf(coreml, "gpu"), pairOf(ort, "cpu"), pairOf(ort2, "dml"),
                                         pairOf(cublas, "gpu0")};
  const std::vector<TargetPair> out = withCudaStandIns(pairs);
  ASSERT_EQ(out.size(), 5u);
  const TargetPair& cuda = out.back();
  EXPECT_EQ(cuda.backend, &ort);  // the first ONNX Runtime backend
  // The id joins the backend's name with "cuda-" and the key of the cuBLASLt target, here gpu0.
  // The display name is built from that target's device name in the same way, with " (CUDA)"
  // added.
  EXPECT_EQ(cuda.target.id(), "onnxruntime:cuda-gpu0");
  EXPECT_EQ(cuda.target.role, "gpu");
  EXPECT_EQ(cuda.target.name, "RTX 4090 (CUDA)");
  EXPECT_EQ(cuda.target.precisions, (std::vector<std::string>{"fp16", "fp32", "tf32"}));
  EXPECT_EQ(cuda.target.vendor, "nvidia");
  EXPECT_EQ(cuda.target.options, (Map{{"ep", "CUDAExecutionProvider"}}));
  EXPECT_EQ(cuda.target.device, pairs[3].target.device);

  // No ONNX Runtime, or one already on CUDA: unchanged.
  EXPECT_EQ(withCudaStandIns({pairOf(cublas, "gpu0")}).size(), 1u);
  // Two pairs in and two out: a third would be a second CUDA target for the same card.
  EXPECT_EQ(
      withCudaStandIns({pairOf(ort, "cuda", Map{{"ep", "CUDAExecutionProvider"}}), pairOf(cublas, "gpu0")}).size(), 2u);
  // ONNX Runtime without cuBLASLt: nothing to stand in for.
  EXPECT_EQ(withCudaStandIns({pairOf(ort, "cpu")}).size(), 1u);
}

}  // namespace
}  // namespace velkora
