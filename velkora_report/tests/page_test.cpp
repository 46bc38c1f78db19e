// The page frame and the shared routines: bar paths, machine ids, shapes,
// cells, chips; the head, header, footer and sharing note; the writer's
// files.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>

#include "support.hpp"
#include "velkora/definitions/settings.hpp"
#include "velkora/formats/errors.hpp"
#include "velkora/formats/pyformat.hpp"
#include "velkora/report/report.hpp"
#include "velkora/scoring/results.hpp"
#include "velkora/test_support/files.hpp"
#include "velkora/test_support/temp_dir.hpp"

namespace velkora::report {
namespace {

namespace fs = std::filesystem;
using testing::between;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::record;
using testing::Rendered;

TEST(BarPath, GeometryTable) {
  struct Case {
    double y, width;
    const char* path;
  };
  // Bars start at x = 250, are 12 high and have right corners of radius 4. For y = 11 and width
  // 100 the right edge is 350, the curve starts at 346 and the bottom is 23. At width 2 the radius
  // shrinks to 2, so the straight part ends where it began and the path does not run backwards.
  // NaN needs its own case, because it compares false with zero in either direction.
  const Case cases[] = {
      {11, 100, "M250.0,11.0 H346.0 Q350.0,11.0 350.0,15.0 V19.0 Q350.0,23.0 346.0,23.0 H250.0 Z"},
      {3, 2, "M250.0,3.0 H250.0 Q252.0,3.0 252.0,5.0 V13.0 Q252.0,15.0 250.0,15.0 H250.0 Z"},  // r = width
      {8.5, 320, "M250.0,8.5 H566.0 Q570.0,8.5 570.0,12.5 V16.5 Q570.0,20.5 566.0,20.5 H250.0 Z"},
      {11, 0, ""},
      {11, -3, ""},
      {11, std::numeric_limits<double>::quiet_NaN(), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.y) + " " + std::to_string(c.width));
    EXPECT_EQ(detail::barPath(c.y, c.width), c.path);
  }
}

TEST(ShortMachineId, Forms) {
  struct Case {
    Value id;
    const char* shown;
  };
  // The short form is the first eight code points, a hyphen and up to four more. The hyphen stays
  // when nothing follows it, as in "abc-". Empty, null and numeric ids become a dash. The last id
  // has nine two-byte letters, so a split counted in bytes would come after the fourth letter
  // instead of the eighth.
  const Case cases[] = {
      {"a1b2c3d4e5f6a7b8", "a1b2c3d4-e5f6"},
      {"abc", "abc-"},
      {"abcdefgh", "abcdefgh-"},
      {"abcdefghij", "abcdefgh-ij"},
      {"", "\xE2\x80\x94"},
      {Value(), "\xE2\x80\x94"},
      {42, "\xE2\x80\x94"},
      {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9",
       "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9-\xC3\xA9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(pyRepr(c.id));
    EXPECT_EQ(shortMachineId(c.id), c.shown);
  }
}

// These routines differ in how they take bad input: e() gives an empty text for null, num() gives
// a dash for what is not a finite number, and need() throws. A caller picks one by whether the
// page can do without the value.
TEST(Cells, TextAndNumberForms) {
  using namespace detail;
  EXPECT_EQ(e(Value()), "");
  EXPECT_EQ(e(1.5), "1.5");
  EXPECT_EQ(e(true), "True");
  EXPECT_EQ(e("<b>'x'&"), "&lt;b&gt;&#x27;x&#x27;&amp;");
  EXPECT_EQ(e(List{"a", Value()}), "[&#x27;a&#x27;, None]");
  EXPECT_EQ(num(3), "3.00");
  // The double nearest to 2.675 is slightly smaller than it, so the result is 2.67 and not 2.68.
  EXPECT_EQ(num(2.675, 2), "2.67");
  // The third argument turns on the separators between thousands.
  EXPECT_EQ(num(1234567.891, 1, true), "1,234,567.9");
  // Numeric text and booleans are not taken as numbers, and NaN and infinity are refused although
  // their type is numeric.
  for (const Value& v : {Value("3"), Value(true), Value(), Value(std::nan("")), Value(INFINITY)})
    EXPECT_EQ(num(v), "\xE2\x80\x94") << pyRepr(v);
  EXPECT_EQ(upper("fp16"), "FP16");
  // Null goes through Python's text form None before it is put in capitals, unlike e(), where it
  // is empty.
  EXPECT_EQ(upper(Value()), "NONE");
  EXPECT_THROW(need("12", "x"), TypeError);
  EXPECT_THROW(need(Value(), "x"), TypeError);
  EXPECT_EQ(need(3, "x"), 3.0);
}

TEST(Cells, ShapeOfPeakWorkloads) {
  struct Case {
    Value id;
    const char* heading;
  };
  // The heading needs exactly three parts separated by "x" after the underscore; with two or four
  // parts the id is shown as it stands. The word before the underscore is not checked, as "a_"
  // shows. Parts are escaped one by one, so markup in an id cannot reach the page, and the plain
  // fallback is escaped as well.
  const Case cases[] = {
      {"peak_4096x4096x8", "4096&times;4096 &middot; 8 layers"},
      {"peak_512x2048x8", "512&times;2048 &middot; 8 layers"},
      {"peak", "peak"},
      {"peak_4096x4096", "peak_4096x4096"},
      {"peak_1x2x3x4", "peak_1x2x3x4"},
      {"a_<i>x'x&", "&lt;i&gt;&times;&#x27; &middot; &amp; layers"},
      {"<peak>", "&lt;peak&gt;"},
      {Value(), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(pyRepr(c.id));
    EXPECT_EQ(detail::shape(c.id), c.heading);
  }
}

// The second argument is the longest length left alone and the third is how much is kept before
// the ellipsis. Thirty letters stay as they are, while thirty-one become 29 plus the ellipsis, so
// the result again has a length of 30.
TEST(Cells, CutCountsCodePoints) {
  const std::string thirty(30, 'a');
  EXPECT_EQ(detail::cut(thirty, 30, 29), thirty);
  EXPECT_EQ(detail::cut(thirty + "b", 30, 29), std::string(29, 'a') + "\xE2\x80\xA6");
  std::string wide;
  for (int i = 0; i < 31; ++i) wide += "\xC3\xA9";  // 31 code points, 62 bytes
  std::string expected;
  for (int i = 0; i < 29; ++i) expected += "\xC3\xA9";
  EXPECT_EQ(detail::cut(wide, 30, 29), expected + "\xE2\x80\xA6");
  // The first 60 bytes are 30 code points, exactly at the limit. A limit counted in bytes would
  // cut this text.
  EXPECT_EQ(detail::cut(wide.substr(0, 60), 30, 29), wide.substr(0, 60));
}

// Two targets share the role "gpu" but have different device kinds, one integrated and one
// discrete. Their colour and place therefore have to come from the device description, since the
// role cannot tell them apart.
constexpr const char* kDevices = R"({"system": {"cpu": "Test CPU"}, "targets": [
  {"id": "coreml:cpu", "role": "cpu", "device": {"kind": "cpu", "model": "", "id": "cpu"}},
  {"id": "coreml:igpu", "role": "gpu", "device": {"kind": "igpu", "model": "Radeon", "id": "gpu0"}},
  {"id": "cuda:gpu0", "role": "gpu", "device": {"kind": "dgpu", "model": "RTX 4090", "id": "pci-10de-x#0"}},
  {"id": "coreml:npu", "role": "npu", "device": {"kind": "npu", "model": "", "id": "npu0"}}]})";

