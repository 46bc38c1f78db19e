// What /proc/cpuinfo says of this machine, read independently of the code
// under test.
#pragma once

#include <fstream>
#include <string>

namespace velkora::testing {

// The first "model name" value, or empty.
inline std::string cpuinfoModelName() {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("model name", 0) == 0) {
      auto v = line.substr(line.find(':') + 1);
      return v.substr(v.find_first_not_of(" \t"));
    }
  return {};
}

}  // namespace velkora::testing
