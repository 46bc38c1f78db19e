// Regenerates the default pack and its objects and compares them with the
// data compiled into the application. Slow (the whole default pack): labelled
// "slow" in ctest.
#include <gtest/gtest.h>

#include "pack_test_support.hpp"
#include "velkora/store/embedded_pack.hpp"
#include "velkora/test_support/files.hpp"

namespace velkora::pack {
namespace {

namespace fs = std::filesystem;

TEST(EmbeddedPack, MatchesAFreshGenerationOfTheDefaultPack) {
  const auto root = testing::scratchFolder("default");
  PackOptions o;
  o.threads = 8;
  PackResult r = generatePack(root / "pack", o);
  writeObjects(root / "pack", r, root / "objects", o.threads);
  EXPECT_EQ(r.manifest, embeddedManifest()) << "regenerate velkora_core/store/src/embedded_pack.cpp with velkora-pack embed";
  EXPECT_EQ(r.manifestSha256, embeddedManifestSha256());
  EXPECT_EQ(componentTable(r), embeddedComponentTable());
  // What `velkora-pack embed` writes is the compiled file itself.
  EXPECT_TRUE(embeddedSource(r) ==
              test_support::readFile(fs::path(VELKORA_TEST_SOURCE_DIR) / "velkora_core/store/src/embedded_pack.cpp"))
      << "regenerate velkora_core/store/src/embedded_pack.cpp with velkora-pack embed";
}

}  // namespace
}  // namespace velkora::pack
