#include "velkora/formats/scrub.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <array>
#include <memory>
#include <string>

namespace velkora {
namespace {

// White space as a last component's end: ASCII white space and the Unicode
// space characters.
#define VK_WS R"(\s\x{a0}\x{1680}\x{2000}-\x{200a}\x{2028}\x{2029}\x{202f}\x{205f}\x{3000}\x{feff})"
// A path segment: anything but separators, line feeds and the characters
// that end a path in running text.
#define VK_SEG R"([^/\\\n"'<>|:;,()*?]+)"
#define VK_LAST R"(([^/\\)" VK_WS R"("'<>|:;,()*?]+))"

constexpr std::array<const char*, 4> kPatterns = {
    // below the home sign
    "~(?:/" VK_SEG ")*/" VK_LAST,
    // absolute, not inside a word, a relative path, a URL or an option
    R"((?<![\w.:~/\\-]))" "(?:/" VK_SEG ")+/" VK_LAST,
    // drive letter paths
    R"((?<![\w])[A-Za-z]:[\\/](?:)" VK_SEG R"([\\/])*)" VK_LAST,
    // network shares
    R"(\\\\(?:)" VK_SEG R"(\\)+)" VK_LAST,
};

struct CodeDeleter {
  void operator()(pcre2_code* c) const noexcept { pcre2_code_free(c); }
};
using Code = std::unique_ptr<pcre2_code, CodeDeleter>;

struct MatchDataDeleter {
  void operator()(pcre2_match_data* m) const noexcept { pcre2_match_data_free(m); }
};

// Compiled once; compiled patterns are safe to share between threads.
const std::array<Code, 4>& patterns() {
  static const std::array<Code, 4> compiled = [] {
    std::array<Code, 4> out;
    for (std::size_t i = 0; i < kPatterns.size(); ++i) {
      int error = 0;
      PCRE2_SIZE offset = 0;
      out[i].reset(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(kPatterns[i]), PCRE2_ZERO_TERMINATED,
                                 PCRE2_UTF | PCRE2_MATCH_INVALID_UTF, &error, &offset, nullptr));
    }
    return out;
  }();
  return compiled;
}

// Every match of `code` replaced by its first group; the text unchanged when
// the pattern is missing or the substitution fails.
std::string replaceAll(const pcre2_code* code, const std::string& text) {
  if (!code) return text;
  const auto* replacement = reinterpret_cast<PCRE2_SPTR>("$1");
  std::unique_ptr<pcre2_match_data, MatchDataDeleter> match(pcre2_match_data_create_from_pattern(code, nullptr));
  if (!match) return text;
  // A replacement is part of its match, so the result never grows.
  std::string out(text.size() + 1, '\0');
  PCRE2_SIZE length = out.size();
  const int rc = pcre2_substitute(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0,
                                  PCRE2_SUBSTITUTE_GLOBAL | PCRE2_SUBSTITUTE_OVERFLOW_LENGTH, match.get(), nullptr,
                                  replacement, PCRE2_ZERO_TERMINATED,
                                  reinterpret_cast<PCRE2_UCHAR*>(out.data()), &length);
  if (rc == PCRE2_ERROR_NOMEMORY) {
    out.assign(length, '\0');
    const int again = pcre2_substitute(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0,
                                       PCRE2_SUBSTITUTE_GLOBAL, match.get(), nullptr, replacement,
                                       PCRE2_ZERO_TERMINATED, reinterpret_cast<PCRE2_UCHAR*>(out.data()), &length);
    if (again < 0) return text;
  } else if (rc < 0) {
    return text;
  }
  out.resize(length);
  return out;
}

}  // namespace

std::string scrubPaths(std::string_view text) {
  std::string out(text);
  for (const Code& code : patterns()) out = replaceAll(code.get(), out);
  return out;
}

}  // namespace velkora
