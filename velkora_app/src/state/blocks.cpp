// Geometry, texts and colours of the home screen's blocks.
#include "velkora/app/blocks.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>

#include "velkora/app/history.hpp"
#include "velkora/app/text.hpp"

namespace velkora::app {

namespace {

// Turns the home state and the motion state into sizes, positions, texts and colours, and draws
// nothing itself. The live chart's height and its hit test start from the same geometry, so they
// have to change together. Retargeting and syncing hand new lengths to Motion, which holds the
// animated values. Hover setters start or drop flashes under string keys, and the colour functions
// look up the same keys, so a key must be spelled alike on both sides.
constexpr double kLiveInsideFrom = 62;
constexpr double kTrendColumnMin = 2;
constexpr double kTrendTop = 13;

std::string kindOfUnit(const HomeState& s, const std::string& unitId) { return s.kindOf(unitId).value_or(""); }

}  // namespace

// ---- text fitting ----

std::string ellipsize(const std::string& text, double maxWidth, const TextMeasure& measure) {
  if (measure(text) <= maxWidth) return text;
  std::string cut = text;
  // Drops one whole code point at a time, so a multi-byte character is never split. It stops at
  // one code point, so in a very narrow space the result can still be wider than maxWidth.
  while (codePointCount(cut) > 1 && measure(cut + "…") > maxWidth) {
    cut = std::string(firstCodePoints(cut, codePointCount(cut) - 1));
  }
  // Trailing blanks go before the ellipsis is added: "Core " becomes "Core…".
  return trimmedRight(cut) + "…";
}

// Candidates are tried in order, so the preferred wording goes first. When none fits, the last one
// is shortened.
std::string fitFirst(const std::vector<std::string>& candidates, double maxWidth, const TextMeasure& measure) {
  if (candidates.empty()) return "";
  for (const std::string& c : candidates)
    if (measure(c) <= maxWidth) return c;
  return ellipsize(candidates.back(), maxWidth, measure);
}

// The full name is used if it fits; otherwise the short form is taken and cut only if that is
// still too wide.
std::string fitTargetName(const std::string& name, double maxWidth, const TextMeasure& measure) {
  const TargetName t = shortTargetName(name);
  if (measure(t.full) <= maxWidth) return t.full;
  return ellipsize(t.shortName, maxWidth, measure);
}

// Maps the sine from -1..1 to 0..1. One beat lasts about two seconds, and clock 0 gives 0.5.
double pulseAt(double clock) { return (std::sin(3.2 * clock) + 1) / 2; }

std::string waitingDots(double clock) {
  // The count moves on 2.4 times a second through one, two and three dots. The remainder keeps the
  // sign of a negative clock, which the next line corrects: -0.5 gives -2, then 1, so two dots.
  const auto n = static_cast<std::int64_t>(std::floor(clock * 2.4)) % 3;
  return std::string(static_cast<std::size_t>((n < 0 ? n + 3 : n) + 1), '.');
}

// ---- live chart ----

double LiveGeometry::groupHeight(std::size_t units) const {
  // Converted before subtracting, since an unsigned count of zero minus one would wrap round. Two
  // units of height 8 with gap 3 give 19.
  const double u = static_cast<double>(units);
  return u * barHeight + (u - 1) * barGap;
}

LiveGeometry liveGeometry(std::size_t rows, std::size_t units) {
  // Small charts use a fixed roomy layout: bar height 8, bar gap 3, row gap 9.
  if (rows <= 3 && units <= 3) return LiveGeometry{8, 3, 9};
  const double r = static_cast<double>(rows);
  const double u = static_cast<double>(std::max<std::size_t>(units, 1));
  const double rowGap = rows > 5 ? 5 : 6;
  const double s = std::clamp(u / 3, 1.0, 4.0 / 3.0);
  // Shares a height of 150 to 200 among the rows after the row gaps, then among the bars of a row.
  // For 6 rows of 4 units: (200 - 25) / 6 = 29.2, less 6 for gaps, divided by 4, gives 5 after
  // rounding down. The clamp below keeps bars readable, so a large chart grows taller instead.
  const double h = std::floor(((s * 150 - (r - 1) * rowGap) / std::max(r, 1.0) - (u - 1) * 2) / u);
  return LiveGeometry{std::clamp(h, 4.0, 8.0), 2, rowGap};
}

// An empty chart is sized as if it had one row; a ghost run adds 15 at the bottom.
double liveChartHeight(const HomeState& s) {
  const LiveGeometry g = liveGeometry(s.rows.size(), s.units.size());
  const double rows = static_cast<double>(std::max<std::size_t>(s.rows.size(), 1));
  return rows * g.groupHeight(s.units.size()) + kLiveTop + (rows - 1) * g.rowGap + 4 + (s.hasGhost ? 15 : 0);
}

// Current and ghost values share one scale, so bars and ghost ticks can be compared. Rows no
// longer listed are left out, and the result is 0 when there is nothing to show.
double liveScaleMax(const HomeState& s) {
  double scale = 0;
  for (const auto& [pair, v] : s.stats)
    if (s.rowLabel(pair.first) != nullptr) scale = std::max(scale, v);
  for (const auto& [pair, v] : s.ghost.values)
    if (s.rowLabel(pair.first) != nullptr) scale = std::max(scale, v);
  return scale;
}

OrderedMap<PairKey, double> liveTargets(const HomeState& s, double width) {
  const double scale = liveScaleMax(s);
  OrderedMap<PairKey, double> targets;
  for (const RowPair& row : s.rows) {
    for (const Unit& unit : s.units) {
      const PairKey pair{row.key, unit.id};
      const double* v = s.stats.find(pair);
      // A measured value gets a bar at least 3 long, however small it is; a missing one gets 0.
      // With 200 available, 30 on a scale of 60 gives 100, and 0.5 gives 3 instead of 1.7.
      targets.set(pair, v != nullptr && scale > 0 ? std::max(*v / scale * (width - kLiveLabelWidth), 3.0) : 0.0);
    }
  }
  return targets;
}

// The zero byte keeps the two parts apart: without it ("a", "bc") and ("ab", "c") would give the
// same key.
std::string liveBarKey(const PairKey& pair) { return pair.first + std::string(1, '\0') + pair.second; }

bool retargetLiveBars(Motion& motion, const HomeState& s, double width) {
  const OrderedMap<PairKey, double> targets = liveTargets(s, width);
  std::vector<std::string> keys;
  for (const auto& [pair, t] : targets) keys.push_back(liveBarKey(pair));
  // Keys to remove are collected first, because erasing from the map while looping over it would
  // upset the loop.
  std::vector<std::string> gone;
  for (const auto& [key, bar] : motion.bars)
    if (std::find(keys.begin(), keys.end(), key) == keys.end()) gone.push_back(key);
  for (const std::string& key : gone) motion.bars.erase(key);
  bool changed = false;
  for (const auto& [pair, target] : targets) {
    const std::string key = liveBarKey(pair);
    const BarMotion* bar = motion.bars.find(key);
    // Has to be worked out before setBarTarget() replaces the old target. A new bar that starts at
    // 0 does not count as a change.
    changed = changed || (bar != nullptr ? bar->target != target : target != 0);
    motion.setBarTarget(key, target);
  }
  return changed;
}

std::optional<PairKey> liveHit(const HomeState& s, double y) {
  const LiveGeometry g = liveGeometry(s.rows.size(), s.units.size());
  double at = kLiveTop;
  for (const RowPair& row : s.rows) {
    for (const Unit& unit : s.units) {
      // Each bar accepts one extra unit above and below. With a gap of 2 the zones of neighbours
      // meet, and the upper bar wins at the shared edge.
      if (y >= at - 1 && y <= at + g.barHeight + 1) {
        const PairKey pair{row.key, unit.id};
        if (s.stats.contains(pair)) return pair;
        return std::nullopt;
      }
      at += g.barHeight + g.barGap;
    }
    // The inner loop has already added a bar gap after the last bar, so it is swapped here for the
    // row gap.
    at += g.rowGap - g.barGap;
  }
  return std::nullopt;
}

std::optional<LiveLabel> liveValueLabel(const HomeState& s, const Motion& motion, const PairKey& pair,
                                        const std::optional<PairKey>& hovered, double barEnd, double width) {
  // Only the hovered bar and the leader of each row carry a label, and hovering takes precedence.
  const double* value = s.stats.find(pair);
  if (value == nullptr) return std::nullopt;
  LiveLabel label;
  if (hovered && *hovered == pair) {
    label.text = s.valueText(pair);
    if (const double* ghost = s.ghost.values.find(pair); ghost != nullptr && *ghost > 0) {
      // A ghost of 0 is skipped above, so this never divides by zero. 110 against 100 adds "+10%";
      // a negative change brings its own minus sign.
      const double change = (*value - *ghost) / *ghost * 100;
      label.text += "  " + std::string(change >= 0 ? "+" : "") + fixed(change, 0) + "%";
    }
    label.color = tokens::white;
  } else if (const std::string* leader = s.best.find(pair.first); leader != nullptr && *leader == pair.second) {
    label.text = s.valueText(pair);
    label.color = motion.flashColor("val:" + pair.first + ":" + pair.second).value_or(tokens::text);
  } else {
    return std::nullopt;
  }
  // A bar that ends within 62 of the right edge leaves no room beside it, so the label moves
  // inside and turns white, whatever colour was chosen before. At width 300 that starts beyond
  // 238.
  label.inside = barEnd > width - kLiveInsideFrom;
  if (label.inside) label.color = tokens::white;
  return label;
}

Color liveBarColor(const HomeState& s, const Motion& motion, const PairKey& pair,
                   const std::optional<PairKey>& hovered) {
  const Color fill = unitFill(kindOfUnit(s, pair.second));
  if (hovered && *hovered == pair) return lerpColor(fill, tokens::white, 0.28);
  return motion.flashColor("barfill:" + pair.first + ":" + pair.second).value_or(fill);
}

std::optional<double> liveGhostTickX(const HomeState& s, const PairKey& pair, double width) {
  const double* ghost = s.ghost.values.find(pair);
  const double scale = liveScaleMax(s);
  // Written as a negated comparison so that a scale that is not a number also yields no tick.
  if (ghost == nullptr || !(scale > 0)) return std::nullopt;
  // The cap matters for a row that is no longer listed: its ghost is not part of the scale and
  // could exceed it.
  return kLiveLabelWidth + std::min(*ghost / scale, 1.0) * (width - kLiveLabelWidth);
}

std::string liveChartLabel(const HomeState& s) {
  std::string out = "Live TOPS: ";
  bool first = true;
  for (const auto& [row, unit] : s.best) {
    out += (first ? "" : ", ") + row + " " + s.shortOf(unit) + " " + s.valueText({row, unit});
    first = false;
  }
  return out;
}

std::string liveEmptyText(const HomeState& s) { return s.planned ? kNoPackText : "preparing…"; }

void LiveHover::set(Motion& motion, const HomeState& s, const std::optional<PairKey>& pair) {
  // Repeated moves over the same bar stop here; otherwise they would keep restarting its flash
  // handling.
  if (pair == pair_) return;
  if (pair_) {
    const Color fill = unitFill(kindOfUnit(s, pair_->second));
    // The bar being left fades from the hover tint to its plain fill in 0.3 seconds. The tint of
    // 0.28 matches liveBarColor(), so there is no jump when the fade begins.
    motion.flash("barfill:" + pair_->first + ":" + pair_->second, lerpColor(fill, tokens::white, 0.28), fill, 0.3);
  }
  if (pair) motion.dropFlash("barfill:" + pair->first + ":" + pair->second);
  pair_ = pair;
}

void LiveHover::follow(const HomeState& s) {
  // The hover is cleared without a fade, since the bar has no value any more.
  if (pair_ && !s.stats.contains(*pair_)) pair_.reset();
}

// ---- trend strip ----

TrendGeometry trendGeometry(const List& history, double width) {
  TrendGeometry g;
  g.runs = scoredRuns(history);
  g.width = width;
  for (const Value& run : g.runs) {
    const double score = run["score"].asDouble();
    g.vmax = std::max(g.vmax, score);
    // Only a run marked quick is kept out of the best score, so a run without that field counts as
    // full. The column scale above uses both kinds.
    if (run["quick"] != Value(true)) g.bestFull = std::max(g.bestFull.value_or(score), score);
  }
  // There are at least ten slots, so a few runs do not spread over the whole strip. In a width of
  // 300, 4 runs get slots of 30 with bars of 16, and 20 runs get slots of 15 with bars of 12.
  g.slotWidth = width / std::max<double>(static_cast<double>(g.runs.size()), 10);
  g.barWidth = std::clamp(g.slotWidth - 3, 3.0, 16.0);
  return g;
}

std::string TrendGeometry::caption() const {
  if (runs.empty()) return "";
  std::string out = std::to_string(runs.size()) + " run" + (runs.size() == 1 ? "" : "s");
  if (bestFull) out += "  ·  best " + fixed(*bestFull, 1) + " TOPS";
  return out;
}

double TrendGeometry::columnHeight(const Value& r) const {
  // When no score is above zero every column takes the minimum height, which avoids dividing by
  // zero.
  if (!(vmax > 0)) return kTrendColumnMin;
  return std::max(r["score"].asDouble() / vmax * kTrendColumnMax, kTrendColumnMin);
}

std::vector<double> TrendGeometry::heights() const {
  std::vector<double> out;
  for (std::size_t i = 0; i < runs.size(); ++i) out.push_back(columnHeight(run(i)));
  return out;
}

Color trendFill(const Value& run, bool newest) {
  const bool quick = run["quick"] == Value(true);
  if (newest) return quick ? lerpColor(tokens::bg, tokens::link, 0.5) : tokens::link;
  return lerpColor(tokens::bg, tokens::accent, quick ? 0.28 : 0.55);
}

std::vector<double> trendColumnHeights(const TrendGeometry& g, const Motion& motion) {
  // Motion may hold fewer columns than the history until it is synced; the final heights are used
  // then, so no index runs past its end.
  if (motion.trend.size() < g.columns()) return g.heights();
  std::vector<double> out;
  for (std::size_t i = 0; i < g.columns(); ++i) out.push_back(motion.trend[i].current);
  return out;
}

void syncTrend(Motion& motion, const TrendGeometry& g, bool rise) {
  motion.setTrend(g.heights(), rise);
  // Column 0 is the newest run. On a rise it flashes from white to its own colour over 1.5
  // seconds.
  if (rise && g.columns() > 0) motion.flash("trend:0", tokens::white, trendFill(g.run(0), true), 1.5);
}

std::optional<std::size_t> trendHit(const TrendGeometry& g, double x, double y) {
  if (y < kTrendTop) return std::nullopt;
  // Columns are laid out from the right edge, so index 0 is rightmost. With width 300, slot 30 and
  // bar 16, column 0 answers from 282.5 to 301.5. The search starts at the oldest run, which wins
  // where narrow slots overlap.
  for (std::size_t i = g.columns(); i-- > 0;) {
    const double right = g.width - static_cast<double>(i) * g.slotWidth;
    if (x >= right - g.barWidth - 1.5 && x <= right + 1.5) return i;
  }
  return std::nullopt;
}

std::string trendHoverCaption(const TrendGeometry& g, std::optional<std::size_t> hovered) {
  // A hover index left over from a longer history falls back to the general caption.
  if (!hovered || *hovered >= g.columns()) return g.caption();
  const Value& run = g.run(*hovered);
  const std::string date = shortDate(run["created"]);
  return (date.empty() ? "" : date + "  ·  ") + "Velkora " + fixed(run["score"].asDouble(), 1) + " TOPS" +
         (run["quick"] == Value(true) ? "  ·  quick" : "");
}

std::string trendLabel(const TrendGeometry& g) {
  return g.columns() == 0 ? "Score trend: no recorded runs yet" : "Score trend: " + g.caption();
}

Color trendColumnColor(const TrendGeometry& g, const Motion& motion, std::size_t i,
                       std::optional<std::size_t> hovered) {
  const Color fill = trendFill(g.run(i), i == 0);
  if (hovered && *hovered == i) return lerpColor(fill, tokens::white, 0.3);
  return motion.flashColor("trend:" + std::to_string(i)).value_or(fill);
}

void TrendHover::set(Motion& motion, const TrendGeometry& g, std::optional<std::size_t> index) {
  if (index == index_) return;
  // The old index is checked against the present column count, because the history may have shrunk
  // since it was stored.
  if (index_ && *index_ < g.columns()) {
    const Color fill = trendFill(g.run(*index_), *index_ == 0);
    motion.flash("trend:" + std::to_string(*index_), lerpColor(fill, tokens::white, 0.3), fill, 0.3);
  }
  if (index) motion.dropFlash("trend:" + std::to_string(*index));
  index_ = index;
}

// ---- status card, chips, last result, progress, button, links ----

CardColumns cardColumns(double width) {
  // Splits what is left after 34 in the ratio 3 to 2, then trims each part. Width 534 gives 294
  // and 198.
  return CardColumns{std::trunc(3 * (width - 34) / 5) - 6, std::trunc(2 * (width - 34) / 5) - 2};
}

Color processorColor(const Motion& motion) {
  if (const auto flash = motion.flashColor("processor")) return *flash;
  // During a run the unit colour's share swings between 35 and 65 percent with the pulse.
  if (motion.running) return lerpColor(tokens::text, motion.unitColorNow, 0.35 + 0.3 * pulseAt(motion.now));
  return tokens::text;
}

Color modelColor(const Motion& motion) { return motion.flashColor("model").value_or(tokens::text); }

ChipLayout chipLayout(const Motion& motion, double width) {
  ChipLayout layout;
  for (const Unit& u : motion.units) layout.chips.push_back({u.id, u.name, 0});
  const bool npu = std::any_of(motion.units.begin(), motion.units.end(), [](const Unit& u) { return u.kind == "npu"; });
  // The extra chip has an empty id, by which chipColors() recognises it. It is added only when
  // there are units and none is an NPU.
  if (!layout.chips.empty() && !npu) layout.chips.push_back({"", "NO NPU", 0});
  const double n = static_cast<double>(layout.chips.size());
  if (layout.chips.empty()) return layout;
  layout.gap = layout.chips.size() <= 3 ? 12 : 8;
  // Three chips in a width of 330 get (330 - 6 - 24) / 3 = 100 each. The rounding remainder is
  // split evenly on both sides, so the row starts at 3. The return above keeps n from being zero
  // here.
  layout.width = std::floor((width - 6 - (n - 1) * layout.gap) / n);
  const double start = (width - (n * layout.width + (n - 1) * layout.gap)) / 2;
  for (std::size_t i = 0; i < layout.chips.size(); ++i) {
    layout.chips[i].x = start + static_cast<double>(i) * (layout.width + layout.gap);
  }
  return layout;
}

std::string chipsLabel(const Motion& motion) {
  if (motion.activeUnit) {
    for (const Unit& u : motion.units)
      if (u.id == *motion.activeUnit) return u.name + " active";
  }
  return "No unit active";
}

ChipColors chipColors(const Motion& motion, const ChipLayout::Chip& chip) {
  if (chip.id.empty()) return {tokens::bg, tokens::line, tokens::dim, tokens::bg, tokens::line, tokens::dim};
  // Animated colours win; a chip without an entry yet gets the resting colours below.
  if (const ChipColors* c = motion.chips.find(chip.id)) return *c;
  return {tokens::surface, tokens::line, tokens::dim, tokens::surface, tokens::line, tokens::dim};
}

std::string lastResultTitle(const HomeState& s) {
  if (s.lastTitle == "LAST RUN" && s.uploadNote) return s.lastTitle + "  ·  " + asciiUpper(*s.uploadNote);
  return s.lastTitle;
}

std::string telemetryText(const HomeState& s, const Motion& motion, const std::optional<std::string>& countUp,
                          double width, const TextMeasure& measure) {
  // A running count-up hides the other texts, and the loading message comes before the measured
  // candidates.
  if (countUp) return *countUp;
  if (s.telemetryLoading) return "first measurement in progress" + waitingDots(motion.now);
  return fitFirst(s.telemetry, width, measure);
}

Color telemetryTextColor(const HomeState& s, const Motion& motion, bool countingUp) {
  if (const auto flash = motion.flashColor("telemetry")) return *flash;
  if (countingUp) return tokens::text;
  return s.telemetryColor.value_or(tokens::dim);
}

double progressLength(const Motion& motion, double width) { return motion.progressShown / 100 * width; }

Color progressLabelColor(const Motion& motion) { return motion.flashColor("progress").value_or(tokens::muted); }

std::string progressValueText(const Motion& motion) {
  // The clamp holds the text within 0 to 100 even if the animated value overshoots.
  return std::to_string(std::llround(std::clamp(motion.progressShown, 0.0, 100.0))) + "%";
}

std::vector<EnergyDot> energyDots(const Motion& motion) {
  std::vector<EnergyDot> dots;
  const double pulse = pulseAt(motion.now);
  for (const Particle& p : motion.particles) {
    const double grow = motion.running ? 1 + 0.35 * p.brightness * pulse : 1;
    dots.push_back({p.x, p.y + 2.5 * std::sin(p.phase), p.radius * grow,
                    lerpColor(tokens::bg, motion.unitColorNow, p.brightness)});
  }
  for (const Spark& s : motion.sparks) {
    // A spark with no lifetime counts as fully aged, which also avoids dividing by zero.
    const double age = s.life > 0 ? std::clamp(s.age / s.life, 0.0, 1.0) : 1.0;
    // Squaring the age holds the colour early on: at half its life a spark is only a quarter
    // faded. Its size falls steadily to 40 percent.
    dots.push_back({s.x, s.y, s.size * (1 - 0.6 * age), lerpColor(s.color, tokens::bg, age * age)});
  }
  return dots;
}

PillLabel pillLabel(const Motion& motion, bool armedByKey) {
  if (!motion.running) return {"Run Benchmark", tokens::white};
  if (motion.stopping) {
    // The countdown appears only once stopping has taken 3 seconds and a force limit is set. With
    // a limit of 10 and 4.2 seconds gone, 5.8 rounds up to 6; the text does not go below 0.
    if (motion.stopStartedAt && motion.stopForceSeconds && motion.now - *motion.stopStartedAt >= 3) {
      const double left = std::max(0.0, std::ceil(*motion.stopForceSeconds - (motion.now - *motion.stopStartedAt)));
      return {"Stopping… (forcing in " + std::to_string(static_cast<long long>(left)) + " s)", tokens::text};
    }
    return {"Stopping" + waitingDots(motion.now), tokens::text};
  }
  // Reached only when the run is not already stopping, so a pending stop hides the request for a
  // second press.
  if (motion.now < motion.armedUntil) return {armedByKey ? "Esc again to stop" : "Click again to stop", tokens::text};
  return {"Stop Benchmark", motion.flashColor("btntext").value_or(tokens::text)};
}

bool pillTakesPresses(const Motion& motion) {
  if (motion.stopping) return false;
  // Presses are ignored for 0.6 seconds after a start, so the second click of a double click does
  // not act on the run it just began.
  return !(motion.running && motion.runStartedAt && motion.now - *motion.runStartedAt < 0.6);
}

double pillTop(const Motion& motion) { return motion.now < motion.pressedUntil ? 3 : 2; }

std::vector<QuietLinkSpec> quietLinks(bool showReports, bool hasLog) {
  std::vector<QuietLinkSpec> links;
  if (showReports) links.push_back({"view-report", "View Reports"});
  if (hasLog) links.push_back({"open-log", "Open log"});
  links.push_back({"quit", "Quit Velkora"});
  return links;
}

Color quietLinkColor(const Motion& motion, const std::string& label, bool hovered) {
  if (hovered) return tokens::muted;
  // The key is built from the label, so quietLinkHover() must be given the same label for its fade
  // to show here.
  return motion.flashColor("quiet:" + label).value_or(tokens::dim);
}

void quietLinkHover(Motion& motion, const std::string& label, bool entered) {
  if (entered) {
    motion.dropFlash("quiet:" + label);
    motion.poke();
  } else {
    // Fades from the hover colour back to the resting one in 0.35 seconds. Both ends match what
    // quietLinkColor() returns, so the change is smooth.
    motion.flash("quiet:" + label, tokens::muted, tokens::dim, 0.35);
  }
}

}  // namespace velkora::app
