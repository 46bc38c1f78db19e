// Terminal and plain-line rendering of a run's events.
#include "velkora/cli/run_progress.hpp"

#include <langinfo.h>
#include <locale.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "velkora/definitions/engines.hpp"
#include "velkora/formats/pyjson.hpp"

namespace velkora::cli {

namespace {

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Formats in two passes, one to measure and one to write; an empty result or a formatting error
// gives an empty string.
std::string format(const char* fmt, ...) {
  // Measured first: a huge figure prints hundreds of digits, all of them kept.
  va_list ap, again;
  va_start(ap, fmt);
  // The measuring pass uses up `ap`, so the writing pass needs its own copy, taken beforehand.
  va_copy(again, ap);
  const int n = std::vsnprintf(nullptr, 0, fmt, ap);
  va_end(ap);
  std::string out;
  if (n > 0) {
    // One byte more than the text, for the terminator vsnprintf writes; the second resize drops it
    // again.
    out.resize(static_cast<std::size_t>(n) + 1);
    std::vsnprintf(out.data(), out.size(), fmt, again);
    out.resize(static_cast<std::size_t>(n));
  }
  va_end(again);
  return out;
}

bool finite(const Value& v) { return v.isNumber() && std::isfinite(v.asDouble()); }

// Anything but a string becomes empty, so callers need only one emptiness test for absent and
// mistyped fields.
std::string text(const Value& v) { return v.isString() ? v.asString() : std::string(); }

// Cuts a UTF-8 text to at most `columns` characters (one column each).
std::string fit(const std::string& s, int columns) {
  if (columns <= 0) return {};
  int count = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Continuation bytes (10xxxxxx) take no column, and the cut falls only where a new character
    // starts. "a·b" at 2 columns is cut at byte 3, keeping both bytes of the dot.
    if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
    if (count == columns) return s.substr(0, i);
    ++count;
  }
  return s;
}

// Whole seconds, rounded down: 125 s gives "2:05" and 3725 s gives "1:02:05"; the hours appear
// only from 3600 s on.
std::string clock(std::chrono::steady_clock::duration d) {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  return s >= 3600 ? format("%lld:%02lld:%02lld", static_cast<long long>(s / 3600),
                            static_cast<long long>(s / 60 % 60), static_cast<long long>(s % 60))
                   : format("%lld:%02lld", static_cast<long long>(s / 60), static_cast<long long>(s % 60));
}

std::string tops(const Value& v) { return finite(v) ? format("%.2f TOPS", v.asDouble()) : std::string("—"); }

// The glyphs the command prints, as plain ASCII.
constexpr std::pair<std::string_view, std::string_view> kAscii[] = {
    {"·", "-"}, {"—", "-"}, {"–", "-"}, {"…", "..."}, {"✓", "+"}, {"✗", "x"}, {"█", "#"}, {"×", "x"},
};

}  // namespace

Display Display::ofStandardOutput() {
  Display d;
  const char* term = std::getenv("TERM");
  d.redraw = ::isatty(STDOUT_FILENO) == 1 && term != nullptr && *term != '\0' && std::strcmp(term, "dumb") != 0;
  // The locale the environment names, read without making it the process's.
  if (const locale_t named = ::newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(0))) {
    // The returned name may belong to the locale object, so it is compared before freelocale.
    const char* codeset = ::nl_langinfo_l(CODESET, named);
    d.unicode = codeset != nullptr && (std::strcmp(codeset, "UTF-8") == 0 || std::strcmp(codeset, "utf8") == 0);
    ::freelocale(named);
  } else {
    d.unicode = false;  // a locale the system does not have: assume the least
  }
  return d;
}

std::string Display::show(std::string_view text) const {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      // Texts of records and workers reach the terminal here: a control
      // character other than a line break or a tab could drive it.
      const bool control = (c < 0x20 && c != '\n' && c != '\t') || c == 0x7F;
      out += control ? '?' : static_cast<char>(c);
      ++i;
      continue;
    }
    // Takes the lead byte with all continuation bytes after it, so one character yields one glyph
    // or one "?", not one per byte.
    std::size_t len = 1;
    while (i + len < text.size() && (static_cast<unsigned char>(text[i + len]) & 0xC0) == 0x80) ++len;
    const std::string_view glyph = text.substr(i, len);
    // U+0080 to U+009F: the one-character forms of the escape codes.
    const bool control = len == 2 && c == 0xC2 && static_cast<unsigned char>(glyph[1]) < 0xA0;
    std::string_view spelled = "?";
    if (unicode && !control) spelled = glyph;
    if (!unicode)
      for (const auto& [from, to] : kAscii)
        if (glyph == from) spelled = to;
    out += spelled;
    i += len;
  }
  return out;
}

