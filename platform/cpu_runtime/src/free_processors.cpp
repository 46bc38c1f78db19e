#include "free_processors.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <string>

#include "internal.hpp"

namespace velkora::cpu_runtime::detail {

double machineBusySeconds(std::string_view text, double tickSeconds) noexcept {
  // The aggregate line comes first: "cpu  user nice system idle iowait irq softirq steal ...".
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    const std::string_view line = text.substr(at, end - at);
    at = end + 1;
    if (line.size() < 4 || line.substr(0, 4) != "cpu ") continue;
    double field[8] = {};
    int got = 0;
    std::size_t i = 4;
    while (got < 8 && i < line.size()) {
      while (i < line.size() && line[i] == ' ') ++i;
      if (i >= line.size() || line[i] < '0' || line[i] > '9') break;
      double v = 0;
      while (i < line.size() && line[i] >= '0' && line[i] <= '9') v = v * 10 + (line[i++] - '0');
      field[got++] = v;
    }
    if (got < 4) return -1;
    // user nice system [idle iowait] irq softirq steal
    const double busy = field[0] + field[1] + field[2] + field[5] + field[6] + field[7];
    return busy * tickSeconds;
  }
  return -1;
}

int freeBetween(const CpuSample& before, const CpuSample& after, int processors) noexcept {
  processors = std::max(1, processors);
  const double wall = after.wall - before.wall;
  if (!(wall > 0) || before.machineBusy < 0 || after.machineBusy < 0) return processors;
  const double others = ((after.machineBusy - before.machineBusy) - (after.ownBusy - before.ownBusy)) / wall;
  const double left = static_cast<double>(processors) - std::max(0.0, others);
  return std::clamp(static_cast<int>(std::lround(left)), 1, processors);
}

namespace {

double steadySeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

CpuSample sampleNow() {
  CpuSample s;
  s.machineBusy = -1;
  static const double tick = 1.0 / static_cast<double>(std::max(1L, sysconf(_SC_CLK_TCK)));
  if (std::FILE* f = std::fopen("/proc/stat", "re")) {
    // The aggregate line is the first; its start is all that is read.
    char buf[512];
    const std::size_t n = std::fread(buf, 1, sizeof buf, f);
    std::fclose(f);
    s.machineBusy = machineBusySeconds(std::string_view(buf, n), tick);
  }
  rusage u{};
  if (getrusage(RUSAGE_SELF, &u) == 0)
    s.ownBusy = static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
                static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
  s.wall = steadySeconds();
  return s;
}

std::mutex sampleMutex;
CpuSample lastSample{-1, 0, 0};
int previousFree = 0;  // the estimate of the interval before the last
std::atomic<double> nextRefresh{0.0};
std::atomic<int> lastFree{0};
std::atomic<double> lastEnd{0.0};
std::atomic<int> active{0};  // predictions between freeProcessors() and predictionEnded()

}  // namespace

int freeProcessors() noexcept {
  const int all = maxThreads();
  const double now = steadySeconds();
  const bool resumed = active.fetch_add(1, std::memory_order_relaxed) == 0 &&
                       now - lastEnd.load(std::memory_order_relaxed) > kIdleSeconds;
  if (resumed || now >= nextRefresh.load(std::memory_order_relaxed)) {
    std::unique_lock<std::mutex> lock(sampleMutex, std::try_to_lock);
    // One prediction measures; the others keep the last estimate meanwhile.
    if (lock.owns_lock() && (resumed || now >= nextRefresh.load(std::memory_order_relaxed))) {
      const CpuSample s = sampleNow();
      const bool measured = !resumed && lastSample.machineBusy >= 0;
      // A team shrinks only for a load seen over two intervals in a row: a
      // burst (another program's threads spinning down, say) leaves it be.
      const int found = measured ? freeBetween(lastSample, s, all) : all;
      lastFree.store(std::max(found, previousFree), std::memory_order_relaxed);
      previousFree = found;
      lastSample = s;
      nextRefresh.store(s.wall + (measured ? kRefreshSeconds : kResumeSeconds), std::memory_order_relaxed);
    }
  }
  const int free = lastFree.load(std::memory_order_relaxed);
  return free > 0 ? std::min(free, all) : all;
}

void predictionEnded() noexcept {
  lastEnd.store(steadySeconds(), std::memory_order_relaxed);
  active.fetch_sub(1, std::memory_order_relaxed);
}

}  // namespace velkora::cpu_runtime::detail
