// How many processors other programs leave to this process. A team of
// spinning OpenMP threads larger than that stalls at every barrier until the
// scheduler gets round to its descheduled members: with two busy programs
// beside it, a prediction of a few milliseconds took most of a second. So
// each prediction's team is capped at the processors found free.
#pragma once

#include <string_view>

namespace velkora::cpu_runtime::detail {

// Busy time of the machine and of this process at one moment, in seconds.
struct CpuSample {
  double machineBusy = 0;  // all processors' time since boot that was not idle
  double ownBusy = 0;      // this process's user and system time, every thread
  double wall = 0;         // a steady clock
};

// All processors' busy seconds from the text of /proc/stat: its aggregate
// "cpu" line's user, nice, system, irq, softirq and steal ticks (guest time
// is already inside user and nice) at tickSeconds each; -1 when the text has
// no such line.
double machineBusySeconds(std::string_view procStat, double tickSeconds) noexcept;

// Processors left to this process between two samples: all of them less the
// time other programs kept processors busy over the interval, rounded to the
// nearest whole processor, in [1, processors]; all of them when the interval
// is empty or a sample is missing (negative).
int freeBetween(const CpuSample& before, const CpuSample& after, int processors) noexcept;

// The processors free for this process as last measured, re-measured at
// most every kRefreshSeconds by the first prediction to find the estimate
// stale (the busy times count in ticks of 10 ms per processor, so a shorter
// interval misreads by whole processors): maxThreads() until two samples
// exist, and where /proc/stat cannot be read. A prediction that starts after
// the process ran none for kIdleSeconds starts over from all processors,
// with a first interval of kResumeSeconds: what others did while this
// process had nothing to run says little about the processors free now
// (another program's turn in an interleaved comparison, say), and a stale
// low estimate would hold every prediction of the next interval back.
constexpr double kRefreshSeconds = 0.2;
constexpr double kIdleSeconds = 0.05;
constexpr double kResumeSeconds = 0.05;
int freeProcessors() noexcept;

// Called when a prediction ends, so that the next one knows whether the
// process was idle in between.
void predictionEnded() noexcept;

}  // namespace velkora::cpu_runtime::detail
