/*
 * Carries a benchmark run from discovery to its finished record. The driver finds the targets,
 * plans the steps, checks and verifies files, compiles where a backend asks for it, then measures
 * in passes, one attempt per step and pass, before scoring and the optional box stage. Its
 * journal, keyed by step index, is the shared state from which the later stages decide what to
 * repeat and what to report. A stop request ends the measuring but still yields a record without
 * scores, while an exception closes the executor on its way out. Around the driver sit a queue
 * that copies events for another thread and a wrapper that runs everything on a thread of its own.
 */
#include "velkora/run/runner.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <limits>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>

#include "velkora/definitions/attempt_rules.hpp"
#include "velkora/definitions/journal.hpp"
#include "velkora/definitions/known_crashes.hpp"
#include "velkora/definitions/local_only.hpp"
#include "velkora/formats/errors.hpp"
#include "velkora/formats/scope_guard.hpp"
#include "velkora/run/box.hpp"
#include "velkora/scoring/entries.hpp"
#include "velkora/scoring/results.hpp"
#include "velkora/scoring/run_timing.hpp"
#include "velkora/scoring/scoring.hpp"
#include "velkora/stats/clean.hpp"
#include "velkora/store/verify.hpp"

namespace velkora {

// ---- executor handle, clock ----

Executor& RunExecutor::executor() const {
  if (!run_) throw StateError("no executor");
  return *run_;
}

// Checks its own pointer rather than run_, so a handle that can run ordinary jobs may still throw
// here.
BoxExecutor& RunExecutor::box() const {
  if (!box_) throw StateError("no executor");
  return *box_;
}

// An empty handle is left alone, which lets cleanup code call this without checking first.
void RunExecutor::close() const noexcept {
  if (!run_) return;
  try {
    run_->close();
  } catch (...) {  // close() is documented never to throw; a failing one must not mask the run's own error
  }
}

namespace {

// Durations come from the steady clock, so a change of the system time during a run cannot bend
// them; only the timestamps come from the system clock.
class SystemRunClock final : public RunClock {
 public:
  double monotonicSeconds() override {
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch());
    return static_cast<double>(us.count()) / 1e6;
  }
  void sleepSeconds(double seconds) override {
    // Written as a negated comparison so that NaN returns here too, along with zero and negative
    // values, instead of reaching llround.
    if (!(seconds > 0.0)) return;
    std::this_thread::sleep_for(std::chrono::microseconds(std::llround(seconds * 1e6)));
  }
  std::int64_t wallUs() override { return nowUs(); }
  std::chrono::system_clock::time_point wallNow() override { return std::chrono::system_clock::now(); }
};

}  // namespace

// One instance serves all callers. The class holds no state, and a function-local static is
// initialised once even if several threads arrive together.
std::shared_ptr<RunClock> systemRunClock() {
  static const std::shared_ptr<RunClock> clock = std::make_shared<SystemRunClock>();
  return clock;
}

// ---- attempt configuration and outcomes ----

MeasureConfig attemptConfig(const RunConfig& config, const Step& step, std::int64_t passIndex) {
  bool peak = step.workload->isPeak();
  MeasureConfig m = config.measure;
  // The caps for peak workloads only ever lower a setting: a configured minIters of 50 becomes 10,
  // while 4 stays 4.
  if (peak) {
    m = m.copyWith({.minIters = std::min<std::int64_t>(m.minIters, 10),
                    .probes = std::string("none"),
                    .warmupIters = std::min<std::int64_t>(m.warmupIters, 3)});
  }
  // A step with a single attempt keeps the configured minSeconds; the shorter or longer repeat
  // times below apply only when attempts are going to be combined.
  if (step.repeats <= 1) return m;
  m = m.copyWith({.minSeconds = peak ? config.repeatSeconds : config.networkSeconds});
  // passIndex counts from 0, so the accuracy evaluation and the probes run in the first attempt
  // only and later attempts just add timings.
  if (passIndex >= 1) m = m.copyWith({.eval = false, .probes = std::string("none")});
  return m;
}

