// The refusal to start a run whose plan needs pack files that were never
// downloaded.
#pragma once

#include <cstdint>
#include <string>

#include "velkora/formats/errors.hpp"

namespace velkora {

// Text: "<count> files this run needs have not been downloaded". count is the
// number of distinct missing paths.
class MissingComponents : public Error {
 public:
  explicit MissingComponents(std::int64_t count)
      : Error(textFor(count), textFor(count)), count_(count) {}
  const char* className() const noexcept override { return "MissingComponents"; }
  std::int64_t count() const noexcept { return count_; }

 private:
  static std::string textFor(std::int64_t count) {
    return std::to_string(count) + " files this run needs have not been downloaded";
  }
  std::int64_t count_;
};

}  // namespace velkora
