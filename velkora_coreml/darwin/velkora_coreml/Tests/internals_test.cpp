// Internals of the plug-in that its table cannot reach: multi-array packing,
// the targets listed for a machine's devices, the precision label, the tree digest rule and a cache rebuild across file
// systems.
#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>

#include "plugin.hpp"
#include "test_package.hpp"
#include "velkora/test_support/files.hpp"

namespace {

namespace cp = velkora::coreml_plugin;
namespace cm = velkora::coreml;
using namespace vt;

TEST(Contiguous, PacksStridedArrays) {
  // 1 x 10 int32 stored with strides 16 and 1.
  cm::MLMultiArray a({1, 10}, cm::MLMultiArrayDataType::Int32, {16, 1});
  auto* p = static_cast<std::int32_t*>(a.dataPointer());
  for (int j = 0; j < 10; ++j) p[j] = j * 3;
  auto packed = cp::contiguous(a);
  ASSERT_EQ(packed.bytes.size(), 40u);
  EXPECT_EQ(packed.type, cm::MLMultiArrayDataType::Int32);
  std::vector<std::int32_t> got(10);
  std::memcpy(got.data(), packed.bytes.data(), 40);
  for (int j = 0; j < 10; ++j) EXPECT_EQ(got[j], j * 3);

  // 2 x 3 float16 transposed in storage (strides 1, 2): element-wise rows.
  cm::MLMultiArray t({2, 3}, cm::MLMultiArrayDataType::Float16, {1, 2});
  auto* h = static_cast<std::uint16_t*>(t.dataPointer());
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 3; ++j) h[i + 2 * j] = static_cast<std::uint16_t>(10 * i + j);
  auto tp = cp::contiguous(t);
  std::vector<std::uint16_t> rows(6);
  std::memcpy(rows.data(), tp.bytes.data(), 12);
  EXPECT_EQ(rows, (std::vector<std::uint16_t>{0, 1, 2, 10, 11, 12}));

  // float64 narrows to float32.
  cm::MLMultiArray d({3}, cm::MLMultiArrayDataType::Float64);
  auto* dv = static_cast<double*>(d.dataPointer());
  dv[0] = 0.1;
  dv[1] = -2.5;
  dv[2] = 1e300;
  auto dp = cp::contiguous(d);
  EXPECT_EQ(dp.type, cm::MLMultiArrayDataType::Float32);
  ASSERT_EQ(dp.bytes.size(), 12u);
  float f[3];
  std::memcpy(f, dp.bytes.data(), 12);
  EXPECT_EQ(f[0], 0.1f);
  EXPECT_EQ(f[1], -2.5f);
  EXPECT_TRUE(std::isinf(f[2]));

  // No extents: one element; an empty extent: no bytes.
  EXPECT_EQ(cp::contiguous(cm::MLMultiArray({}, cm::MLMultiArrayDataType::Float32)).bytes.size(), 4u);
  EXPECT_EQ(cp::contiguous(cm::MLMultiArray({4, 0}, cm::MLMultiArrayDataType::Float32)).bytes.size(), 0u);
}

TEST(Providers, CutRecordsIntoSets) {
  std::vector<float> v(4, 1.0f);
  std::int64_t shape[] = {1, 4};
  const char* names[] = {"a", "b", "c", "a", "b", "c"};
  std::vector<vk_tensor> items;
  for (const char* n : names) items.push_back({n, VK_DTYPE_FLOAT32, 2, shape, v.data(), 16});
  vk_tensors in{items.data(), 6, 0};
  struct Case {
    std::int64_t k;
    std::vector<std::vector<std::string>> names;
  } cases[] = {
      {2, {{"a", "b", "c"}, {"a", "b", "c"}}},
      {4, {{"a"}, {"b"}, {"c"}, {"a"}}},  // the last two records are not used
      {1, {{"a", "b", "c"}}},             // a later record of a name replaces an earlier one
      {0, {}},
      {-1, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.k);
    auto sets = cp::providers(&in, c.k);
    ASSERT_EQ(sets.size(), c.names.size());
    for (std::size_t i = 0; i < sets.size(); ++i) EXPECT_EQ(sets[i]->featureNames(), c.names[i]);
  }
}