// Reduces the result kinds to three outcomes: stopped, stats, or an error text. Callers test
// stopped first and then whether stats is set, so a result that leaves stats empty is treated as a
// failed attempt.
MeasuredAttempt measuredAttempt(const AttemptResult& result) {
  MeasuredAttempt out;
  switch (result.kind()) {
    case AttemptResult::Kind::Done: {
      const auto& done = static_cast<const AttemptDone&>(result);
      if (!done.stats) {
        out.error = kNoFailureText;
        break;
      }
      const Value* ips = done.stats->find("ips");
      const Value* error = done.stats->find("error");
      // Stats without a usable ips but with an error text are a failure: ips null with error "x"
      // becomes the error "x". If ips holds a value, the stats are kept even though an error
      // stands beside it.
      if ((!ips || ips->isNull()) && error && error->isString()) {
        out.error = error->asString();
        break;
      }
      out.stats = done.stats;
      out.rawOutput = done.rawOutput;
      break;
    }
    case AttemptResult::Kind::CrashedAfterPartial: {
      const auto& crashed = static_cast<const AttemptCrashedAfterPartial&>(result);
      // The speed was measured before the crash, so the attempt still counts as one with stats.
      // The crash is noted inside them, on a copy because the result is const, and out.error stays
      // empty.
      Map stats = crashed.stats;
      stats.set("error", "accuracy check " + crashed.message);
      out.stats = std::move(stats);
      break;
    }
    case AttemptResult::Kind::Crashed:
      out.error = static_cast<const AttemptCrashed&>(result).message;
      break;
    case AttemptResult::Kind::Error:
      out.error = static_cast<const AttemptError&>(result).message;
      break;
    case AttemptResult::Kind::Stopped:
      out.stopped = true;
      break;
  }
  return out;
}

// ---- the run ----

namespace {

// Upper limit of one sleep while waiting between attempts. It bounds how long a stop request can
// go unnoticed there.
constexpr double kSpacingSliceSeconds = 0.25;
// These texts end up both in the journal as the reason a step was settled and in its entry under
// "single_attempt".
constexpr const char* kCannotCount = "not repeated: attempt 1 cannot count toward any score";
constexpr const char* kUnderPeak = "not repeated: attempt 1 was under 90% of this engine's best peak configuration";
constexpr const char* kUnderNetwork = "not repeated: attempt 1 was under 85% of this network's best variant on this engine";

// Counts that grow with configured repeats saturate instead of overflowing.
std::int64_t addSat(std::int64_t a, std::int64_t b) {
  std::int64_t out;
  // An overflow upwards stays at the maximum, so the maximum plus 1 is still the maximum; an
  // overflow downwards gives 0.
  if (__builtin_add_overflow(a, b, &out)) return b > 0 ? std::numeric_limits<std::int64_t>::max() : 0;
  return out;
}

double secondsSinceEpoch(std::chrono::system_clock::time_point t) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch());
  return static_cast<double>(us.count()) / 1e6;
}

// A missing or null figure counts as 0 and so cannot raise the best of a group.
double numberOr0(const Value& v) { return v.isNumber() ? v.asDouble() : 0.0; }

// The state one call of the driver owns.
class Run {
 public:
  // Config, context and both callbacks are held by reference and must outlive this object.
  Run(const RunConfig& config, const RunContext& context, const EventSink& onEvent,
      const StopRequestedFn& stopRequested)
      : config_(config),
        context_(context),
        onEvent_(onEvent),
        stopRequested_(stopRequested),
        clock_(context.clock ? context.clock : systemRunClock()) {}

  Map run();

 private:
  void emit(const EngineEvent& event) {
    if (onEvent_) onEvent_(event);
  }
  bool stopNow() const { return stopRequested_ && stopRequested_(); }
  // Seconds since origin_, which run() sets once planning is over, so discovery and planning are
  // not part of it.
  double runClock() const { return clock_->monotonicSeconds() - origin_; }
  // The parameter extra is the finished share of the attempt under way. With 3 of 12 units done
  // and an attempt half through, the result is 3.5 / 12, about 0.29. The cap keeps an overshooting
  // count at 1.
  double fraction(double extra = 0.0) const {
    double f = (static_cast<double>(done_) + extra) / static_cast<double>(total_);
    return std::isnan(f) ? 1.0 : std::min(1.0, f);
  }
  void emitProgress(double extra = 0.0) { emit(ProgressEvent(fraction(extra))); }

  std::optional<std::string> crashReason(const Step& step) const {
    if (config_.includeKnownCrashes) return std::nullopt;
    return knownCrash(context_.system, step.backend->name(), step.target.role, step.variant, *step.workload);
  }

  void checkMissingFiles() const;
  void preparePass(const std::vector<std::size_t>& candidates);
  void passes();
  void settleAfterPass1();
  bool early(std::size_t j) const;
  bool spaced(std::size_t j);
  MeasuredAttempt measureStep(const Step& step, const MeasureConfig& cfg);

