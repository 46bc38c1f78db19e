/*
 * Times short series of predict calls on open sessions and reports them as rates, call times and
 * ratios to a rate measured beforehand. probeBudget and probeIterations turn a time budget into a
 * number of calls, and the probes raise that number to a minimum so that slow models still give
 * samples. deepProbes opens its further sessions one after another, each closed before the next is
 * loaded. Where a probe catches failures, Stopped is caught first and rethrown; with the two
 * handlers merged, a stop would look like a failed probe and the attempt would go on.
 */
#include "probes.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

#include "velkora/formats/errors.hpp"
#include "velkora/formats/scope_guard.hpp"
#include "velkora/measure/harness.hpp"
#include "velkora/stats/stats.hpp"

namespace velkora {
namespace {

// An empty stop check means that nobody can stop the run, so it is tested before the call.
void checkStop(const StopCheck& stop) {
  if (stop && stop()) throw Stopped{};
}

// A count for the engine interface, which carries 32-bit counts; nothing
// for NaN, infinities and values beyond that range.
std::optional<std::int64_t> countFrom(double value) noexcept {
  // NaN and infinities must be turned away before the cast, which is undefined for them. Negative
  // values pass, and both callers raise them to their minimum with std::max.
  if (!std::isfinite(value) || value > static_cast<double>(std::numeric_limits<std::int32_t>::max())) return std::nullopt;
  return static_cast<std::int64_t>(value);
}

// max(0, x) that keeps a NaN.
double atLeastZero(double x) noexcept { return std::isnan(x) ? x : std::max(0.0, x); }

// Sleeps like the rest of the system: the seconds rounded to whole
// microseconds, then slept in whole milliseconds.
void sleepSeconds(double seconds) {
  // 0.05 s becomes 50000 us and sleeps 50 ms. Under 1000 us there is no sleep at all, and 1999 us
  // sleeps 1 ms.
  const auto us = static_cast<std::int64_t>(std::llround(seconds * 1e6));
  if (us >= 1000) std::this_thread::sleep_for(std::chrono::milliseconds(us / 1000));
}

}  // namespace

void closeQuietly(std::unique_ptr<Session>& session) noexcept {
  if (!session) return;
  try {
    session->close();
  } catch (...) {  // best effort: see the header
  }
  // Outside the try, so the session is destroyed even when close has thrown. The pointer is null
  // afterwards, which makes a second call do nothing.
  session.reset();
}

double probeBudget(double minSeconds) noexcept {
  const double sixth = minSeconds / 6.0;
  // 3 s gives 0.5; 1 s gives about 0.17, which is raised to 0.25. A NaN fails the comparison and
  // takes the 0.25 too.
  return sixth > 0.25 ? sixth : 0.25;
}

std::optional<std::int64_t> probeIterations(std::int64_t minimum, double rate, double seconds) noexcept {
  // Written as a negation so that a NaN rate takes this branch as well.
  if (!(rate > 0)) return minimum;
  const auto count = countFrom(std::floor(rate * seconds));
  if (!count) return std::nullopt;
  // With a minimum of 8 and 0.25 s, a rate of 100 gives 25 calls, while a rate of 10 gives 2 and
  // is raised to 8.
  return std::max(minimum, *count);
}

RateResult probeRate(Session& session, const std::vector<ArrayMap>& rotation, const StopCheck& stop, double budget) {
  // The index below is taken modulo the size, so an empty rotation would divide by zero.
  if (rotation.empty()) throw ArgumentError("the rate probe needs at least one input set");
  std::vector<double> times;
  const double t0 = harnessNow();
  for (std::size_t c = 0;; ++c) {
    // The clock is consulted from the eleventh pass on, so a slow model still gets ten samples
    // however far it overruns the budget.
    if (c >= 10 && harnessNow() - t0 >= budget) break;
    checkStop(stop);
    const double a = harnessNow();
    session.predict(rotation[c % rotation.size()]);
    times.push_back(harnessNow() - a);
  }
  return {1.0 / npMean(times), npMedian(times) * 1000.0};
}

// Compares two calls in flight, then four, with the single-call rate. For a rate of 100 and a
// budget of 0.5 s, half the budget gives a count of 25; 180 per second then means 1.8x, and the
// step with four uses max(6, 12) = 12.
ConcurrencyResult concurrencyProbe(Session& session, const ArrayMap& inputs, OptDouble rate, const StopCheck& stop,
                                   double budget) {
  try {
    if (!rate || *rate == 0 || !session.supportsConcurrency()) return {};
    const auto b = probeIterations(8, *rate, budget / 2.0);
    if (!b) return {};
    const auto ips2 = session.concurrencyIps(inputs, 2, *b, stop);
    if (!ips2) return {};
    ConcurrencyResult r;
    r.parallelX = *ips2 / *rate;
    r.parIps = *ips2;
    // Four at once is tried just when two brought at least 5 percent; otherwise parallel4X stays
    // unset.
    if (*r.parallelX >= 1.05) {
      const auto ips4 = session.concurrencyIps(inputs, 4, std::max<std::int64_t>(6, *b / 2), stop);
      if (ips4) r.parallel4X = *ips4 / *rate;
    }
    return r;
  } catch (const Stopped&) {
    throw;
  } catch (...) {
    return {};
  }
}

BatchResult batchProbe(Session& session, const ArrayMap& inputs, OptDouble rate, const StopCheck& stop,
                       double budget) {
  try {
    if (!rate || *rate == 0 || !session.supportsBatch()) return {};
    const std::vector<ArrayMap> batch(16, inputs);
    // An untimed first batch keeps one-time costs out of the measurement, and an engine that
    // cannot run the batch fails here, before the loop.
    session.predictBatch(batch);
    // No rate guard here: a negative rate gives the minimum of 2 calls.
    const auto formed = countFrom(std::floor(budget * *rate / 16.0));
    if (!formed) return {};
    // For a budget of 0.5 s and a rate of 100, 50 inputs make 3.125 batches, so 3 are timed.
    const std::int64_t m = std::max<std::int64_t>(2, *formed);
    const double t0 = harnessNow();
    for (std::int64_t i = 0; i < m; ++i) {
      checkStop(stop);
      session.predictBatch(batch);
    }
    const double elapsed = harnessNow() - t0;
    if (elapsed <= 0) return {};
    BatchResult r;
    const double ips = 16.0 * static_cast<double>(m) / elapsed;
    r.batchIps = ips;
    r.batchX = ips / *rate;
    // The time per input that batching saves: 100 per second alone is 10 ms, 250 batched is 4 ms,
    // so 6 ms. A batch slower than single calls gives 0, not a negative time.
    r.dispatchMs = atLeastZero(1000.0 / *rate - 1000.0 / ips);
    return r;
  } catch (const Stopped&) {
    throw;
  } catch (...) {
    return {};
  }
}

// For each gap, idles and then times one call, three times over, and compares the median with the
// busy median in baseMs. A base that is absent, zero or negative cannot serve as divisor and gives
// nulls.
WakeResult wakeProbe(Session& session, const ArrayMap& inputs, OptDouble baseMs, const StopCheck& stop) {
  if (!baseMs || *baseMs <= 0) return {};
  const double base = *baseMs;
  try {
    static constexpr double kGaps[] = {0.05, 0.25, 0.75};
    List curve;
    std::vector<double> second;
    OptDouble gate;
    double lastMs = 0.0;
    for (std::size_t g = 0; g < 3; ++g) {
      const double gap = kGaps[g];
      const bool last = g == 2;
      std::vector<double> first;
      for (int round = 0; round < 3; ++round) {
        // Idles in slices of at most 50 ms so that a stop is noticed during the longest gap.
        // Rounding in the sum can leave a tiny last slice, which sleepSeconds drops.
        for (double idle = 0.0; idle < gap; idle += 0.05) {
          checkStop(stop);
          sleepSeconds(std::min(gap - idle, 0.05));
        }
        double a = harnessNow();
        session.predict(inputs);
        first.push_back((harnessNow() - a) * 1000.0);
        // After the longest gap a second call follows at once; its median shows whether one call
        // is enough to get back to the base speed.
        if (last) {
          a = harnessNow();
          session.predict(inputs);
          second.push_back((harnessNow() - a) * 1000.0);
        }
      }
      const double ms = npMedian(first);
      const double x = ms / base;
      curve.push_back(Map{{"gap_s", gap}, {"ms", ms}, {"x", x}});
      // Keeps the shortest gap that slows a call by half or more. With a base of 4 ms and medians
      // of 4.4, 6.4 and 9 ms, the ratios are 1.1, 1.6 and 2.25, and the gate is 0.25 s.
      if (!gate && x >= 1.5) gate = gap;
      lastMs = ms;
    }
    WakeResult r;
    r.wakeMs = lastMs;
    r.wakeX = lastMs / base;
    r.wake2X = npMedian(second) / base;
    r.wakeCurve = std::move(curve);
    r.gateS = gate;
    return r;
  } catch (const Stopped&) {
    throw;
  } catch (...) {
    return {};
  }
}

ContentionResult contentionProbe(Session& session, Session& rival, const ArrayMap& inputs, const ArrayMap& rivalInputs,
                                 const StopCheck& stop, double rate, double budget) {
  try {
    if (rate == 0) return {};
    const auto k = probeIterations(8, rate, budget);
    if (!k) return {};
    const auto both = session.contentionIps(rival, inputs, rivalInputs, *k, stop);
    if (!both) return {};
    const auto [own, other] = *both;
    // For a rate of 100 alone, 80 beside a rival doing 50 gives contentionX 0.8 and heteroX 1.3;
    // above 1 the pair does more together than the session alone.
    return {own / rate, own, other, (own + other) / rate};
  } catch (const Stopped&) {
    throw;
  } catch (...) {
    return {};
  }
}

RateRatio rateProbe(Session& session, const ArrayMap& inputs, const StopCheck& stop, double rate, double budget) {
  try {
    if (rate == 0) return {};
    for (int i = 0; i < 3; ++i) {
      checkStop(stop);
      session.predict(inputs);
    }
    const auto n = probeIterations(8, rate, budget);
    if (!n) return {};
    double elapsed = 0.0;
    for (std::int64_t i = 0; i < *n; ++i) {
      checkStop(stop);
      const double a = harnessNow();
      session.predict(inputs);
      // Adds up the calls alone, so time spent in the stop check does not lower the rate.
      elapsed += harnessNow() - a;
    }
    // A clock that did not advance gives nulls, while a NaN time passes on into the results.
    if (!(elapsed > 0) && !std::isnan(elapsed)) return {};
    const double ips = static_cast<double>(*n) / elapsed;
    return {ips / rate, ips};
  } catch (const Stopped&) {
    throw;
  } catch (...) {
    return {};
  }
}

Map deepProbes(Backend& backend, const Target& target, const Variant& variant, Session& session,
               const ArrayMap& inputs, const ArrayMap& workloadInputs, double loadSeconds, double budget, double rate,
               const StopCheck& stop, const Variant* rivalVariant) {
  // Writes an unset value as null. A probe that answered nulls therefore still sets its keys,
  // whereas a load or prepare that throws leaves them out.
  auto opt = [](OptDouble v) { return v ? Value(*v) : Value(); };
  Map out;

  if (const auto rival = backend.rivalTarget(target); rival && rivalVariant) {
    try {
      std::unique_ptr<Session> rivalSession = backend.load(*rivalVariant, *rival);
      // Declared after the session, so it runs first on leaving the block and closes the session
      // on a stop or failure too.
      ScopeGuard closeSession([&rivalSession] { closeQuietly(rivalSession); });
      const ArrayMap rivalInputs = rivalSession->prepare(workloadInputs);
      const ContentionResult c = contentionProbe(session, *rivalSession, inputs, rivalInputs, stop, rate, budget);
      out.set("contention_x", opt(c.contentionX));
      out.set("contended_ips", opt(c.contendedIps));
      out.set("rival_ips", opt(c.rivalIps));
      out.set("hetero_x", opt(c.heteroX));
    } catch (const Stopped&) {
      throw;
    } catch (...) {  // the contention keys stay unset
    }
  }

  // The load below is given no stop check, so a stop is honoured before it starts.
  checkStop(stop);
  try {
    const double t = harnessNow();
    std::unique_ptr<Session> again = backend.load(variant, target);
    // Read before the guard closes the session, so closing is not part of the reload time.
    const double reload = harnessNow() - t;
    ScopeGuard closeSession([&again] { closeQuietly(again); });
    out.set("reload_s", reload);
    // A first load of 6 s against a reload of 1.5 s gives 4.
    if (reload > 0) out.set("cache_x", loadSeconds / reload);
  } catch (const Stopped&) {
    throw;
  } catch (...) {  // a failed reload is ignored
  }

  checkStop(stop);
  const auto autoTarget = backend.autoTarget(target);
  if (!autoTarget) return out;
  try {
    std::unique_ptr<Session> autoSession = backend.load(variant, *autoTarget);
    ScopeGuard closeSession([&autoSession] { closeQuietly(autoSession); });
    const ArrayMap autoInputs = autoSession->prepare(workloadInputs);
    const RateRatio r = rateProbe(*autoSession, autoInputs, stop, rate, budget);
    out.set("auto_x", opt(r.ratio));
    out.set("auto_ips", opt(r.ips));
  } catch (const Stopped&) {
    throw;
  } catch (...) {  // the automatic-target keys stay unset
  }
  return out;
}

const std::vector<const char*>& probeKeys() {
  static const std::vector<const char*> keys = {
      "parallel_x", "par_ips",      "parallel4_x",   "batch_x",   "batch_ips", "dispatch_ms", "wake_ms",
      "wake_x",     "wake2_x",      "wake_curve",    "gate_s",    "contention_x", "contended_ips", "rival_ips",
      "hetero_x",   "auto_x",       "auto_ips",      "reload_s",  "cache_x"};
  return keys;
}

}  // namespace velkora
