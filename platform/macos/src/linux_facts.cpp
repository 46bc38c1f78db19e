/*
 * Reads facts about the machine from text files under a given root, and from uname(2). Small
 * helpers load a file, trim it and parse it strictly; the public readers build on them and turn
 * absent or malformed input into none. Several readers have a second source: the CPU count falls
 * back from sysfs to cpuinfo, the identity from DMI to the machine id. Nothing is cached, so each
 * call reads the files again.
 */
#include "linux_facts.hpp"

#include <sys/utsname.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <system_error>
#include <utility>

namespace velkora::macos::facts {
namespace {

std::optional<std::string> readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  // An empty file gives an empty string, not none: inserting no characters sets the fail bit of
  // out, which is not looked at.
  out << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(out).str();
}

std::string trim(std::string_view s) {
  auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

// Folds a missing file and a blank one into the same none, so callers that get a value know it is
// not empty.
std::optional<std::string> readTrimmed(const std::filesystem::path& path) {
  auto text = readFile(path);
  if (!text) return std::nullopt;
  auto t = trim(*text);
  if (t.empty()) return std::nullopt;
  return t;
}

// The relative path must not start with a slash: joining an absolute path would drop the root, and
// a fixture tree would be bypassed.
std::filesystem::path under(const Root& root, std::string_view rel) { return root / std::filesystem::path(rel); }

// The "key : value" records of /proc/cpuinfo, one map per processor block.
std::vector<std::vector<std::pair<std::string, std::string>>> cpuinfoBlocks(const Root& root) {
  std::vector<std::vector<std::pair<std::string, std::string>>> blocks;
  auto text = readFile(under(root, "proc/cpuinfo"));
  if (!text) return blocks;
  std::istringstream in(*text);
  std::string line;
  bool open = false;
  while (std::getline(in, line)) {
    auto colon = line.find(':');
    if (colon == std::string::npos) {
      // A blank line closes the block, and the next record opens a new one. Several blank lines in
      // a row therefore make no empty blocks, and other lines without a colon are skipped.
      if (trim(line).empty()) open = false;
      continue;
    }
    if (!open) {
      blocks.emplace_back();
      open = true;
    }
    blocks.back().emplace_back(trim(std::string_view(line).substr(0, colon)),
                               trim(std::string_view(line).substr(colon + 1)));
  }
  return blocks;
}

// Gives the first match or null. The pointer leads into the block and is valid as long as the
// block is.
const std::string* field(const std::vector<std::pair<std::string, std::string>>& block, std::string_view key) {
  for (const auto& [k, v] : block)
    if (k == key) return &v;
  return nullptr;
}

// Accepts plain decimal digits alone: a sign, a blank or an empty text gives none.
std::optional<long long> parseInt(const std::string& s) {
  if (s.empty()) return std::nullopt;
  std::size_t i = 0;
  long long v = 0;
  for (; i < s.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return std::nullopt;
    // Checked before the multiplication, so that v * 10 + 9 still fits. The largest value accepted
    // is 9223372036854775799.
    if (v > (INT64_MAX - 9) / 10) return std::nullopt;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Dashes are dropped wherever they stand, so a dashed DMI UUID and a bare machine id of 32 hex
// digits take the same path. Both come out in upper case, cut into groups of 8, 4, 4, 4 and 12.
std::optional<std::string> uuidText(const std::string& raw) {
  std::string hex;
  for (char c : raw) {
    if (c == '-') continue;
    if (!isHex(c)) return std::nullopt;
    hex += c;
  }
  if (hex.size() != 32) return std::nullopt;
  // An all-zero or all-F identity is what firmware writes when it has none.
  if (hex.find_first_not_of('0') == std::string::npos) return std::nullopt;
  if (upper(hex).find_first_not_of('F') == std::string::npos) return std::nullopt;
  hex = upper(hex);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

// Value of one os-release line, with shell quoting undone.
std::string unquote(std::string_view v) {
  // The length check keeps a lone quote from counting as both the opening and the closing one.
  // Single-quoted text is taken literally; in double quotes a backslash gives way to the character
  // after it.
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
    char q = v.front();
    v = v.substr(1, v.size() - 2);
    if (q == '\'') return std::string(v);
    std::string out;
    for (std::size_t i = 0; i < v.size(); ++i) {
      // A backslash at the very end has nothing to escape and is kept.
      if (v[i] == '\\' && i + 1 < v.size()) ++i;
      out += v[i];
    }
    return out;
  }
  return std::string(v);
}

}  // namespace

std::optional<std::vector<int>> parseCpuList(const std::string& text) {
  std::vector<int> cpus;
  std::string t = trim(text);
  // Blank text is a valid list of no cpus, which differs from the none given for malformed text.
  if (t.empty()) return cpus;
  std::istringstream in(t);
  std::string piece;
  while (std::getline(in, piece, ',')) {
    auto dash = piece.find('-');
    // Without a dash, substr takes the whole piece and the range is a single cpu. An empty piece,
    // as in "1,,2", fails in parseInt and makes the whole list malformed.
    auto lo = parseInt(trim(piece.substr(0, dash)));
    auto hi = dash == std::string::npos ? lo : parseInt(trim(piece.substr(dash + 1)));
    // The upper limit of 1048576 keeps a range such as 0-999999999999 from filling memory, and
    // makes the cast to int below lossless.
    if (!lo || !hi || *hi < *lo || *hi > 1 << 20) return std::nullopt;
    for (long long c = *lo; c <= *hi; ++c) cpus.push_back(static_cast<int>(c));
  }
  return cpus;
}

std::optional<std::string> cpuBrand(const Root& root) {
  for (const auto& block : cpuinfoBlocks(root)) {
    if (const auto* v = field(block, "model name"); v && !v->empty()) return *v;
  }
  return std::nullopt;
}

// The kernel's online list is preferred. If it is missing, malformed or empty, the cpuinfo blocks
// with a "processor" record are counted; blocks without one do not describe a cpu.
std::optional<std::int32_t> logicalCpus(const Root& root) {
  if (auto online = readTrimmed(under(root, "sys/devices/system/cpu/online"))) {
    if (auto cpus = parseCpuList(*online); cpus && !cpus->empty()) return static_cast<std::int32_t>(cpus->size());
  }
  std::int32_t n = 0;
  for (const auto& block : cpuinfoBlocks(root))
    if (field(block, "processor")) ++n;
  if (n == 0) return std::nullopt;
  return n;
}

std::optional<std::int32_t> physicalCores(const Root& root) {
  // Core ids repeat from one package to the next, so a core is the pair of package and core id.
  // Threads of one core give the same pair and collapse in the set.
  std::set<std::pair<std::string, std::string>> cores;
  std::int32_t processors = 0;
  bool haveCoreIds = true;
  for (const auto& block : cpuinfoBlocks(root)) {
    if (!field(block, "processor")) continue;
    ++processors;
    const auto* pkg = field(block, "physical id");
    const auto* core = field(block, "core id");
    if (!core) {
      haveCoreIds = false;
      continue;
    }
    cores.emplace(pkg ? *pkg : "0", *core);
  }
  if (processors == 0) return std::nullopt;
  // One processor without a core id makes the set incomplete, so the count of processors is given
  // instead.
  if (!haveCoreIds) return processors;
  return static_cast<std::int32_t>(cores.size());
}

std::optional<std::int32_t> hybridCores(const Root& root, int level) {
  // The kernel lists a hybrid processor's kinds of core as separate PMUs.
  auto perf = readTrimmed(under(root, "sys/devices/cpu_core/cpus"));
  auto eff = readTrimmed(under(root, "sys/devices/cpu_atom/cpus"));
  // Both lists must be there whichever level is asked for, since a single one does not show two
  // kinds of core.
  if (!perf || !eff || (level != 0 && level != 1)) return std::nullopt;
  auto cpus = parseCpuList(level == 0 ? *perf : *eff);
  if (!cpus) return std::nullopt;
  std::set<std::pair<std::string, std::string>> cores;
  for (int cpu : *cpus) {
    auto topo = under(root, "sys/devices/system/cpu") / ("cpu" + std::to_string(cpu)) / "topology";
    auto pkg = readTrimmed(topo / "physical_package_id");
    auto core = readTrimmed(topo / "core_id");
    // A cpu without a core id would make the count too low, so there is no answer at all.
    if (!core) return std::nullopt;
    cores.emplace(pkg.value_or("0"), *core);
  }
  return static_cast<std::int32_t>(cores.size());
}

std::optional<std::int64_t> memoryBytes(const Root& root) {
  auto text = readFile(under(root, "proc/meminfo"));
  if (!text) return std::nullopt;
  std::istringstream in(*text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("MemTotal:", 0) != 0) continue;
    std::string rest = trim(std::string_view(line).substr(9));
    auto blank = rest.find(' ');
    auto kib = parseInt(rest.substr(0, blank));
    std::string unit = blank == std::string::npos ? "" : trim(rest.substr(blank));
    // Any unit but kB is refused, and the division checks that the product fits: 16384 kB passes
    // and gives 16777216 bytes.
    if (!kib || unit != "kB" || *kib > INT64_MAX / 1024) return std::nullopt;
    return static_cast<std::int64_t>(*kib * 1024);
  }
  return std::nullopt;
}

std::optional<std::string> productName(const Root& root) { return readTrimmed(under(root, "sys/class/dmi/id/product_name")); }

std::optional<std::string> osReleaseValue(const Root& root, const std::string& key) {
  auto text = readFile(under(root, "etc/os-release"));
  // The second path is tried when the first cannot be read, not when it lacks the key.
  if (!text) text = readFile(under(root, "usr/lib/os-release"));
  if (!text) return std::nullopt;
  std::istringstream in(*text);
  std::string line;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    if (eq == std::string::npos || trim(line.substr(0, eq)) != key) continue;
    auto value = unquote(trim(std::string_view(line).substr(eq + 1)));
    // The first line with the key decides; an empty value there ends the search with none.
    if (value.empty()) return std::nullopt;
    return value;
  }
  return std::nullopt;
}

std::vector<std::int64_t> leadingNumbers(std::string_view text) {
  std::vector<std::int64_t> numbers;
  std::size_t pos = 0;
  while (numbers.size() < 3) {
    const std::size_t start = pos;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') ++pos;
    std::int64_t n = 0;
    // No digit at this position ends the list, which is how "12." gives {12}: the loop steps over
    // the dot and finds nothing. from_chars reports a number too large for int64 as an error,
    // which ends it too.
    if (pos == start || std::from_chars(text.data() + start, text.data() + pos, n).ec != std::errc()) break;
    numbers.push_back(n);
    if (pos >= text.size() || text[pos] != '.') break;
    ++pos;
  }
  return numbers;
}

// A DMI value that is unreadable, malformed or a firmware filler falls through to the machine id,
// whose result is final.
std::optional<std::string> platformUuid(const Root& root) {
  if (auto dmi = readTrimmed(under(root, "sys/class/dmi/id/product_uuid")))
    if (auto u = uuidText(*dmi)) return u;
  if (auto id = readTrimmed(under(root, "etc/machine-id"))) return uuidText(*id);
  return std::nullopt;
}

std::optional<PowerSources> powerSources(const Root& root) {
  std::error_code ec;
  auto dir = under(root, "sys/class/power_supply");
  // The error_code form reports a missing folder through ec instead of throwing.
  std::filesystem::directory_iterator it(dir, ec), end;
  if (ec) return std::nullopt;
  bool any = false, mainsOnline = false, battery = false;
  std::vector<std::filesystem::path> entries;
  for (; it != end; it.increment(ec)) {
    if (ec) return std::nullopt;
    entries.push_back(it->path());
  }
  for (const auto& entry : entries) {
    auto type = readTrimmed(entry / "type");
    // An entry without a readable type is skipped and does not count as a listed supply.
    if (!type) continue;
    any = true;
    if (*type == "Battery") {
      auto present = readTrimmed(entry / "present");
      // A missing "present" file counts as a battery in place; an explicit 0 rules it out.
      if (!present || *present != "0") battery = true;
    } else if (*type == "Mains" || *type == "USB" || *type == "Wireless") {
      if (auto online = readTrimmed(entry / "online"); online && *online == "1") mainsOnline = true;
    }
  }
  if (!any) return std::nullopt;
  PowerSources ps;
  // An online charger wins over a battery. If supplies are listed but neither holds, the result
  // exists with its source left empty.
  if (mainsOnline)
    ps.providing = "AC Power";
  else if (battery)
    ps.providing = "Battery Power";
  return ps;
}

std::optional<std::string> uname(UnameField field) {
  struct utsname u {};
  if (::uname(&u) != 0) return std::nullopt;
  // The array is taken by reference so that sizeof gives its full size, which bounds the search
  // for the terminator.
  auto text = [](const auto& chars) { return std::string(chars, strnlen(chars, sizeof chars)); };
  std::string s = field == UnameField::SystemName ? text(u.sysname)
                  : field == UnameField::Release  ? text(u.release)
                  : field == UnameField::Version  ? text(u.version)
                                                  : text(u.machine);
  if (s.empty()) return std::nullopt;
  return s;
}

std::optional<std::string> platformProfile(const Root& root) {
  return readTrimmed(under(root, "sys/firmware/acpi/platform_profile"));
}

}  // namespace velkora::macos::facts
