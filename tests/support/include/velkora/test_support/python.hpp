// Python, the reference for the JSON text the system writes.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "velkora/test_support/child_process.hpp"

namespace velkora::test_support {

// Debian's own interpreter: the first python3 on PATH may lack NumPy.
inline constexpr const char* kPython = "/usr/bin/python3";

// Runs a Python script text with its arguments.
inline ChildResult runPython(const std::string& script, const std::vector<std::string>& args = {}) {
  ChildOptions options;
  options.args = {kPython, "-c", script};
  options.args.insert(options.args.end(), args.begin(), args.end());
  return runChild(options);
}

// True when Python reads the JSON file and writes it back, indent 1, byte
// for byte; the interpreter's own words otherwise.
inline ::testing::AssertionResult pythonRewritesJsonUnchanged(const std::filesystem::path& file) {
  const ChildResult r = runPython(
      "import json,sys; t=open(sys.argv[1],encoding='utf-8').read(); "
      "sys.exit(0 if json.dumps(json.loads(t), indent=1) == t else 3)",
      {file.string()});
  if (r.status == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "python3 exit " << r.status << (r.status == 3 ? " (the text differs)" : "")
                                       << ": " << r.err;
}

}  // namespace velkora::test_support
