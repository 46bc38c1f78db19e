// The fixture pages in a real browser: headless Chromium dumps their DOM and
// takes screenshots, ImageMagick reads a screenshot's pixel. What is asserted
// are facts of the page (no script, no handler attribute, texts shown
// literally, headings in their order, well-formed SVG, nothing loaded, the
// background of each colour set, the hero's columns), not pixels of text.
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "golden.hpp"
#include "velkora/test_support/child_process.hpp"
#include "velkora/test_support/files.hpp"
#include "velkora/test_support/python.hpp"
#include "velkora/test_support/temp_dir.hpp"

namespace velkora::report {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// The output of a program run to its end; fails the test when it exits
// with an error.
std::string run(std::vector<std::string> args) {
  test_support::ChildOptions options;
  options.args = std::move(args);
  const test_support::ChildResult r = test_support::runChild(options, {}, std::chrono::seconds(120));
  EXPECT_EQ(r.status, 0) << options.args[0] << ": " << r.err.substr(0, 2000);
  return r.out;
}

// Headless Chromium with a fresh profile of its own, nothing fetched in the
// background; the sandbox is left out only for root, which it refuses.
std::string chromium(const fs::path& page, std::vector<std::string> extra, const std::string& windowSize) {
  test_support::TempDir profile("velkora_chromium");
  std::vector<std::string> args{VELKORA_CHROMIUM,
                                "--headless",
                                "--disable-gpu",
                                "--no-first-run",
                                "--disable-background-networking",
                                "--disable-component-update",
                                "--disable-sync",
                                "--hide-scrollbars",
                                "--user-data-dir=" + profile.path().string(),
                                "--window-size=" + windowSize};
  if (::geteuid() == 0) args.push_back("--no-sandbox");
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back("file://" + page.string());
  return run(args);
}

std::string dumpDom(const fs::path& page, const std::string& windowSize = "1280,2000") {
  return chromium(page, {"--dump-dom"}, windowSize);
}

// "#RRGGBB" of the screenshot's pixel at (5, 5): the page background.
std::string backgroundOf(const fs::path& page, std::vector<std::string> flags, const fs::path& shot) {
  flags.push_back("--screenshot=" + shot.string());
  chromium(page, flags, "800,600");
  const std::string txt = run({VELKORA_CONVERT, shot.string(), "-crop", "1x1+5+5", "-depth", "8", "txt:-"});
  // A header line, then "0,0: (246,246,244)  #F6F6F4  srgb(...)".
  const std::size_t hash = txt.find('#', txt.find('\n'));
  return hash == std::string::npos ? txt : txt.substr(hash, 7);
}

struct Tag {
  std::string name;
  std::vector<std::string> attributes;
};

// The start tags of serialized HTML, with their attribute names. Chromium
// writes attribute values in double quotes, with any double quote inside
// escaped, and text with "<" escaped: so every "<" starts markup.
std::vector<Tag> startTags(const std::string& html) {
  std::vector<Tag> tags;
  for (std::size_t i = html.find('<'); i != std::string::npos; i = html.find('<', i + 1)) {
    if (i + 1 >= html.size() || !std::isalpha(static_cast<unsigned char>(html[i + 1]))) continue;
    std::size_t p = i + 1;
    Tag tag;
    while (p < html.size() && !std::isspace(static_cast<unsigned char>(html[p])) && html[p] != '>' && html[p] != '/')
      tag.name += static_cast<char>(std::tolower(static_cast<unsigned char>(html[p++])));
    while (p < html.size() && html[p] != '>') {
      if (std::isspace(static_cast<unsigned char>(html[p])) || html[p] == '/') {
        ++p;
        continue;
      }
      std::string attribute;
      while (p < html.size() && html[p] != '=' && html[p] != '>' && !std::isspace(static_cast<unsigned char>(html[p])))
        attribute += static_cast<char>(std::tolower(static_cast<unsigned char>(html[p++])));
      tag.attributes.push_back(attribute);
      if (p < html.size() && html[p] == '=') {
        ++p;
        if (p < html.size() && html[p] == '"') p = html.find('"', p + 1) + 1;
      }
    }
    tags.push_back(std::move(tag));
  }
  return tags;
}

std::vector<std::string> headings(const std::string& html) {
  std::vector<std::string> out;
  for (std::size_t at = html.find("<h2>"); at != std::string::npos; at = html.find("<h2>", at + 4))
    out.push_back(html.substr(at + 4, html.find("</h2>", at) - at - 4));
  return out;
}

const std::vector<std::string> kSectionOrder = {"Processors",
                                                "Cards",
                                                "Large-batch peak",
                                                "Engines",
                                                "Best engine per workload",
                                                "Precision profile",
                                                "Peak test",
                                                "Real networks",
                                                "NPU under real conditions",
                                                "Run time",
                                                "Where the time went",
                                                "System",
                                                "Methodology"};

std::vector<std::string> sectionsWithout(const std::vector<std::string>& absent) {
  std::vector<std::string> out;
  for (const std::string& h : kSectionOrder)
    if (std::find(absent.begin(), absent.end(), h) == absent.end()) out.push_back(h);
  return out;
}

// The fixture pages and the injection pages made of them.
struct BrowserPage {
  std::string name;
  std::string html;
  std::vector<std::string> headings;  // empty: any in the fixed order
  bool injected = false;
};

std::vector<BrowserPage> browserPages() {
  std::vector<BrowserPage> pages;
  for (const testing::GoldenCase& c : testing::goldenCases()) {
    BrowserPage page{c.name, testing::renderGolden(c), {}, false};
    // The sections each fixture supports, in the fixed order.
    if (c.name == "box_cards") page.headings = sectionsWithout({"NPU under real conditions"});
    if (c.name == "diagnostics_npu") page.headings = sectionsWithout({"Processors", "Cards", "Large-batch peak"});
    pages.push_back(std::move(page));
    if (c.name == "cpu_run") continue;
    for (const testing::Injection& i : testing::injections(c)) pages.push_back({i.name, i.page, {}, true});
  }
  return pages;
}

class BrowserTest : public ::testing::Test {
 protected:
  fs::path write(const BrowserPage& page) { return dir_.write(page.name + ".html", page.html); }
  test_support::TempDir dir_{"velkora_browser"};
};

// Every page: nothing loaded from anywhere, and every SVG fragment is XML.
TEST_F(BrowserTest, PagesLoadNothingAndTheirSvgIsXml) {
  for (const BrowserPage& page : browserPages()) {
    SCOPED_TRACE(page.name);
    for (const char* loads : {"src=", "url(", "@import", "<script", "<link"})
      EXPECT_THAT(page.html, Not(HasSubstr(loads)));
    std::string fragments;
    for (std::size_t at = page.html.find("<svg"); at != std::string::npos; at = page.html.find("<svg", at + 1)) {
      const std::size_t end = page.html.find("</svg>", at);
      ASSERT_NE(end, std::string::npos);
      fragments += page.html.substr(at, end + 6 - at) + "\n";
    }
    const fs::path file = dir_.write(page.name + ".svg.txt", fragments);
    const std::string parsed = run({test_support::kPython, "-c",
                                    "import sys, xml.etree.ElementTree as E\n"
                                    "n = 0\n"
                                    "for line in open(sys.argv[1], encoding='utf-8'):\n"
                                    "    E.fromstring(line)\n"
                                    "    n += 1\n"
                                    "print(n)\n",
                                    file.string()});
    EXPECT_EQ(parsed, std::to_string(std::count(fragments.begin(), fragments.end(), '\n')) + "\n");
  }
}

TEST_F(BrowserTest, DomHasNoScriptNoHandlerAndShowsTextsLiterally) {
  for (const BrowserPage& page : browserPages()) {
    SCOPED_TRACE(page.name);
    const std::string dom = dumpDom(write(page));
    ASSERT_THAT(dom, HasSubstr("</footer>"));
    for (const Tag& tag : startTags(dom)) {
      EXPECT_NE(tag.name, "script");
      for (const std::string& attribute : tag.attributes) EXPECT_FALSE(attribute.starts_with("on")) << tag.name;
    }
    if (page.injected) {
      // The payload as text, its markup escaped by the serializer.
      EXPECT_THAT(dom, HasSubstr("&lt;script&gt;x&lt;/script&gt;' onmouseover='y"));
      EXPECT_THAT(dom, Not(HasSubstr("onmouseover=\"")));
    }
    const std::vector<std::string> h2 = headings(dom);
    if (!page.headings.empty()) {
      EXPECT_EQ(h2, page.headings);
    }
    std::size_t last = 0;
    for (const std::string& h : h2) {
      const auto at = std::find(kSectionOrder.begin(), kSectionOrder.end(), h);
      ASSERT_NE(at, kSectionOrder.end()) << h;
      EXPECT_GE(static_cast<std::size_t>(at - kSectionOrder.begin()), last) << h;
      last = static_cast<std::size_t>(at - kSectionOrder.begin());
    }
  }
}

// The light set, the dark set by preference, and the root's data-theme
// overriding the preference either way.
TEST_F(BrowserTest, BackgroundOfEachColourSet) {
  const BrowserPage page = browserPages().front();
  const fs::path plain = write(page);
  BrowserPage dark = page, light = page;
  dark.name += "_theme_dark";
  dark.html.replace(dark.html.find("<html lang='en'>"), 16, "<html lang='en' data-theme='dark'>");
  light.name += "_theme_light";
  light.html.replace(light.html.find("<html lang='en'>"), 16, "<html lang='en' data-theme='light'>");
  EXPECT_EQ(backgroundOf(plain, {}, dir_.path() / "light.png"), "#F6F6F4");
  EXPECT_EQ(backgroundOf(plain, {"--force-dark-mode"}, dir_.path() / "dark.png"), "#0A0B10");
  EXPECT_EQ(backgroundOf(write(dark), {}, dir_.path() / "theme_dark.png"), "#0A0B10");
  EXPECT_EQ(backgroundOf(write(light), {"--force-dark-mode"}, dir_.path() / "theme_light.png"), "#F6F6F4");
}

// The hero's two panels side by side in a wide window, one above the other
// in a 700-pixel one. A copy of the page measures them with a script of the
// test's own and writes the answer into the DOM.
TEST_F(BrowserTest, NarrowWindowPutsTheHeroInOneColumn) {
  BrowserPage page = browserPages().front();
  page.name += "_measured";
  page.html.replace(page.html.find("</body>"), 7,
                    "<script>var m=document.querySelector('.hero-main').getBoundingClientRect(),"
                    "t=document.querySelector('.tiles').getBoundingClientRect();"
                    "document.body.setAttribute('data-hero',(t.top>=m.bottom?'stacked':'side')+' '+"
                    "(t.left<m.right?'overlapping':'apart'));</script></body>");
  const fs::path file = write(page);
  EXPECT_THAT(dumpDom(file, "700,1200"), HasSubstr("data-hero=\"stacked overlapping\""));
  EXPECT_THAT(dumpDom(file, "1280,1200"), HasSubstr("data-hero=\"side apart\""));
}

}  // namespace
}  // namespace velkora::report
