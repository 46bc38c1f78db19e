// Whole-file reads and writes, and where the source tree's test data lives.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace velkora::test_support {

// The file's bytes; empty when the file is missing or unreadable.
inline std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::vector<std::uint8_t> readBytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The file's first line without its newline; empty when the file is missing.
inline std::string firstLine(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::string line;
  std::getline(in, line);
  return line;
}

// Replaces the file with `bytes`, making its parent folders; throws when the
// file cannot be written, so a fixture never silently stays absent.
inline void writeFile(const std::filesystem::path& p, std::string_view bytes) {
  if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + p.string());
}

// The source tree's root, from VELKORA_SOURCE_DIR (ctest sets it for every
// test); throws when it is not set, so a test run by hand says why it finds
// no data.
inline std::filesystem::path sourceDir() {
  const char* root = std::getenv("VELKORA_SOURCE_DIR");
  if (root == nullptr || *root == '\0') throw std::runtime_error("VELKORA_SOURCE_DIR is not set");
  return root;
}

// The hand-made tiny workload pack that tests share (tests/support/fixtures).
inline std::filesystem::path tinyPack() { return sourceDir() / "tests" / "support" / "fixtures" / "tiny_pack"; }

// Everything below `root` (links left out) that group or others may write,
// relative to `root`.
inline std::vector<std::string> writableByOthers(const std::filesystem::path& root) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    struct stat st {};
    if (::lstat(e.path().c_str(), &st) != 0 || S_ISLNK(st.st_mode)) continue;
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) out.push_back(e.path().lexically_relative(root).string());
  }
  return out;
}

// The process's umask set for one scope and put back afterwards.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t old_;
};

}  // namespace velkora::test_support
