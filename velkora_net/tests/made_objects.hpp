// Component objects made at test time: gzip files and gzip-compressed ustar
// folders written by the pack generator's own writers (not by the reader
// under test), with their table and the plan's file list.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "objects.hpp"  // velkora-pack's object writers (tools/pack/src)
#include "velkora/formats/hashing.hpp"
#include "velkora/formats/pyjson.hpp"
#include "velkora/store/components.hpp"
#include "velkora/test_support/files.hpp"

namespace velkora::net::testing {

class MadeObjects {
 public:
  // With `files` zero: one file component named at two plan paths and one
  // folder component with a path over 100 bytes. Otherwise that many file
  // components, one path each.
  explicit MadeObjects(const std::filesystem::path& folder, int files = 0) {
    namespace fs = std::filesystem;
    std::mt19937 gen(static_cast<unsigned>(files) + 7);
    const auto random = [&](std::size_t n) {
      std::string s(n, '\0');
      for (char& c : s) c = static_cast<char>(gen());
      return s;
    };
    const int fileCount = files == 0 ? 1 : files;
    for (int i = 0; i < fileCount; ++i) {
      const fs::path source = folder / ("source" + std::to_string(i)) / "model.bin";
      test_support::writeFile(source, random(200000 + 1000 * static_cast<std::size_t>(i)));
      add(source, "file",
          i == 0 && files == 0 ? std::vector<std::string>{"a/model.bin", "b/model.bin"}
                               : std::vector<std::string>{"f" + std::to_string(i) + "/model.bin"});
    }
    if (files == 0) {
      const fs::path tree = folder / "tree" / "net.mlpackage";
      test_support::writeFile(tree / "Manifest.json", "{\"itemInfoEntries\": {}}");
      test_support::writeFile(tree / "Data" / std::string(70, 'd') / std::string(60, 'w') / "weights.bin",
                              random(40000));
      add(tree, "tar", {"net/net.mlpackage"});
    }
  }

  ComponentTable table() const {
    List rows;
    for (const Component& c : components_) {
      rows.emplace_back(
          Map{{"gz_sha", c.gzSha}, {"gz_size", c.gzSize}, {"kind", c.kind}, {"sha", c.sha}, {"size", c.size}});
    }
    return ComponentTable::fromTexts(compactJson(Value(Map{{"components", rows}})), "{\"suite\": \"made\"}");
  }
  std::vector<std::pair<std::filesystem::path, std::optional<std::string>>> planFiles(
      const std::filesystem::path& packDir) const {
    std::vector<std::pair<std::filesystem::path, std::optional<std::string>>> out;
    for (const auto& [rel, sha] : plan_) out.emplace_back(packDir / rel, sha);
    return out;
  }
  // Object name to its bytes.
  std::map<std::string, std::string> hosted() const { return objects_; }
  // The bytes of the object a request path ends with.
  std::string hostedByPath(const std::string& path) const { return objects_.at(path.substr(path.rfind('/') + 1)); }
  const std::vector<Component>& components() const { return components_; }
  const Component& file() const { return components_.front(); }
  std::string fileObject() const { return objects_.at(file().objectName()); }

 private:
  void add(const std::filesystem::path& source, const std::string& kind, const std::vector<std::string>& paths) {
    namespace fs = std::filesystem;
    Component c;
    c.kind = kind;
    const fs::path object = source.parent_path() / (source.filename().string() + ".gz");
    if (kind == "tar") {
      pack::gzipTarFolder(source, object);
      c.sha = sha256Dir(source);
      for (const PackageFile& f : packageFiles(source)) c.size += static_cast<std::int64_t>(fs::file_size(f.fullPath));
    } else {
      pack::gzipFile(source, object);
      c.sha = sha256File(source);
      c.size = static_cast<std::int64_t>(fs::file_size(source));
    }
    c.gzSha = sha256File(object);
    c.gzSize = static_cast<std::int64_t>(fs::file_size(object));
    objects_[c.objectName()] = test_support::readFile(object);
    for (const std::string& p : paths) plan_.emplace_back(p, c.sha);
    components_.push_back(c);
  }

  std::vector<Component> components_;
  std::map<std::string, std::string> objects_;
  std::vector<std::pair<std::string, std::string>> plan_;
};

}  // namespace velkora::net::testing
