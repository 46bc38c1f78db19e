// Report lines and report files of history rows.
#include "velkora/app/reports.hpp"

#include <algorithm>
#include <cctype>
#include <system_error>
#include <vector>

#include "velkora/app/text.hpp"
#include "velkora/formats/files.hpp"
#include "velkora/formats/pyformat.hpp"
#include "velkora/scoring/results.hpp"
#include "velkora/stats/clean.hpp"

namespace velkora::app {

namespace fs = std::filesystem;

namespace {

// Builds the one-line label of a history row and finds, or renders on demand, its HTML report. Row
// and report are tied by file name: reportEnding makes a suffix from the start of the id, and
// reportsWith searches the reports folder for it. hasReport tells whether a report exists or a
// saved record is there to render from, while reportFor returns a path and may write the file.
constexpr std::size_t kIdChars = 8;

bool idChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_'; }

bool endsWith(const std::string& s, const std::string& end) {
  return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

bool isFile(const Value& path) {
  if (!path.isString() || path.asString().empty()) return false;
  std::error_code ec;
  // The error_code overload turns a filesystem error into false instead of an exception.
  return fs::is_regular_file(path.asString(), ec);
}

// The reports folder's files with the ending, in ascending path order;
// listing failures give what was listed.
std::vector<fs::path> reportsWith(const fs::path& dataDir, const std::string& ending, bool filesOnly) {
  std::vector<fs::path> found;
  std::error_code ec;
  fs::directory_iterator it(dataDir / "reports", ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (!endsWith(it->path().string(), ending)) continue;
    std::error_code typeEc;
    if (filesOnly && !it->is_regular_file(typeEc)) continue;
    found.push_back(it->path());
  }
  std::sort(found.begin(), found.end());
  return found;
}

}  // namespace

List reportRuns(const fs::path& dataDir) {
  List rows = loadHistory(dataDir);
  // Puts the rows loadHistory lists last at the front.
  std::reverse(rows.begin(), rows.end());
  return rows;
}

std::string reportLine(const Value& row) {
  std::vector<std::string> parts;
  if (const auto created = textOf(row["created"])) {
    if (const auto time = parseDateTime(*created)) {
      const std::tm tm = localParts(*time);
      parts.push_back(std::string(monthAbbrev(tm.tm_mon + 1)) + " " + two(tm.tm_mday) + " " + two(tm.tm_hour) + ":" +
                      two(tm.tm_min));
    }
  }
  if (const auto score = finiteNumber(row["score"])) {
    parts.push_back("Velkora " + fixed(*score, 1) + " TOPS");
    std::string kind;
    for (const char* key : {"score_role", "score_precision"}) {
      // Joins the parts that are present: role gpu and precision fp16 give "GPU FP16", and one
      // alone gives no stray space.
      if (const auto text = textOf(row[key])) kind += (kind.empty() ? "" : " ") + asciiUpper(*text);
    }
    if (!kind.empty()) parts.push_back(kind);
  } else {
    parts.push_back("no score");
  }
  if (row["quick"] == Value(true)) parts.push_back("quick");
  const Value& version = row["score_version"];
  // The version is shown when it differs from the current one or is not a string at all.
  if (!(version.isString() && version.asString() == kScoreVersion)) {
    parts.push_back("score v" + (version.isString() ? version.asString() : pyStr(version)));
  }
  std::string line;
  for (const std::string& part : parts) line += (line.empty() ? "" : "  ·  ") + part;
  return line;
}

std::optional<std::string> reportEnding(const Value& row) {
  const auto id = textOf(row["id"]);
  // The length check must come first, since the next line reads eight characters. Limiting those
  // to letters, digits, dash and underscore keeps path separators out of the file name. An id of
  // ab12-cd34ef gives _ab12-cd3.html.
  if (!id || id->size() < kIdChars) return std::nullopt;
  if (!std::all_of(id->begin(), id->begin() + kIdChars, idChar)) return std::nullopt;
  return "_" + id->substr(0, kIdChars) + ".html";
}

bool hasReport(const Value& row, const fs::path& dataDir) {
  const auto ending = reportEnding(row);
  if (!ending) return false;
  if (!reportsWith(dataDir, *ending, false).empty()) return true;
  return isFile(row["path"]);
}

std::optional<fs::path> reportFor(const Value& row, const fs::path& dataDir, ReportService* renderer) {
  const auto ending = reportEnding(row);
  if (!ending) return std::nullopt;
  // With several matches, the path that sorts last is returned.
  if (const auto existing = reportsWith(dataDir, *ending, true); !existing.empty()) return existing.back();
  if (!isFile(row["path"]) || renderer == nullptr) return std::nullopt;
  // A failure to create the folder, load the record, render or write ends as no report, not as an
  // exception.
  try {
    // The current time stands in when the created text is missing or does not parse.
    std::chrono::system_clock::time_point time = std::chrono::system_clock::now();
    if (const auto created = textOf(row["created"])) {
      if (const auto parsed = parseDateTime(*created)) time = *parsed;
    }
    const fs::path folder = dataDir / "reports";
    createFolders(folder);
    const fs::path path = folder / (fileStamp(time) + *ending);
    const Map record = loadRecord(row["path"].asString());
    atomicWrite(path, renderer->renderHtml(record, loadHistory(dataDir), true, std::nullopt, std::nullopt));
    return path;
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace velkora::app
