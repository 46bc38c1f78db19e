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

}  // namespace velkora::test_support