TEST(Cells, ClassOrderAndChipByUnitOrRole) {
  struct Case {
    const char* role;
    const char* target;
    const char* cls;
    int order;
    const char* chip;
  };
  {
    Rendered r(kDevices);
    SCOPED_TRACE("with device descriptions");
    // Known devices are ordered CPU 0, integrated GPU 1, discrete GPU 3, NPU 4. A target that the
    // record does not describe falls back on its role, with the role's own number: 0 for an NPU
    // and 9 for a role that is not known.
    const Case cases[] = {
        {"cpu", "coreml:cpu", "cpu", 0, "CPU"}, {"gpu", "coreml:igpu", "igpu", 1, "iGPU"},
        {"gpu", "cuda:gpu0", "gpu", 3, "dGPU"}, {"npu", "coreml:npu", "npu", 4, "NPU"},
        {"npu", "unknown:x", "npu", 0, "NPU"},  {"tpu", "unknown:y", "tpu", 9, "tpu"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.target);
      EXPECT_EQ(detail::cls(r.page, c.role, c.target), c.cls);
      EXPECT_EQ(detail::order(r.page, c.role, c.target), c.order);
      EXPECT_THAT(detail::roleChip(r.page, c.role, c.target),
                  HasSubstr(std::string("<i class='dot r-") + c.cls + "'></i>"));
    }
    // The chip of a described device carries the unit's own name, read here from the page's units
    // so that the expectation follows their naming.
    EXPECT_EQ(detail::roleChip(r.page, "gpu", "cuda:gpu0"), "<span class='chip'><i class='dot r-gpu'></i>" +
                                                                detail::text(r.page.units.find("cuda:gpu0")->name) +
                                                                "</span>");
  }
  // A target without a device description leaves the page in its per-role form. The order then
  // differs from the one above: NPU 0, GPU 1, CPU 2, and 9 for an unknown role, whose chip shows
  // the role's own text.
  Rendered r(R"({"targets": [{"id": "coreml:npu", "role": "npu"}]})");
  SCOPED_TRACE("without device descriptions");
  EXPECT_FALSE(r.page.perUnit());
  const Case cases[] = {
      {"npu", "coreml:npu", "npu", 0, "NPU"},
      {"gpu", "x", "gpu", 1, "GPU"},
      {"cpu", "x", "cpu", 2, "CPU"},
      {"tpu", "x", "tpu", 9, "tpu"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.role);
    EXPECT_EQ(detail::cls(r.page, c.role, c.target), c.cls);
    EXPECT_EQ(detail::order(r.page, c.role, c.target), c.order);
    EXPECT_EQ(detail::roleChip(r.page, c.role, c.target),
              std::string("<span class='chip'><i class='dot r-") + c.cls + "'></i>" + c.chip + "</span>");
  }
  // A role that would break out of the class attribute is escaped there too.
  EXPECT_THAT(detail::roleChip(r.page, "x' onclick='y", "t"), HasSubstr("r-x&#x27; onclick=&#x27;y'"));
}

