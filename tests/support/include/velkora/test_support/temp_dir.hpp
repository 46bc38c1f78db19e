// A fresh temporary folder for one test, removed with everything in it.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

#include "velkora/test_support/files.hpp"

namespace velkora::test_support {

// Made with mkdtemp under the system's temporary folder, so two tests (or two
// test programs run in parallel) never share one. Not copyable: the folder
// belongs to the object and goes with it.
class TempDir {
 public:
  // `prefix` names the folder, to tell whose leftovers are whose.
  explicit TempDir(std::string_view prefix = "velkora") {
    std::string pattern = (std::filesystem::temp_directory_path() / (std::string(prefix) + "_XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed for " + pattern);
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    // A test may have taken away its own rights on the folder.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // Writes `bytes` to `relative` inside the folder (parent folders made as
  // needed) and returns the file's full path.
  std::filesystem::path write(const std::filesystem::path& relative, std::string_view bytes) const {
    const std::filesystem::path p = path_ / relative;
    writeFile(p, bytes);
    return p;
  }

 private:
  std::filesystem::path path_;
};

}  // namespace velkora::test_support
