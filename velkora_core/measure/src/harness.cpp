/*
 * Runs one measurement of a model variant on a backend and turns it into a flat map of statistics.
 * The path runs from loading the session and preparing inputs through a cold call, warm-up and the
 * timed loop, then to output checks against references, and last to optional probes. The timed
 * loop and the later untimed pass share one rotation of inputs, which is what lets their outputs
 * be compared by index. A process-wide counter of continuations, raised from a signal handler,
 * tells the timed part when it has to be repeated.
 */
#include "velkora/measure/harness.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>

#include "probes.hpp"
#include "velkora/formats/errors.hpp"
#include "velkora/formats/scope_guard.hpp"
#include "velkora/measure/job.hpp"
#include "velkora/stats/fidelity.hpp"
#include "velkora/stats/latency.hpp"

namespace velkora {
namespace {

using Clock = std::chrono::steady_clock;

// An empty callback means the run cannot be stopped. The exception type matters: measure()
// rethrows Stopped, while anything else thrown inside its try block ends up as an error entry in
// the result.
void checkStop(const StopCheck& stop) {
  if (stop && stop()) throw Stopped{};
}

// An empty optional becomes a null Value, so the key stays in the result and "not measured"
// remains distinct from 0 or false.
Value optValue(const std::optional<double>& v) { return v ? Value(*v) : Value(); }
Value optValue(const std::optional<bool>& v) { return v ? Value(*v) : Value(); }

// The metric of a fidelity map, or null.
// True when any floating output holds NaN or an infinity. Such an answer is
// wrong whatever the reference says, so it must fail the gate rather than
// leave it open ("nothing to judge") and count as unverified.
bool holdsNonFinite(const ArrayMap& outputs) {
  for (const auto& [name, array] : outputs) {
    // Integer outputs cannot hold NaN or infinity, so they are passed over without reading their
    // elements.
    if (!array.dtype().isFloat()) continue;
    for (std::int64_t i = 0; i < array.size(); ++i) {
      if (!std::isfinite(array.getDouble(i))) return true;
    }
  }
  return false;
}

Value metric(const Value& fidelity, const char* key) {
  const Value* v = fidelity.find(key);
  return v ? *v : Value();
}

// Indices handed to the timed loop; the outputs that come back in timed.kept carry such an index,
// which is mapped onto the rotation later.
const std::vector<std::int64_t> kKeep = {8, 17, 26, 29};

// How often the timed part is taken at the most when the process keeps being
// stopped; the last one stands.
constexpr int kTimedRounds = 3;

std::atomic<std::uint64_t> continued{0};
static_assert(std::atomic<std::uint64_t>::is_always_lock_free, "noteProcessContinued runs in a signal handler");

}  // namespace

// Relaxed order is enough because only the count itself is compared; no other data is published
// through it.
void noteProcessContinued() noexcept { continued.fetch_add(1, std::memory_order_relaxed); }

std::uint64_t processContinuations() noexcept { return continued.load(std::memory_order_relaxed); }

// Seconds since the first call, which fixes the origin. Only differences between two readings
// carry meaning, and the steady clock keeps them from going negative when the wall clock is
// changed.
double harnessNow() noexcept {
  static const Clock::time_point start = Clock::now();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// True means no disagreement was found, not that everything was compared: outputs that are missing
// from the untimed map, differ in size or are not floating are skipped.
bool sameOutput(const ArrayMap& kept, const ArrayMap& untimed) {
  for (const auto& [name, a] : kept) {
    const NDArray* b = untimed.find(name);
    if (!b || b->size() != a.size() || !a.dtype().isFloat()) continue;
    const std::vector<double> x = a.toFloat64List();
    const std::vector<double> y = b->toFloat64List();
    const double product = fidelity::norm(x) * fidelity::norm(y);
    if (product != 0) {
      // With x = (1, 0), y = (1, 0.04) gives about 0.9992 and passes, while y = (1, 0.1) gives
      // about 0.995 and fails.
      const double cosine = fidelity::dot(x, y) / product;
      if (cosine < 0.999) return false;
    } else {
      // A zero norm leaves the cosine undefined, so the elements must match exactly: two all-zero
      // outputs agree, zeros against nonzero values do not.
      for (std::size_t i = 0; i < x.size(); ++i)
        if (!(x[i] == y[i])) return false;
    }
  }
  return true;
}

// Infers from the measured SNR which math mode really ran, for peak workloads on targets whose id
// starts with the given prefix. A variant labelled fp32 at 60 dB yields "ran as TF32"; one
// labelled tf32 at exactly 69.0 dB yields "ran as FP32". Without an SNR there is no verdict.
std::optional<std::string> cudaMathMismatch(const Target& target, const Workload& workload, const Variant& variant,
                                            std::optional<double> snrDb) {
  if (!snrDb || !workload.isPeak() || target.id().rfind("onnxruntime:cuda", 0) != 0) return std::nullopt;
  if (variant.precision == "fp32" && *snrDb < 69.0) return "ran as TF32";
  if (variant.precision == "tf32" && *snrDb >= 69.0) return "ran as FP32";
  return std::nullopt;
}

MeasureResult measure(Backend& backend, const Target& target, const Workload& workload, const Variant& variant,
                      const MeasureConfig& cfg, const MeasureOptions& options) {
  const StopCheck& stop = options.stopCheck;
  const double tStart = harnessNow();
  std::unique_ptr<Session> session;
  // Captures the pointer by reference because the session is loaded later. If loading throws,
  // closeQuietly receives a null pointer, and after the explicit closes below it runs a second
  // time, so it has to accept both.
  ScopeGuard closeSession([&session] { closeQuietly(session); });  // on every way out
  try {
    const ArrayMap& inputs = workload.inputs();

    double t = harnessNow();
    session = backend.load(variant, target);
    const double loadS = harnessNow() - t;
    if (cfg.prepareOnly) return {Map{{"load_s", loadS}, {"prepared", true}}, std::nullopt};

    checkStop(stop);
    const ArrayMap w = session->prepare(inputs);

    t = harnessNow();
    Value placement;
    if (cfg.eval)
      if (auto doc = backend.placement(*session)) placement = std::move(*doc);
    const double placementS = harnessNow() - t;

    // Rotation set: prepared evaluation samples when there are any.
    const std::size_t k = static_cast<std::size_t>(std::max<std::int64_t>(1, cfg.rotateK));
    const EvalSet* evalSet = workload.eval ? workload.evalSet() : nullptr;
    std::vector<ArrayMap> prepared;
    if (evalSet) {
      const std::size_t n = evalSet->samples.size();
      // A full evaluation needs every sample, otherwise the rotation is enough. With 10 samples
      // and rotateK 4, evaluation prepares 10 and rotates the first 4; without it only 4 are
      // prepared.
      const std::size_t take = cfg.eval ? n : std::min(k, n);
      for (std::size_t i = 0; i < take; ++i) prepared.push_back(session->prepare(evalSet->samples[i]));
    }
    std::vector<ArrayMap> rotation;
    if (prepared.empty())
      rotation.push_back(w);
    else
      rotation.assign(prepared.begin(), prepared.begin() + static_cast<std::ptrdiff_t>(std::min(k, prepared.size())));

    const double tCold = harnessNow();
    // Has to come before any other predict on this session, or the time would no longer be that of
    // a first call. The output is reused for the fidelity figures and as the raw result.
    const ArrayMap cold = session->predict(w);
    const double coldMs = (harnessNow() - tCold) * 1000.0;

    TimedLoopOptions loop;
    loop.maxIters = cfg.maxIters;
    loop.minIters = cfg.minIters;
    loop.minSeconds = cfg.minSeconds;
    loop.warmupIters = std::max<std::int64_t>(0, cfg.warmupIters);
    loop.progress = options.progress;
    loop.stop = stop;
    // A stop of this process (Ctrl-Z, kill -STOP) during the timed calls
    // would put its whole length into them: that part is measured again.
    double warmupS = 0.0;
    double loopS = 0.0;
    TimedLoopResult timed;
    for (int round = 0;; ++round) {
      // Read before the warm-up, so a stop during the warm-up repeats the round as well.
      const std::uint64_t continuations = processContinuations();
      const double tWarmup = harnessNow();
      // The cold call counts as the first warm-up iteration: warmupIters 5 runs 4 more here, 0 or
      // 1 runs none. That is why coldMs is added to warmupS.
      for (std::int64_t i = 0; i + 1 < cfg.warmupIters; ++i) {
        checkStop(stop);
        session->predict(rotation[static_cast<std::size_t>(i) % rotation.size()]);
      }
      warmupS = coldMs / 1000.0 + (harnessNow() - tWarmup);
      t = harnessNow();
      // Each round replaces the whole result, so latencies of different rounds never mix.
      timed = session->timedLoop(rotation, kKeep, loop);
      loopS = harnessNow() - t;
      if (processContinuations() == continuations || round + 1 >= kTimedRounds) break;
    }

    Map stats = latencyStats(timed.latencies);
    const double ips = stats.at("ips").asDouble();
    const BurstAndDrift bd = burstAndDrift(timed.latencies);
    stats.set("burst_ms", bd.burstMs);
    stats.set("drift", bd.drift);
    stats.set("load_s", loadS);
    stats.set("cold_ms", coldMs);
    stats.set("placement", std::move(placement));
    stats.set("timer", session->timer());
    stats.set("py_ips", Value());

    // A count of zero is treated as unknown: the figures derived from it become null, and
    // intensity never divides by zero. For example, 4e9 flops, 1e8 bytes and 50 ips give 4 gflops,
    // 0.2 tops, 100 weight_mb, 5 gbps and an intensity of 40.
    const bool flopsCount = workload.flops && *workload.flops != 0;
    const bool bytesCount = variant.bytes && *variant.bytes != 0;
    const double flops = flopsCount ? *workload.flops : 0.0;
    const double bytes = bytesCount ? static_cast<double>(*variant.bytes) : 0.0;
    stats.set("gflops", flopsCount ? Value(flops / 1e9) : Value());
    stats.set("tops", flopsCount ? Value(flops * ips / 1e12) : Value());
    const bool tokensCount = workload.tokensPerInference && *workload.tokensPerInference != 0;
    stats.set("tokens_per_s",
              tokensCount ? Value(static_cast<double>(*workload.tokensPerInference) * ips) : Value());
    stats.set("weight_mb", bytesCount ? Value(bytes / 1e6) : Value());
    stats.set("gbps", bytesCount ? Value(bytes * ips / 1e9) : Value());
    stats.set("intensity", flopsCount && bytesCount ? Value(flops / bytes) : Value());

    // A reference passed by the caller takes precedence over the workload's own.
    const ArrayMap* reference = options.reference ? options.reference : workload.reference();
    const Value fidelity = reference ? outputFidelity(reference, cold, workload.outputKind) : Value();
    stats.set("fidelity_db", metric(fidelity, "snr_db"));
    stats.set("fidelity_top1", metric(fidelity, "top1"));
    stats.set("fidelity_cos", metric(fidelity, "cosine"));
    Value task;
    // The first metric present wins, in this order, and is stored together with its name.
    for (const char* name : {"argmax_agree", "token_cosine"}) {
      const Value v = metric(fidelity, name);
      if (!v.isNull()) {
        task = List{Value(name), v};
        break;
      }
    }
    stats.set("fidelity_task", std::move(task));
    stats.set("eval", Value());
    // Decided here only when there is no evaluation set; with one, the verdict stays null until
    // the pass below has run.
    stats.set("gate_pass",
              !evalSet && cfg.eval ? optValue(passesGate(fidelity, Value(workload.gate))) : Value());
    stats.set("gate_pass_strict", Value());
    stats.set("gate_margin", Value());
    stats.set("timed_check", Value());
    if (reference && !evalSet && cfg.eval && holdsNonFinite(cold)) stats.set("gate_pass", false);

    // The receiver sees the timing figures before the evaluation pass and the probes, so gate and
    // check entries may still be null at this point.
    if (options.partial) options.partial(stats);

    double checkS = 0.0;
    double evalS = 0.0;
    if (evalSet) {
      // Both choices begin with the rotation entries in the same order, so outputs[i] belongs to
      // rotation[i].
      const std::vector<ArrayMap>& pass = cfg.eval ? prepared : rotation;
      const double tPass = harnessNow();
      std::vector<ArrayMap> outputs;
      for (const ArrayMap& entry : pass) {
        checkStop(stop);
        outputs.push_back(session->predict(entry));
        // Time up to the end of the rotation is booked as check_s; the remainder of the pass goes
        // to eval_s.
        if (outputs.size() == rotation.size()) checkS = harnessNow() - tPass;
      }
      if (rotation.size() >= 2) {
        std::optional<bool> agree;
        for (const auto& [j, keptOutputs] : timed.kept) {
          // With a rotation of 4, kept call 17 used entry 1 and is compared with outputs[1].
          const std::size_t at = static_cast<std::size_t>(j) % rotation.size();
          if (j < 0 || at >= outputs.size()) continue;
          const bool same = sameOutput(keptOutputs, outputs[at]);
          // One mismatch keeps the result false; if nothing was comparable it stays empty and is
          // reported as null.
          agree = agree.value_or(true) && same;
        }
        stats.set("timed_check", optValue(agree));
      }
      if (cfg.eval) {
        const Value metrics = evalMetrics(workload.outputKind, evalSet->reference, outputs, evalSet->inputs);
        stats.set("eval", metrics);
        GateCheck gate = checkGate(metrics, Value(workload.gate));
        stats.set("gate_pass", optValue(gate.pass));
        stats.set("gate_margin", std::move(gate.margin));
        const Value strictGate = workload.gateStrict ? Value(*workload.gateStrict) : Value();
        stats.set("gate_pass_strict", optValue(checkGate(metrics, strictGate).pass));
        const Value snr = metric(metrics, "snr_db");
        const auto mode = cudaMathMismatch(target, workload, variant,
                                           snr.isNumber() ? std::optional<double>(snr.asDouble()) : std::nullopt);
        // This override and the ones after it only ever set the gates to false, so they must
        // follow checkGate, whose result would otherwise overwrite them.
        if (mode) {
          stats.set("math_mode", *mode);
          stats.set("gate_pass", false);
          stats.set("gate_pass_strict", false);
        }
        if (std::any_of(outputs.begin(), outputs.end(), holdsNonFinite)) {
          stats.set("gate_pass", false);
          stats.set("gate_pass_strict", false);
        }
      }
      const Value& timedCheck = stats.at("timed_check");
      // A null check leaves the gates as they are; only a definite mismatch fails them.
      if (timedCheck.isBool() && !timedCheck.asBool()) {
        stats.set("gate_pass", false);
        stats.set("gate_pass_strict", false);
      }
      evalS = harnessNow() - tPass - checkS;
    }

    const double budget = probeBudget(cfg.minSeconds);
    const double tProbe = harnessNow();
    Map probes;
    // Seeds each key with null, so probes that do not run still appear in the result.
    for (const char* key : probeKeys()) probes.set(key, Value());
    if (cfg.probes == "standard" || cfg.probes == "deep") {
      // The rate measured here is the baseline passed on to the concurrency, batch and deep
      // probes.
      const RateResult rate = probeRate(*session, rotation, stop, budget);
      stats.set("probe_ips", rate.ips);
      const ConcurrencyResult c = concurrencyProbe(*session, w, rate.ips, stop, budget);
      probes.set("parallel_x", optValue(c.parallelX));
      probes.set("par_ips", optValue(c.parIps));
      probes.set("parallel4_x", optValue(c.parallel4X));
      const BatchResult b = batchProbe(*session, w, rate.ips, stop, budget);
      probes.set("batch_x", optValue(b.batchX));
      probes.set("batch_ips", optValue(b.batchIps));
      probes.set("dispatch_ms", optValue(b.dispatchMs));
      if (target.role == "npu") {
        WakeResult wake = wakeProbe(*session, w, rate.medianMs, stop);
        probes.set("wake_ms", optValue(wake.wakeMs));
        probes.set("wake_x", optValue(wake.wakeX));
        probes.set("wake2_x", optValue(wake.wake2X));
        probes.set("wake_curve", wake.wakeCurve ? Value(std::move(*wake.wakeCurve)) : Value());
        probes.set("gate_s", optValue(wake.gateS));
      }
      if (cfg.probes == "deep" && target.role == "npu") {
        const Map deep = deepProbes(backend, target, variant, *session, w, inputs, loadS, budget, rate.ips, stop,
                                    options.rivalVariant);
        // Replaces values of the same key set by the standard probes above.
        for (const auto& [key, value] : deep) probes.set(key, value);
      }
    }
    for (auto& [key, value] : probes) stats.set(key, std::move(value));
    const double probeS = harnessNow() - tProbe;

    stats.set("warmup_s", warmupS);
    stats.set("loop_s", loopS);
    stats.set("check_s", checkS);
    stats.set("eval_s", evalS);
    stats.set("placement_s", placementS);
    stats.set("probe_s", probeS);
    stats.set("attempt_s", harnessNow() - tStart);
    std::optional<ArrayMap> raw;
    if (cfg.eval) raw = cold;
    closeQuietly(session);
    return {std::move(stats), std::move(raw)};
  } catch (const Stopped&) {
    // A stop is passed on to the caller instead of being recorded as a failed measurement.
    closeQuietly(session);
    throw;
  } catch (...) {
    // Needs the exception being handled, so it must be called inside this handler. The statistics
    // gathered so far are dropped and the result holds just the error text.
    std::string text = describeCurrentError();
    closeQuietly(session);
    return {Map{{"error", std::move(text)}}, std::nullopt};
  }
}

}  // namespace velkora
