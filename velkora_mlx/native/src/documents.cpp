// The plug-in's JSON writer, its returned texts and the backend-level
// exports: name, availability, targets and versions.
#include <sys/utsname.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "plugin.hpp"
#include "velkora/formats/pyjson.hpp"
#include "velkora/macos/sysctl.hpp"
#include "velkora/mlx_plugin.h"

namespace velkora::mlxplugin {

namespace {

// Appends the text with invalid UTF-8 sequences replaced by U+FFFD.
void appendUtf8(std::string& out, const std::string& s) {
  static const char kReplacement[] = "\xEF\xBF\xBD";
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    bool ok = len > 0 && i + len <= s.size();
    for (std::size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    if (ok && len > 1) {
      std::uint32_t cp = c & (0x7F >> len);
      for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
      const std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
      ok = cp >= least[len] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    }
    if (!ok) {
      out += kReplacement;
      ++i;
      continue;
    }
    out.append(s, i, len);
    i += len;
  }
}

void writeText(std::string& out, const std::string& s) {
  std::string clean;
  appendUtf8(clean, s);
  out += '"';
  for (char ch : clean) {
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '/': out += "\\/"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(ch) < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(static_cast<unsigned char>(ch)));
          out += buf;
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

struct Unwritable {};

void write(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null: out += "null"; return;
    case Value::Kind::Bool: out += v.asBool() ? "true" : "false"; return;
    case Value::Kind::Int: out += std::to_string(v.asInt()); return;
    case Value::Kind::Double: {
      const double d = v.asDouble();
      if (!std::isfinite(d)) throw Unwritable{};
      if (d == std::trunc(d) && std::fabs(d) < 1e15) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%.0f", d == 0 ? 0.0 : d);
        out += buf;
      } else {
        out += pyFloatRepr(d);
      }
      return;
    }
    case Value::Kind::String: writeText(out, v.asString()); return;
    case Value::Kind::List: {
      out += '[';
      bool first = true;
      for (const Value& item : v.asList()) {
        if (!first) out += ',';
        first = false;
        write(out, item);
      }
      out += ']';
      return;
    }
    case Value::Kind::Map: {
      std::vector<const Map::Entry*> entries;
      for (const auto& e : v.asMap()) entries.push_back(&e);
      std::sort(entries.begin(), entries.end(), [](const Map::Entry* a, const Map::Entry* b) { return a->first < b->first; });
      out += '{';
      bool first = true;
      for (const Map::Entry* e : entries) {
        if (!first) out += ',';
        first = false;
        writeText(out, e->first);
        out += ':';
        write(out, e->second);
      }
      out += '}';
      return;
    }
  }
}

// The processor's brand text, or the machine field of uname when the
// system-control value is missing.
std::string brandText() {
  std::size_t size = 0;
  if (macos::sysctlbyname("machdep.cpu.brand_string", nullptr, &size, nullptr, 0) != 0) size = 0;
  if (size >= 2) {
    std::vector<char> buf(size, '\0');
    if (macos::sysctlbyname("machdep.cpu.brand_string", buf.data(), &size, nullptr, 0) == 0)
      return std::string(buf.data(), strnlen(buf.data(), buf.size()));
  }
  struct utsname u {};
  if (uname(&u) != 0) return "";
  std::string machine(u.machine, strnlen(u.machine, sizeof u.machine));
  std::string out;
  appendUtf8(out, machine);
  return out;
}

// Leading decimal numbers of a version text: "12" gives {12}, "26.0.1" gives
// {26, 0, 1}.
std::vector<std::int64_t> versionNumbers(const std::string& text) {
  std::vector<std::int64_t> out;
  std::size_t i = 0;
  while (i < text.size() && out.size() < 3 && text[i] >= '0' && text[i] <= '9') {
    std::int64_t n = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && n < 100000000) n = n * 10 + (text[i++] - '0');
    out.push_back(n);
    if (i < text.size() && text[i] == '.') ++i;
    else break;
  }
  return out;
}

std::string sysctlText(const char* name) {
  std::size_t size = 0;
  if (macos::sysctlbyname(name, nullptr, &size, nullptr, 0) != 0 || size == 0) return "";
  std::vector<char> buf(size, '\0');
  if (macos::sysctlbyname(name, buf.data(), &size, nullptr, 0) != 0) return "";
  return std::string(buf.data(), strnlen(buf.data(), buf.size()));
}

// The operating system's release, as the process information tells it here:
// the product version, else the kernel release.
std::string osVersion() {
  auto numbers = versionNumbers(sysctlText("kern.osproductversion"));
  if (numbers.empty()) numbers = versionNumbers(sysctlText("kern.osrelease"));
  if (numbers.empty()) return "unknown";
  numbers.resize(3, 0);
  return osVersionText(numbers[0], numbers[1], numbers[2]);
}

std::string reportedVersion() {
  try {
    std::string v = mx::version();
    return v.empty() ? "unknown" : v;
  } catch (const std::exception&) {
    return "unknown";
  }
}

}  // namespace

std::string jsonString(const Value& value) {
  try {
    std::string out;
    write(out, value);
    return out;
  } catch (const Unwritable&) {
    return "{}";
  }
}

char* heapText(const std::string& text) {
  char* p = static_cast<char*>(std::malloc(text.size() + 1));
  if (p == nullptr) {
    std::fputs("VelkoraMLX: out of memory for a returned text\n", stderr);
    std::abort();
  }
  std::memcpy(p, text.c_str(), text.size() + 1);
  return p;
}

void setError(char** err, const std::string& text) {
  if (err != nullptr) *err = heapText(text);
}

std::string osVersionText(std::int64_t major, std::int64_t minor, std::int64_t patch) {
  std::string v = std::to_string(major) + "." + std::to_string(minor);
  if (patch >= 1) v += "." + std::to_string(patch);
  return v;
}

}  // namespace velkora::mlxplugin

using namespace velkora::mlxplugin;
using velkora::List;
using velkora::Map;
using velkora::Value;

extern "C" {

int32_t vk_mlx_abi(void) { return VK_ABI_VERSION; }

const char* vk_mlx_backend_name(void) {
  static const char* name = heapText("mlx");  // created once, kept for the process
  return name;
}

int32_t vk_mlx_backend_available(char** /*reason_out*/) { return VK_AVAILABLE; }

char* vk_mlx_backend_targets(void) {
  std::string text;
  try {
    const Map target{{"key", "gpu"},
                     {"role", "gpu"},
                     {"name", brandText() + " GPU (MLX)"},
                     {"vendor", "Apple"},
                     {"precisions", List{"fp16", "bf16", "w8", "w4"}},
                     {"options", Map{}}};
    text = jsonString(List{Value(target)});
  } catch (const std::exception&) {
    text = "{}";
  }
  return heapText(text);
}

char* vk_mlx_backend_versions(void) {
  std::string text;
  try {
    text = jsonString(Map{{"macos", osVersion()},
                          {"mlx", kMlxVersion},
                          {"mlx_reported", reportedVersion()},
                          {"mlx_binding", kMlxBindingVersion}});
  } catch (const std::exception&) {
    text = "{}";
  }
  return heapText(text);
}

void vk_mlx_free(void* p) { std::free(p); }

int32_t vk_mlx_stop_requested(const int32_t* flag) { return vk_stop_requested(flag); }

int32_t vk_mlx_call_progress(vk_progress_fn fn, void* user, double fraction) {
  return fn == nullptr ? 0 : fn(user, fraction);
}

}  // extern "C"