  std::optional<Map> combined(std::size_t j) const;
  Map entryOf(std::size_t j, const std::optional<std::string>& error) const;
  std::optional<std::string> errorOf(std::size_t j) const {
    const std::string* e = journal_->errors.find(static_cast<std::int64_t>(j));
    return e ? std::optional<std::string>(*e) : std::nullopt;
  }
  // Dereferences without a check, which holds because run() gives each step an empty list before
  // any pass begins.
  const List& attemptsOf(std::size_t j) const { return *journal_->attempts.find(static_cast<std::int64_t>(j)); }
  std::size_t crashedCount(std::size_t j) const {
    const List* c = journal_->crashed.find(static_cast<std::int64_t>(j));
    return c ? c->size() : 0;
  }

  const RunConfig& config_;
  const RunContext& context_;
  const EventSink& onEvent_;
  const StopRequestedFn& stopRequested_;
  std::shared_ptr<RunClock> clock_;

  // Zero point of runClock(), on the monotonic clock.
  double origin_ = 0.0;
  std::vector<Step> steps_;
  // Parallel to steps_: the same index means the same step.
  std::vector<std::optional<std::string>> crashReasons_;
  // Empty until the plan is known, because it is built from the step keys. Its maps are keyed by
  // the step's index in steps_.
  std::optional<RunJournal> journal_;
  std::unordered_map<std::string, ArrayMap> references_;  // CPU outputs by workload id
  // When the latest attempt of each step began; spacing is measured from start to start.
  StepMap<double> lastStart_;
  double idleSeconds_ = 0.0;
  // Progress units finished so far. Attempts that get dropped are added as well, so that the
  // fraction keeps pace with total_.
  std::int64_t done_ = 0;
  // The divisor in fraction(), therefore kept from being zero.
  std::int64_t total_ = 1;
  RunTiming timing_;
  bool stopped_ = false;
};

// Gathers the missing files of the whole plan and throws once with the full list, so the user need
// not find them one run at a time.
void Run::checkMissingFiles() const {
  std::set<std::string> seen;
  std::vector<std::string> missing;  // in the order the plan first needs them
  for (const Step& step : steps_) {
    if (!step.variant.availability) continue;
    for (const PackFile& file : step.workload->files(step.variant)) {
      std::error_code ec;
      // With the error code overload, a path that cannot be examined counts as missing instead of
      // throwing. The set lets a file shared by several steps appear once.
      if (std::filesystem::exists(file.path, ec) || !seen.insert(file.path.string()).second) continue;
      const std::filesystem::path relative = file.path.lexically_relative(context_.suite.folder);
      // A file inside the suite folder is listed relative to it. One outside would begin with
      // "..", and one with no relative form gives an empty path; both are listed in full.
      missing.push_back(relative.empty() || *relative.begin() == ".." ? file.path.string() : relative.string());
    }
  }
  if (!missing.empty()) throw MissingComponents(std::move(missing));
}

// Runs one job to its end on the run's executor. The prepare pass and the measuring passes both
// come through here and differ only in cfg.
MeasuredAttempt Run::measureStep(const Step& step, const MeasureConfig& cfg) {
  Job job;
  job.backend = step.backend->name();
  job.target = step.target.id();
  job.workload = step.workload->id;
  job.variantId = step.variant.id;
  job.cfg = cfg;
  // Without a reference file, the CPU output kept from pass 1 serves as the reference. A step that
  // runs before the CPU step of its workload therefore gets none.
  if (!step.workload->referencePath) {
    auto it = references_.find(step.workload->id);
    if (it != references_.end()) job.reference = it->second;
  }
  if (cfg.probes == "deep") {
    // Deep probes also name a variant of the rival target, the first one selected for it. With no
    // rival or no matching variant the job goes out without one.
    if (std::optional<Target> rival = step.backend->rivalTarget(step.target)) {
      std::vector<Variant> variants = selectVariants(*step.workload, *step.backend, *rival);
      if (!variants.empty()) job.rivalVariantId = variants.front().id;
    }
  }
  ProgressFn progress = [this](double f) { emitProgress(f); };
  AttemptResultPtr result = context_.executor.executor().run(job, progress, stopRequested_);
  // A null result is turned into an ordinary failed attempt, so the callers need no case for it.
  if (!result) return MeasuredAttempt{std::nullopt, std::string(kNoFailureText), false, std::nullopt};
  return measuredAttempt(*result);
}

// Crashed attempts hold no figures to combine, but their number still goes into keepCount and so
// affects how many of the good ones are used.
std::optional<Map> Run::combined(std::size_t j) const {
  const List& attempts = attemptsOf(j);
  return combineAttempts(attempts, keepCount(steps_[j], static_cast<std::int64_t>(attempts.size()),
                                             static_cast<std::int64_t>(crashedCount(j))));
}

