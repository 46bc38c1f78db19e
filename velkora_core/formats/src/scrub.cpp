#include "velkora/formats/scrub.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "velkora/formats/errors.hpp"
#include "velkora/formats/text.hpp"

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
    R"((?<![\w.:~/\\-]))"
    "(?:/" VK_SEG ")+/" VK_LAST,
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

// Every match of `code` replaced by `replacement` (with `extraOptions`, for
// example a literal replacement); the text unchanged when the pattern is
// missing or the substitution fails.
std::string replaceAll(const pcre2_code* code, std::string_view text, const char* replacement,
                       std::uint32_t extraOptions = 0) {
  if (!code) return std::string(text);
  const auto* with = reinterpret_cast<PCRE2_SPTR>(replacement);
  std::unique_ptr<pcre2_match_data, MatchDataDeleter> match(pcre2_match_data_create_from_pattern(code, nullptr));
  if (!match) return std::string(text);
  std::string out(text.size() + 1, '\0');
  PCRE2_SIZE length = out.size();
  const int rc =
      pcre2_substitute(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0,
                       PCRE2_SUBSTITUTE_GLOBAL | PCRE2_SUBSTITUTE_OVERFLOW_LENGTH | extraOptions, match.get(), nullptr,
                       with, PCRE2_ZERO_TERMINATED, reinterpret_cast<PCRE2_UCHAR*>(out.data()), &length);
  if (rc == PCRE2_ERROR_NOMEMORY) {
    out.assign(length, '\0');
    const int again = pcre2_substitute(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0,
                                       PCRE2_SUBSTITUTE_GLOBAL | extraOptions, match.get(), nullptr, with,
                                       PCRE2_ZERO_TERMINATED, reinterpret_cast<PCRE2_UCHAR*>(out.data()), &length);
    if (again < 0) return std::string(text);
  } else if (rc < 0) {
    return std::string(text);
  }
  out.resize(length);
  return out;
}

// The literal as a pattern: every ASCII character but letters and digits
// escaped; other bytes (UTF-8 sequences) stand for themselves.
std::string escapeLiteral(std::string_view literal) {
  std::string out;
  for (char c : literal) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x80 && !std::isalnum(u)) {
      if (u < 0x20 || u == 0x7f) {
        static const char* digits = "0123456789abcdef";
        out += "\\x{";
        out += digits[u >> 4];
        out += digits[u & 0x0f];
        out += '}';
        continue;
      }
      out += '\\';
    }
    out += c;
  }
  return out;
}

bool freeTextKey(std::string_view key) noexcept {
  return key == "error" || key == "reason" || key == "why" || key == "not_comparable_because" ||
         key.ends_with("_error");
}

// Length in code points, as names are measured.
std::size_t codePoints(std::string_view s) noexcept {
  return static_cast<std::size_t>(
      std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

}  // namespace

std::string scrubPaths(std::string_view text) {
  std::string out(text);
  for (const Code& code : patterns()) out = replaceAll(code.get(), out, "$1");
  return out;
}

struct Scrubber::Compiled {
  Code code;
};

Scrubber::Scrubber(Kind kind, std::string_view literal) : kind_(kind), literal_(literal) {
  // A home folder must end where a path component ends; a name must stand
  // apart from word characters and hyphens. \w is Unicode-aware (UCP), as
  // in the texts' own language.
  const auto patternFor = [&](const char* pathEnd) {
    return kind == Kind::home ? escapeLiteral(literal) + "(?![^/\\\\" + pathEnd + R"("'<>|:;,()*?]))"
                              : R"((?<![\w-]))" + escapeLiteral(literal) + R"((?![\w-]))";
  };
  const std::string pattern = patternFor(VK_WS);
  int error = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code =
      pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                    PCRE2_UTF | PCRE2_UCP | PCRE2_CASELESS | PCRE2_MATCH_INVALID_UTF, &error, &offset, nullptr);
  if (code == nullptr) {
    // A literal that is not UTF-8 (a home folder's bytes) is matched byte
    // for byte instead, so it is still scrubbed.
    const std::string bytes = patternFor(R"(\s)");
    code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(bytes.data()), bytes.size(), PCRE2_CASELESS, &error, &offset,
                         nullptr);
  }
  if (code == nullptr) throw StateError("cannot compile the scrubber of a text");
  auto compiled = std::make_shared<Compiled>();
  compiled->code.reset(code);
  compiled_ = std::move(compiled);
}

const char* Scrubber::replacement() const noexcept { return kind_ == Kind::home ? "~" : "<redacted>"; }

std::string Scrubber::apply(std::string_view text) const {
  return replaceAll(compiled_->code.get(), text, replacement(), PCRE2_SUBSTITUTE_LITERAL);
}

std::vector<Scrubber> scrubbersFor(const std::optional<std::string>& home, const std::vector<std::string>& names) {
  std::vector<Scrubber> out;
  if (home && *home != "~" && *home != "/" && codePoints(*home) > 3) out.emplace_back(Scrubber::Kind::home, *home);
  std::vector<std::string> kept;
  for (const std::string& name : names) {
    const std::string_view trimmed = trimBlanks(name);
    for (std::string_view n : {trimmed, trimmed.substr(0, trimmed.find('.'))}) {
      if (codePoints(n) >= 3) kept.emplace_back(n);
    }
  }
  std::sort(kept.begin(), kept.end(), [](const std::string& a, const std::string& b) {
    const std::size_t la = codePoints(a), lb = codePoints(b);
    return la != lb ? la > lb : a < b;
  });
  kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
  for (const std::string& name : kept) out.emplace_back(Scrubber::Kind::name, name);
  return out;
}

std::vector<Scrubber> localScrubbers() {
  const auto env = [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (v == nullptr || *v == '\0') return std::nullopt;
    return std::string(v);
  };
  std::optional<std::string> home = env("HOME");
  if (!home) home = env("USERPROFILE");
  std::string user;
  for (const char* name : {"USER", "USERNAME", "LOGNAME"}) {
    if (auto v = env(name)) {
      user = *v;
      break;
    }
  }
  char host[256] = {};
  std::string hostName;
  if (::gethostname(host, sizeof host - 1) == 0) hostName = host;
  return scrubbersFor(home, {user, hostName});
}

namespace {

Value scrubValue(const Value& value, const std::vector<Scrubber>& scrubbers, bool freeText) {
  switch (value.kind()) {
    case Value::Kind::String: {
      std::string text = value.asString();
      for (const Scrubber& s : scrubbers) {
        if (s.kind() == Scrubber::Kind::home) text = s.apply(text);
      }
      text = scrubPaths(text);
      if (freeText) {
        for (const Scrubber& s : scrubbers) {
          if (s.kind() == Scrubber::Kind::name) text = s.apply(text);
        }
      }
      return text;
    }
    case Value::Kind::Map: {
      Map out;
      out.reserve(value.asMap().size());
      for (const auto& [key, item] : value.asMap())
        out.set(key, scrubValue(item, scrubbers, freeText || freeTextKey(key)));
      return out;
    }
    case Value::Kind::List: {
      List out;
      out.reserve(value.asList().size());
      for (const Value& item : value.asList()) out.push_back(scrubValue(item, scrubbers, freeText));
      return out;
    }
    default: return value;
  }
}

}  // namespace

Value scrubPayload(const Value& value, const std::vector<Scrubber>& scrubbers) {
  return scrubValue(value, scrubbers, false);
}

}  // namespace velkora
