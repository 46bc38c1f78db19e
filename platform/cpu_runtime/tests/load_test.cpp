// The estimate of the processors other programs leave free, which caps each
// prediction's team: the machine's busy time read from /proc/stat, and the
// free count between two samples.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "free_processors.hpp"

namespace {

using velkora::cpu_runtime::detail::CpuSample;
using velkora::cpu_runtime::detail::freeBetween;
using velkora::cpu_runtime::detail::machineBusySeconds;

// The head of a real /proc/stat: the aggregate line, then one per processor.
constexpr const char* kProcStat =
    "cpu  4705 356 584 3699176 23060 0 277 12 5 3\n"
    "cpu0 1393 280 283 1234567 20000 0 100 4 0 0\n"
    "cpu1 3312 76 301 2464609 3060 0 177 8 5 3\n"
    "intr 114930548 113199788 3 0 5 263 0 4 [...]\n";

TEST(CpuRuntimeLoad, BusySecondsReadTheAggregateLine) {
  // user + nice + system + irq + softirq + steal; idle, iowait and the guest
  // fields (already inside user and nice) are left out.
  EXPECT_DOUBLE_EQ(machineBusySeconds(kProcStat, 0.01), (4705 + 356 + 584 + 0 + 277 + 12) * 0.01);
  // An older kernel's shorter line has no steal (or irq) fields.
  EXPECT_DOUBLE_EQ(machineBusySeconds("cpu  10 20 30 40\n", 1.0), 60.0);
  // The aggregate line need not be the first one.
  EXPECT_DOUBLE_EQ(machineBusySeconds("intr 5\ncpu  1 1 1 9 9 1 1 1\n", 0.5), 3.0);
  for (const char* bad : {"", "cpu0 1 2 3 4 5 6 7 8\n", "cpu  1 2\n", "cpu  x y z w\n", "cpux 1 2 3 4\n"})
    EXPECT_EQ(machineBusySeconds(bad, 0.01), -1) << bad;
}

TEST(CpuRuntimeLoad, ThisMachinesProcStatReads) {
  std::ifstream f("/proc/stat");
  ASSERT_TRUE(f.good());
  std::stringstream text;
  text << f.rdbuf();
  // The machine has been up and running this very test.
  EXPECT_GT(machineBusySeconds(text.str(), 0.01), 0.0);
}

TEST(CpuRuntimeLoad, FreeProcessorsBetweenTwoSamples) {
  struct Case {
    const char* what;
    CpuSample before, after;
    int processors, free;
  };
  const Case cases[] = {
      {"an idle machine", {100, 0, 10}, {100, 0, 11}, 15, 15},
      {"only this process busy, on every processor", {100, 5, 10}, {115, 20, 11}, 15, 15},
      {"two other programs busy", {100, 5, 10}, {117, 20, 11}, 15, 13},
      {"this process and two others over half a second", {100, 5, 10}, {108.5, 12.5, 10.5}, 15, 13},
      {"others' share rounds to the nearest processor (2.4)", {0, 0, 0}, {2.4, 0, 1}, 15, 13},
      {"others' share rounds to the nearest processor (2.6)", {0, 0, 0}, {2.6, 0, 1}, 15, 12},
      {"more busy programs than processors", {100, 0, 10}, {130, 0, 11}, 15, 1},
      {"own time counted a tick ahead of the machine's", {100, 0, 10}, {100, 0.05, 11}, 8, 8},
      {"no time between the samples", {100, 0, 10}, {110, 0, 10}, 15, 15},
      {"a sample without /proc/stat", {-1, 0, 10}, {110, 0, 11}, 15, 15},
      {"a single processor", {0, 0, 0}, {3, 0, 1}, 1, 1},
  };
  for (const auto& c : cases) EXPECT_EQ(freeBetween(c.before, c.after, c.processors), c.free) << c.what;
}

}  // namespace
