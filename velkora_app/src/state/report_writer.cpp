// The HTML report behind the report service.
#include "velkora/app/report_writer.hpp"

namespace velkora::app {

namespace {

// Forwards report writing and rendering to the report library after converting the app's upload
// state to the library's page type. Both calls convert through pageUpload, so a missing upload
// stays missing and a present one looks the same in either.
std::optional<report::UploadState> pageUpload(const std::optional<UploadState>& upload) {
  if (!upload) return std::nullopt;
  return pageUploadState(*upload);
}

}  // namespace

std::filesystem::path ReportWriter::writeReport(const Map& record, const std::filesystem::path& dataDir,
                                                const std::optional<UploadState>& upload) {
  return report::writeReport(record, dataDir, pageUpload(upload));
}

std::string ReportWriter::renderHtml(const Map& record, const List& history, bool shareResults,
                                     const std::optional<std::string>& sharedName,
                                     const std::optional<UploadState>& upload) {
  // PageOptions is filled by position: share flag, shared name, upload.
  return report::renderHtml(record, history, report::PageOptions{shareResults, sharedName, pageUpload(upload)});
}

}  // namespace velkora::app
