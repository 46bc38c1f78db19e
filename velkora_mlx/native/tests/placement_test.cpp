// Where the plug-in lies: the library search of the installed layout (the
// worker's folder, its Frameworks sibling, the linker's path) does not find
// it, so the x86_64 worker reports MLX as missing. This program never loads
// the plug-in by path before the last check: a library already loaded would
// be found by name.
#include <gtest/gtest.h>

#include <filesystem>

#include "velkora/registry.hpp"

namespace velkora {
namespace {

namespace fs = std::filesystem;

TEST(MlxPluginPlacement, TheWorkersLibrarySearchDoesNotFindIt) {
  const fs::path plugin = VELKORA_MLX_PLUGIN;
  ASSERT_TRUE(fs::is_regular_file(plugin)) << "the plug-in is built: " << plugin;
  const fs::path worker = fs::path(VELKORA_MLX_STAGE_DIR) / "velkora-worker-x86_64";
  ASSERT_NE(plugin.parent_path(), worker.parent_path());

  struct Case {
    const char* what;
    LibrarySearch search;
  };
  const Case cases[] = {{"beside the worker", LibrarySearch{worker}}, {"beside this program", LibrarySearch::current()}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(findEngineLibrary("VelkoraMLXDynamic", "vk_get_api_mlx", std::nullopt, c.search).has_value());
    EXPECT_EQ(openMlxBackend("/tmp/velkora-data", std::string("0.32.2"), c.search), nullptr);
  }

  // The registry the worker builds answers the note of a missing library.
  clearBackendRegistry();
  registerMlxBackend("/tmp/velkora-data", std::string("0.32.2"), LibrarySearch{worker});
  const CreatedBackends created = createBackends(std::vector<std::string>{"mlx"});
  EXPECT_TRUE(created.backends.empty());
  ASSERT_EQ(created.notes.size(), 1u);
  EXPECT_NE(created.notes[0].find("mlx: backend library not found"), std::string::npos) << created.notes[0];
  clearBackendRegistry();

  // Control: the same search from a program in the plug-in's own folder
  // (the arm64 layout) finds and binds it.
  auto found = openMlxBackend("/tmp/velkora-data", std::string("0.32.2"),
                              LibrarySearch{plugin.parent_path() / "velkora-worker-arm64"});
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->name(), "mlx");
  EXPECT_EQ(found->bindings().library().path(), plugin);
}

}  // namespace
}  // namespace velkora
