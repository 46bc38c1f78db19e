// The tiny pack and the component objects velkora-pack writes for it (made
// by the build), with the component table a download host would go with.
#pragma once

#include <filesystem>
#include <map>
#include <string>

#include "velkora/definitions/suite.hpp"
#include "velkora/formats/errors.hpp"
#include "velkora/formats/hashing.hpp"
#include "velkora/formats/pyjson.hpp"
#include "velkora/store/components.hpp"
#include "velkora/test_support/files.hpp"

namespace velkora::net::testing {

inline std::filesystem::path tinyObjectsPack() { return std::filesystem::path(VELKORA_TINY_OBJECTS) / "pack"; }
inline std::filesystem::path tinyObjects() { return std::filesystem::path(VELKORA_TINY_OBJECTS) / "objects"; }

// Object name to its bytes, as a host serves them.
inline std::map<std::string, std::string> tinyObjectBytes() {
  std::map<std::string, std::string> objects;
  for (const auto& e : std::filesystem::directory_iterator(tinyObjects())) {
    objects[e.path().filename().string()] = test_support::readFile(e.path());
  }
  return objects;
}

// One row per object: its content digest (the object's name), kind and
// unpacked size from the pack, its compressed digest and size from the file.
inline ComponentTable tinyTable() {
  namespace fs = std::filesystem;
  const fs::path pack = tinyObjectsPack();
  const Suite suite = loadSuite(pack);
  List components;
  for (const auto& entry : fs::directory_iterator(tinyObjects())) {
    const std::string sha = entry.path().stem().string();
    std::optional<fs::path> file;
    for (const Workload& w : suite.workloads) {
      for (const Variant& v : w.variants) {
        for (const PackFile& f : w.files(v)) {
          if (f.sha256 == sha) file = f.path;
        }
      }
    }
    if (!file) throw StateError("no pack file for the object " + sha);
    std::int64_t size = 0;
    if (fs::is_directory(*file)) {
      for (const PackageFile& p : packageFiles(*file)) size += static_cast<std::int64_t>(fs::file_size(p.fullPath));
    } else {
      size = static_cast<std::int64_t>(fs::file_size(*file));
    }
    components.emplace_back(Map{{"gz_sha", sha256File(entry.path())},
                                {"gz_size", static_cast<std::int64_t>(fs::file_size(entry.path()))},
                                {"kind", fs::is_directory(*file) ? "tar" : "file"},
                                {"sha", sha},
                                {"size", size}});
  }
  return ComponentTable::fromTexts(compactJson(Value(Map{{"components", components}, {"nvidia", Map{}}})),
                                   test_support::readFile(pack / "manifest.json"));
}

}  // namespace velkora::net::testing
