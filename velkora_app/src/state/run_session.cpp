// The run session: start, the run, its endings, saving, report, upload.
#include "velkora/app/run_session.hpp"

#include <cstdio>

#include "velkora/app/app_state.hpp"
#include "velkora/app/text.hpp"
#include "velkora/definitions/engines.hpp"
#include "velkora/definitions/settings.hpp"
#include "velkora/formats/pyformat.hpp"
#include "velkora/host/run_session.hpp"
#include "velkora/scoring/diagnostics.hpp"
#include "velkora/scoring/results.hpp"
#include "velkora/stats/clean.hpp"

namespace velkora::app {

namespace fs = std::filesystem;

namespace {

// Drives a benchmark run from the start request to a saved, reported and possibly uploaded result.
// start resets the home state and posts runWith, which hands the config to the engine host, and
// onEvent feeds the home model while the run goes on. The outcome then goes to ended for an error,
// to finish for a stop or a run without measurements, or to completed, which saves, writes the
// report and tries the upload. Callbacks that touch the session later hold a copy of alive_ and
// check it first.
constexpr const char* kNoEngineText = "no engine found a processor to measure";
constexpr const char* kPackUnavailableText = "workload pack unavailable";

// The run controller's saving flag for one saved run: set while it lives,
// cleared by release() or, on any other way out, when the last step holding
// it lets go.
class SavingFlag {
 public:
  SavingFlag(RunController& run, std::shared_ptr<bool> alive) : run_(run), alive_(std::move(alive)) {
    run_.setSaving(true);
  }
  ~SavingFlag() { release(); }
  SavingFlag(const SavingFlag&) = delete;
  SavingFlag& operator=(const SavingFlag&) = delete;
  void release() {
    // The exchange makes a second release harmless, so the destructor can follow an explicit call.
    // alive_ is checked because this object may outlive the session, and run_ is a plain
    // reference.
    if (std::exchange(held_, false) && *alive_) run_.setSaving(false);
  }