// Tested in order: a truthy "skipped" wins, then an entry without a stats map counts as failed,
// and the rest are finished. Figures that are missing or not finite are left out of the line.
std::string entryLine(const Map& entry, const std::string& label, bool ascii) {
  const Value e(entry);
  if (const Value& skipped = e["skipped"]; truthy(skipped)) {
    return std::string(ascii ? "skip " : "  – ") + label + ": skipped" +
           (skipped.isString() && !skipped.asString().empty() ? " (" + skipped.asString() + ")" : "");
  }
  const Value& stats = e["stats"];
  if (!stats.isMap()) {
    const std::string why = e["error"].isString() ? e["error"].asString() : std::string("failed");
    return std::string(ascii ? "FAIL " : "  ✗ ") + label + ": " + why;
  }
  std::string out = std::string(ascii ? "ok   " : "  ✓ ") + label;
  if (finite(stats["ips"])) out += format("   %.1f inf/s", stats["ips"].asDouble());
  if (finite(stats["median_ms"])) out += format("   %.3f ms", stats["median_ms"].asDouble());
  if (finite(stats["tops"])) out += "   " + tops(stats["tops"]);
  // Only an explicit false is flagged; an absent gate_pass adds nothing.
  if (stats["gate_pass"].isBool() && !stats["gate_pass"].asBool()) out += "   (outputs off reference)";
  return out;
}

// The text holds UTF-8 glyphs whatever the locale, so runCommand passes it through Display::show
// before printing.
std::string summaryText(const Map& record) {
  const Value r(record);
  const Value& scores = r["scores"];
  std::string out;
  const Value& head = scores["velkora"];
  if (head.isMap() && finite(head["tops"])) {
    out += "VELKORA SCORE  " + tops(head["tops"]);
    std::string where = kindLabel(text(head["role"]));
    if (!text(head["name"]).empty()) where += " · " + text(head["name"]);
    if (!text(head["precision"]).empty()) where += " · " + text(head["precision"]);
    out += "  (" + where + ")\n";
  } else {
    out += "VELKORA SCORE  —  (no peak result)\n";
  }
  // A fixed order for the lines; a role with neither a peak nor a delivered map gets none, and the
  // peak's name is preferred over the delivered one's.
  for (const char* role : {"cpu", "gpu", "npu"}) {
    const Value& peak = scores["peak"][role];
    const Value& delivered = scores["delivered"][role];
    if (!peak.isMap() && !delivered.isMap()) continue;
    std::string name = text(peak["name"]);
    if (name.empty()) name = text(delivered["name"]);
    std::string line = "  " + kindLabel(role);
    if (!name.empty()) line += "  " + name;
    if (peak.isMap()) {
      line += "   peak " + tops(peak["tops"]);
      if (!text(peak["precision"]).empty()) line += " (" + text(peak["precision"]) + ")";
    }
    if (delivered.isMap()) line += "   delivered " + tops(delivered["tops"]);
    out += line + "\n";
  }
  return out;
}

// Widths under 20 are raised to 20, which keeps the column limit in drawBar positive.
RunProgress::RunProgress(std::FILE* out, Display display, std::chrono::steady_clock::time_point started)
    : out_(out), display_(display), terminal_(display.redraw), width_(std::max(display.width, 20)), started_(started) {}

RunProgress::RunProgress(std::FILE* out, bool terminal, int width) : RunProgress(out, Display{terminal, true, width}) {}

// The bar occupies the cursor's line, so it is erased first, the text takes its place, and the bar
// is drawn again below. Until a step has begun drawBar does nothing, so early lines come without a
// bar.
void RunProgress::line(const std::string& s) {
  if (terminal_ && barShown_) std::fputs("\r\x1b[2K", out_);
  std::fputs(display_.show(s).c_str(), out_);
  std::fputc('\n', out_);
  barShown_ = false;
  if (terminal_) drawBar(true);
  std::fflush(out_);
}