Map Run::entryOf(std::size_t j, const std::optional<std::string>& error) const {
  Map entry = buildEntry(steps_[j], combined(j), error, std::nullopt);
  const List* crashed = journal_->crashed.find(static_cast<std::int64_t>(j));
  if (crashed && !crashed->empty()) entry.set("crashed_attempts", *crashed);
  return entry;
}

// Can be true only while exactly minRepeats attempts have been tried. With minRepeats 3 and
// repeats 5 it is decided after attempt 3. If true, no further attempt raises the count, so later
// passes get the same answer and skip the step; if false, attempt 4 moves the count past the test.
bool Run::early(std::size_t j) const {
  const Step& step = steps_[j];
  if (step.minRepeats >= step.repeats) return false;
  const std::int64_t* tried = journal_->tried.find(static_cast<std::int64_t>(j));
  if ((tried ? *tried : 0) != step.minRepeats) return false;
  bool crashedEarly = false;
  if (const List* crashed = journal_->crashed.find(static_cast<std::int64_t>(j))) {
    for (const Value& c : *crashed) {
      const Value& attempt = c["attempt"];
      // An entry without an attempt number gets 2^30, far above any usual minRepeats, so it is not
      // taken for an early crash.
      std::int64_t n = attempt.isInt() ? attempt.asInt() : (std::int64_t{1} << 30);
      if (n <= step.minRepeats) crashedEarly = true;
    }
  }
  std::vector<double> ips;
  for (const Value& a : attemptsOf(j)) {
    const Value& v = a["ips"];
    // NaN holds the place of an attempt without a figure, which keeps the list at one value per
    // attempt.
    ips.push_back(v.isNumber() ? v.asDouble() : std::numeric_limits<double>::quiet_NaN());
  }
  auto count = static_cast<std::size_t>(step.minRepeats);
  return settlesEarly(step.workload->isPeak() ? "peak" : "network", ips, crashedEarly, count, count);
}

// Waits until minAttemptSpacing has passed since the step's last start. The attempt's own time
// counts: with a spacing of 10 s and an attempt of 7 s, 3 s remain. Returns false only when a stop
// request cuts the wait short.
bool Run::spaced(std::size_t j) {
  const double* last = lastStart_.find(static_cast<std::int64_t>(j));
  if (!last) return true;
  while (true) {
    // Worked out afresh from the clock in each round, so a sleep that ran long or short corrects
    // itself.
    double remaining = context_.minAttemptSpacing - (runClock() - *last);
    if (!(remaining > 0.0)) return true;
    if (stopNow()) return false;
    double before = runClock();
    clock_->sleepSeconds(std::min(remaining, kSpacingSliceSeconds));
    // Adds the time that really passed, not the time asked for.
    idleSeconds_ += runClock() - before;
  }
}

// Compiles ahead of pass 1 by running each candidate with prepareOnly. A failure is only logged,
// and the step still gets its first attempt, where the error is recorded.
void Run::preparePass(const std::vector<std::size_t>& candidates) {
  MeasureConfig cfg = config_.measure.copyWith({.prepareOnly = true});
  for (std::size_t j : candidates) {
    if (stopNow()) {
      stopped_ = true;
      return;
    }
    const Step& step = steps_[j];
    Map doc = step.toJson();
    doc.set("label", "Preparing engines \xC2\xB7 " + step.label());
    doc.set("phase", "prepare");
    emit(StepEvent(static_cast<std::int64_t>(j), std::move(doc)));
    MeasuredAttempt a = measureStep(step, cfg);
    if (a.stopped) {
      stopped_ = true;
      return;
    }
    if (!a.stats) emit(LogEvent(step.label() + ": prepare failed (" + a.error.value_or(kNoFailureText) + ")"));
    // Counts a failed preparation too, since total_ holds one unit for each candidate.
    done_ = addSat(done_, 1);
    emitProgress();
  }
}