// ---- the frame ----

TEST(Frame, TitleHeaderAndStyleBlocks) {
  // The empty cpu text counts as missing, so the device model takes its place in the header. The
  // time is cut to the minute, and seconds, fraction and offset are dropped. Without a headline
  // score the title has no figure.
  const std::string plain = renderHtml(record(R"({"id": "r1", "score_version": "3.3",
      "created": "2025-03-01T10:20:30.123456+00:00", "system": {"cpu": "", "device_model": "Mac<14>"}})"),
                                       {});
  EXPECT_THAT(plain, HasSubstr("<title>Velkora results</title>"));
  EXPECT_THAT(plain, HasSubstr("<div class='meta'>Mac&lt;14&gt; &middot; 2025-03-01 10:20 &middot; score v3.3</div>"));
  // Neither of these style rules may appear on a page that has no use for it.
  EXPECT_THAT(plain, Not(HasSubstr("--r-igpu:")));
  EXPECT_THAT(plain, Not(HasSubstr("svg .flag")));
  EXPECT_TRUE(plain.starts_with("<!DOCTYPE html><html lang='en'><head><meta charset='utf-8'>"));
  EXPECT_TRUE(plain.ends_with("</footer></main></body></html>"));

  // The headline 12.25 becomes 12.2 in the title, the half going to the even digit. A numeric
  // score version is accepted too, and a record without a creation time loses that part of the
  // header along with its separator.
  const std::string scored = renderHtml(record(R"({"score_version": 3, "system": {"cpu": "M4", "os": "macOS",
      "os_version": "15.1"}, "scores": {"velkora": {"tops": 12.25, "role": "npu", "target": "coreml:npu"}}})"),
                                        {});
  EXPECT_THAT(scored, HasSubstr("<title>Velkora 12.2 TOPS</title>"));
  EXPECT_THAT(scored, HasSubstr("<div class='meta'>M4 &middot; macOS 15.1 &middot; score v3</div>"));

  // Device descriptions bring the integrated-GPU colour block.
  EXPECT_THAT(renderHtml(record(kDevices), {}), HasSubstr("<style>:root{--r-igpu:#B8660F}"));
  // A headline whose tops is not a number cannot be drawn.
  EXPECT_THROW(renderHtml(record(R"({"scores": {"velkora": {"tops": "12"}}})"), {}), TypeError);
}

