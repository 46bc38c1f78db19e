/*
 * Turns measurement results into plain values and supplies the identifiers, time stamps and file
 * writes that go with them. The clean overloads walk a Value tree, one array or a map of arrays
 * and meet in the same two helpers, so a non-finite double becomes null and a key starting with an
 * underscore is dropped whichever overload is entered. Both time formatters split the time through
 * localParts, so they follow the process's time zone and differ only in layout.
 */
#include "velkora/stats/clean.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>

#include "velkora/formats/errors.hpp"
#include "velkora/formats/files.hpp"

namespace velkora {

namespace {

Value cleanDouble(double d) { return std::isfinite(d) ? Value(d) : Value(); }

bool isInternalKey(std::string_view key) { return !key.empty() && key.front() == '_'; }

}  // namespace

// Recursion applies both rules at any depth: a list keeps its length because a bad number leaves a
// null in its slot, while a map loses its underscore keys together with everything below them.
Value clean(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::Double:
      return cleanDouble(value.asDouble());
    case Value::Kind::List: {
      List out;
      out.reserve(value.asList().size());
      for (const Value& item : value.asList()) out.push_back(clean(item));
      return out;
    }
    case Value::Kind::Map: {
      Map out;
      for (const auto& [key, item] : value.asMap()) {
        if (!isInternalKey(key)) out.set(key, clean(item));
      }
      return out;
    }
    default:
      return value;
  }
}

Value clean(const NDArray& array) {
  List out;
  out.reserve(static_cast<std::size_t>(array.size()));
  if (array.dtype().isFloat()) {
    for (const double d : array.toFloat64List()) out.push_back(cleanDouble(d));
  } else if (array.dtype() == DType::uint64) {
    // Elements from 2^63 on have no int64; their nearest double keeps the
    // magnitude where a cast would turn them negative.
    for (const std::uint64_t u : array.elements<std::uint64_t>()) {
      // 2^63 - 1 is still stored as an integer; 2^63 is the first value stored as a double.
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        out.emplace_back(static_cast<double>(u));
      } else {
        out.emplace_back(static_cast<std::int64_t>(u));
      }
    }
  } else {
    for (const std::int64_t i : array.toIntList()) out.emplace_back(i);
  }
  return out;
}

Value clean(const ArrayMap& arrays) {
  Map out;
  for (const auto& [key, array] : arrays) {
    if (!isInternalKey(key)) out.set(key, clean(array));
  }
  return out;
}

std::string uuid4() {
  unsigned char b[16];
  std::size_t got = 0;
  // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
  // resumes at b + got until all 16 are filled.
  while (got < sizeof b) {
    const ssize_t n = getrandom(b + got, sizeof b - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw StateError("secure random source failed (errno " + std::to_string(errno) + ")");
    }
    got += static_cast<std::size_t>(n);
  }
  // Sets the version nibble to 4 and the top two variant bits to 10, as a random UUID requires:
  // 0xA7 becomes 0x47 here, and 0xFF becomes 0xBF on the next line.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 0x0F];
  }
  return out;
}

std::string two(std::int64_t n) {
  std::string s = std::to_string(n);
  if (s.size() < 2) s.insert(0, 2 - s.size(), '0');
  return s;
}

namespace {

std::tm localParts(std::chrono::system_clock::time_point time) {
  // floor rounds towards the past, so half a second before the epoch is second -1; a plain
  // duration_cast would give 0.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(time);
  const std::time_t t = static_cast<std::time_t>(seconds.time_since_epoch().count());
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr) throw ArgumentError("time outside the local calendar");
  return tm;
}

std::string year4(const std::tm& tm) {
  std::string y = std::to_string(tm.tm_year + 1900);
  if (y.size() < 4) y.insert(0, 4 - y.size(), '0');
  return y;
}

}  // namespace

std::string localTimestamp(std::chrono::system_clock::time_point time) {
  const std::tm tm = localParts(time);
  const long offsetMinutes = tm.tm_gmtoff / 60;  // truncates toward zero
  // The sign is split off before dividing so that each part pads properly: -210 minutes gives 3
  // and 30, printed as -03:30.
  const long m = offsetMinutes < 0 ? -offsetMinutes : offsetMinutes;
  return year4(tm) + "-" + two(tm.tm_mon + 1) + "-" + two(tm.tm_mday) + "T" + two(tm.tm_hour) + ":" +
         two(tm.tm_min) + ":" + two(tm.tm_sec) + (offsetMinutes < 0 ? "-" : "+") + two(m / 60) + ":" + two(m % 60);
}

std::string fileStamp(std::chrono::system_clock::time_point time) {
  const std::tm tm = localParts(time);
  return year4(tm) + two(tm.tm_mon + 1) + two(tm.tm_mday) + "-" + two(tm.tm_hour) + two(tm.tm_min) + two(tm.tm_sec);
}

void atomicWrite(const std::filesystem::path& path, std::string_view text) {
  // Appending keeps the full name and directory, so report.json is paired with report.json.tmp.
  std::filesystem::path tmp = path;
  tmp += ".tmp";
  replaceFile(path, text, tmp);
}

}  // namespace velkora
