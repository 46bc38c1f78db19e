// The pack compiled into the application: self-consistent, loadable, and
// faithful to the workload table. embedded_regenerate_test.cpp checks it
// against a fresh generation.
#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "objects.hpp"
#include "pack_test_support.hpp"
#include "velkora/definitions/bundles.hpp"
#include "velkora/definitions/suite.hpp"
#include "velkora/formats/base64.hpp"
#include "velkora/formats/hashing.hpp"
#include "velkora/formats/pyjson.hpp"
#include "velkora/store/embedded_pack.hpp"

namespace velkora::pack {
namespace {

namespace fs = std::filesystem;
// Checks the compiled-in manifest, its digest, its Base64 form and the component table against one
// another without generating a pack. The first test works on the bytes alone. The other two write
// the manifest into a fresh scratch folder and load it as a suite, so what they see comes from the
// manifest, with no model files beside it.
TEST(EmbeddedPack, DigestAndBase64DescribeTheManifestBytes) {
  const std::string_view manifest = embeddedManifest();
  ASSERT_FALSE(manifest.empty());
  EXPECT_EQ(embeddedManifestSha256(), sha256Hex(manifest));
  EXPECT_EQ(embeddedManifestBase64(), base64Encode(manifest));
}

TEST(EmbeddedPack, EveryPinOfTheManifestHasAComponent) {
  const Value table = parseJson(embeddedComponentTable());
  std::set<std::string> shas, gzShas;
  for (const Value& c : table["components"].asList()) {
    EXPECT_EQ(c.asMap().keys(), (std::vector<std::string>{"gz_sha", "gz_size", "kind", "sha", "size"}));
    EXPECT_TRUE(c["kind"] == Value("file") || c["kind"] == Value("tar"));
    EXPECT_GT(c["gz_size"].asInt(), 0);
    // insert() reports false for a value already in the set. The filled set also serves the pin
    // lookup further down.
    EXPECT_TRUE(shas.insert(c["sha"].asString()).second) << "sha listed twice";
    EXPECT_TRUE(gzShas.insert(c["gz_sha"].asString()).second) << "gz_sha listed twice";
  }
  EXPECT_EQ(table["nvidia"], Value(Map{}));

  const fs::path folder = testing::scratchFolder("embedded");
  fs::create_directories(folder);
  // Binary mode keeps the bytes as they are; a newline translation would change the digest
  // compared below.
  std::ofstream(folder / "manifest.json", std::ios::binary) << embeddedManifest();
  const Suite suite = loadSuite(folder);
  EXPECT_EQ(suite.manifestDigest, embeddedManifestSha256());
  std::size_t pins = 0;
  for (const Workload& w : suite.workloads)
    for (const Variant& v : w.variants)
      for (const PackFile& f : w.files(v)) {
        ASSERT_TRUE(f.sha256.has_value()) << f.path;
        EXPECT_EQ(shas.count(*f.sha256), 1u) << f.path;
        ++pins;
      }
  // Pins are counted per variant, so a file shared by several variants counts each time. As every
  // pin was found in shas, a larger count means that at least one component is shared.
  EXPECT_GT(pins, shas.size());
}

TEST(EmbeddedPack, ManifestCarriesTheDefaultShapes) {
  const fs::path folder = testing::scratchFolder("embedded-shapes");
  fs::create_directories(folder);
  std::ofstream(folder / "manifest.json", std::ios::binary) << embeddedManifest();
  const Suite suite = loadSuite(folder, [](const Map& w, const Map& v) -> std::optional<bool> {
    return slimPolicy(w, v);
  });
  EXPECT_EQ(suite.name, "velkora-3.3");
  EXPECT_EQ(suite.exporters, (Map{{"mlx", Value("0.32.2")}}));
  struct Peak {
    const char* id;
    std::vector<std::int64_t> shape;
  };
  for (const Peak& p : {Peak{"peak_2048x2048x4", {2048, 2048, 4}}, Peak{"peak_512x2048x8", {512, 2048, 8}}}) {
    SCOPED_TRACE(p.id);
    const Workload& w = suite.get(p.id);
    EXPECT_EQ(w.shape, p.shape);
    const auto r = static_cast<double>(p.shape[0]), width = static_cast<double>(p.shape[1]);
    // For 2048x2048x4 this is 2 * 2048 * 2048 * 2048 * 4 = 68,719,476,736, which a double holds
    // exactly.
    EXPECT_EQ(w.flops, 2.0 * r * width * width * static_cast<double>(p.shape[2]));
  }
  EXPECT_EQ(suite.get("llm_prefill").tokensPerInference, std::optional<std::int64_t>(128));
  EXPECT_EQ(suite.get("llm_decode").tokensPerInference, std::optional<std::int64_t>(1));
  // The slim policy's answers do not depend on the files being present.
  std::size_t offered = 0;
  // A variant without an answer from the policy counts as not offered.
  for (const Workload& w : suite.workloads)
    for (const Variant& v : w.variants) offered += v.availability.value_or(false) ? 1 : 0;
  EXPECT_EQ(offered, 25u);
}

}  // namespace
}  // namespace velkora::pack