TEST(Frame, SharingNoteAndUpload) {
  const Map rec = record(R"({"machine_id": "a1b2c3d4e5f6a7b8"})");
  // Every call renders the whole page again with its own options. The text returned stops just
  // before the closing tag, which lets the assertions pin the very last words of the footer.
  auto footer = [&](PageOptions o) { return between(renderHtml(rec, {}, o), "<footer>", "</footer>"); };
  const std::string site = std::string("<a href='") + kSiteUrl + "'>";

  // Untouched options mean that sharing is on and that there is no upload state, so the note
  // appears without an upload line.
  PageOptions on;
  EXPECT_THAT(footer(on), HasSubstr(site));
  EXPECT_THAT(footer(on), ::testing::EndsWith("<br>Results sharing is on: this run goes to the Velkora results "
                                              "database under machine ID a1b2c3d4-e5f6. Turn it off in the app's "
                                              "Velkora menu or with <code>velkora share off</code>."));
  EXPECT_THAT(footer(on), Not(HasSubstr("Upload:")));

  // With sharing off the upload state is left out altogether, even one that was sent and has a
  // code and a link.
  PageOptions off;
  off.shareResults = false;
  off.upload = UploadState{"sent", "ABCD-EF01-2345", "https://site/verify/ABCD-EF01-2345"};
  EXPECT_THAT(footer(off), ::testing::EndsWith("<br>Results sharing is off."));

  for (const char* status : {"queued", "rejected"}) {
    PageOptions o;
    o.upload = UploadState{status, std::nullopt, std::nullopt};
    EXPECT_THAT(footer(o), ::testing::EndsWith(std::string("<br>Upload: ") + status)) << status;
  }
  // A sent upload without a code shows its bare status, with no empty code or link after it.
  PageOptions noCode;
  noCode.upload = UploadState{"sent", std::nullopt, std::nullopt};
  EXPECT_THAT(footer(noCode), ::testing::EndsWith("<br>Upload: sent"));

  PageOptions sent;
  sent.upload = UploadState{"sent", "ABCD-EF01-2345", "https://site/verify/ABCD-EF01-2345"};
  EXPECT_THAT(footer(sent), ::testing::EndsWith("<br>Upload: sent &middot; verification code <b>ABCD-EF01-2345</b> "
                                                "(<a href='https://site/verify/ABCD-EF01-2345'>public result</a>)"));

  // An empty machine id removes the whole clause about the machine, and the sentence still ends
  // properly after "database".
  const std::string noMachine = between(renderHtml(record(R"({"machine_id": ""})"), {}), "<footer>", "</footer>");
  EXPECT_THAT(noMachine, HasSubstr("results database. Turn it off"));
}

