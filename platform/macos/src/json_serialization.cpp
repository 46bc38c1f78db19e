/*
 * Turns a Value tree into compact JSON text with sorted keys. One Writer walks the tree
 * recursively and appends to a single buffer, sending numbers and strings, map keys included,
 * through their own helpers. The first value with no JSON form stops the walk, and the caller then
 * gets none instead of the partial text.
 */
#include "velkora/macos/json_serialization.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <vector>

#include "velkora/formats/json_utf8.hpp"
#include "velkora/formats/pyjson.hpp"

namespace velkora::macos {
namespace {

// Each byte that starts no valid sequence is replaced on its own, so the
// text resumes at the next byte.
std::string withValidUtf8(const std::string& s) {
  static constexpr char kReplacement[] = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    char32_t cp;
    std::size_t len;
    // The decoder gives the length of a valid sequence, which is copied whole. For E2 84 followed
    // by a space, both bytes are replaced in turn and the space survives.
    if (detail::decodeUtf8(p, end, false, cp, len) != detail::Utf8Fault::None) {
      out += kReplacement;
      ++p;
      continue;
    }
    out.append(reinterpret_cast<const char*>(p), len);
    p += len;
  }
  return out;
}

class Writer {
 public:
  explicit Writer(const JSONWritingOptions& options) : options_(options) {}

  bool write(const Value& v) {
    switch (v.kind()) {
      case Value::Kind::Null: out_ += "null"; return true;
      case Value::Kind::Bool: out_ += v.asBool() ? "true" : "false"; return true;
      case Value::Kind::Int: out_ += std::to_string(v.asInt()); return true;
      case Value::Kind::Double: return number(v.asDouble());
      case Value::Kind::String: text(v.asString()); return true;
      case Value::Kind::List: {
        out_ += '[';
        bool first = true;
        for (const Value& item : v.asList()) {
          if (!first) out_ += ',';
          first = false;
          if (!write(item)) return false;
        }
        out_ += ']';
        return true;
      }
      case Value::Kind::Map: {
        std::vector<const Map::Entry*> entries;
        for (const auto& e : v.asMap()) entries.push_back(&e);
        // Pointers are sorted so that no entry is copied. The order is that of the raw keys,
        // before any invalid bytes in them are replaced.
        std::sort(entries.begin(), entries.end(),
                  [](const Map::Entry* a, const Map::Entry* b) { return a->first < b->first; });
        out_ += '{';
        bool first = true;
        for (const Map::Entry* e : entries) {
          if (!first) out_ += ',';
          first = false;
          text(e->first);
          out_ += ':';
          if (!write(e->second)) return false;
        }
        out_ += '}';
        return true;
      }
    }
    return false;
  }

  std::string take() { return std::move(out_); }

 private:
  // False for NaN and infinity, which JSON cannot spell; write() passes that up through all
  // enclosing lists and maps.
  bool number(double d) {
    if (!std::isfinite(d)) return false;
    const bool python = options_.numbers == JSONNumberSpelling::PythonRepr;
    // Whole numbers below 1e15 in size are written without a point or exponent, so 100.0 gives
    // 100. The bound also keeps the cast to long long in range.
    if (d == std::trunc(d) && std::fabs(d) < 1e15) {
      // The cast to an integer loses the sign of -0.0, so it is put back here, except in the
      // Python spelling, which gives 0.
      if (d == 0 && std::signbit(d) && !python) out_ += '-';
      out_ += std::to_string(static_cast<long long>(d));
    } else if (python) {
      out_ += pyFloatRepr(d);
    } else {
      char buf[64];
      // Without a format or precision, to_chars writes the shortest text that reads back as the
      // same double: 0.0001 becomes 1e-04.
      const auto r = std::to_chars(buf, buf + sizeof buf, d);
      out_.append(buf, r.ptr);
    }
    return true;
  }

  void text(const std::string& raw) {
    // The cleaned copy is kept in a member so that the reference stays valid through the loop, and
    // raw text is used without a copy. The next call overwrites it.
    const std::string& s = options_.replaceInvalidUTF8 ? (clean_ = withValidUtf8(raw)) : raw;
    out_ += '"';
    for (const char ch : s) {
      switch (ch) {
        case '"': out_ += "\\\""; break;
        case '\\': out_ += "\\\\"; break;
        case '/': out_ += "\\/"; break;
        case '\b': out_ += "\\b"; break;
        case '\f': out_ += "\\f"; break;
        case '\n': out_ += "\\n"; break;
        case '\r': out_ += "\\r"; break;
        case '\t': out_ += "\\t"; break;
        default:
          // The cast matters where char is signed: bytes from 0x80 up would be negative and would
          // be escaped as control characters instead of passing through as UTF-8.
          if (static_cast<unsigned char>(ch) < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(static_cast<unsigned char>(ch)));
            out_ += buf;
          } else {
            out_ += ch;
          }
      }
    }
    out_ += '"';
  }

  const JSONWritingOptions& options_;
  std::string out_;
  std::string clean_;
};

}  // namespace

std::optional<std::string> jsonSerialize(const Value& value, const JSONWritingOptions& options) {
  Writer writer(options);
  if (!writer.write(value)) return std::nullopt;
  return writer.take();
}

}  // namespace velkora::macos