void RunProgress::note(const std::string& s) { line(s); }

void RunProgress::tick(std::chrono::steady_clock::time_point now) {
  if (!terminal_ || !stepIndex_) return;
  // drawBar records the second it shows, so frequent calls redraw about once a second; forcing
  // skips the 100 ms limit.
  if (std::chrono::floor<std::chrono::seconds>(now - started_) != shownClock_) drawBar(true, now);
}

void RunProgress::drawBar(bool force, std::chrono::steady_clock::time_point now) {
  if (!terminal_ || !stepIndex_) return;
  // Limits unforced redraws, those of progress events, to one per 100 ms. A skipped fraction is
  // not lost: it stays in fraction_ for the next draw.
  if (!force && now - lastDraw_ < std::chrono::milliseconds(100)) return;
  lastDraw_ = now;
  shownClock_ = std::chrono::floor<std::chrono::seconds>(now - started_);
  // Narrow terminals get a shorter bar, so the step stays in view.
  const int kBar = std::clamp(width_ / 4, 8, 24);
  const double f = std::clamp(fraction_, 0.0, 1.0);
  // Rounds down, so a fraction of 0.99 fills 19 of 20 cells.
  const int filled = static_cast<int>(f * kBar);
  std::string bar = "[";
  for (int i = 0; i < kBar; ++i) bar += i < filled ? "█" : "·";
  bar += "]";
  std::string s = bar + format(" %3d%%  ", static_cast<int>(f * 100.0)) + clock(now - started_) + "  " +
                  format("%lld/%zu  ", static_cast<long long>(*stepIndex_ + 1), steps_.size()) + stepLabel_;
  // Written directly, because show() would turn the escape character into "?".
  std::fputs("\r\x1b[2K", out_);
  // Cut after show(), since spelling a glyph in ASCII can widen it ("…" becomes three columns).
  // One column stays free so that the line does not wrap; the erase sequence clears a single row
  // only.
  std::fputs(fit(display_.show(s), width_ - 1).c_str(), out_);
  std::fflush(out_);
  barShown_ = true;
}

// Finds the planned step by workload, target and variant, the first match winning; an entry that
// matches no step gets a label built from its own fields.
std::string RunProgress::labelOf(const Map& entry) const {
  const Value e(entry);
  for (const Value& s : steps_) {
    if (s["workload"] == e["workload"] && s["target"] == e["target"] && s["variant_id"] == e["variant_id"]) {
      return text(s["label"]);
    }
  }
  return text(e["workload"]) + " · " + text(e["target"]) + " · " + text(e["precision"]);
}

// Dispatches on the event's dynamic type; a type not listed here is ignored. The plan has to come
// before the steps and entries, which take their total and labels from steps_.
void RunProgress::onEvent(const EngineEvent& event) {
  if (const auto* plan = dynamic_cast<const PlanEvent*>(&event)) {
    steps_ = plan->steps();
    line(format("%zu steps planned", steps_.size()));
  } else if (const auto* step = dynamic_cast<const StepEvent*>(&event)) {
    stepIndex_ = step->index();
    stepLabel_ = text(Value(step->step())["label"]);
    if (terminal_) {
      // Forced, so the new step's label shows even within 100 ms of the last draw.
      drawBar(true);
    } else {
      line(format("[%lld/%zu] ", static_cast<long long>(step->index() + 1), steps_.size()) + stepLabel_);
    }
  } else if (const auto* progress = dynamic_cast<const ProgressEvent*>(&event)) {
    fraction_ = progress->fraction();
    drawBar(false);
  } else if (const auto* entry = dynamic_cast<const EntryEvent*>(&event)) {
    // Output that is not a terminal gets the plain marks even under a UTF-8 locale.
    line(entryLine(entry->entry(), labelOf(entry->entry()), !terminal_ || !display_.unicode));
  } else if (const auto* log = dynamic_cast<const LogEvent*>(&event)) {
    line("note: " + log->message());
  }
}

void RunProgress::finish() {
  if (terminal_ && barShown_) {
    std::fputs("\r\x1b[2K", out_);
    std::fflush(out_);
  }
  barShown_ = false;
  // Without a step neither tick() nor note() can bring the bar back, so what the caller prints
  // next stays intact.
  stepIndex_.reset();
}

}  // namespace velkora::cli
