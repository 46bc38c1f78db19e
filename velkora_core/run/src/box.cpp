/*
 * Measures what a group of like cards delivers when all of them run at once, and turns that into
 * scores, table rows and text. boxStage forms the groups through boxCards, then gives each card
 * its own thread and executor; the threads meet at a BoxBarrier, which hands them one common time
 * window. scoreBox reduces the attempts of a group to one score map. cardsViews later reads a
 * finished record and rebuilds the groups from it with the same pool and naming rules, so a change
 * to either rule has to be made on both sides.
 */
#include "velkora/run/box.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <exception>
#include <thread>

#include "velkora/definitions/engines.hpp"
#include "velkora/formats/errors.hpp"
#include "velkora/formats/pyformat.hpp"
#include "velkora/formats/scope_guard.hpp"
#include "velkora/stats/stats.hpp"

namespace velkora {

namespace {

// Half a second between the last arrival and the window's start, so that the waiting cards can
// pick the window up before it begins.
constexpr std::int64_t kWindowLeadUs = 500000;
constexpr std::int64_t kWindowUs = 5000000;
constexpr int kBoxAttempts = 3;
// Longest single sleep between two attempts; it bounds how long a stop request can go unnoticed
// there.
constexpr double kSpacingSliceSeconds = 0.25;

std::string lower(std::string s) {
  // The unsigned char parameter matters: std::tolower is undefined for negative values, which
  // bytes of UTF-8 text would be where char is signed.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}

std::string_view trim(std::string_view s) {
  const char* ws = " \t\n\r\f\v";
  std::size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  std::size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

// Answers a reference in either case: into v, or to a static empty map that outlives the caller.
// Chained lookups thus need no null checks, but the result must not outlive v when v is a map.
const Map& mapOr(const Value& v) {
  static const Map empty;
  return v.isMap() ? v.asMap() : empty;
}

const List& listOr(const Value& v) {
  static const List empty;
  return v.isList() ? v.asList() : empty;
}

const Map& mapAt(const Map& m, std::string_view key) {
  const Value* v = m.find(key);
  // The temporary null is harmless here, since mapOr answers its static map for it and not a
  // reference into the argument.
  return v ? mapOr(*v) : mapOr(Value::null());
}

const List& listAt(const Map& m, std::string_view key) {
  const Value* v = m.find(key);
  return v ? listOr(*v) : listOr(Value::null());
}

std::string textOr(const Value& v) { return v.isString() ? v.asString() : std::string(); }

// A figure that can be compared: a finite number. NaN would never be replaced
// by a real figure, so it counts as absent.
std::optional<double> numberOf(const Value& v) {
  if (!v.isNumber() || !std::isfinite(v.asDouble())) return std::nullopt;
  return v.asDouble();
}

// A result map that counts toward an attempt: a number as "tops" and a gate
// that did not fail.
bool counts(const Value& result) {
  if (!result.isMap()) return false;
  if (!result["tops"].isNumber()) return false;
  const Value& gate = result["gate_pass"];
  // Only an explicit false rejects the result; a gate of another kind, null included, lets it
  // count.
  return !(gate.isBool() && !gate.asBool());
}

// The part before the first colon, so "a:b:c" gives "a"; an id without a colon is answered whole.
std::string backendOfTargetId(std::string_view targetId) {
  std::size_t colon = targetId.find(':');
  return std::string(colon == std::string_view::npos ? targetId : targetId.substr(0, colon));
}

}  // namespace

// Role and pool are left out: they are equal for all cards of a group, and scoreBox states the
// pool once beside the list.
Map BoxCard::toJson() const {
  return Map{{"target", target}, {"unit", unit},           {"model", model},
             {"workload", workload}, {"variant_id", variantId}, {"precision", precision},
             {"solo_tops", soloTops}};
}

// The PCI vendor code in the device id decides first: "pci-10de-..." gives the field "10de" and so
// "nvidia". An id of another form, or a code not in the table, falls back to the first word of the
// model name in lower case. An empty string means the vendor is unknown.
std::string vendorOf(const TargetDevice& device) {
  static constexpr std::pair<std::string_view, const char*> kPci[] = {
      {"10de", "nvidia"}, {"1002", "amd"}, {"1022", "amd"}, {"8086", "intel"}};
  std::string_view id = device.id;
  if (id.starts_with("pci-")) {
    std::string_view rest = id.substr(4);
    std::string_view field = rest.substr(0, rest.find('-'));
    for (const auto& [code, vendor] : kPci)
      if (field == code) return vendor;
  }
  std::string_view model = trim(device.model);
  if (model.empty()) return {};
  std::string word(model.substr(0, model.find_first_of(" \t\n\r\f\v")));
  // Runs after the cut to one word and removes each "(R)" in it, so "Intel(R) Core" gives "intel",
  // the same pool name as the PCI table.
  for (std::size_t at; (at = word.find("(R)")) != std::string::npos;) word.erase(at, 3);
  return lower(std::move(word));
}

// The pool is the vendor name, and only cards of one role and one pool are run together. No pool
// means the target takes no part: CPUs, targets without a device, GPUs that are not of kind
// "dgpu", and devices of unknown vendor. The device kind is not checked for other roles.
std::optional<std::string> boxPool(std::string_view role, const std::optional<TargetDevice>& device) {
  if (role == "cpu" || !device) return std::nullopt;
  if (role == "gpu" && device->kind != "dgpu") return std::nullopt;
  std::string vendor = vendorOf(*device);
  if (vendor.empty()) return std::nullopt;
  return vendor;
}

// The number after the last '#', used to sort cards: "x#2" and "x# +2" both give 2. Without a '#',
// with trailing characters as in "x#2b", or when the number overflows, the answer is 0, so such
// cards sort along with card 0.
std::int64_t cardNo(std::string_view unitKey) {
  std::size_t hash = unitKey.rfind('#');
  if (hash == std::string_view::npos) return 0;
  std::string_view rest = trim(unitKey.substr(hash + 1));
  if (!rest.empty() && rest.front() == '+') rest.remove_prefix(1);
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), n);
  if (ec != std::errc() || end != rest.data() + rest.size() || rest.empty()) return 0;
  return n;
}

// Picks one best target per physical card and gathers the cards by role and pool. A target needs a
// finite peak figure, a unit, a pool and a matching peak entry, or it is passed over. Groups come
// out in the order their first card appears in the scores.
std::vector<BoxGroup> boxCards(const List& entries, const Map& scores, const TextByTarget& units,
                               const TextByTarget& models, const TextByTarget& pools) {
  struct Pending {
    std::string role, pool;
    std::vector<BoxCard> cards;
  };
  std::vector<Pending> groups;
  for (const auto& [targetId, targetScores] : mapAt(scores, "targets")) {
    const Value& role = targetScores["role"];
    const Value& peak = targetScores["peak"];
    if (!role.isString() || role.asString() == "cpu") continue;
    if (!peak.isMap() || !numberOf(peak["tops"])) continue;
    auto unit = units.find(targetId);
    auto pool = pools.find(targetId);
    if (unit == units.end() || pool == pools.end()) continue;
    // The peak score is traced back to its entry because only the entry carries the variant id,
    // which the box job needs to run the same work again. The first match wins.
    const Value* match = nullptr;
    for (const Value& e : entries) {
      if (e["target"] == Value(targetId) && e["kind"] == Value("peak") && e["workload"] == peak["workload"] &&
          e["precision"] == peak["precision"]) {
        match = &e;
        break;
      }
    }
    if (!match) continue;
    BoxCard card;
    card.role = role.asString();
    card.target = targetId;
    card.unit = unit->second;
    card.workload = textOr(peak["workload"]);
    card.variantId = textOr((*match)["variant_id"]);
    card.precision = textOr(peak["precision"]);
    card.soloTops = peak["tops"].asDouble();
    auto model = models.find(targetId);
    card.model = model == models.end() ? std::string() : model->second;
    card.pool = pool->second;

    auto g = std::find_if(groups.begin(), groups.end(),
                          [&](const Pending& p) { return p.role == card.role && p.pool == card.pool; });
    if (g == groups.end()) {
      groups.push_back(Pending{card.role, card.pool, {}});
      g = groups.end() - 1;
    }
    // Two targets can share one unit, for instance when two engines drive the same card. Running
    // both would load the card twice, so only the faster one stays; on a tie the earlier one does.
    auto same = std::find_if(g->cards.begin(), g->cards.end(), [&](const BoxCard& c) { return c.unit == card.unit; });
    if (same == g->cards.end()) {
      g->cards.push_back(std::move(card));
    } else if (card.soloTops > same->soloTops) {
      *same = std::move(card);
    }
  }
  // One card alone makes no total. This must precede the count of groups per role below, or a
  // dropped single card would still force the longer names.
  std::erase_if(groups, [](const Pending& p) { return p.cards.size() < 2; });
  std::vector<BoxGroup> out;
  for (Pending& p : groups) {
    // With two groups left in a role the names become "gpu-nvidia" and "gpu-amd"; a sole group is
    // plain "gpu". Moving p.cards out leaves p.role intact, so later rounds still count correctly.
    auto sharing = std::count_if(groups.begin(), groups.end(), [&](const Pending& q) { return q.role == p.role; });
    BoxGroup group{sharing >= 2 ? p.role + "-" + p.pool : p.role, std::move(p.cards)};
    std::stable_sort(group.cards.begin(), group.cards.end(),
                     [](const BoxCard& a, const BoxCard& b) { return cardNo(a.unit) < cardNo(b.unit); });
    out.push_back(std::move(group));
  }
  return out;
}

// The future is shared because every armed card waits on the same window. Members are initialised
// in declaration order, so promise_ has to be declared before window_.
BoxBarrier::BoxBarrier(std::int64_t parties, std::function<std::int64_t()> nowUs)
    : parties_(parties), nowUs_(std::move(nowUs)), window_(promise_.get_future().share()) {}

// Registers the caller and answers at once without waiting; the caller blocks on the future
// itself.
std::shared_future<BoxWindow> BoxBarrier::arm() {
  arrive();
  return window_;
}

// Counts one party, and the last one sets the window. With two parties, a second arrival at
// 10,000,000 us gives the window 10,500,000 to 15,500,000 us. Further calls change nothing: the
// count stops at parties_, and set_ keeps the promise from being fulfilled twice, which would
// throw.
void BoxBarrier::arrive() {
  std::lock_guard lock(mutex_);
  if (arrived_ < parties_) ++arrived_;
  if (arrived_ >= parties_ && !set_) {
    set_ = true;
    std::int64_t start = nowUs_() + kWindowLeadUs;
    promise_.set_value(BoxWindow{start, start + kWindowUs});
  }
}

std::int64_t BoxBarrier::arrived() const {
  std::lock_guard lock(mutex_);
  return arrived_;
}

// Results are matched to cards by position, so each attempt must list them in the order of cards.
// For example, solo figures of 100 and 100 with attempt sums of 190, 192 and 188 give tops 190 and
// scaling 95 %; the spread 4 / 190 is about 2.1 %, above the 2 % limit, so stable is false.
Map scoreBox(const std::vector<BoxCard>& cards, const List& attempts) {
  std::vector<const List*> counted;
  for (const Value& attempt : attempts) {
    if (!attempt.isList()) continue;
    const List& results = attempt.asList();
    // The empty case needs its own test, since all_of is true for an empty list and would count an
    // attempt that measured nothing.
    if (results.size() != cards.size() || results.empty()) continue;
    if (std::all_of(results.begin(), results.end(), counts)) counted.push_back(&results);
  }

  std::string model = cards.empty() ? std::string() : cards.front().model;
  for (const BoxCard& c : cards)
    if (c.model != model) model = "mixed";
  std::vector<std::pair<std::string, std::string>> configs;
  for (const BoxCard& c : cards) {
    // The backend is part of the key, so two cards of equal precision on different backends are
    // reported as "mixed" too. The precision alone is shown when all cards agree on both.
    std::pair<std::string, std::string> key{c.precision, backendOfTargetId(c.target)};
    if (std::find(configs.begin(), configs.end(), key) == configs.end()) configs.push_back(std::move(key));
  }
  List perCard;
  for (const BoxCard& c : cards) perCard.push_back(c.toJson());

  Map out{{"cards", static_cast<std::int64_t>(cards.size())},
          {"pool", cards.empty() ? std::string() : cards.front().pool},
          {"model", model},
          {"config", configs.size() == 1 ? configs.front().first : std::string("mixed")},
          {"per_card", std::move(perCard)},
          {"attempts", static_cast<std::int64_t>(attempts.size())},
          {"counted", static_cast<std::int64_t>(counted.size())}};
  // The map keeps its descriptive fields here, with a null figure and a reason that boxLine prints
  // in place of the total.
  if (counted.empty()) {
    out.set("tops", Value());
    out.set("why", "no attempt where every card ran and passed");
    return out;
  }
  std::vector<double> sums;
  for (const List* results : counted) {
    double sum = 0.0;
    for (const Value& r : *results) sum += r["tops"].asDouble();
    sums.push_back(sum);
  }
  double median = pyMedian(sums);
  double soloSum = 0.0;
  for (const BoxCard& c : cards) soloSum += c.soloTops;
  auto [lo, hi] = std::minmax_element(sums.begin(), sums.end());
  // One counted attempt can't show a spread, so it is never called stable. The test for a positive
  // median comes before the division.
  bool stable = sums.size() >= 2 && median > 0.0 && (*hi - *lo) / median <= 0.02;
  // Each card's median is taken on its own, so these figures need not add up to tops: attempts
  // (100, 80), (80, 100) and (90, 100) give card medians 90 and 100, but a median sum of 180. The
  // order equals that of per_card, and cardsViews pairs the two lists by index.
  List cardTops;
  for (std::size_t k = 0; k < cards.size(); ++k) {
    std::vector<double> tops;
    for (const List* results : counted) tops.push_back((*results)[k]["tops"].asDouble());
    cardTops.push_back(pyMedian(tops));
  }
  out.set("tops", median);
  out.set("solo_sum_tops", soloSum);
  out.set("scaling_pct", soloSum > 0.0 ? Value(100.0 * median / soloSum) : Value());
  out.set("stable", stable);
  out.set("card_tops", std::move(cardTops));
  return out;
}

// Runs the groups one after another and answers a map from group name to cards, attempts and
// score, or nothing when no attempt was made. The clock and sleep arguments serve the spacing
// between attempts, while the context's wall clock serves the windows. A stop request ends the
// stage early but keeps what has been measured; an exception from a card leaves the function.
std::optional<Map> boxStage(const List& entries, const Map& scores, const std::vector<Target>& targets,
                            const RunConfig& config, const RunContext& context, const EventSink& onEvent,
                            const StopRequestedFn& stopRequested, const std::function<double()>& clock,
                            const std::function<void(double)>& sleep) {
  TextByTarget units, models, pools;
  for (const Target& t : targets) {
    units[t.id()] = t.unit();
    models[t.id()] = t.device.model;
    // A target without a pool gets no entry, which is how boxCards knows to leave it out.
    if (auto pool = boxPool(t.role, t.device)) pools[t.id()] = *pool;
  }
  std::vector<BoxGroup> groups = boxCards(entries, scores, units, models, pools);
  if (groups.empty()) return std::nullopt;
  // Tested after the grouping, so a machine without two matching cards gets no note about a
  // skipped stage.
  if (!context.executorFactory) {
    onEvent(LogEvent("box total skipped: this runner cannot run cards at the same time"));
    return std::nullopt;
  }
  std::shared_ptr<RunClock> wall = context.clock ? context.clock : systemRunClock();
  auto stopNow = [&] { return stopRequested && stopRequested(); };

  Map results;
  for (const BoxGroup& group : groups) {
    const std::vector<BoxCard>& cards = group.cards;
    const std::string& role = cards.front().role;
    const std::string roleLabel = roleLabelOf(role);
    const std::int64_t n = static_cast<std::int64_t>(cards.size());

    // The group's further executors, closed however the stage ends (closing
    // never throws).
    std::vector<RunExecutor> further;
    auto closeFurther = [&further]() noexcept {
      for (RunExecutor& e : further) e.close();
      further.clear();
    };
    // Set up before the factory is called, so executors already made are closed even when a later
    // factory call throws.
    ScopeGuard closeFurtherOnExit(closeFurther);
    // Card i runs on executors[i]. The first is the context's own and is not closed here; the
    // others are handles shared with further.
    std::vector<RunExecutor> executors{context.executor};
    for (std::int64_t i = 1; i < n; ++i) {
      further.push_back(context.executorFactory());
      executors.push_back(further.back());
    }

    List attempts;
    // Kept per group, so the first attempt of a group starts without a wait. Spacing counts from
    // start to start: with 10 s, an attempt begun at 100 and finished at 107 leaves about 3 s to
    // wait.
    std::optional<double> lastStart;
    for (int m = 1; m <= kBoxAttempts; ++m) {
      if (stopNow()) break;
      bool stopped = false;
      if (lastStart) {
        while (true) {
          double remaining = context.minAttemptSpacing - (clock() - *lastStart);
          if (!(remaining > 0.0)) break;
          if (stopNow()) {
            stopped = true;
            break;
          }
          sleep(std::min(remaining, kSpacingSliceSeconds));
        }
      }
      if (stopped || stopNow()) break;
      lastStart = clock();

      const std::string model = cards.front().model.empty() ? roleLabel : cards.front().model;
      // The escaped bytes are UTF-8 for the multiplication sign and the middle dot, giving a
      // target name such as "2 × GPU" when the first card has no model name.
      onEvent(StepEvent(-1, Map{{"kind", "box"},
                                {"phase", "box"},
                                {"role", role},
                                {"workload_name", "Box total"},
                                {"target_name", std::to_string(n) + " \xC3\x97 " + model},
                                {"unit", cards.front().unit},
                                {"attempt", m},
                                {"repeats", kBoxAttempts},
                                {"label", "Box total \xC2\xB7 " + std::to_string(n) + " " + roleLabel +
                                              "s at once \xC2\xB7 attempt " + std::to_string(m) + "/" +
                                              std::to_string(kBoxAttempts)}}));

      // A fresh barrier per attempt, as one barrier can give out only one window.
      BoxBarrier barrier(n, [wall] { return wall->wallUs(); });
      // Each thread writes only its own slot, and the slots are read after the joins, so no lock
      // is needed. A slot left null stands for a card that gave no result.
      std::vector<Value> cardResults(cards.size());
      std::vector<std::exception_ptr> failures(cards.size());
      std::vector<std::thread> threads;
      threads.reserve(cards.size());
      for (std::size_t i = 0; i < cards.size(); ++i) {
        // Only i is captured by value, since the loop changes it; everything else is used by
        // reference and must live until the joins below.
        threads.emplace_back([&, i] {
          const BoxCard& card = cards[i];
          auto armed = std::make_shared<std::atomic<bool>>(false);
          try {
            Job job;
            auto t = std::find_if(targets.begin(), targets.end(), [&](const Target& x) { return x.id() == card.target; });
            job.backend = t != targets.end() ? t->backend : backendOfTargetId(card.target);
            job.target = card.target;
            job.workload = card.workload;
            job.variantId = card.variantId;
            job.cfg = config.measure;
            // A card that armed twice would be counted as two. With two cards that would open the
            // window while the other was still getting ready, so the second call throws instead.
            BoxArmFn arm = [&barrier, armed]() -> std::shared_future<BoxWindow> {
              if (armed->exchange(true)) throw StateError("card armed twice");
              return barrier.arm();
            };
            AttemptResultPtr outcome = executors[i].box().runBox(job, arm, stopRequested);
            // Any other outcome, or a finished one without stats, leaves the slot null and the
            // attempt uncounted in scoreBox.
            if (outcome && outcome->kind() == AttemptResult::Kind::Done) {
              const auto& done = static_cast<const AttemptDone&>(*outcome);
              if (done.stats) cardResults[i] = *done.stats;
            }
          } catch (...) {
            // An exception that left the thread function would end the process, so it is kept here
            // and rethrown on the driver's thread.
            failures[i] = std::current_exception();
          }
          // A card that never armed still counts as arrived, so the armed
          // cards are released whatever became of this one.
          if (!armed->load()) barrier.arrive();
        });
      }
      // All threads are joined before anything is rethrown, because they use the barrier and
      // vectors of this scope. If several cards failed, the first in card order is reported.
      for (std::thread& t : threads) t.join();
      for (const std::exception_ptr& f : failures)
        if (f) std::rethrow_exception(f);  // the guard closes the further executors

      // Looser than the test in scoreBox: it asks only for a result map from each card. An attempt
      // with a failed gate can therefore log a total and still not count.
      bool complete = std::all_of(cardResults.begin(), cardResults.end(), [](const Value& r) { return r.isMap(); });
      std::string line = "box total " + roleLabel + " attempt " + std::to_string(m) + ": ";
      if (complete) {
        double total = 0.0;
        for (const Value& r : cardResults) total += r["tops"].isNumber() ? r["tops"].asDouble() : 0.0;
        line += fixedAwayFromZero(total, 1) + " TOPS";
      } else {
        line += "a card failed";
      }
      // Failed cards stay in the list as null, which keeps its length equal to the number of cards
      // and its positions aligned with them.
      attempts.push_back(List(cardResults.begin(), cardResults.end()));
      onEvent(LogEvent(line));
    }
    // Closes this group's further executors before the next group makes its own. The list is
    // emptied, so the guard finds nothing left to close.
    closeFurther();

    if (!attempts.empty()) {
      List cardJson;
      for (const BoxCard& c : cards) cardJson.push_back(c.toJson());
      // The score has to be computed before attempts is moved into the result map.
      Map score = scoreBox(cards, attempts);
      results.set(group.name, Map{{"cards", std::move(cardJson)}, {"attempts", std::move(attempts)}, {"score", std::move(score)}});
    }
    if (stopNow()) break;
  }
  if (results.empty()) return std::nullopt;
  return results;
}

// ---- card views ----

std::optional<double> CardRow::worstPct() const {
  if (soloPct && boxPct) return std::min(*soloPct, *boxPct);
  if (soloPct) return soloPct;
  return boxPct;
}

std::string roleLabelOf(std::string_view role) {
  if (role == "cpu") return "CPU";
  if (role == "gpu") return "GPU";
  if (role == "npu") return "NPU";
  return upper(std::string(role));
}

std::string vendorLabel(std::string_view pool) {
  if (pool == "nvidia") return "NVIDIA";
  if (pool == "amd") return "AMD";
  if (pool == "intel") return "Intel";
  return std::string(pool);
}

// Builds one table per group of like cards from a record alone. Unlike boxCards it keeps cards
// without a peak figure, as rows with empty values, so a card that failed still shows up.
std::vector<CardsView> cardsViews(const Value& record) {
  const Map& scores = mapOr(record["scores"]);
  const Map& targetScores = mapAt(scores, "targets");
  const Map& boxes = mapAt(scores, "box");

  UnitsByTarget unitOf;
  std::unordered_map<std::string, std::optional<std::string>> poolById;
  try {
    unitOf = unitByTarget(record);
    for (const Value& t : listOr(record["targets"])) {
      if (!t.isMap() || !t["id"].isString() || !t["role"].isString()) continue;
      poolById[t["id"].asString()] = boxPool(t["role"].asString(), TargetDevice::fromJson(t["device"]));
    }
  } catch (const TypeError&) {
    return {};  // a device whose fields are of the wrong kind: no views rather than a failure
  }

  struct UnitBest {
    Unit unit;
    std::string target;
    std::optional<double> tops;
    std::optional<std::string> pool;
    std::optional<double> boxTops;
  };
  std::vector<CardsView> views;
  for (std::string_view role : {"gpu", "npu"}) {
    std::vector<UnitBest> best;
    for (const auto& [targetId, ts] : targetScores) {
      if (ts["role"] != Value(role)) continue;
      const Unit* unit = unitOf.find(targetId);
      if (!unit) continue;
      std::optional<double> tops = numberOf(ts["peak"]["tops"]);
      // Targets on the same unit are merged into one row that names the fastest of them. A missing
      // figure never replaces a present one.
      auto it = std::find_if(best.begin(), best.end(), [&](const UnitBest& b) { return b.unit.id == unit->id; });
      if (it == best.end()) {
        best.push_back(UnitBest{*unit, targetId, tops, std::nullopt, std::nullopt});
        it = best.end() - 1;
      } else if (tops && (!it->tops || *it->tops < *tops)) {
        it->target = targetId;
        it->tops = tops;
      }
      auto pool = poolById.find(targetId);
      it->pool = pool == poolById.end() ? std::nullopt : pool->second;
    }

    std::vector<std::pair<std::string, std::vector<std::size_t>>> byPool;
    for (std::size_t i = 0; i < best.size(); ++i) {
      if (!best[i].pool) continue;
      auto p = std::find_if(byPool.begin(), byPool.end(), [&](const auto& e) { return e.first == *best[i].pool; });
      if (p == byPool.end()) {
        byPool.emplace_back(*best[i].pool, std::vector<std::size_t>{});
        p = byPool.end() - 1;
      }
      p->second.push_back(i);
    }
    // The same order as in boxCards: groups of one go first, then the rest are counted, so the
    // names formed below match the keys under "box".
    std::erase_if(byPool, [](const auto& e) { return e.second.size() < 2; });
    const std::size_t multiPools = byPool.size();

    struct Group {
      std::optional<std::string> pool;
      std::vector<std::size_t> members;
    };
    std::vector<Group> groups;
    for (auto& [pool, members] : byPool) groups.push_back(Group{pool, members});
    // When no pool has two cards but the record still holds a box result under the plain role
    // name, all units of the role form one group, so that the result is shown.
    if (groups.empty()) {
      const Value* roleBox = boxes.find(role);
      bool hasBox = roleBox && roleBox->isMap() && !roleBox->asMap().empty();
      if (hasBox && best.size() >= 2) {
        Group all;
        for (std::size_t i = 0; i < best.size(); ++i) all.members.push_back(i);
        groups.push_back(std::move(all));
      }
    }

    for (Group& group : groups) {
      std::string name = (!group.pool || multiPools < 2) ? std::string(role) : std::string(role) + "-" + *group.pool;
      const Map& box = mapAt(boxes, name);
      std::vector<UnitBest> units;
      for (std::size_t i : group.members) units.push_back(best[i]);
      const List& perCard = listAt(box, "per_card");
      const List& cardTops = listAt(box, "card_tops");
      // When no attempt counted, the score has no card_tops; the loop then does not run and the
      // box figures stay empty.
      for (std::size_t k = 0; k < std::min(perCard.size(), cardTops.size()); ++k) {
        const Value& unitKey = perCard[k]["unit"];
        if (!unitKey.isString() || !cardTops[k].isNumber()) continue;
        for (UnitBest& u : units)
          if (u.unit.id == unitKey.asString()) u.boxTops = cardTops[k].asDouble();
      }
      // Ties in the card number are broken by id, so the row order does not depend on the order in
      // the record.
      std::stable_sort(units.begin(), units.end(), [](const UnitBest& a, const UnitBest& b) {
        std::int64_t na = cardNo(a.unit.id), nb = cardNo(b.unit.id);
        if (na != nb) return na < nb;
        return a.unit.id < b.unit.id;
      });

      // Compares a card with those of the same model in its group, itself included; the member
      // pointer selects the solo or the box figure. Figures of 100, 98 and 70 have the median 98,
      // so the last card gets about 71 %. Fewer than two figures, or a median that is not
      // positive, give no percentage.
      auto pctOf = [&](const UnitBest& u, std::optional<double> UnitBest::*field) -> std::optional<double> {
        if (!(u.*field)) return std::nullopt;
        std::vector<double> values;
        for (const UnitBest& other : units)
          if (other.unit.model == u.unit.model && (other.*field)) values.push_back(*(other.*field));
        if (values.size() < 2) return std::nullopt;
        double median = pyMedian(values);
        if (!(median > 0.0)) return std::nullopt;
        return 100.0 * *(u.*field) / median;
      };
      CardsView view;
      view.role = std::string(role);
      for (const UnitBest& u : units) {
        view.rows.push_back(CardRow{u.unit.name, u.unit.model, u.target, u.tops, u.boxTops,
                                    pctOf(u, &UnitBest::tops), pctOf(u, &UnitBest::boxTops)});
      }
      if (!box.empty()) view.box = box;
      views.push_back(std::move(view));
    }
  }
  return views;
}

// One line for a group's result, such as "NVIDIA GPU total 190.0 TOPS · 2 × cards · INT8 · 95 %
// scaling" for mixed models. Scaling is left out when it is null, and "unstable" is added only for
// an explicit false.
std::string boxLine(std::string_view role, const Map& box) {
  std::string head;
  const Value* pool = box.find("pool");
  if (pool && pool->isString() && !pool->asString().empty()) head = vendorLabel(pool->asString()) + " ";
  head += roleLabelOf(role) + " total";
  const Value* tops = box.find("tops");
  if (tops && tops->isNumber()) {
    const Value* modelValue = box.find("model");
    std::string model = modelValue && modelValue->isString() ? modelValue->asString() : std::string();
    std::string modelText = (model != "mixed" && !model.empty()) ? shortModel(model) : std::string("cards");
    const Value* cards = box.find("cards");
    const Value* configValue = box.find("config");
    std::string line = head + " " + fixedAwayFromZero(tops->asDouble(), 1) + " TOPS \xC2\xB7 " +
                       (cards ? pyStr(*cards) : std::string("None")) + " \xC3\x97 " + modelText + " \xC2\xB7 " +
                       upper(configValue && configValue->isString() ? configValue->asString() : pyStr(configValue ? *configValue : Value()));
    const Value* scaling = box.find("scaling_pct");
    if (scaling && scaling->isNumber()) line += " \xC2\xB7 " + fixedAwayFromZero(scaling->asDouble(), 0) + " % scaling";
    const Value* stable = box.find("stable");
    if (stable && stable->isBool() && !stable->asBool()) line += " \xC2\xB7 unstable";
    return line;
  }
  const Value* why = box.find("why");
  return head + ": " + (why && why->isString() ? why->asString() : std::string("not measured"));
}

std::string flagLine(const CardRow& row) {
  std::optional<double> worst = row.worstPct();
  // Callers must pick rows where worstPct has a value; one without it throws, as there would be no
  // figure to print.
  if (!worst) throw ArgumentError("flagLine needs a row with a percentage");
  std::string line = row.name;
  if (!row.model.empty()) line += " (" + row.model + ")";
  return line + ": " + fixedAwayFromZero(*worst, 0) +
         " % of the identical cards' median \xE2\x80\x94 check its cooling, power and PCIe link";
}

// Rounds the exact value of the double, with halves going away from zero: 0.25 at one decimal
// gives "0.3". Scaling in floating point would be wrong near a half: 0.15 is stored slightly below
// 0.15 and gives "0.1" here, while 0.15 * 10 rounds to 1.5 and would give "0.2".
std::string fixedAwayFromZero(double x, int decimals) {
  if (!std::isfinite(x) || decimals < 0) return pyFixed(x, std::max(decimals, 0));
  ExactRational exact = exactRational(std::fabs(x));
  BigInt scaled = exact.numerator;
  scaled.mulPow10(static_cast<unsigned>(decimals));
  BigInt q, r;
  BigInt::divMod(scaled, exact.denominator, q, r);
  // Compares twice the remainder with the denominator, which tests for a half or more without a
  // division.
  if (r + r >= exact.denominator) q = q + BigInt(1);
  std::string digits = q.toString();
  if (decimals > 0) {
    // Pads with zeros so that a digit stands before the point: 0.25 at one decimal yields "3",
    // padded to "03" and then "0.3".
    if (digits.size() <= static_cast<std::size_t>(decimals))
      digits.insert(0, static_cast<std::size_t>(decimals) + 1 - digits.size(), '0');
    digits.insert(digits.size() - static_cast<std::size_t>(decimals), ".");
  }
  // The sign is taken from x but dropped when all digits are zero, so -0.04 at one decimal prints
  // "0.0" and not "-0.0".
  bool negative = std::signbit(x) && !q.isZero();
  return negative ? "-" + digits : digits;
}

}  // namespace velkora
