// The report service over the HTML report: the page and its writer, with
// the network services' upload state turned into what the page shows.
#pragma once

#include <optional>

#include "velkora/app/services.hpp"
#include "velkora/host/engine_host.hpp"
#include "velkora/report/report.hpp"

namespace velkora::app {

using host::pageUploadState;

class ReportWriter final : public ReportService {
 public:
  std::filesystem::path writeReport(const Map& record, const std::filesystem::path& dataDir,
                                    const std::optional<UploadState>& upload) override;
  std::string renderHtml(const Map& record, const List& history, bool shareResults,
                         const std::optional<std::string>& sharedName,
                         const std::optional<UploadState>& upload) override;
};

}  // namespace velkora::app
