// What the command line prints of a run: entry lines, the closing summary,
// plain lines off a terminal and the redrawn bar on one.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>

#include "velkora/cli/run_progress.hpp"
#include "velkora/definitions/events.hpp"
#include "velkora/formats/pyformat.hpp"

namespace velkora::cli {
namespace {

// Collects what a RunProgress writes.
class Capture {
 public:
  // The stream reports its buffer and length through data_ and size_, so those two addresses must
  // stay valid until the stream is closed.
  Capture() : file_(::open_memstream(&data_, &size_)) {}
  ~Capture() {
    // Closing comes before freeing: fclose flushes what is still buffered and may move data_ one
    // last time, and only then does the buffer belong to this object to free.
    std::fclose(file_);
    std::free(data_);
  }
  std::FILE* file() { return file_; }
  std::string text() {
    // data_ and size_ are current only after a flush, and the next write may move the buffer. That
    // is why a copy is returned, and why tests can call this midway and go on writing.
    std::fflush(file_);
    return std::string(data_, size_);
  }

 private:
  char* data_ = nullptr;
  std::size_t size_ = 0;
  // Declared last so that its initialiser runs after those of data_ and size_; placed first, their
  // defaults would overwrite whatever open_memstream had stored there.
  std::FILE* file_;
};

// A planned step. An entry carries the same workload, target and variant_id, and the tests below
// expect its line to show the label of the step that matches.
Map stepMap(const char* workload, const char* target, const char* variant, const char* label) {
  return Map{{"workload", workload}, {"target", target}, {"variant_id", variant}, {"label", label}};
}

// With stats present the line is a success, even when gate_pass is false, which just adds a
// remark; a missing gate_pass adds none. With null stats, a skipped text makes it a skip and
// otherwise it is a failure. Figures are rounded, not cut: 1234.56 gives 1234.6 and 12.345 gives
// 12.35.
TEST(EntryLine, FiguresErrorsAndSkips) {
  const struct {
    const char* what;
    Map entry;
    bool ascii;
    std::string line;
  } cases[] = {
      {"network",
       {{"stats", Map{{"ips", 1234.56}, {"median_ms", 0.8101}, {"gate_pass", true}}}},
       false,
       "  ✓ Net · CPU · fp16   1234.6 inf/s   0.810 ms"},
      {"peak with tops",
       {{"stats", Map{{"ips", 20.0}, {"tops", 12.345}}}},
       true,
       "ok   Net · CPU · fp16   20.0 inf/s   12.35 TOPS"},
      {"outputs off", {{"stats", Map{{"ips", 5.0}, {"gate_pass", false}}}}, true,
       "ok   Net · CPU · fp16   5.0 inf/s   (outputs off reference)"},
      {"non-finite figures left out", {{"stats", Map{{"ips", std::nan("")}, {"median_ms", Value()}}}}, true,
       "ok   Net · CPU · fp16"},
      {"error", {{"stats", Value()}, {"error", "crashed (SIGSEGV)"}}, false, "  ✗ Net · CPU · fp16: crashed (SIGSEGV)"},
      {"error without text", {{"stats", Value()}}, true, "FAIL Net · CPU · fp16: failed"},
      {"skipped", {{"stats", Value()}, {"skipped", "known crash"}}, true, "skip Net · CPU · fp16: skipped (known crash)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(entryLine(c.entry, "Net · CPU · fp16", c.ascii), c.line);
  }
}

TEST(EntryLine, HugeFiguresAreWrittenWhole) {
  // 1e300 has 301 digits before its point: the lines keep every one and the unit.
  const Map entry{{"stats", Map{{"ips", 1e300}, {"median_ms", 2e300}, {"tops", 3e300}}}};
  // The expected figures come from pyFixed with 1, 3 and 2 decimals, so a line built in a buffer
  // of fixed size would come out shorter and fail here.
  EXPECT_EQ(entryLine(entry, "Net", true), "ok   Net   " + pyFixed(1e300, 1) + " inf/s   " + pyFixed(2e300, 3) +
                                               " ms   " + pyFixed(3e300, 2) + " TOPS");
  // Without a name or precision, the brackets hold the role alone and the row goes straight from
  // NPU to its peak, with no empty separators left behind.
  const Map record{{"scores", Map{{"velkora", Map{{"tops", 4e300}, {"role", "npu"}}},
                                  {"peak", Map{{"npu", Map{{"tops", 4e300}}}}}}}};
  EXPECT_EQ(summaryText(record),
            "VELKORA SCORE  " + pyFixed(4e300, 2) + " TOPS  (NPU)\n  NPU   peak " + pyFixed(4e300, 2) + " TOPS\n");
}

// The rows are expected as CPU, GPU, NPU although peak lists the npu first. A processor found in
// just one of the two maps still gets its row, with the other figure left out: the GPU has no peak
// here and the NPU nothing delivered.
TEST(SummaryText, HeadlineWithItsUnitThenEachProcessor) {
  const Map record{
      {"scores",
       Map{{"velkora", Map{{"tops", 41.5}, {"role", "npu"}, {"name", "Neural Engine"}, {"precision", "int8"}}},
           {"peak", Map{{"npu", Map{{"tops", 41.5}, {"name", "Neural Engine"}, {"precision", "int8"}}},
                        {"cpu", Map{{"tops", 1.25}, {"name", "CPU"}, {"precision", "fp32"}}}}},
           {"delivered", Map{{"cpu", Map{{"tops", 0.5}, {"name", "CPU"}}}, {"gpu", Map{{"tops", 3.0}, {"name", "GPU"}}}}}}}};
  EXPECT_EQ(summaryText(record),
            "VELKORA SCORE  41.50 TOPS  (NPU · Neural Engine · int8)\n"
            "  CPU  CPU   peak 1.25 TOPS (fp32)   delivered 0.50 TOPS\n"
            "  GPU  GPU   delivered 3.00 TOPS\n"
            "  NPU  Neural Engine   peak 41.50 TOPS (int8)\n");
  // Null scores must still give a headline, with a dash for the figure and no processor rows.
  EXPECT_EQ(summaryText(Map{{"scores", Value()}}), "VELKORA SCORE  —  (no peak result)\n");
}

TEST(RunProgress, PlainLinesWithoutATerminal) {
  Capture out;
  RunProgress p(out.file(), false);
  p.onEvent(PlanEvent(List{stepMap("w", "coreml:cpu", "w.fp16", "W · CPU · fp16"),
                           stepMap("w", "mlx:gpu", "w.mlx", "W · GPU · fp16")}));
  p.onEvent(StepEvent(0, stepMap("w", "coreml:cpu", "w.fp16", "W · CPU · fp16")));
  // Progress leaves no trace in the expected text: off a terminal a bar cannot be redrawn, so each
  // fraction would add a line to a log.
  p.onEvent(ProgressEvent(0.25));
  p.onEvent(EntryEvent(Map{{"workload", "w"}, {"target", "coreml:cpu"}, {"variant_id", "w.fp16"},
                           {"stats", Map{{"ips", 2.0}}}}));
  p.onEvent(LogEvent("engine mlx: not available"));
  // This entry matches no planned step, so there is no label to borrow and its name is put
  // together from workload, target and precision: "x · mlx:gpu · fp16".
  p.onEvent(EntryEvent(Map{{"workload", "x"}, {"target", "mlx:gpu"}, {"variant_id", "x.1"}, {"precision", "fp16"},
                           {"stats", Value()}, {"error", "boom"}}));
  p.finish();
  EXPECT_EQ(out.text(),
            "2 steps planned\n"
            "[1/2] W · CPU · fp16\n"
            "ok   W · CPU · fp16   2.0 inf/s\n"
            "note: engine mlx: not available\n"
            "FAIL x · mlx:gpu · fp16: boom\n");
}

TEST(RunProgress, TerminalBarIsRedrawnInPlaceAndFitsTheWidth) {
  Capture out;
  // On 40 columns the label alone, at 41, is too wide, so the bar has to be shortened. The
  // finished entry line is not: it is expected whole, at 57 columns.
  RunProgress p(out.file(), true, 40);
  p.onEvent(PlanEvent(List{stepMap("w", "t", "v", "A rather long workload label · CPU · fp16")}));
  p.onEvent(StepEvent(0, stepMap("w", "t", "v", "A rather long workload label · CPU · fp16")));
  p.onEvent(EntryEvent(Map{{"workload", "w"}, {"target", "t"}, {"variant_id", "v"}, {"stats", Map{{"ips", 1.0}}}}));
  p.finish();
  const std::string text = out.text();
  // The entry line replaces the bar, and the bar comes back below it.
  const std::string entry = "\r\x1b[2K  ✓ A rather long workload label · CPU · fp16   1.0 inf/s\n";
  ASSERT_NE(text.find(entry), std::string::npos) << text;
  const std::string after = text.substr(text.find(entry) + entry.size());
  // rfind with position 0 can match only at the start, so this asks whether the text after the
  // entry line begins with a redrawn bar.
  ASSERT_EQ(after.rfind("\r\x1b[2K[", 0), 0u) << after;
  // Every drawn bar fits in 39 columns.
  std::size_t at = 0;
  while ((at = text.find("\r\x1b[2K[", at)) != std::string::npos) {
    // Skips the five bytes of carriage return and line clearing, which take up no columns, and
    // lands on the bar's opening bracket. It also moves the search on, so the loop ends.
    at += 5;
    const std::size_t end = text.find_first_of("\r\n", at);
    const std::string bar = text.substr(at, end - at);
    std::size_t columns = 0;
    // Counts characters rather than bytes by passing over UTF-8 continuation bytes (10xxxxxx): the
    // middle dot is C2 B7 and adds one column, not two.
    for (unsigned char c : bar) columns += (c & 0xC0) != 0x80;
    EXPECT_LE(columns, 39u) << bar;
    // Shortening must take from the label and leave the step counter readable.
    EXPECT_NE(bar.find("1/1"), std::string::npos) << bar;
  }
  // The size is checked first because size() - 5 would wrap round on a shorter text and make
  // substr throw.
  EXPECT_TRUE(text.size() >= 5 && text.substr(text.size() - 5) == "\r\x1b[2K");  // finish() clears the bar
}

TEST(Display, PlainAsciiWhereTheLocaleIsNotUtf8) {
  const Display ascii{false, false, 80};
  const Display utf8{false, true, 80};
  const struct {
    const char* text;
    const char* shown;
  } cases[] = {
      {"W · CPU · fp16", "W - CPU - fp16"},
      {"VELKORA SCORE  —  (no peak result)", "VELKORA SCORE  -  (no peak result)"},
      {"Stopping after the attempt under way…", "Stopping after the attempt under way..."},
      {"  ✓ ok  ✗ failed  – skipped", "  + ok  x failed  - skipped"},
      {"[███···]", "[###---]"},
      {"Ünïcode names", "?n?code names"},
      {"plain", "plain"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ascii.show(c.text), c.shown);
    EXPECT_EQ(utf8.show(c.text), c.text);
  }
}

TEST(Display, ControlCharactersAreShownAsQuestionMarks) {
  // Texts of a record or a worker (error texts, names, notes) must not move
  // the cursor, retitle the window or clear the screen.
  const struct {
    const char* text;
    const char* shown;
  } cases[] = {
      {"boom\x1b]0;owned\x07", "boom?]0;owned?"},
      {"\x1b[2J\x1b[31mred", "?[2J?[31mred"},
      {"a\rb\bc\x7f\x01", "a?b?c??"},
      {"\xC2\x9B"
       "31m",
       "?31m"},  // the one-character CSI
      {"two\nlines\tand a tab", "two\nlines\tand a tab"},
  };
  // UTF-8 output needs the same filter: C2 9B is a valid two-byte character there, yet a terminal
  // may obey it as a control, so it too becomes one question mark. Newline and tab pass in both
  // modes.
  for (const bool unicode : {true, false}) {
    const Display display{false, unicode, 80};
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(unicode ? "utf-8: " : "ascii: ") + c.text);
      EXPECT_EQ(display.show(c.text), c.shown);
    }
  }
}

TEST(RunProgress, RecordAndWorkerTextsSendNoEscapeCodes) {
  const std::string esc = "\x1b]0;owned\x07\x1b[2J";
  for (const bool redraw : {false, true}) {
    SCOPED_TRACE(redraw ? "terminal" : "plain lines");
    Capture out;
    // The width of 200 leaves room for the whole label, so its control characters are not simply
    // cut off along with the end of the bar.
    RunProgress p(out.file(), Display{redraw, true, 200});
    const Map step = stepMap("w", "t", "v", ("W" + esc).c_str());
    p.onEvent(PlanEvent(List{step}));
    p.onEvent(StepEvent(0, step));
    p.onEvent(EntryEvent(
        Map{{"workload", "w"}, {"target", "t"}, {"variant_id", "v"}, {"stats", Value()}, {"error", "crashed" + esc}}));
    p.onEvent(EntryEvent(Map{{"workload", "x"}, {"target", "t"}, {"stats", Value()}, {"skipped", "known" + esc}}));
    p.onEvent(LogEvent("engine says" + esc));
    p.finish();
    const std::string text = out.text();
    EXPECT_EQ(text.find('\x07'), std::string::npos) << text;
    // The only escape codes are the bar's own line clearing.
    for (std::size_t at = text.find('\x1b'); at != std::string::npos; at = text.find('\x1b', at + 1))
      EXPECT_EQ(text.compare(at, 4, "\x1b[2K"), 0) << text.substr(at);
    EXPECT_NE(text.find("crashed?]0;owned??[2J"), std::string::npos) << text;
    EXPECT_NE(text.find("note: engine says?]0;owned??[2J\n"), std::string::npos) << text;
  }
}

bool allAscii(const std::string& text) {
  // The bytes are read as unsigned char because plain char may be signed; bytes from 0x80 up would
  // then be negative and pass the comparison.
  for (unsigned char c : text)
    if (c >= 0x80) return false;
  return true;
}

TEST(RunProgress, EveryLineIsAsciiWhereTheLocaleIsNotUtf8) {
  for (const bool redraw : {false, true}) {
    SCOPED_TRACE(redraw ? "terminal" : "plain lines");
    Capture out;
    RunProgress p(out.file(), Display{redraw, false, 80});
    p.onEvent(PlanEvent(List{stepMap("w", "coreml:cpu", "w.fp16", "W · CPU · fp16")}));
    p.onEvent(StepEvent(0, stepMap("w", "coreml:cpu", "w.fp16", "W · CPU · fp16")));
    p.onEvent(ProgressEvent(0.5));
    p.onEvent(EntryEvent(
        Map{{"workload", "w"}, {"target", "coreml:cpu"}, {"variant_id", "w.fp16"}, {"stats", Map{{"ips", 2.0}}}}));
    p.note("Stopping after the attempt under way…");
    p.finish();
    const std::string text = out.text();
    EXPECT_TRUE(allAscii(text)) << text;
    // The word "ok" is expected on a terminal too: without UTF-8 the entry line takes its ASCII
    // form, not a check mark turned into "+".
    EXPECT_NE(text.find("ok   W - CPU - fp16   2.0 inf/s\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Stopping after the attempt under way...\n"), std::string::npos) << text;
    // Clearing the line is itself plain ASCII, so a terminal without UTF-8 still gets a redrawn
    // bar, and plain output gets no escape codes.
    EXPECT_EQ(text.find("\x1b[") != std::string::npos, redraw) << text;
  }
}

TEST(RunProgress, TheClockTicksEverySecondWithoutEvents) {
  Capture out;
  const auto t0 = std::chrono::steady_clock::now();
  // The start time is handed in so that each tick can name an exact moment after it and the test
  // need not wait.
  RunProgress p(out.file(), Display{true, true, 80}, t0);
  p.tick(t0 + std::chrono::seconds(3));  // no step yet: no bar
  EXPECT_EQ(out.text(), "");
  p.onEvent(PlanEvent(List{stepMap("w", "t", "v", "W")}));
  p.onEvent(StepEvent(0, stepMap("w", "t", "v", "W")));
  // The bar is drawn again exactly when the second it shows changes.
  using std::chrono::milliseconds;
  // Whole seconds decide: 10400 and 10999 ms still show 0:10 and draw nothing, while 11000 ms
  // draws 0:11. Minutes and seconds are padded once a larger unit stands before them: 65200 ms is
  // 1:05 and 3725 s is 1:02:05.
  const struct {
    milliseconds at;
    const char* clock;  // the clock newly drawn, or none
  } ticks[] = {{milliseconds(10000), "0:10"},     {milliseconds(10400), nullptr}, {milliseconds(10999), nullptr},
               {milliseconds(11000), "0:11"},     {milliseconds(11500), nullptr}, {milliseconds(65200), "1:05"},
               {milliseconds(3725000), "1:02:05"}};
  for (const auto& t : ticks) {
    SCOPED_TRACE(t.at.count());
    // Remembering the length lets the check see just what this tick wrote, not the bars of earlier
    // ones.
    const std::size_t before = out.text().size();
    p.tick(t0 + t.at);
    const std::string drawn = out.text().substr(before);
    if (t.clock == nullptr) {
      EXPECT_EQ(drawn, "");
    } else {
      EXPECT_NE(drawn.find(std::string("  ") + t.clock + "  1/1  W"), std::string::npos) << drawn;
    }
  }
}

}  // namespace
}  // namespace velkora::cli