// Runs once, before the second pass, and drops the repeats of steps whose first attempt was far
// below the best of their group. It takes two loops because a group's best is known only after all
// its steps have been seen.
void Run::settleAfterPass1() {
  struct Candidate {
    std::size_t j;
    std::string group;
    double figure;
  };
  std::vector<Candidate> candidates;
  std::vector<std::pair<std::string, double>> best;
  for (std::size_t j = 0; j < steps_.size(); ++j) {
    // Steps that were skipped or failed have no attempt to compare, and a step already settled as
    // unable to count must not set the bar for others.
    if (attemptsOf(j).empty() || journal_->settled.contains(static_cast<std::int64_t>(j))) continue;
    const Step& step = steps_[j];
    bool peak = step.workload->isPeak();
    // Peak steps compete within a target, with the large tier in a group of its own, such as
    // "cuda:gpu0|large". Network steps compete only with variants of the same workload on the same
    // target.
    std::string group = peak ? step.target.id() + (step.workload->tier == "large" ? "|large" : "")
                             : step.target.id() + "|" + step.workload->id;
    double figure = numberOr0(attemptsOf(j).front()[peak ? "tops" : "ips"]);
    auto b = std::find_if(best.begin(), best.end(), [&](const auto& e) { return e.first == group; });
    if (b == best.end()) {
      best.emplace_back(group, 0.0);
      // Taken again because emplace_back may move the vector's storage and invalidate iterators.
      b = best.end() - 1;
    }
    if (figure > b->second) b->second = figure;
    candidates.push_back(Candidate{j, std::move(group), figure});
  }
  for (const Candidate& c : candidates) {
    const Step& step = steps_[c.j];
    // A step planned for one attempt may have set the best above, but it has no repeats to drop.
    if (step.repeats <= 1) continue;
    bool peak = step.workload->isPeak();
    double groupBest = std::find_if(best.begin(), best.end(), [&](const auto& e) { return e.first == c.group; })->second;
    // With a group best of 200, a peak step at 179 is dropped and one at 181 goes on, the limit
    // being 180; for a network the limit is 170. A group whose best is 0 has no yardstick and
    // keeps all its steps.
    if (!(groupBest > 0.0) || !(c.figure < (peak ? 0.90 : 0.85) * groupBest)) continue;
    std::string reason = peak ? kUnderPeak : kUnderNetwork;
    journal_->settled.set(static_cast<std::int64_t>(c.j), reason);
    // The dropped attempts count as done: with repeats 5, that adds 4.
    done_ = addSat(done_, step.repeats - 1);
    Map entry = buildEntry(step, combined(c.j), std::nullopt, std::nullopt);
    entry.set("single_attempt", reason);
    emit(EntryEvent(std::move(entry)));
  }
  emitProgress();
}

