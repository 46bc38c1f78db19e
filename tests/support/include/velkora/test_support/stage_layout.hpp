// The installed layout of some of the stage folder's files, in a folder of
// their own.
#pragma once

#include <filesystem>
#include <initializer_list>
#include <memory>
#include <string_view>
#include <system_error>

#include "velkora/test_support/temp_dir.hpp"

namespace velkora::test_support {

// The named files of `stage` in a new temporary folder, as the stage lays
// them out but without the real engine plug-ins, so the engine search finds
// the scripted test engines instead. Hard links where the file system allows,
// else copies; names the stage lacks are left out. The folder goes with the
// object.
inline std::unique_ptr<TempDir> layOutStage(const std::filesystem::path& stage,
                                            std::initializer_list<std::string_view> names,
                                            std::string_view prefix = "velkora_layout") {
  auto layout = std::make_unique<TempDir>(prefix);
  for (const std::string_view name : names) {
    const std::filesystem::path from = stage / name;
    if (!std::filesystem::exists(from)) continue;
    std::error_code ec;
    std::filesystem::create_hard_link(from, layout->path() / name, ec);
    if (ec) std::filesystem::copy_file(from, layout->path() / name);
  }
  return layout;
}

// What the application needs of the stage to run over real workers: the
// worker programs and the native helper, with the scripted table engine of
// `enginesDir` beside them as the Core ML plug-in, so that the application
// and its workers both find it there.
inline std::unique_ptr<TempDir> layOutAppStage(const std::filesystem::path& stage,
                                               const std::filesystem::path& enginesDir, std::string_view prefix) {
  auto layout = layOutStage(stage, {"velkora-worker", "velkora-worker-x86_64", "libvelkora_native.so"}, prefix);
  std::filesystem::copy_file(enginesDir / "table" / "libVelkoraCoreMLDynamic.so",
                             layout->path() / "libVelkoraCoreMLDynamic.so");
  return layout;
}

}  // namespace velkora::test_support