TEST(Frame, SectionsInTheirFixedOrder) {
  // A small record that has every section: the order on the page is fixed
  // whatever the order of the record's keys.
  const std::string page = renderHtml(record(R"({
    "timing": {"wall_s": 10.0, "verify_s": 1.0, "by_engine": {"coreml:npu": {"attempts": 2, "load_s": 1.0}},
               "by_phase": {"verify_s": 1.0}},
    "config": {"probes": "none", "repeats": 3},
    "entries": [
      {"kind": "network", "workload": "resnet50", "target": "coreml:npu", "role": "npu", "precision": "fp16",
       "stats": {"tops": 2.0, "repeat_cv": 0.01}},
      {"kind": "peak", "workload": "peak_8x8x2", "target": "coreml:npu", "role": "npu", "precision": "fp16",
       "stats": {"tops": 3.0}}],
    "scores": {"velkora": {"tops": 3.0, "role": "npu", "workload": "peak_8x8x2"},
               "targets": {"coreml:npu": {"role": "npu", "peak": {"tops": 3.0}}},
               "large_peak": {"gpu": {"tops": 1.0}}},
    "targets": [{"id": "coreml:npu", "role": "npu"}]})"),
                                      {});
  const char* order[] = {"<header>",
                         "class='hero'",
                         "<h2>Large-batch peak</h2>",
                         "<h2>Engines</h2>",
                         "<h2>Peak test</h2>",
                         "<h2>Real networks</h2>",
                         "<h2>NPU under real conditions</h2>",
                         "<h2>Run time</h2>",
                         "<h2>System</h2>",
                         "<footer>"};
  std::size_t last = 0;
  // find() gives the first occurrence of a mark, and each must lie beyond the one before it.
  // Starting from 0 works because the document type comes before the header. The closing quote in
  // the hero mark keeps it from matching longer class names such as hero-main.
  for (const char* mark : order) {
    const std::size_t at = page.find(mark);
    ASSERT_NE(at, std::string::npos) << mark;
    EXPECT_GT(at, last) << mark;
    last = at;
  }
}

// ---- the writer ----

class Writer : public ::testing::Test {
 protected:
  // A missing folder counts as empty, so the failure tests can ask whether anything was written.
  // The paths are sorted because a directory iterator promises no order.
  static std::vector<fs::path> reports(const fs::path& data) {
    std::vector<fs::path> out;
    if (!fs::exists(data / "reports")) return out;
    for (const auto& f : fs::directory_iterator(data / "reports")) out.push_back(f.path());
    std::sort(out.begin(), out.end());
    return out;
  }
  // googletest builds a new fixture object for each test, so reports, settings and history saved
  // by one test are not seen by the next.
  test_support::TempDir dir_;
  const fs::path& data() const { return dir_.path(); }
};

// Two of the targets belong to one engine whose results stay local, and the third may be shared.
// The record has separate scores for the shared variant, which lets a later test break that
// variant alone.
constexpr const char* kLocalOnly = R"({"id": "0123abcd-ffff", "machine_id": "m1",
  "targets": [{"id": "onnxruntime:trt-rtx-gpu", "role": "gpu", "name": "TensorRT"},
              {"id": "onnxruntime:trt-rtx-gpu-1", "role": "gpu", "name": "TensorRT 2"},
              {"id": "coreml:npu", "role": "npu", "name": "Core ML NPU"}],
  "entries": [{"kind": "network", "workload": "w", "target": "onnxruntime:trt-rtx-gpu", "role": "gpu",
               "stats": {"tops": 5.0}},
              {"kind": "network", "workload": "w", "target": "coreml:npu", "role": "npu", "stats": {"tops": 1.0}}],
  "scores": {"velkora": null}, "shared_scores": {"velkora": null}})";