// Goes through all steps once per pass instead of finishing one step at a time, which spreads the
// attempts of a step over the run.
void Run::passes() {
  std::int64_t count = 1;
  for (const Step& s : steps_) count = std::max(count, s.repeats);
  for (std::int64_t i = 0; i < count && !stopped_; ++i) {
    journal_->pass = i;
    if (i == 1) settleAfterPass1();
    for (std::size_t j = 0; j < steps_.size(); ++j) {
      Step& step = steps_[j];
      const auto index = static_cast<std::int64_t>(j);
      if (i >= step.repeats || journal_->skipped.contains(index) || journal_->settled.contains(index)) continue;
      if (early(j)) continue;
      // No stored attempt after the first pass means the first one failed, and such a step is not
      // tried again.
      if (i > 0 && attemptsOf(j).empty()) continue;
      // Asked only once there is work to do, so a stop request that arrives when just skipped
      // steps remain does not mark the run as stopped.
      if (stopNow()) {
        stopped_ = true;
        return;
      }
      // A combination known to crash is not started at all. It is recorded as skipped in the first
      // pass, and all its planned attempts count as done.
      if (i == 0 && crashReasons_[j]) {
        journal_->skipped.set(index, *crashReasons_[j]);
        done_ = addSat(done_, step.repeats);
        emit(EntryEvent(buildEntry(step, std::nullopt, std::nullopt, crashReasons_[j])));
        continue;
      }
      if (i > 0 && !spaced(j)) {
        stopped_ = true;
        return;
      }
      // Taken before the attempt, as spaced() measures from start to start.
      lastStart_.set(index, runClock());
      step.attempt = i + 1;
      emit(StepEvent(index, step.toJson()));
      // Names the running attempt, counted from 1, and is cleared as soon as measureStep returns.
      journal_->inFlight = AttemptInFlight{index, i + 1};

      MeasureConfig cfg = attemptConfig(config_, step, i);
      double started = runClock();
      MeasuredAttempt a = measureStep(step, cfg);
      journal_->inFlight.reset();
      // A stopped attempt leaves nothing behind: no timing, no tried count, no error.
      if (a.stopped) {
        stopped_ = true;
        return;
      }
      timing_.attempt(step.target.id(), a.stats ? &*a.stats : nullptr, runClock() - started);
      // Must be set before early() is asked below, because that compares this count with
      // minRepeats.
      journal_->tried.set(index, i + 1);
      if (a.stats && i == 0) {
        // The raw output is taken out before the stats are stored. For a CPU target it is kept
        // apart as the workload's reference, and the first CPU step to deliver one wins.
        a.stats->erase("_raw_output");
        if (step.target.role == "cpu" && a.rawOutput && !references_.contains(step.workload->id))
          references_.emplace(step.workload->id, *a.rawOutput);
      }
      if (!a.stats) {
        std::string why = a.error.value_or(kNoFailureText);
        // A later failure is listed beside the good attempts, and the step goes on. A failure of
        // the first attempt becomes the step's error and ends it.
        if (i > 0) {
          journal_->crashed[index].push_back(Map{{"attempt", i + 1}, {"why", why}});
        } else {
          journal_->errors.set(index, why);
        }
      } else {
        journal_->attempts[index].push_back(*a.stats);
      }

      done_ = addSat(done_, 1);
      bool settledEarly = early(j);
      // With repeats 5 and minRepeats 3, the 2 attempts that will not run are added here.
      if (settledEarly) done_ = addSat(done_, step.repeats - step.minRepeats);
      emitProgress();

      // The step is complete after its last attempt, after a failed first one, or when it settled
      // early, so the full entry goes out now.
      if (i + 1 == step.repeats || (i == 0 && !a.stats) || settledEarly) {
        emit(EntryEvent(entryOf(j, errorOf(j))));
      } else if (i > 0 && !a.stats) {
        // a failed later attempt shows in the step's final entry
      } else if (i > 0) {
        // Carries this attempt's figures alone, not the combination so far; the flag marks it as
        // not yet final.
        Map entry = buildEntry(step, combineAttempts(List{*a.stats}, std::nullopt), std::nullopt, std::nullopt);
        entry.set("provisional", true);
        entry.set("attempt", i + 1);
        entry.set("attempts_planned", step.repeats);
        emit(EntryEvent(std::move(entry)));
      } else {
        Map entry = buildEntry(step, combined(j), std::nullopt, std::nullopt);
        // Repeats are dropped only if the entry fails both forms of the eligibility check, as no
        // number of further attempts would then give it a score.
        if (!eligible(Value(entry), "any") && !eligible(Value(entry), "any", true)) {
          journal_->settled.set(index, kCannotCount);
          entry.set("single_attempt", kCannotCount);
          done_ = addSat(done_, step.repeats - 1);
          emitProgress();
        } else {
          entry.set("provisional", true);
        }
        emit(EntryEvent(std::move(entry)));
      }
    }
  }
}

