// One tiny pack per test program, generated on first use into a temporary
// folder that lives as long as the program.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <string>

#include "pack.hpp"

namespace velkora::pack::testing {

inline std::filesystem::path scratchFolder(const std::string& name) {
  const auto dir = std::filesystem::temp_directory_path() /
                   ("velkora-pack-test." + std::to_string(getpid())) / name;
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir.parent_path());
  return dir;
}

struct TinyPack {
  std::filesystem::path folder;
  PackResult result;
};

inline const TinyPack& tinyPack() {
  static const TinyPack pack = [] {
    TinyPack p;
    p.folder = scratchFolder("tiny");
    PackOptions o;
    o.tiny = true;
    o.threads = 4;
    p.result = generatePack(p.folder, o);
    return p;
  }();
  return pack;
}

// The tiny pack the build made, for tests that only read it; a fresh one when
// the build made none.
inline std::filesystem::path builtTinyPack() {
#ifdef VELKORA_BUILT_TINY_PACK
  return VELKORA_BUILT_TINY_PACK;
#else
  return tinyPack().folder;
#endif
}

// Removes the program's scratch folders at exit.
struct ScratchCleanup {
  ~ScratchCleanup() {
    std::error_code ignored;
    std::filesystem::remove_all(
        std::filesystem::temp_directory_path() / ("velkora-pack-test." + std::to_string(getpid())), ignored);
  }
};

}  // namespace velkora::pack::testing