TEST_F(Writer, LocalOnlyResultsGetASharedVariantWrittenFirst) {
  const fs::path main = writeReport(record(kLocalOnly), data());
  const std::vector<fs::path> files = reports(data());
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(main.parent_path(), data() / "reports");
  // The name is the date and time followed by the first eight characters of the id, here 0123abcd
  // from 0123abcd-ffff.
  EXPECT_THAT(main.filename().string(), ::testing::MatchesRegex("[0-9]{8}-[0-9]{6}_0123abcd\\.html"));
  // stem() takes off just the last extension, so the shared file has the main file's name with
  // ".shared" before ".html".
  const fs::path shared = main.parent_path() / (main.stem().string() + ".shared.html");
  ASSERT_TRUE(fs::is_regular_file(shared));

  const std::string mainPage = test_support::readFile(main);
  const std::string sharedPage = test_support::readFile(shared);
  // One box per engine, however many of its targets the record holds.
  EXPECT_EQ(testing::count(mainPage, "local only (NVIDIA licence).</b>"), 1u);
  // The link is a bare file name, which works because both files lie in the same folder.
  EXPECT_THAT(mainPage, HasSubstr("<a href='" + shared.filename().string() + "'>the shared report</a>."));
  EXPECT_THAT(sharedPage, Not(HasSubstr("local only")));
  EXPECT_THAT(sharedPage, Not(HasSubstr("TensorRT")));
  EXPECT_THAT(sharedPage, HasSubstr("Core ML NPU"));
  EXPECT_EQ(test_support::readFile(data() / "latest_report.html"), mainPage);
  // The main page links to the shared one, so the shared file has to exist first. Equal times are
  // allowed because a file system's clock may be too coarse to tell the two writes apart.
  EXPECT_LE(fs::last_write_time(shared), fs::last_write_time(main));
}

TEST_F(Writer, OneFileAndTheLatestCopyWithoutLocalOnlyResults) {
  const fs::path main = writeReport(record(R"({"id": "feedbeef-0000", "scores": null})"), data());
  // Comparing the whole list shows both that the returned path is the file in the folder and that
  // no shared variant was made.
  EXPECT_EQ(reports(data()), std::vector<fs::path>{main});
  EXPECT_EQ(test_support::readFile(data() / "latest_report.html"), test_support::readFile(main));
  // A second report replaces the latest copy and keeps the first file.
  const fs::path next = writeReport(record(R"({"id": "cafe0000-0000", "scores": null})"), data());
  // Both reports may be written within the same second. Their names still differ by the start of
  // the id, so neither replaces the other.
  EXPECT_EQ(reports(data()).size(), 2u);
  EXPECT_EQ(test_support::readFile(data() / "latest_report.html"), test_support::readFile(next));
}

TEST_F(Writer, LatestCopyIsReplacedWholeNotRewrittenInPlace) {
  // A browser that has the previous latest report open (here a reader opened
  // before the write, and a second name of the same file) keeps that page
  // whole; the new copy takes the name's place.
  const fs::path latest = data() / "latest_report.html";
  const std::string previous = "<!DOCTYPE html><p>the previous run's page</p>";
  test_support::writeFile(latest, previous);
  // A hard link is a second name for the same file data. Rewriting the latest report in place
  // would change this name too, whereas putting a new file under the old name leaves it with the
  // previous page.
  fs::create_hard_link(latest, data() / "opened.html");
  std::ifstream reader(latest, std::ios::binary);
  ASSERT_TRUE(reader.is_open());

  const fs::path main = writeReport(record(R"({"id": "feedbeef-0000"})"), data());
  // The reader was opened before the write but has read nothing yet, so its content comes from the
  // file it holds open, not from the name that now leads to the new page.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(reader), std::istreambuf_iterator<char>()), previous);
  EXPECT_EQ(test_support::readFile(data() / "opened.html"), previous);
  EXPECT_EQ(test_support::readFile(latest), test_support::readFile(main));
  // The new page is prepared under a temporary name next to the target, and that name must be gone
  // once the copy is in place.
  EXPECT_FALSE(fs::exists(data() / "latest_report.html.tmp"));
}

