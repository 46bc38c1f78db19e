// The refusal to start a run whose plan needs pack files that were never
// downloaded.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "velkora/formats/errors.hpp"

namespace velkora {

// Text: "<count> files this run needs have not been downloaded: <the first
// three>, and <n> more. <how to get them>" ("1 file ... has not been"). The
// files are the distinct missing paths (as the pack names them, relative to
// its folder) in the order the plan first needs them.
class MissingComponents : public Error {
 public:
  explicit MissingComponents(std::vector<std::string> files)
      : Error(textFor(files), textFor(files)), files_(std::move(files)) {}
  const char* className() const noexcept override { return "MissingComponents"; }
  std::int64_t count() const noexcept { return static_cast<std::int64_t>(files_.size()); }
  const std::vector<std::string>& files() const noexcept { return files_; }

  // How a user gets the files in this build.
  static constexpr const char* kRemedy = "scripts/benchmark places the whole workload pack (see the README).";

 private:
  static std::string textFor(const std::vector<std::string>& files) {
    constexpr std::size_t kNamed = 3;
    const std::size_t n = files.size();
    std::string text = std::to_string(n) + (n == 1 ? " file this run needs has" : " files this run needs have") +
                       " not been downloaded";
    for (std::size_t i = 0; i < n && i < kNamed; ++i) text += (i == 0 ? ": " : ", ") + files[i];
    if (n > kNamed) text += ", and " + std::to_string(n - kNamed) + " more";
    return text + ". " + kRemedy;
  }
  std::vector<std::string> files_;
};

}  // namespace velkora
