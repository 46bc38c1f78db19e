// Whole pages of committed records against committed pages. The expected
// files hold the page with a line break between adjacent tags, so that a
// change reads as a diff of a few lines; VELKORA_UPDATE_GOLDEN=1 rewrites
// them from the current renderer.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "golden.hpp"
#include "velkora/report/report.hpp"
#include "velkora/scoring/results.hpp"
#include "velkora/test_support/child_process.hpp"
#include "velkora/test_support/files.hpp"
#include "velkora/test_support/temp_dir.hpp"

namespace velkora::report {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

fs::path goldenDir() { return test_support::sourceDir() / "velkora_report" / "tests" / "golden"; }

// `diff -u` of the two texts, for the failure message.
std::string unifiedDiff(const std::string& expected, const std::string& actual) {
  test_support::TempDir dir("velkora_golden");
  const fs::path a = dir.write("expected.html", expected);
  const fs::path b = dir.write("actual.html", actual);
  test_support::ChildProcess diff({.args = {"diff", "-u", a.string(), b.string()}, .in = test_support::Stream::null()});
  diff.wait(30s);
  return diff.out();
}

class GoldenPage : public ::testing::TestWithParam<testing::GoldenCase> {};

TEST_P(GoldenPage, MatchesTheCommittedPage) {
  const testing::GoldenCase& c = GetParam();
  const std::string page = testing::renderGolden(c);
  const std::string actual = testing::tagLines(page);
  const fs::path file = goldenDir() / (c.name + ".html");
  if (const char* update = std::getenv("VELKORA_UPDATE_GOLDEN"); update != nullptr && std::string(update) == "1") {
    test_support::writeFile(file, actual);
    GTEST_SKIP() << "rewrote " << file;
  }
  const std::string expected = test_support::readFile(file);
  ASSERT_FALSE(expected.empty()) << file << " is missing; run with VELKORA_UPDATE_GOLDEN=1";
  if (actual != expected) ADD_FAILURE() << file << " differs:\n" << unifiedDiff(expected, actual).substr(0, 20000);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, GoldenPage, ::testing::ValuesIn(testing::goldenCases()),
                         [](const auto& info) { return info.param.name; });

// No record text leaves its text: the payload's quote and angle brackets
// reach the page escaped wherever it stands (texts, attributes, classes,
// counts, the upload state).
TEST(Injection, EveryTextStaysText) {
  for (const testing::GoldenCase& c : testing::goldenCases()) {
    for (const testing::Injection& i : testing::injections(c)) {
      SCOPED_TRACE(i.name);
      EXPECT_EQ(i.page.find("<script"), std::string::npos);
      EXPECT_EQ(i.page.find("onmouseover='"), std::string::npos);
      EXPECT_NE(i.page.find("&lt;script&gt;x&lt;/script&gt;&#x27; onmouseover=&#x27;y"), std::string::npos);
    }
  }
}

// The records the run driver writes render whole: a full benchmark with
// cards and a local-only engine, and a stopped run without scores.
TEST(RunDriverRecords, RenderWithoutFailing) {
  for (const char* name : {"full_record.json", "stopped_record.json"}) {
    SCOPED_TRACE(name);
    const Map rec = loadRecord(test_support::sourceDir() / "velkora_core/run/tests/golden" / name);
    const std::string page = renderHtml(rec, {});
    EXPECT_NE(page.find("<footer>"), std::string::npos);
  }
}

}  // namespace
}  // namespace velkora::report
