/*
 * Counts how many predictions a session completes inside a time window given by a callback. After
 * a warm-up it obtains the window, idles until just before it, then predicts back to back,
 * recording each call's start and end until one ends at or past the window's end. Those times
 * become a fractional call count, from which the rates are derived. The outer wrapper loads the
 * session and closes it on success and failure alike.
 */
#include "velkora/measure/box_measure.hpp"

#include <chrono>
#include <limits>
#include <thread>

#include "velkora/formats/errors.hpp"
#include "velkora/stats/fidelity.hpp"

namespace velkora {
namespace {

void checkStop(const StopCheck& stop) {
  if (stop && stop()) throw Stopped{};
}

std::int64_t requireInt(const Value& value, const char* key) {
  const Value* v = value.find(key);
  if (!v || !v->isInt()) throw TypeError(std::string("window field '") + key + "' must be an integer");
  return v->asInt();
}

}  // namespace

Map BoxWindow::toJson() const { return Map{{"start_us", startUs}, {"end_us", endUs}}; }

BoxWindow BoxWindow::fromJson(const Value& value) {
  if (!value.isMap()) throw TypeError(std::string("a window must be a map, not ") + value.typeName());
  return {requireInt(value, "start_us"), requireInt(value, "end_us")};
}

std::int64_t nowUs() noexcept {
  using namespace std::chrono;
  return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

// Each call adds the share of its duration that lies in the window: a call from 0 to 100 against a
// window starting at 75 adds 0.25, one wholly inside adds 1.
double inWindowCount(const std::vector<std::pair<std::int64_t, std::int64_t>>& calls, const BoxWindow& window) {
  double count = 0.0;
  for (const auto& [b, e] : calls) {
    // No positive length to divide by: the call was shorter than a microsecond or the system clock
    // was set back.
    if (e <= b) continue;
    const std::int64_t from = std::max(b, window.startUs);
    const std::int64_t to = std::min(e, window.endUs);
    // Compared before subtracting: the overlap then lies in (0, e - b].
    if (to > from) count += static_cast<double>(to - from) / static_cast<double>(e - b);
  }
  return count;
}

Map boxMeasure(Session& session, const Workload& workload, const ArmFn& arm, const StopCheck& stop) {
  const ArrayMap inputs = session.prepare(workload.inputs());

  const std::int64_t t0 = nowUs();
  // Runs on until both limits are met: 200 ms calls stop after three, at 600 ms, while 10 ms calls
  // go on for about 50.
  for (int calls = 0; calls < 3 || nowUs() < t0 + 500'000; ++calls) {
    session.predict(inputs);
    checkStop(stop);
  }

  // Asked for only after the warm-up, so warm-up time cannot eat into the window.
  const BoxWindow window = arm();

  // Idle until 2 ms before the window; a stop ends the wait.
  const std::int64_t wakeAt = window.startUs > std::numeric_limits<std::int64_t>::min() + 2000
                                  ? window.startUs - 2000
                                  : std::numeric_limits<std::int64_t>::min();
  while (nowUs() < wakeAt) {
    checkStop(stop);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  std::vector<std::pair<std::int64_t, std::int64_t>> calls;
  ArrayMap last;
  // Runs at least once, so `calls.front()` and `last` are valid below even if the window has
  // already passed.
  while (true) {
    const std::int64_t b = nowUs();
    last = session.predict(inputs);
    const std::int64_t e = nowUs();
    calls.emplace_back(b, e);
    if (e >= window.endUs) break;
    checkStop(stop);
  }

  const double count = inWindowCount(calls, window);
  const double windowS = (static_cast<double>(window.endUs) - static_cast<double>(window.startUs)) / 1e6;
  const double flops = workload.flops ? *workload.flops : 0.0;
  // Stays null without a reference or a verdict; only the last call's outputs are judged.
  Value gate;
  if (const ArrayMap* reference = workload.reference()) {
    const auto pass = passesGate(outputFidelity(reference, last, workload.outputKind), Value(workload.gate));
    if (pass) gate = *pass;
  }
  // The lag is negative when the first call began before the window, about -2 after an on-time
  // wake.
  return Map{{"iters_in_window", count},
             {"window_s", windowS},
             {"ips", count / windowS},
             {"tops", flops * count / windowS / 1e12},
             {"start_lag_ms", (static_cast<double>(calls.front().first) - static_cast<double>(window.startUs)) / 1000.0},
             {"gate_pass", std::move(gate)}};
}

Map defaultBoxMeasure(Backend& backend, const Target& target, const Workload& workload, const Variant& variant,
                      const ArmFn& arm, const StopCheck& stop) {
  std::unique_ptr<Session> session = backend.load(variant, target);
  try {
    Map result = boxMeasure(*session, workload, arm, stop);
    session->close();
    return result;
  } catch (...) {
    try {
      session->close();
    } catch (...) {  // the measurement's own failure is the one reported
    }
    throw;
  }
}

}  // namespace velkora
