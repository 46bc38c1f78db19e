// The run configuration of a benchmark run and the fate of its record.
#include "velkora/host/run_session.hpp"

#include "velkora/store/missing_components.hpp"

namespace velkora::host {

namespace {

// Turns settings and knobs into a run configuration, judges the record that comes back and words
// the lines about its history and damaged files. The functions share no state and work only from
// their arguments. A setting that is absent or not a bool counts as false, so the string "true"
// does not switch quick on.
bool settingTrue(const Map& settings, std::string_view key) {
  const Value* v = settings.find(key);
  return v != nullptr && v->isBool() && v->asBool();
}

}  // namespace

RunConfig benchmarkRunConfig(const BuildConfig& config, const Map& settings, bool quick) {
  RunConfig c;
  c.backends = backendsKnob(config);
  c.roles = {"cpu", "gpu", "npu"};
  // One of the three sources is enough, and none can overrule another: passing quick as false does
  // not cancel a setting that is true.
  c.quick = quick || settingTrue(settings, "quick") || config.knobOn("VELKORA_QUICK");
  MeasureConfig& m = c.measure;
  m.minSeconds = c.quick ? 1.0 : 2.0;
  m.minIters = c.quick ? 10 : 30;
  m.warmupIters = c.quick ? 3 : 10;
  m.maxIters = 20000;
  m.probes = "none";
  m.eval = true;
  m.rotateK = 8;
  m.prepareOnly = false;
  // Applied after the quick values so that the knob wins. With 5 seconds asked, a quick run has
  // minSeconds 5 but keeps minIters 10 and warmupIters 3.
  if (const std::optional<double> seconds = secondsKnob(config)) m.minSeconds = *seconds;
  c.isolation = "process";
  c.extras = settingTrue(settings, "extras") || config.knobOn("VELKORA_EXTRAS");
  c.repeats = 5;
  c.repeatSeconds = 2.0;
  c.networkSeconds = 1.0;
  // An unset knob differs from "0", so the peak test stays on by default; only the exact text "0"
  // drops it, and "false" would not.
  c.peak = config.knob("VELKORA_PEAK") != std::optional<std::string>("0");
  c.includeKnownCrashes = false;
  c.workloads.reset();
  c.targets.reset();
  c.variants.reset();
  c.mode = "benchmark";
  c.ladder = "all";
  c.largePeak = false;
  return c;
}

RecordOutcome recordOutcome(const Map& record, bool stopping) {
  const Value* stopped = record.find("stopped");
  // Tested before the entries, so a stopped run is dropped even when some of its measurements
  // succeeded.
  if (stopping || (stopped != nullptr && stopped->isBool() && stopped->asBool())) return RecordOutcome::stopped;
  if (const Value* entries = record.find("entries"); entries != nullptr && entries->isList()) {
    for (const Value& e : entries->asList()) {
      // One entry with a stats map is enough to keep the record; a missing or empty list falls
      // through to failed.
      if (e["stats"].isMap()) return RecordOutcome::keep;
    }
  }
  return RecordOutcome::failed;
}

std::vector<std::string> historyLines(const HistoryUpdate& history) {
  std::vector<std::string> lines;
  if (history.setAside) {
    lines.push_back("Velkora note: the run history could not be read; it was set aside as " +
                    history.setAside->string() + " and a new one was started");
  }
  // Independent of the check above: when both members are set, the note comes first and the
  // warning second.
  if (history.failure) {
    lines.push_back("Velkora warning: the record was saved, but the run history was not updated: " + *history.failure);
  }
  return lines;
}

std::optional<std::string> damagedFilesLine(const Map& record) {
  const Value* verification = record.find("verification");
  if (verification == nullptr || !verification->isMap()) return std::nullopt;
  const Value& mismatched = (*verification)["mismatched"];
  if (!mismatched.isList() || mismatched.asList().empty()) return std::nullopt;
  const List& files = mismatched.asList();
  constexpr std::size_t kNamed = 3;
  std::string line = "Velkora warning: " + std::to_string(files.size()) + (files.size() == 1 ? " file" : " files") +
                     " of the workload pack failed verification: ";
  for (std::size_t i = 0; i < files.size() && i < kNamed; ++i) {
    if (i > 0) line += ", ";
    const Value& path = files[i]["path"];
    const Value& why = files[i]["why"];
    // An entry lacking a text path or reason is still listed, as "?" or "damaged", so the names
    // agree with the count.
    line += (path.isString() ? path.asString() : std::string("?")) + " (" +
            (why.isString() ? why.asString() : std::string("damaged")) + ")";
  }
  // With five files, three are named and " and 2 more" follows. The check also keeps the unsigned
  // subtraction from wrapping when there are fewer than three.
  if (files.size() > kNamed) line += " and " + std::to_string(files.size() - kNamed) + " more";
  line += "; the scores measured with them are not verified. ";
  line += MissingComponents::kRemedy;
  return line;
}

}  // namespace velkora::host
