// The dynamic symbols a shared library defines, as the binary tools list them.
#pragma once

#include <filesystem>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>

#include "velkora/test_support/child_process.hpp"

namespace velkora::test_support {

// Each symbol that `nm -D --defined-only` lists, without its version suffix,
// mapped to nm's type letter ("T" for a function). Throws std::runtime_error
// with nm's own text when nm fails.
inline std::map<std::string, std::string> definedDynamicSymbols(const std::filesystem::path& library) {
  ChildOptions nm;
  nm.args = {"nm", "-D", "--defined-only", library.string()};
  const ChildResult listed = runChild(nm);
  if (listed.status != 0) throw std::runtime_error("nm failed on " + library.string() + ": " + listed.err);
  std::map<std::string, std::string> symbols;
  std::istringstream lines(listed.out);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string value, type, symbol;
    if (fields >> value >> type >> symbol) symbols[symbol.substr(0, symbol.find('@'))] = type;
  }
  return symbols;
}

}  // namespace velkora::test_support
