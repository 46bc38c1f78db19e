// A program linked with an engine: the running process itself exports the
// entry, and the opener binds the process without looking at any file.
#include <gtest/gtest.h>

#include "velkora/registry.hpp"
#include "velkora/test_engine.hpp"

namespace velkora {
namespace {

TEST(LinkedEngine, TheProcessIsTheLibrary) {
  // A direct call keeps the engine among the program's libraries whatever
  // the linker's as-needed policy.
  vktest_reset();
  LibrarySearch nowhere{testing::testEnginesDir() / "nowhere" / "velkora"};
  auto mlx = openMlxBackend("/data", std::nullopt, nowhere);
  ASSERT_TRUE(mlx);
  EXPECT_TRUE(mlx->bindings().library().isProcess());
  EXPECT_TRUE(mlx->bindings().throughTable());
  EXPECT_EQ(mlx->targets().size(), 4u);
  // Nothing in the process exports the Core ML entry.
  EXPECT_EQ(openCoreMLBackend("/data", nowhere), nullptr);
}

}  // namespace
}  // namespace velkora
