// Small helpers of the report's tests: records written as JSON text, and
// the markup between two marks of a page.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "../src/parts.hpp"
#include "velkora/formats/pyformat.hpp"
#include "velkora/formats/pyjson.hpp"

namespace velkora::report::testing {

inline Map record(std::string_view json) { return parseJson(json).asMap(); }

// The text from the first `from` on, up to (not including) the next `to`
// after it; empty when `from` is missing.
inline std::string between(const std::string& page, std::string_view from, std::string_view to) {
  const std::size_t at = page.find(from);
  if (at == std::string::npos) return "";
  const std::size_t end = page.find(to, at + from.size());
  return page.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

inline std::size_t count(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// A section of a record rendered as the page renders it.
struct Rendered {
  Value rec;
  PageOptions options;
  detail::Page page;

  explicit Rendered(std::string_view json, PageOptions o = {})
      : rec(parseJson(json)), options(std::move(o)), page(detail::makePage(rec, options)) {}
};

}  // namespace velkora::report::testing
