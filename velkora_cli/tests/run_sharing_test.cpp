// The lines the command line's run writes about sharing.
#include "velkora/cli/run_sharing.hpp"

#include <gtest/gtest.h>

namespace velkora::cli {
namespace {

// The state before the upload decides whether anything is written: without one the text is empty.
// The outcome then picks the second line. A failed attempt that leaves the result queued says it
// stays in the outbox, with "not sent" where no reason is given, while a result the service
// rejected gets no such promise.
TEST(SharingLines, QueuedThenHowTheUploadWent) {
  const UploadState queued{"queued", std::nullopt};
  const struct {
    const char* what;
    std::optional<UploadState> before;
    std::optional<FlushResult> upload;
    std::optional<UploadState> after;
    std::string lines;
  } cases[] = {
      {"not queued", std::nullopt, std::nullopt, std::nullopt, ""},
      {"offline", queued, FlushResult{0, 0, 1, 1, "offline"}, queued,
       "Result queued for sharing.\nUpload: offline; it stays in the outbox for the next upload.\n"},
      {"a refused registration", queued, FlushResult{0, 0, 0, 1, "install registration refused (HTTP 403)"}, queued,
       "Result queued for sharing.\nUpload: install registration refused (HTTP 403); it stays in the outbox for the "
       "next upload.\n"},
      {"failed without a reason", queued, FlushResult{0, 0, 1, 1, std::nullopt}, queued,
       "Result queued for sharing.\nUpload: not sent; it stays in the outbox for the next upload.\n"},
      {"sent with a receipt", queued, FlushResult{1, 0, 0, 0, std::nullopt}, UploadState{"sent", "ab12cd34ef56aa"},
       "Result queued for sharing.\nUpload: sent; verification code AB12-CD34-EF56.\n"},
      {"sent without a receipt digest", queued, FlushResult{1, 0, 0, 0, std::nullopt},
       UploadState{"sent", std::nullopt}, "Result queued for sharing.\nUpload: sent.\n"},
      {"refused", queued, FlushResult{0, 1, 0, 0, std::nullopt}, UploadState{"rejected", std::nullopt},
       "Result queued for sharing.\nUpload: the results service refused it.\n"},
  };
  // The verification code is the first twelve digits of the receipt digest, in upper case and
  // groups of four: "ab12cd34ef56aa" gives AB12-CD34-EF56 and the last "aa" is dropped. A sent
  // result without a digest leaves the code out.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(sharingLines(c.before, c.upload, c.after), c.lines);
  }
}

}  // namespace
}  // namespace velkora::cli
