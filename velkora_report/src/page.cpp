// The page frame: head and style sheet, header line, the fixed order of the
// sections, and the footer with the sharing note.
#include <string>

#include "parts.hpp"
#include "velkora/formats/pyformat.hpp"
#include "velkora/formats/pyjson.hpp"

namespace velkora::report {

namespace {

using namespace detail;

// The light set on the root; the dark set by preference unless the root
// says data-theme light, and again for data-theme dark. The page never sets
// data-theme itself: a viewer may.
constexpr const char* kStyle = R"css(
:root{color-scheme:light;--bg:#F6F6F4;--surface:#FCFCFB;--stroke:#E3E2DD;--text:#111114;--text2:#4E4D49;--faint:#7A7973;--accent:#0A6CDB;--ok:#16794a;--bad:#B3261E;--warn-bg:#FFF4D6;--warn-ink:#5A4300;--r-cpu:#174f96;--r-gpu:#b37ae0;--r-npu:#1a8c4e}
@media (prefers-color-scheme:dark){:root:not([data-theme=light]){color-scheme:dark;--bg:#0A0B10;--surface:#14161E;--stroke:#262A36;--text:#F4F5F7;--text2:#B9BAC2;--faint:#7D7F8A;--accent:#3B9BFF;--ok:#5BD68D;--bad:#FF8A80;--warn-bg:#2A2412;--warn-ink:#F2D58A;--r-cpu:#1D6AAE;--r-gpu:#B473DE;--r-npu:#1FA05A}}
:root[data-theme=dark]{color-scheme:dark;--bg:#0A0B10;--surface:#14161E;--stroke:#262A36;--text:#F4F5F7;--text2:#B9BAC2;--faint:#7D7F8A;--accent:#3B9BFF;--ok:#5BD68D;--bad:#FF8A80;--warn-bg:#2A2412;--warn-ink:#F2D58A;--r-cpu:#1D6AAE;--r-gpu:#B473DE;--r-npu:#1FA05A}
*{box-sizing:border-box}
body{margin:0;background:var(--bg);color:var(--text);font:15px/1.5 -apple-system,BlinkMacSystemFont,"Segoe UI",system-ui,Roboto,sans-serif}
main{max-width:980px;margin:0 auto;padding:28px 16px 64px}
header{display:flex;flex-wrap:wrap;align-items:baseline;gap:4px 14px;margin-bottom:18px}
.brand{font-weight:700;font-size:20px;letter-spacing:.02em}
.meta{color:var(--faint);font-size:13px}
h2{font-size:13px;letter-spacing:.08em;text-transform:uppercase;color:var(--text2);margin:34px 0 12px}
h3{font-size:16px;margin:0}
h4{font-size:13px;color:var(--text2);margin:18px 0 8px}
.warn{background:var(--warn-bg);color:var(--warn-ink);border-radius:8px;padding:10px 14px;margin:8px 0;font-size:14px}
.hero{display:grid;grid-template-columns:minmax(0,1.3fr) minmax(0,1fr);gap:16px;margin-top:16px}
.hero-main,.tile,.card{background:var(--surface);border:1px solid var(--stroke);border-radius:12px}
.hero-main{padding:22px 24px}
.hero-num{font-size:64px;line-height:1;font-weight:700;font-variant-numeric:tabular-nums;letter-spacing:-.02em}
.hero-unit{font-size:24px;font-weight:600;letter-spacing:0;margin-left:2px}
.hero-label{margin-top:8px;font-weight:600}
.hero-sub{margin-top:10px;color:var(--text2);font-size:14px}
.tiles{display:grid;grid-template-columns:minmax(0,1fr) minmax(0,1fr);gap:12px;align-content:start;align-items:start}
.tile{padding:14px 16px}
.tile-v{font-size:26px;font-weight:650;font-variant-numeric:tabular-nums}
.tile-l{color:var(--text2);font-size:13px}
.card{padding:18px 18px 10px;margin:12px 0}
.card-h{display:flex;justify-content:space-between;align-items:baseline;gap:12px;flex-wrap:wrap;margin-bottom:8px}
table{border-collapse:collapse;width:100%;font-size:13.5px}
th,td{text-align:left;padding:7px 10px;border-bottom:1px solid var(--stroke);vertical-align:top}
th{color:var(--text2);font-weight:600}
.n{text-align:right;font-variant-numeric:tabular-nums;white-space:nowrap}
.strong{font-weight:650}
.faint{color:var(--faint)}
.small{font-size:12.5px}
.ok{color:var(--ok);font-weight:600}
.bad{color:var(--bad);font-weight:600}
.chip{display:inline-flex;align-items:center;gap:6px;font-size:12px;font-weight:600;color:var(--text2);white-space:nowrap}
.dot{display:inline-block;width:9px;height:9px;border-radius:50%}
.r-cpu{background:var(--r-cpu);fill:var(--r-cpu)}
.r-gpu{background:var(--r-gpu);fill:var(--r-gpu)}
.r-npu{background:var(--r-npu);fill:var(--r-npu)}
svg.bars{display:block;width:100%;height:auto;overflow:visible}
svg .lbl{fill:var(--text2);font-size:13px}
svg .val{fill:var(--text);font-size:13px;font-weight:600}
svg .val .faint{fill:var(--faint);font-weight:400}
svg .hit{fill:transparent}
svg .off{opacity:.35}
svg .bar-row:hover .hit{fill:var(--stroke);opacity:.35}
svg .base{stroke:var(--stroke);stroke-width:1}
.strip{display:flex;gap:2px;height:12px;margin:4px 0 6px}
.seg{display:block;border-radius:2px;min-width:2px}
.pl{margin:10px 0}
.pl-h{font-size:13px;margin-bottom:2px}
details{margin:10px 0 6px}
summary{cursor:pointer;color:var(--text2);font-size:13px}
.scroll{overflow-x:auto}
.two{display:grid;grid-template-columns:minmax(0,1fr) minmax(0,1fr);gap:24px}
.kv th{width:40%;font-weight:500}
.legend{columns:2;padding-left:18px}
footer{margin-top:40px;color:var(--faint);font-size:12px}
footer a{color:var(--accent)}
@media (max-width:720px){.hero,.two{grid-template-columns:minmax(0,1fr)}.hero-num{font-size:52px}.legend{columns:1}}
)css";

// Added after the main style sheet when the page has units. It follows the same light,
// preferred-dark and forced-dark pattern as kStyle, so a change to the dark colour must be made in
// both dark rules.
constexpr const char* kIntegratedGpuStyle =
    "<style>:root{--r-igpu:#B8660F}"
    "@media (prefers-color-scheme:dark){:root:not([data-theme=light]){--r-igpu:#D47A1E}}"
    ":root[data-theme=dark]{--r-igpu:#D47A1E}"
    ".r-igpu{background:var(--r-igpu);fill:var(--r-igpu)}</style>";

// Added when the cards section has content. It relies on --bad from kStyle, so it has no colour of
// its own for either theme.
constexpr const char* kCardsStyle = "<style>svg .flag{fill:var(--bad)}svg .boxrun{opacity:.6}</style>";

// Strips blanks from both ends of its own copy. For a text of blanks alone, the first search
// returns npos and the erase empties the string.
std::string trimmed(std::string s) {
  const char* blanks = " \t\n\r\f\v";
  s.erase(0, s.find_first_not_of(blanks));
  // On an empty string the search gives npos, and adding 1 wraps it to 0, so the erase starts at 0
  // and does nothing.
  s.erase(s.find_last_not_of(blanks) + 1);
  return s;
}

// A present key's pyStr; a missing key contributes the empty text.
std::string keyText(const Map& map, std::string_view key) {
  const Value* v = map.find(key);
  return v != nullptr ? pyStr(*v) : std::string();
}

// Collects up to four items for the header line, then joins the non-empty ones with middle dots.
// The values stay raw until the joining loop, which escapes them once.
std::string meta(const Value& record, const Map& system) {
  std::vector<Value> items;
  const Value& cpu = system.contains("cpu") ? *system.find("cpu") : Value::null();
  // Falls back to the device model when the chip name is missing, null or empty. If neither
  // exists, a null item is pushed and dropped in the joining loop.
  items.push_back(truthy(cpu) ? cpu : (system.contains("device_model") ? *system.find("device_model") : Value()));
  // The trim removes the joining space when either half is missing. With both missing the item
  // becomes empty and is skipped, rather than leaving a blank between two dots.
  items.push_back(Value(trimmed(keyText(system, "os") + " " + keyText(system, "os_version"))));
  const Value& createdValue = record["created"];
  // Null is handled apart because pyStr would turn it into a word that then appeared in the
  // header.
  std::string created = createdValue.isNull() ? std::string() : pyStr(createdValue);
  // Sixteen characters keep an ISO timestamp down to the minute: "2025-01-31T14:05:09Z" becomes
  // "2025-01-31T14:05", and the loop below turns the T into a space.
  if (codePointCount(created) > 16) created = firstCodePoints(created, 16);
  for (char& c : created)
    if (c == 'T') c = ' ';
  items.push_back(Value(created));
  // The fixed prefix makes this item non-empty whatever the record holds, so the header line has
  // at least one entry.
  items.push_back(Value("score v" + pyStr(record["score_version"])));

  std::string out;
  for (const Value& item : items) {
    if (!truthy(item)) continue;
    // Testing the output rather than the index keeps a separator from leading the line when the
    // first items were skipped.
    if (!out.empty()) out += " &middot; ";
    out += e(item);
  }
  return out;
}

// Builds finished markup for the footer. With sharing off it returns at once, so an upload state
// in the options is not shown.
std::string sharingNote(const Value& record, const PageOptions& options) {
  if (!options.shareResults) return "<br>Results sharing is off.";
  std::string out = "<br>Results sharing is on: this run goes to the Velkora results database";
  const Value& machine = record["machine_id"];
  if (truthy(machine)) out += " under machine ID " + text(shortMachineId(machine));
  out += ". Turn it off in the app's Velkora menu or with <code>velkora share off</code>.";
  if (const auto& upload = options.upload) {
    out += "<br>Upload: " + text(upload->status);
    // The code needs both the exact status "sent" and a value; any other status prints just its
    // own text. The link is nested here, so an address without a code is not shown either.
    if (upload->status == "sent" && upload->verificationCode) {
      out += " &middot; verification code <b>" + text(*upload->verificationCode) + "</b>";
      // The public page is linked only when the caller knows its address.
      if (upload->url) out += " (<a href='" + text(*upload->url) + "'>public result</a>)";
    }
  }
  return out;
}

}  // namespace

// Shortens an ID to eight and four code points: "abcdef0123456789" becomes "abcdef01-2345". A
// value that is not text, or is empty, gives a dash. The result is unescaped, so callers pass it
// through text().
std::string shortMachineId(const Value& value) {
  const std::string id = value.isString() ? value.asString() : std::string();
  if (id.empty()) return std::string(kDash);
  const std::string head = firstCodePoints(id, 8);
  // The offset is in bytes, taken from the length of the prefix just cut, so the split falls
  // between characters even with multi-byte text.
  const std::string rest = id.substr(head.size());
  return head + "-" + firstCodePoints(rest, 4);
}

// Builds the body first and the head afterwards, because the head's extra styles depend on what
// the body contains. A TypeError from a value the page needs leaves the function before any HTML
// is returned.
std::string renderHtml(const Map& recordMap, const List& history, const PageOptions& options) {
  const Value record(recordMap);  // one copy, for the const lookups of Value
  const Page page = makePage(record, options);

  // This and the headline are references into the local record or to a shared empty map, so the
  // record must stay in scope until the page is finished.
  const Map& system = asMap(record["system"]);
  const Map& headline = asMap(record["scores"]["velkora"]);
  // No headline gives the plain title. A headline that is present must hold a numeric tops value,
  // or need throws; 38.04 gives "Velkora 38.0 TOPS".
  const std::string title = headline.empty()
                                ? std::string("Velkora results")
                                : "Velkora " + pyFixed(need(get(headline, "tops"), "the headline tops"), 1) + " TOPS";

  // Rendered ahead of its place on the page and kept separately: the text is appended further
  // down, and whether it is empty decides if kCardsStyle is added.
  const std::string cardsSection = cards(page, record);
  std::string body =
      "<header><div class='brand'>Velkora</div><div class='meta'>" + meta(record, system) + "</div></header>";
  // From here the order of the appends is the order on the page. A section with nothing to show
  // returns empty text, so no checks are needed between them.
  body += warnings(page, record);
  body += hero(page, record, history);
  body += unitsTable(page, record);
  body += cardsSection;
  body += largePeak(page, record);
  body += targetsTable(page, record);
  // The same routine runs twice, first for the peak workloads and then for the others.
  body += workloads(page, record, true);
  body += workloads(page, record, false);
  body += diagnostics(record);
  body += runTime(record);
  // The qualifier is required: the local map named system hides the function of that name.
  body += detail::system(record);
  // The address and host are escaped here, but sharingNote already returns markup and must be
  // appended as it is.
  body += "<footer>Generated by Velkora &middot; <a href='" + text(kSiteUrl) + "'>" + text(siteHost()) + "</a>" +
          sharingNote(record, options) + "</footer>";

  std::string html =
      "<!DOCTYPE html><html lang='en'><head><meta charset='utf-8'>"
      "<meta name='viewport' content='width=device-width,initial-scale=1'><title>" +
      text(title) + "</title><style>" + kStyle + "</style>";
  // The extra style blocks follow the main sheet because they build on it, and both must be added
  // before the head is closed below.
  if (page.perUnit()) html += kIntegratedGpuStyle;
  if (!cardsSection.empty()) html += kCardsStyle;
  html += "</head><body><main>" + body + "</main></body></html>";
  return html;
}

}  // namespace velkora::report