Map Run::run() {
  // Closes the run's executor when the run leaves by an exception.
  ScopeGuard closeOnFailure([this] { context_.executor.close(); });
  const auto startTime = clock_->wallNow();

  std::vector<Backend*> backends;
  for (const auto& b : context_.backends) backends.push_back(b.get());
  Discovery discovery = discover(config_, backends);
  // Each available backend gets an identifier of its own, before any job is run.
  if (context_.hooks.setRunId) {
    for (Backend* b : discovery.available) context_.hooks.setRunId(*b, uuid4());
  }
  for (const std::string& note : discovery.notes) emit(LogEvent("skipped " + note));

  steps_ = plan(config_, context_.suite, discovery.pairs);
  // Done before the plan is announced, so missing files end the run before anything is measured.
  checkMissingFiles();

  List stepDocs;
  List stepKeys;
  for (const Step& s : steps_) {
    stepDocs.push_back(s.toJson());
    stepKeys.push_back(s.key());
  }
  emit(PlanEvent(std::move(stepDocs)));
  if (steps_.empty()) emit(LogEvent("nothing to run: no workload variant matches any target"));

  // The run clock starts here, which makes verification the first phase it times.
  origin_ = clock_->monotonicSeconds();
  // Waits for the verification to finish, so that reading the files does not overlap with any
  // measured attempt.
  Map verification = startVerification(context_.suite, verifyPairs(steps_)).get();
  timing_.runPhases.set("verify_s", runClock());

  std::vector<std::size_t> candidates;
  crashReasons_.reserve(steps_.size());
  for (std::size_t j = 0; j < steps_.size(); ++j) {
    const Step& s = steps_[j];
    crashReasons_.push_back(crashReason(s));
    bool compiles = context_.hooks.compiles && context_.hooks.compiles(*s.backend, s.target);
    // A variant that will be skipped as a known crash must not be compiled either.
    if (compiles && !crashReasons_.back()) candidates.push_back(j);
  }
  // One unit per first attempt and one per candidate, then the repeats below. Three steps of 5
  // attempts with 2 candidates give 3 + 2 + 12 = 17.
  std::int64_t total = static_cast<std::int64_t>(steps_.size() + candidates.size());
  for (const Step& s : steps_) total = addSat(total, std::max<std::int64_t>(s.repeats - 1, 0));
  total_ = total == 0 ? 1 : total;

  journal_.emplace(config_.toJson(), std::move(stepKeys), secondsSinceEpoch(startTime));
  // attemptsOf() relies on these lists being there, even for steps that are never reached.
  for (std::size_t j = 0; j < steps_.size(); ++j) journal_->attempts.set(static_cast<std::int64_t>(j), List{});

  if (!candidates.empty()) {
    emit(LogEvent("preparing engines: compiling " + std::to_string(candidates.size()) +
                  " variants once before pass 1"));
    double noted = runClock();
    preparePass(candidates);
    timing_.runPhases.set("prepare_s", runClock() - noted);
  }
  // After a stop the passes are left out, but the code below still builds a record from what was
  // measured.
  if (!stopped_) passes();

  List entries;
  for (std::size_t j = 0; j < steps_.size(); ++j) {
    const auto index = static_cast<std::int64_t>(j);
    if (const std::string* skip = journal_->skipped.find(index)) {
      entries.push_back(buildEntry(steps_[j], std::nullopt, std::nullopt, *skip));
      continue;
    }
    // A step that a stop kept from starting has neither attempts nor an error and gets no entry.
    if (attemptsOf(j).empty() && !journal_->errors.contains(index)) continue;
    Map entry = entryOf(j, errorOf(j));
    if (const std::string* settled = journal_->settled.find(index)) entry.set("single_attempt", *settled);
    entries.push_back(std::move(entry));
  }

  std::vector<Target> targets;
  for (const TargetPair& p : discovery.pairs) targets.push_back(p.target);
  std::optional<Map> scores;
  // A stopped run has gaps, so it is not scored; without scores the box stage is left out as well.
  if (!stopped_) {
    scores = scoreRun(entries, context_.suite, targets, context_.marketedSpec,
                      DamagedVariants(verification, context_.suite));
  }
  if (scores) {
    for (const std::string& outlier : screenedOutliers(*scores))
      emit(LogEvent(outlier + ": a variant screened after attempt 1 beat the counted median there"));
  }

  std::optional<Map> box;
  if (scores && config_.peak && !config_.quick && !config_.diagnostics()) {
    std::vector<Target> shared;
    for (const Target& t : targets)
      if (!localOnlyOf(t)) shared.push_back(t);
    box = boxStage(entries, *scores, shared, config_, context_, onEvent_, stopRequested_,
                   [this] { return runClock(); }, [this](double s) { clock_->sleepSeconds(s); });
    if (box) {
      // The scores take only each pool's score, while the full result with its attempts goes into
      // the record on its own.
      Map byPool;
      for (const auto& [name, result] : *box) byPool.set(name, result["score"]);
      scores->set("box", std::move(byPool));
    }
  }

  // From here the close below takes over from the guard, so the executor is not closed twice. The
  // box stage has to come earlier because it still uses this executor.
  closeOnFailure.dismiss();
  context_.executor.close();

  Map runtimes;
  for (Backend* b : discovery.available) {
    Map versions;
    try {
      versions = b->versions();
    } catch (const Stopped&) {
      throw;
    } catch (...) {  // an engine whose versions cannot be read is listed with none
    }
    runtimes.set(b->name(), std::move(versions));
  }

  RecordParts parts;
  parts.startTime = startTime;
  parts.endTime = clock_->wallNow();
  // The entries are moved away here, so any use of them has to come before this point.
  parts.entries = std::move(entries);
  parts.machineId = context_.machineId;
  parts.runtimes = std::move(runtimes);
  parts.scores = std::move(scores);
  parts.stopped = stopped_;
  parts.system = context_.system;
  parts.targets = std::move(targets);
  parts.box = std::move(box);
  if (idleSeconds_ > 0.0) timing_.runPhases.set("idle_s", idleSeconds_);
  parts.timing = timing_.toJson(runClock());
  parts.verification = std::move(verification);
  parts.marketedSpec = context_.marketedSpec;
  Map record = buildRecord(config_, context_.suite, parts);

  emit(DoneEvent(record));
  return record;
}

}  // namespace

