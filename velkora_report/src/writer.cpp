// The report writer: file names, atomic writes, the shared variant and the
// latest-report copy.
#include <chrono>

#include "parts.hpp"
#include "velkora/definitions/local_only.hpp"
#include "velkora/definitions/settings.hpp"
#include "velkora/formats/errors.hpp"
#include "velkora/formats/files.hpp"
#include "velkora/formats/pyformat.hpp"
#include "velkora/scoring/results.hpp"
#include "velkora/stats/clean.hpp"

namespace velkora::report {

namespace fs = std::filesystem;

fs::path writeReport(const Map& record, const fs::path& dataFolder, const std::optional<UploadState>& upload) {
  const List history = loadHistory(dataFolder);
  const Value* id = record.find("id");
  if (id == nullptr || !id->isString() || codePointCount(id->asString()) < 8)
    throw ArgumentError("the record's id must be text of at least 8 characters");
  // The id names a file: only the characters a record id is made of.
  const std::string id8 = firstCodePoints(id->asString(), 8);
  for (char c : id8) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) throw ArgumentError("the record's id must begin with 8 letters, digits, \"-\" or \"_\"");
  }

  const fs::path reports = dataFolder / "reports";
  createFolders(reports);  // never writable by others, whatever the umask

  const std::string base = fileStamp(std::chrono::system_clock::now()) + "_" + id8;
  const fs::path main = reports / (base + ".html");
  PageOptions options;
  options.shareResults = getSetting(dataFolder) == Value(true);
  options.upload = upload;

  // A record whose "targets" is not a list holds nothing local-only.
  const Value* targets = record.find("targets");
  if ((targets == nullptr || targets->isList()) && hasLocalOnly(record)) {
    const std::string sharedName = base + ".shared.html";
    PageOptions shared = options;
    atomicWrite(reports / sharedName, renderHtml(sharedView(record), history, shared));
    options.sharedName = sharedName;
  }
  const std::string page = renderHtml(record, history, options);
  atomicWrite(main, page);

  // The latest copy takes its name's place whole, as every document does: a
  // viewer that has the previous one open never sees it half rewritten.
  try {
    atomicWrite(dataFolder / "latest_report.html", page);
  } catch (const FileSystemError&) {
    // The main report is written; a latest copy that cannot be made is no failure.
  }
  return main;
}

}  // namespace velkora::report