 private:
  RunController& run_;
  std::shared_ptr<bool> alive_;
  bool held_ = true;
};

// "2026-03-01T14:05:09.123456" in local time.
std::string localIsoMicros(std::int64_t micros) {
  const auto time = std::chrono::system_clock::time_point(std::chrono::microseconds(micros));
  const std::tm tm = localParts(time);
  // The second modulo keeps the fraction within 0 to 999999 for times before the epoch: -1 gives
  // 999999, where a plain remainder would print a minus sign.
  const long long fraction = ((micros % 1'000'000) + 1'000'000) % 1'000'000;
  char text[96];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%06lld", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, fraction);
  return text;
}

// One entry whose stats is a map is enough for the run to count as measured. A record without an
// entries list counts as unmeasured.
bool anyMeasured(const Map& record) {
  const Value* entries = record.find("entries");
  if (entries == nullptr || !entries->isList()) return false;
  for (const Value& e : entries->asList())
    if (e.isMap() && e["stats"].isMap()) return true;
  return false;
}

std::string unmeasuredList(const Map& record) {
  std::string text = "no measurement succeeded:\n";
  std::vector<std::string> lines;
  if (const Value* entries = record.find("entries"); entries != nullptr && entries->isList()) {
    for (const Value& e : entries->asList()) {
      if (!e.isMap()) continue;
      const std::optional<std::string> error = textOf(e["error"]);
      // An entry without error text is still listed, with "no result" as its reason.
      lines.push_back("  " + textForm(e["workload"]) + " on " + textForm(e["target"]) + ": " +
                      (error ? *error : std::string("no result")));
    }
  }
  for (std::size_t i = 0; i < lines.size(); ++i) text += (i == 0 ? "" : "\n") + lines[i];
  return text + "\n";
}

}  // namespace

RunSession::RunSession(AppState& app) : app_(app) {}

// Clearing alive_ turns callbacks still waiting into no-ops. Setting closing_ makes the stop check
// handed to the engine return true, so a run still going is told to stop.
RunSession::~RunSession() {
  *alive_ = false;
  closing_->store(true);
}

// More than a query: during an update session it also calls explainBlock, so calling it can have a
// visible effect.
bool RunSession::blocked() {
  if (app_.download().blocksRun()) return true;
  if (app_.update().state().phase == UpdatePhase::session) {
    app_.update().explainBlock();
    return true;
  }
  return false;
}

RunConfig RunSession::config() const { return host::benchmarkRunConfig(app_.env().config, app_.settings().state()); }

bool RunSession::start() {
  // Checked before anything changes, so a refusal leaves the home state alone and keeps a queued
  // diagnostics config for the next start.
  if (!termsAccepted(loadSettings(app_.env().dataDir))) return false;
  HomeModel& home = app_.home();
  // Must come before config() can fail, since logFailure sets errorLog again and a later reset
  // would drop it.
  home.update([](HomeState& s) { s.errorLog.reset(); });
  // Taking the queued config also empties it, so diagnostics apply to one run and the next start
  // goes back to config().
  std::optional<RunConfig> chosen = std::exchange(queued_, std::nullopt);
  if (!chosen) {
    try {
      chosen = config();
    } catch (...) {
      logFailure(std::current_exception());
      clearJournal(app_.env().dataDir);
      const std::string note = "Run failed  ·  " + shortened(describe(std::current_exception()));
      home.update([&](HomeState& s) { s.progressText = note; });
      return false;
    }
  }
  startedAtUs_ = app_.loop().nowMicros();
  // Names and groups belong to one run's targets; they are filled again by the plan and step
  // events.
  targetNames_.clear();
  targetGroups_.clear();
  home.update([](HomeState& s) {
    s.uploadNote.reset();
    s.titleScore.reset();
    s.progressText.reset();
    s.boxNote.reset();
    s.targetTitle = "TARGET";
    s.lastTitle = "LAST RESULT";
    s.telemetryLoading = true;
    s.telemetryColor.reset();
  });
  home.resetChart();
  // The run begins from the loop after a delay, not inside start. The closure owns the config
  // because the local one is gone by then.
  app_.loop().postAfter(kRunStartDelay, [this, alive = alive_, config = std::move(*chosen)] {
    if (*alive) runWith(config);
  });
  return true;
}

void RunSession::runWith(const RunConfig& config) {
  // Captures the closing flag and not this, so the engine can keep polling it after the session is
  // destroyed. Either the stop request or the closing session ends the run.
  auto stop = [running = app_.runController().stopCheck(), closing = closing_] { return running() || closing->load(); };
  auto forward = [this, alive = alive_](const EngineEvent& event) {
    if (*alive) onEvent(event);
  };
  const bool diagnostics = config.mode == "diagnostics";
  app_.engineHost().run(config, forward, stop, [this, alive = alive_, diagnostics](Outcome<Map> outcome) {
    if (!*alive) return;
    if (!outcome.ok()) {
      ended(std::move(outcome));
      return;
    }
    const Map& record = outcome.value();
    const Value* stopped = record.find("stopped");
    // The phase is checked beside the record's own mark, so a stop requested just before the
    // outcome arrived still counts. Such a run ends here without being saved.
    if ((stopped != nullptr && *stopped == Value(true)) || app_.runController().state().phase == RunPhase::stopping) {
      finish(RunPhase::stopped, std::nullopt, nullptr);
      return;
    }
    // A run that measured nothing is logged and marked failed, and never reaches the saving steps
    // in completed.
    if (!anyMeasured(record)) {
      logText(unmeasuredList(record));
      finish(RunPhase::failed, std::string(kNoMeasurementText), nullptr);
      return;
    }
    completed(record, diagnostics);
  });
}

void RunSession::ended(Outcome<Map> outcome) {
  const std::exception_ptr error = outcome.error();
  try {
    // Rethrowing lets the catch clauses sort the error by type. Stopped is caught first and leaves
    // no error log, while the other two branches log the failure before they finish the run.
    std::rethrow_exception(error);
  } catch (const Stopped&) {
    // A stop that surfaced as the driver's Stopped is a stopped run.
    clearJournal(app_.env().dataDir);
    finish(RunPhase::stopped, std::nullopt, nullptr);
    return;
  } catch (const FileSystemError& e) {
    logFailure(error);
    clearJournal(app_.env().dataDir);
    // The message of a file error is shown when a workloads folder is set; without one, the note
    // says that no pack is installed.
    finish(RunPhase::failed,
           app_.env().workloadsDir ? "Run failed  ·  " + e.message() : std::string("No workload pack installed"),
           nullptr);
  } catch (...) {
    logFailure(error);
    clearJournal(app_.env().dataDir);
    finish(RunPhase::failed, "Run failed  ·  " + shortened(describe(error)), nullptr);
  }
}

void RunSession::completed(const Map& record, bool diagnostics) {
  // Presses stay ignored until the report is written; the flag travels
  // with the steps below and is cleared on every way out.
  auto saving = std::make_shared<SavingFlag>(app_.runController(), alive_);
  // Read once here, so the later progress texts show the length of the run and not the time spent
  // saving.
  const std::string elapsedText = elapsed();
  // Runs before the record is saved and the history reloaded, so the new score is compared with
  // earlier runs and not with itself.
  finish(RunPhase::complete, std::nullopt, &record);
  const std::string label = diagnostics ? "Diagnostics complete" : "Complete";
  app_.home().update([&](HomeState& s) { s.progressText = label + "  ·  " + elapsedText + "  ·  Saving…"; });

  app_.engineHost().keep(record, [this, alive = alive_, record, saving, label, elapsedText](Outcome<Kept> kept) {
    if (!*alive) return;
    std::string saveNote;
    // A failed save or share becomes a note on the progress line; the report is attempted either
    // way.
    if (!kept.ok()) {
      logFailure(kept.error(), "saving the run failed");
      saveNote = "  ·  not saved  ·  see last_error.txt";
    } else if (kept.value().notShared) {
      logFailure(kept.value().notShared, "sharing the run failed");
      saveNote = "  ·  saved locally only  ·  see last_error.txt";
    }
    app_.engineHost().writeReport(
        record, std::nullopt,
        [this, alive, record, saving, label, elapsedText, saveNote](Outcome<std::optional<fs::path>> report) mutable {
          if (!*alive) return;
          const std::optional<fs::path> path = report.ok() ? report.value() : std::nullopt;
          // Released before the upload begins, so a slow upload does not hold back the next press.
          saving->release();
          persisted(path, label + "  ·  " + elapsedText + saveNote);
          uploadThenOpen(record, path);
        });
  });
}

void RunSession::persisted(const std::optional<fs::path>& report, const std::string& text) {
  HomeModel& home = app_.home();
  home.update([&](HomeState& s) {
    s.progressText = text + (report ? "" : "  ·  report unavailable");
    s.reportPath = report;
  });
  // Reloaded after the save has answered, so the trend beat follows a history that has had its
  // chance to take in the run.
  app_.history().reload();
  home.send(TrendRiseBeat{});
}

void RunSession::uploaded(const Map& record, Then<std::optional<fs::path>> done) {
  // The result of the flush itself is ignored. What counts is the upload state stored for this
  // record's id, since the queue may hold other runs too.
  app_.share().flushQueue([this, alive = alive_, record, done](Outcome<int>) {
    if (!*alive) return;
    std::optional<UploadState> upload;
    if (const Value* id = record.find("id"); id != nullptr && id->isString() && app_.sharing() != nullptr) {
      upload = app_.sharing()->uploadStateOf(id->asString());
    }
    if (upload) {
      const std::optional<std::string> code = upload->verificationCode();
      app_.home().update([&](HomeState& s) { s.uploadNote = upload->status + (code ? "  ·  " + *code : ""); });
    }
    // An empty path tells the caller to keep the report it already has. Only a sent upload is
    // worth a second write, which puts the upload state on the page.
    if (!upload || upload->status != "sent") {
      done(std::optional<fs::path>());
      return;
    }
    app_.engineHost().writeReport(record, upload, [this, alive, done](Outcome<std::optional<fs::path>> report) {
      if (!*alive) return;
      const std::optional<fs::path> path = report.ok() ? report.value() : std::nullopt;
      if (path) app_.home().update([&](HomeState& s) { s.reportPath = path; });
      done(path);
    });
  });
}

void RunSession::uploadThenOpen(const Map& record, std::optional<fs::path> report) {
  // Starts from the report written before the upload and replaces it when the upload produced a
  // newer one. An error in the wait is logged, and the earlier report can still open.
  OneShot<std::optional<fs::path>> waited(
      app_.loop(), [this, alive = alive_, report](Outcome<std::optional<fs::path>> outcome) {
        if (!*alive) return;
        std::optional<fs::path> path = report;
        if (!outcome.ok()) {
          logFailure(outcome.error(), "the upload before opening the report");
        } else if (outcome.value()) {
          path = outcome.value();
        }
        // Opening needs a path, the user's setting and the environment's consent, tested in that
        // order.
        if (path && app_.settings().isNotFalse("open_report") && app_.env().autoOpenReport()) app_.openReport(*path);
      });
  waited.limit(kUploadWait, "the outbox flush");
  uploaded(record, waited.completer());
}

void RunSession::queueDiagnostics() {
  const std::optional<Map> last = lastBenchmarkRecord(app_.env().dataDir);
  // Without an earlier benchmark record a null value is passed. If config() throws, queued_ keeps
  // what it held.
  queued_ = diagnosticsConfig(last ? Value(*last) : Value(), config().backends);
}

void RunSession::cancelDiagnostics() { queued_.reset(); }

void RunSession::previewAtLaunch(Then<Done> done) {
  // Shared by both failure paths, a config that cannot be built and a preview that fails, so they
  // show the same empty preview.
  auto failed = [this](const std::exception_ptr& error) {
    app_.logs().err("Velkora: workload pack unavailable: " + describe(error) + "\n");
    app_.home().preview({}, app_.env().packNote, app_.env().workloadsDir ? kPackUnavailableText : kNoPackText);
  };
  RunConfig c;
  try {
    c = config();
  } catch (...) {
    failed(std::current_exception());
    // Posted to the loop and not called directly, so done does not run inside this call.
    if (done) app_.loop().post([done] { done(Done{}); });
    return;
  }
  app_.engineHost().preview(c, [this, alive = alive_, failed, done](Outcome<Preview> outcome) {
    if (!*alive) return;
    if (outcome.ok()) {
      const Preview& p = outcome.value();
      for (const std::string& note : p.notes) app_.logs().err("Velkora note: " + note + "\n");
      app_.home().preview(p.steps, app_.env().packNote, kNoEngineText);
      app_.download().planned(p.missing, p.restart);
    } else {
      failed(outcome.error());
    }
    if (done) done(Done{});
  });
}

// ---- events ----

void RunSession::onEvent(const EngineEvent& event) {
  HomeModel& home = app_.home();
  if (const auto* log = dynamic_cast<const LogEvent*>(&event)) {
    app_.logs().out("note: " + log->message() + "\n");
  } else if (const auto* entry = dynamic_cast<const EntryEvent*>(&event)) {
    entryLanded(entry->entry());
  } else if (const auto* progress = dynamic_cast<const ProgressEvent*>(&event)) {
    // The beat takes percent: a fraction of 0.25 is sent as 25.
    home.send(ProgressBeat{progress->fraction() * 100});
  } else if (const auto* stepEvent = dynamic_cast<const StepEvent*>(&event)) {
    const Value step(stepEvent->step());
    const std::string target = textForm(step["target"]);
    const std::string name = textForm(step["target_name"]);
    targetNames_.set(target, name);
    // A step without a unit is grouped by its role.
    const Value& unit = step["unit"].isNull() ? step["role"] : step["unit"];
    const std::string group = cardGroupOf(textForm(unit));
    targetGroups_.set(target, group);
    home.setStatus(name, group, textForm(step["workload_name"]));
  } else if (const auto* plan = dynamic_cast<const PlanEvent*>(&event)) {
    std::vector<RowPair> rows = rowsFromSteps(plan->steps());
    std::vector<Unit> units = unitsFromSteps(plan->steps());
    const HomeState& s = home.state();
    auto ids = [](const std::vector<Unit>& us) {
      std::vector<std::string> out;
      for (const Unit& u : us) out.push_back(u.id);
      return out;
    };
    // A repeated plan with equal rows and the same unit ids in the same order leaves the home
    // state untouched. Units are compared by id alone.
    if (rows != s.rows || ids(units) != ids(s.units)) {
      home.update([&](HomeState& next) {
        next.rows = std::move(rows);
        next.units = std::move(units);
      });
    }
    // Done even when the plan did not change the rows, so a target has its group before its first
    // step event arrives.
    for (const Value& step : plan->steps()) {
      const auto target = textOf(step["target"]);
      const auto unit = textOf(step["unit"]);
      if (target && unit) targetGroups_.set(*target, cardGroupOf(*unit));
    }
  }
}

void RunSession::entryLanded(const Map& entry) {
  HomeModel& home = app_.home();
  // Worked out from the state as it was before this entry; the update and the beats below then
  // apply the result.
  const Landing l = landing(entry, home.state(), targetNames_, targetGroups_);
  home.update([&](HomeState& s) {
    s.lastTitle = l.lastTitle;
    // The first entry to land ends the loading display that start switched on.
    s.telemetryLoading = false;
    if (l.telemetry) {
      s.telemetry = *l.telemetry;
      s.telemetryColor = l.telemetryColor;
    }
  });
  if (l.flash) home.send(*l.flash);
  if (l.post) home.postResult(l.post->rowKey, l.post->unitId, l.post->tops, l.post->precision, l.post->variantKey);
}

void RunSession::finish(RunPhase phase, const std::optional<std::string>& note, const Map* record) {
  HomeModel& home = app_.home();
  // Read before the reset of activeUnit at the end of this method; the burst below needs it for
  // its colour.
  const std::optional<std::string> activeKind =
      home.state().activeUnit ? home.state().kindOf(*home.state().activeUnit) : std::nullopt;
  // A complete phase without a record is shown like an early end. A stopped run shows its fixed
  // text, whatever note was passed.
  if (phase != RunPhase::complete || record == nullptr) {
    const std::string text = phase == RunPhase::stopped ? std::string(kStoppedText) : note.value_or("Run ended early");
    home.update([&](HomeState& s) {
      s.progressText = text;
      s.model = "Idle";
      s.processor = "—";
    });
    home.send(FlashBeat{"progress", tokens::text, tokens::muted, 0.9});
    home.send(ProgressBeat{0});
    home.showLastRun();
  } else {
    const Value recordValue(*record);
    const Headline h = headline(recordValue);
    home.send(ProgressBeat{100});
    const std::string elapsedText = elapsed();
    home.update([&](HomeState& s) {
      s.progressText = "Complete  ·  " + elapsedText;
      s.model = "Run complete";
      s.targetTitle = "VELKORA SCORE";
      s.processor = "—";
      s.lastTitle = "LAST RUN";
      s.titleScore = h.tops;
    });
    home.send(FlashBeat{"progress", tokens::link, tokens::muted, 1.0});
    home.send(FlashBeat{"model", tokens::link, tokens::text, 1.0});
    // Without a headline figure there is nothing to count up, so the telemetry line shows a dash
    // and the reason.
    if (!h.tops) {
      home.update([&](HomeState& s) {
        s.telemetry = {"Velkora  —  ·  " + h.note.value_or("no peak result")};
        s.telemetryColor = tokens::text;
      });
    } else {
      std::optional<double> delta;
      bool newBest = false;
      bool otherVersion = false;
      if (h.comparable) {
        std::vector<double> scores;
        for (const Value& row : app_.history().state()) {
          // Rows not marked comparable are left out, so they affect neither the change nor the
          // best score.
          if (row["comparable"] != Value(true)) continue;
          if (const auto score = finiteNumber(row["score"])) scores.push_back(*score);
        }
        // The change is in percent against the last comparable score: 210 after 200 gives 5. The
        // test for a positive score avoids dividing by zero.
        if (!scores.empty() && scores.back() > 0) delta = (*h.tops - scores.back()) / scores.back() * 100;
        // A tie is not a new best, and neither is a first score, as there is nothing to beat.
        newBest = !scores.empty() && *h.tops > *std::max_element(scores.begin(), scores.end());
        otherVersion = scores.empty() && hasOtherVersionRuns(app_.env().dataDir);
      }
      // The headline's own note comes first, then "not comparable", then the hint about a new
      // score version.
      std::optional<std::string> settleNote = h.note;
      if (!settleNote) {
        if (!h.comparable) {
          settleNote = "not comparable";
        } else if (otherVersion) {
          settleNote = "new score version";
        }
      }
      home.send(CountUpBeat{*h.tops, settleCandidates(newBest, delta, settleNote, h.label, *h.tops),
                            fixed(*h.tops, 1) + " TOPS", newBest});
    }
    home.send(BurstBeat{unitColor(activeKind.value_or("")), 26, 1.0});
    if (const auto boxNote = boxNoteOf(recordValue)) home.update([&](HomeState& s) { s.boxNote = boxNote; });
  }
  home.update([](HomeState& s) {
    s.telemetryLoading = false;
    s.activeUnit.reset();
  });
  // Comes last, so that whoever reacts to the phase change finds the home state already settled.
  app_.runController().finish(phase);
}

// ---- logging ----

void RunSession::logText(const std::string& text) {
  const std::string line = localIsoMicros(app_.loop().nowMicros()) + "  " + text;
  app_.logs().err(line);
  const fs::path path = app_.env().dataDir / "last_error.txt";
  try {
    atomicWrite(path, line);
    // Set after the write, so errorLog points to the file once this line has been stored there.
    app_.home().update([&](HomeState& s) { s.errorLog = path; });
  } catch (...) {
    // The log line went to standard error; the file is a convenience.
  }
}

void RunSession::logFailure(const std::exception_ptr& error, std::string_view what) {
  logText(std::string(what) + ": " + describe(error) + "\n");
}

std::string RunSession::elapsed() const {
  std::int64_t seconds = 0;
  // Clamped at zero in case the clock moved backwards. Minutes are not carried into hours: 3725
  // seconds give 62 minutes and 5 seconds. Without a start time the result is zero.
  if (startedAtUs_) seconds = std::max<std::int64_t>(0, (app_.loop().nowMicros() - *startedAtUs_) / 1'000'000);
  return two(seconds / 60) + ":" + two(seconds % 60);
}

}  // namespace velkora::app