Map runBenchmark(const RunConfig& config, const RunContext& context, const EventSink& onEvent,
                 const StopRequestedFn& stopRequested) {
  // Empty callbacks behave as a sink that drops events and a check that never
  // stops, also where they are handed on to the executors and the box stage.
  const EventSink sink = onEvent ? onEvent : EventSink([](const EngineEvent&) {});
  const StopRequestedFn stop = stopRequested ? stopRequested : StopRequestedFn([] { return false; });
  // Run keeps references to sink and stop, which live in this function until run() has returned.
  return Run(config, context, sink, stop).run();
}

// ---- events across threads ----

namespace {

// An event is lent to the sink by reference, so the queue needs a copy of its own, made with the
// real type because copying through the base would cut off the payload. A new event type has to be
// added here, or pushing it throws.
EventQueue::EventPtr copyOf(const EngineEvent& e) {
  if (auto* p = dynamic_cast<const PlanEvent*>(&e)) return std::make_shared<const PlanEvent>(*p);
  if (auto* p = dynamic_cast<const StepEvent*>(&e)) return std::make_shared<const StepEvent>(*p);
  if (auto* p = dynamic_cast<const ProgressEvent*>(&e)) return std::make_shared<const ProgressEvent>(*p);
  if (auto* p = dynamic_cast<const EntryEvent*>(&e)) return std::make_shared<const EntryEvent>(*p);
  if (auto* p = dynamic_cast<const LogEvent*>(&e)) return std::make_shared<const LogEvent>(*p);
  if (auto* p = dynamic_cast<const DoneEvent*>(&e)) return std::make_shared<const DoneEvent>(*p);
  throw ArgumentError(std::string("unknown event type ") + e.type());
}

}  // namespace

// The sink holds a plain pointer to the queue, so the queue must outlive every copy of it.
EventSink EventQueue::sink() {
  return [this](const EngineEvent& e) { push(e); };
}

void EventQueue::push(const EngineEvent& event) { events_.push(copyOf(event)); }

std::optional<EventQueue::EventPtr> EventQueue::pop(std::chrono::milliseconds timeout) {
  return events_.popFor(timeout);
}

std::optional<EventQueue::EventPtr> EventQueue::tryPop() { return events_.tryPop(); }

// ---- the run on a thread of its own ----

struct BenchmarkRun::Shared {
  // These first four are filled in before the thread starts and are not reassigned afterwards, so
  // they are read without the lock.
  RunConfig config;
  RunContext context;
  EventSink onEvent;
  StopRequestedFn stopRequested;
  // Guards finished, record and error, which the run's thread writes and the owner reads.
  mutable std::mutex mutex;
  std::condition_variable ended;
  bool finished = false;
  std::optional<Map> record;
  std::exception_ptr error;
};

BenchmarkRun::BenchmarkRun(RunConfig config, RunContext context, EventSink onEvent, StopRequestedFn stopRequested)
    : shared_(std::make_shared<Shared>()) {
  shared_->config = std::move(config);
  shared_->context = std::move(context);
  shared_->onEvent = std::move(onEvent);
  shared_->stopRequested = std::move(stopRequested);
  // The thread shares ownership of the state, so it stays valid for as long as the thread runs. It
  // starts last because it reads the fields set above.
  thread_ = std::thread([s = shared_] {
    std::optional<Map> record;
    std::exception_ptr error;
    try {
      record = runBenchmark(s->config, s->context, s->onEvent, s->stopRequested);
    } catch (...) {  // Stopped too: handed to wait() as it came
      error = std::current_exception();
    }
    {
      // Result and flag change under one lock, so whoever sees finished as true also finds the
      // record or the error in place.
      std::lock_guard lock(s->mutex);
      s->record = std::move(record);
      s->error = error;
      s->finished = true;
    }
    s->ended.notify_all();
  });
}

// Blocks until the run has ended and does not ask it to stop; a caller in a hurry must first make
// stopRequested return true.
BenchmarkRun::~BenchmarkRun() {
  if (thread_.joinable()) thread_.join();
}

bool BenchmarkRun::finished() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->finished;
}

// Joins first, so a result is there by the time it looks. An error is thrown again on each call,
// but the record is moved out and can be taken once; a second call throws StateError.
Map BenchmarkRun::wait() {
  if (thread_.joinable()) thread_.join();
  std::lock_guard lock(shared_->mutex);
  if (shared_->error) std::rethrow_exception(shared_->error);
  if (!shared_->record) throw StateError("the run's record was already taken");
  Map record = std::move(*shared_->record);
  shared_->record.reset();
  return record;
}

}  // namespace velkora
