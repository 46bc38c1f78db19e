// The Download panel's texts and controls by phase, and the byte sizes.
#include <gtest/gtest.h>

#include "velkora/app/download_panel.hpp"

namespace velkora::app {
namespace {

// Units are decimal. Below 1'000'000'000 bytes the size is given in whole megabytes, rounded up,
// so a single byte reads 1 MB and 999'000'001 bytes read 1000 MB. From there on it is gigabytes
// with one decimal.
TEST(DownloadPanel, FormatBytes) {
  const struct {
    std::int64_t bytes;
    const char* text;
  } cases[] = {{0, "0 MB"},
               {1, "1 MB"},
               {999'999'999, "1000 MB"},
               {999'000'001, "1000 MB"},
               {1'000'000'000, "1.0 GB"},
               {1'500'000'000, "1.5 GB"}};
  for (const auto& c : cases) EXPECT_EQ(formatBytes(c.bytes), c.text) << c.bytes;
}

// The panel shows gzSize as the amount to download and size as the space on disk, so swapping the
// two arguments swaps the numbers in the text.
MissingSet missingOf(std::int64_t size, std::int64_t gzSize, bool nvidia) {
  MissingSet m;
  MissingFile f;
  f.component.size = size;
  f.component.gzSize = gzSize;
  f.component.gzSha = "a";
  m.files.push_back(f);
  m.nvidia = nvidia;
  return m;
}

// One state is carried through the phases and changed step by step, so a field set for one phase
// is still there in the next unless it is replaced.
TEST(DownloadPanel, PhasesTellWhatIsMissingAndWhatToDo) {
  DownloadState s;
  DownloadPanelView v = downloadPanelView(s);
  EXPECT_EQ(v.texts, (std::vector<std::string>{"Everything is here."}));
  ASSERT_TRUE(v.button.has_value());
  EXPECT_EQ(v.button->id, "download-close");
  EXPECT_FALSE(v.link.has_value());

  s.phase = DownloadPhase::needed;
  s.missing = missingOf(2'600'000'000, 1'500'000'000, false);
  v = downloadPanelView(s);
  EXPECT_EQ(v.texts, (std::vector<std::string>{"Velkora needs to download its test files: 1.5 GB (2.6 GB on disk). "
                                               "Benchmarks can't run until they are here."}));
  EXPECT_EQ(v.button->id, "download-start");
  EXPECT_EQ(v.button->action, DownloadPanelAction::start);
  EXPECT_EQ(v.link->id, "download-later");

  // A failed download shows its message first and then the same request as in the needed phase.
  // The nvidia flag adds the CUDA wording, and 10 bytes on disk round up to 1 MB.
  s.phase = DownloadPhase::failed;
  s.message = "The disk filled up during the download.";
  s.missing = missingOf(10, 999'000'001, true);
  v = downloadPanelView(s);
  ASSERT_EQ(v.texts.size(), 2u);
  EXPECT_EQ(v.texts[0], "The disk filled up during the download.");
  EXPECT_EQ(v.texts[1],
            "Velkora needs to download its test files and the CUDA libraries for your NVIDIA GPU: 1000 MB (1 MB on "
            "disk). Benchmarks can't run until they are here.");

  s.missing.reset();  // no missing set: nothing to size
  v = downloadPanelView(s);
  EXPECT_NE(v.texts[1].find(": 0 MB (0 MB on disk)"), std::string::npos);

  // 250 MB done of 1.0 GB makes the fraction 0.25. While the download runs there is no button,
  // just the link that stops it.
  s = DownloadState{DownloadPhase::downloading, std::nullopt, 250'000'000, 1'000'000'000, std::nullopt, 1};
  v = downloadPanelView(s);
  EXPECT_EQ(v.texts, (std::vector<std::string>{"250 MB of 1.0 GB"}));
  EXPECT_TRUE(v.progress);
  EXPECT_DOUBLE_EQ(*v.fraction, 0.25);
  EXPECT_FALSE(v.button.has_value());
  EXPECT_EQ(v.link->id, "download-stop");
  // A total of 0 allows no division, so the fraction stays empty.
  s.total = 0;
  EXPECT_FALSE(downloadPanelView(s).fraction.has_value());  // indeterminate

  s.phase = DownloadPhase::restart;
  v = downloadPanelView(s);
  EXPECT_EQ(v.texts,
            (std::vector<std::string>{"The CUDA libraries are ready. Close Velkora and open it again to use them."}));
  EXPECT_EQ(v.button->id, "download-close");
}

}  // namespace
}  // namespace velkora::app
