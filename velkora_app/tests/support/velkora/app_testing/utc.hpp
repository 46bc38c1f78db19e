// Local time is UTC while this lives, so that local dates read back as
// written. Not thread-safe: the time zone is the process's.
#pragma once

#include <time.h>

#include <optional>
#include <string>

#include "velkora/test_support/env.hpp"

namespace velkora::app::testing {

class LocalTimeIsUtc {
 public:
  LocalTimeIsUtc() {
    env_.emplace(std::initializer_list<std::pair<const char*, std::optional<std::string>>>{{"TZ", "UTC"}});
    ::tzset();
  }
  ~LocalTimeIsUtc() {
    env_.reset();  // the variable is put back before tzset reads it
    ::tzset();
  }
  LocalTimeIsUtc(const LocalTimeIsUtc&) = delete;
  LocalTimeIsUtc& operator=(const LocalTimeIsUtc&) = delete;

 private:
  std::optional<test_support::ScopedEnv> env_;
};

}  // namespace velkora::app::testing
