// One tiny pack per test program, generated on first use into a temporary
// folder that lives as long as the program.
#pragma once

#include <filesystem>
#include <string>

#include "pack.hpp"
#include "velkora/test_support/temp_dir.hpp"

namespace velkora::pack::testing {

// The program's scratch folder, removed when the program ends.
inline const test_support::TempDir& scratchRoot() {
  static const test_support::TempDir root("velkora-pack-test");
  return root;
}

// A folder of that name in the scratch folder, not there yet.
inline std::filesystem::path scratchFolder(const std::string& name) {
  const auto dir = scratchRoot().path() / name;
  std::filesystem::remove_all(dir);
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

// Declared at namespace scope by tests outside tools/, the earlier way to
// remove the scratch folder at exit. scratchRoot() does that by itself now;
// this makes the folder when the program starts.
struct ScratchCleanup {
  ScratchCleanup() { scratchRoot(); }
};

}  // namespace velkora::pack::testing