// A row is listed only where the machine has the device its compute units
// ask for; the automatic row wherever there is any device.
TEST(ListedTargets, FollowTheMachinesDevices) {
  using D = cm::MLComputeDevice;
  struct Case {
    const char* what;
    std::vector<D> devices;
    std::vector<std::string> keys;
  } cases[] = {
      {"this machine", cm::MLAllComputeDevices(), {"cpu", "auto"}},
      {"CPU only", {D::CPU}, {"cpu", "auto"}},
      {"CPU and GPU", {D::CPU, D::GPU}, {"cpu", "gpu", "auto"}},
      {"CPU and Neural Engine", {D::NeuralEngine, D::CPU}, {"cpu", "npu", "auto"}},
      {"all three", {D::CPU, D::GPU, D::NeuralEngine}, {"cpu", "gpu", "npu", "auto"}},
      {"no device", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> keys;
    for (const auto& t : cp::listedTargets(c.devices)) keys.push_back(t.key);
    EXPECT_EQ(keys, c.keys);
  }
  // Sessions still open every target by key.
  std::vector<std::string> all;
  for (const auto& t : cp::targetDefs()) all.push_back(t.key);
  EXPECT_EQ(all, (std::vector<std::string>{"cpu", "gpu", "npu", "auto"}));
}

TEST(PrecisionLabel, Table) {
  struct Case {
    std::set<std::string> names;
    const char* label;
  } cases[] = {
      {{}, "FP16 dense"},
      {{"constexpr_cast"}, "compressed"},
      {{"constexpr_lut_to_dense"}, "palettized (LUT)"},
      {{"constexpr_palettize"}, "palettized (LUT)"},
      {{"constexpr_affine_dequantize"}, "affine-quantized"},
      {{"constexpr_blockwise_shift_scale"}, "affine-quantized"},
      {{"constexpr_affine_dequantize", "constexpr_sparse_to_dense"}, "affine-quantized + sparse"},
      {{"constexpr_sparse_to_dense", "constexpr_lut_to_dense", "constexpr_blockwise_shift_scale"},
       "palettized (LUT) + affine-quantized + sparse"},
      {{"constexpr_LUT"}, "compressed"},  // the tests are case-sensitive
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(cp::precisionLabel(c.names), c.label);
  }
}

TEST(TreeHash, HashesPathsAndContents) {
  TempDir a, b;
  std::ofstream(a.path() / "a") << "X";
  // python3 -c "import hashlib; print(hashlib.sha256(b'/a\x00X').hexdigest())"
  EXPECT_EQ(cp::treeHash(a.path()).value(), "ac19e44cbe9828db8bcb8a6337afb8b6e8f3bb683d43b407b8dca4b4529bf5a1");
  // The same files elsewhere hash the same; a renamed file does not.
  fs::create_directories(b.path() / "sub");
  std::ofstream(b.path() / "sub" / "f") << "data";
  std::ofstream(a.path() / "a") << "X";
  const auto first = cp::treeHash(b.path());
  TempDir c;
  fs::create_directories(c.path() / "sub");
  std::ofstream(c.path() / "sub" / "f") << "data";
  EXPECT_EQ(cp::treeHash(c.path()), first);
  fs::rename(c.path() / "sub" / "f", c.path() / "sub" / "g");
  EXPECT_NE(cp::treeHash(c.path()), first);
  TempDir empty;  // no regular files: the digest of nothing
  EXPECT_EQ(cp::treeHash(empty.path()).value(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_FALSE(cp::treeHash(empty.path() / "missing"));
}

TEST(CacheKey, OnlySixteenHexDigits) {
  struct Case {
    Value sha;
    std::optional<std::string> key;
  } cases[] = {
      {Value("0123456789abcdefFFFF"), "0123456789abcdef"},
      {Value("0123456789ABCDEF"), "0123456789ABCDEF"},
      {Value("0123456789abcde"), std::nullopt},
      {Value("../../0123456789abcdef"), std::nullopt},
      {Value("0123456789abcdeZ"), std::nullopt},
      {Value(""), std::nullopt},
      {Value(12), std::nullopt},
      {Value(), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(velkora::compactJson(c.sha));
    EXPECT_EQ(cp::cacheKey(c.sha), c.key);
  }
}

TEST(Cache, RebuildsAcrossFileSystems) {
  TempDir dir;
  const fs::path pkg = twoOutputModel(dir.path());
  int crossings = 0;
  auto& files = cm::NSFileManager::defaultManager();
  // Every rename fails the way it does between two file systems.
  files.setMoverForTesting([&](const fs::path&, const fs::path&) {
    ++crossings;
    return EXDEV;
  });
  const Map variant{{"path", pkg.string()}, {"sha256", "00112233445566778899"}};
  const Map options{{"data_dir", (dir.path() / "data").string()}};
  cp::CompiledLocation first, second;
  try {
    first = cp::compiledModel(variant, options, false);
    second = cp::compiledModel(variant, options, false);
  } catch (const cm::NSErrorException& e) {
    files.setMoverForTesting({});
    FAIL() << e.error().description();
  }
  files.setMoverForTesting({});
  EXPECT_EQ(crossings, 2);  // into the partial folder, then into place
  const fs::path entry = dir.path() / "data" / "coreml_cache" / "0011223344556677";
  EXPECT_EQ(first.url, entry / "model.mlmodelc");
  EXPECT_FALSE(first.fromCache);
  EXPECT_TRUE(second.fromCache);
  EXPECT_TRUE(fs::exists(entry / "model.mlmodelc" / "graph.json"));
  EXPECT_FALSE(fs::exists(entry / "model.partial.mlmodelc"));
  EXPECT_NO_THROW(cm::MLModel::modelWithContentsOfURL(first.url, {}));
}

TEST(Cache, AFailedMoveIsReported) {
  TempDir dir;
  const fs::path pkg = twoOutputModel(dir.path());
  auto& files = cm::NSFileManager::defaultManager();
  files.setMoverForTesting([](const fs::path&, const fs::path&) { return EACCES; });
  const Map variant{{"path", pkg.string()}, {"sha256", "00112233445566778899"}};
  const Map options{{"data_dir", (dir.path() / "data").string()}};
  std::optional<cm::NSError> error;
  try {
    cp::compiledModel(variant, options, false);
  } catch (const cm::NSErrorException& e) {
    error = e.error();
  }
  files.setMoverForTesting({});
  ASSERT_TRUE(error);
  EXPECT_EQ(error->domain, cm::kPOSIXErrorDomain);
  EXPECT_EQ(error->code, EACCES);
}

// Whatever the umask allows, neither the data folder the cache may make nor
// the folders of an entry are writable by group or others, also when the
// entry cannot be moved into place.
TEST(Cache, FoldersItMakesAreNeverWritableByOthers) {
  struct Case {
    const char* what;
    int moveError;
  } cases[] = {{"built", 0}, {"move refused", EACCES}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const fs::path pkg = twoOutputModel(dir.path());
    const fs::path data = dir.path() / "data";
    auto& files = cm::NSFileManager::defaultManager();
    if (c.moveError != 0) files.setMoverForTesting([&c](const fs::path&, const fs::path&) { return c.moveError; });
    const Map variant{{"path", pkg.string()}, {"sha256", "00112233445566778899"}};
    const Map options{{"data_dir", data.string()}};
    bool failed = false;
    {
      const velkora::test_support::ScopedUmask open(0);
      try {
        cp::compiledModel(variant, options, false);
      } catch (const cm::NSErrorException&) {
        failed = true;
      }
    }
    files.setMoverForTesting({});
    EXPECT_EQ(failed, c.moveError != 0);
    std::vector<std::string> writable;
    struct stat st {};
    ASSERT_EQ(::stat(data.c_str(), &st), 0);
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) writable.push_back(".");
    for (const std::string& e : velkora::test_support::writableByOthers(data)) writable.push_back(e);
    EXPECT_EQ(writable, std::vector<std::string>{});
  }
}

}  // namespace
