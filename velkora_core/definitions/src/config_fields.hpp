// Typed reads of configuration maps (private to velkora_core). Every reader
// throws TypeError naming the key, so a hand-edited or damaged document says
// which key is wrong.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velkora/formats/errors.hpp"
#include "velkora/formats/value.hpp"

namespace velkora::fields {

[[noreturn]] inline void wrongKind(std::string_view key, const char* wanted, const Value& got) {
  throw TypeError("\"" + std::string(key) + "\": expected " + wanted + ", got " + got.typeName());
}

inline const Value& require(const Map& m, std::string_view key) {
  const Value* v = m.find(key);
  if (v == nullptr) throw TypeError("missing key \"" + std::string(key) + "\"");
  return *v;
}

// An integer; a double such as 30.5 (or 30.0) and a truth value are rejected.
inline std::int64_t requireInt(const Map& m, std::string_view key) {
  const Value& v = require(m, key);
  if (!v.isInt()) wrongKind(key, "int", v);
  return v.asInt();
}

// Any number, taken as double.
inline double requireNumber(const Map& m, std::string_view key) {
  const Value& v = require(m, key);
  if (!v.isNumber()) wrongKind(key, "float", v);
  return v.asDouble();
}

inline bool requireBool(const Map& m, std::string_view key) {
  const Value& v = require(m, key);
  if (!v.isBool()) wrongKind(key, "bool", v);
  return v.asBool();
}

inline std::string requireText(const Map& m, std::string_view key) {
  const Value& v = require(m, key);
  if (!v.isString()) wrongKind(key, "str", v);
  return v.asString();
}

inline std::vector<std::string> textList(std::string_view key, const Value& v) {
  if (!v.isList()) wrongKind(key, "list", v);
  std::vector<std::string> out;
  out.reserve(v.asList().size());
  for (const Value& item : v.asList()) {
    if (!item.isString()) wrongKind(key, "list of str", item);
    out.push_back(item.asString());
  }
  return out;
}

inline std::vector<std::string> requireTextList(const Map& m, std::string_view key) {
  return textList(key, require(m, key));
}

// Absent and null both read as nothing.
inline std::optional<std::vector<std::string>> optionalTextList(const Map& m, std::string_view key) {
  const Value* v = m.find(key);
  if (v == nullptr || v->isNull()) return std::nullopt;
  return textList(key, *v);
}

inline const Map& requireMap(const Value& v, std::string_view what) {
  if (!v.isMap()) wrongKind(what, "dict", v);
  return v.asMap();
}

inline Value textListValue(const std::vector<std::string>& items) { return List(items.begin(), items.end()); }

inline Value optionalTextListValue(const std::optional<std::vector<std::string>>& items) {
  return items ? textListValue(*items) : Value();
}

}  // namespace velkora::fields
