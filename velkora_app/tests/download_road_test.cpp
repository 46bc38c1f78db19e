// The download controller over the real downloader: the tiny pack's
// objects served on loopback, an empty store, the preview's missing set,
// the download on its thread, and nothing missing afterwards.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "object_host.hpp"
#include "tiny_objects.hpp"
#include "velkora/app/components.hpp"
#include "velkora/app/download_controller.hpp"
#include "velkora/test_support/temp_dir.hpp"

namespace velkora::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(DownloadRoad, TheMissingFilesOfThePackComeDownIntoTheStore) {
  // Not a "velkora_" folder of the temporary folder: such a store counts as
  // ephemeral and refuses downloads.
  test_support::TempDir data("appdl");
  const ComponentTable table = net::testing::tinyTable();
  const ComponentStore store(data.path(), table);
  const Suite suite = loadSuite(store.ensurePack());
  std::vector<std::pair<fs::path, std::optional<std::string>>> files;
  for (const Workload& w : suite.workloads) {
    for (const Variant& v : w.variants) {
      for (const PackFile& f : w.files(v)) files.emplace_back(f.path, f.sha256);
    }
  }
  const MissingSet missing = store.missing(files);
  ASSERT_FALSE(missing.files.empty());

  net::testing::ObjectHost host(net::testing::tinyObjectBytes());
  EventLoop loop;
  int previews = 0;
  DownloadController controller(DownloadController::Deps{
      loop, data.path(), BuildConfig(false, BuildEnv::dev, {{"VELKORA_COMPONENTS_URL", host.base()}}),
      std::make_shared<StoreComponents>(table), [] { return false; }, [&] { ++previews; }});
  controller.planned(missing, false);
  EXPECT_EQ(controller.state().phase, DownloadPhase::needed);
  std::int64_t lastDone = 0;
  Subscription watch = controller.watch([&](const DownloadState& s) { lastDone = s.done; });
  controller.start();
  EXPECT_EQ(controller.state().total, missing.downloadBytes());
  ASSERT_TRUE(loop.runUntil([&] { return controller.state().phase != DownloadPhase::downloading; }, 120s));
  EXPECT_EQ(controller.state().phase, DownloadPhase::none) << controller.state().message.value_or("");
  EXPECT_EQ(previews, 1);
  EXPECT_EQ(lastDone, missing.downloadBytes());
  EXPECT_TRUE(store.missing(files).isEmpty());
}

}  // namespace
}  // namespace velkora::app