TEST_F(Writer, SharingSettingChoosesTheFooter) {
  const Map rec = record(R"({"id": "feedbeef-0000"})");
  // No setting has been saved in this folder yet, so this shows the default, which is on.
  EXPECT_THAT(test_support::readFile(writeReport(rec, data(), UploadState{"queued", {}, {}})),
              HasSubstr("Results sharing is on"));
  // The setting is stored in the data folder, and the next report picks it up without being passed
  // an option.
  setSetting("share_results", false, data());
  const std::string off = test_support::readFile(writeReport(rec, data(), UploadState{"queued", {}, {}}));
  EXPECT_THAT(off, HasSubstr("<br>Results sharing is off.</footer>"));
  EXPECT_THAT(off, Not(HasSubstr("Upload:")));
}

TEST_F(Writer, BadIdsFailBeforeAnyFile) {
  // The start of the id becomes part of a file name, so it is checked first. The cases are an id
  // of five characters, a number, a missing id, and two that are long enough but have a slash
  // within the first eight characters.
  for (const char* rec : {R"({"id": "short"})", R"({"id": 12345678901})", R"({})", R"({"id": "../../etc/x"})",
                          R"({"id": "ab/cdefghij"})"}) {
    SCOPED_TRACE(rec);
    EXPECT_THROW(writeReport(record(rec), data()), ArgumentError);
    // Rejection must come before the first write, so neither a report nor a latest copy may be
    // left behind.
    EXPECT_TRUE(reports(data()).empty());
    EXPECT_FALSE(fs::exists(data() / "latest_report.html"));
  }
}

TEST_F(Writer, RenderFailureOfTheSharedVariantLeavesNoMainFile) {
  Map rec = record(kLocalOnly);
  // The main scores hold a null headline, which renders without trouble. The text value sits in
  // the shared scores alone, so the exception can come only from the shared variant, and an empty
  // folder then shows that this variant is rendered before the main file is written.
  rec.set("shared_scores", record(R"({"velkora": {"tops": "x"}})"));
  EXPECT_THROW(writeReport(rec, data()), TypeError);
  EXPECT_TRUE(reports(data()).empty());
}

TEST_F(Writer, LatestCopyFailureIsIgnored) {
  // A folder that is not empty cannot be replaced by a file, so the latest copy is bound to fail.
  // The report itself is complete by then, and its path must still be returned.
  fs::create_directories(data() / "latest_report.html" / "in-the-way");
  const fs::path main = writeReport(record(R"({"id": "feedbeef-0000"})"), data());
  EXPECT_TRUE(fs::is_regular_file(main));
}

TEST_F(Writer, UnwritableReportsFolderIsAFileSystemError) {
  // A plain file takes the name the folder needs, so there is nowhere to put the report. Unlike a
  // failed latest copy, this has to reach the caller.
  test_support::writeFile(data() / "reports", "not a folder");
  EXPECT_THROW(writeReport(record(R"({"id": "feedbeef-0000"})"), data()), FileSystemError);
}

TEST_F(Writer, HistoryGivesTheDelta) {
  Map previous = record(R"({"id": "aaaa0000-0000", "comparable": true, "score_version": "3.3",
      "scores": {"velkora": {"tops": 10.0}}})");
  // The earlier run has to be in the history before the report is written, because the writer
  // reads the history itself. Both runs are comparable and have the same score version, so the
  // change is (12.0 - 10.0) / 10.0 = +20.0%.
  saveRecord(previous, data(), true);
  const fs::path main = writeReport(record(R"({"id": "bbbb0000-0000", "comparable": true, "score_version": "3.3",
      "scores": {"velkora": {"tops": 12.0, "role": "npu"}}})"),
                                    data());
  EXPECT_THAT(test_support::readFile(main), HasSubstr("+20.0% vs previous run"));
}

}  // namespace
}  // namespace velkora::report
