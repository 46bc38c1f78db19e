// The concurrency probe's streams really run side by side. Measured on its
// own (the test runs serially) because it reads how many processors the
// process keeps busy.
#include <sys/resource.h>

#include <chrono>
#include <functional>

#include "test_package.hpp"

namespace {

using namespace vt;

// Processor seconds the process used per wall-clock second: streams that run
// side by side keep several processors busy, serialised ones at most one,
// however well the model itself scales.
double processorsBusy(const std::function<void()>& probe) {
  auto cpu = [] {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
  };
  const double c0 = cpu();
  const auto w0 = std::chrono::steady_clock::now();
  probe();
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
  return (cpu() - c0) / wall;
}

TEST(CoreMLProbeParallelism, StreamsRunSideBySide) {
  const auto& api = Plugin::instance().api();
  TempDir dir;
  const std::string variant = variantJson(fixedCostModel(dir.path()));
  const std::string options = optionsJson(dir.path() / "data");
  char* err = nullptr;
  void* s = api.session_open("cpu", variant.c_str(), options.c_str(), &err);
  ASSERT_NE(s, nullptr) << Plugin::instance().take(err);
  Inputs in;
  in.add("x", std::vector<float>(128 * 128, 0.01f), {128, 128});
  auto probe = [&](int32_t streams) {
    double ips = 0;
    EXPECT_EQ(api.session_concurrency_probe(s, in.get(), streams, 30, nullptr, &ips, nullptr), 0);
    EXPECT_GT(ips, 0);
  };
  // The best of three rounds damps what the rest of the machine does.
  double one = 0, four = 0;
  for (int round = 0; round < 3; ++round) {
    one = std::max(one, processorsBusy([&] { probe(1); }));
    four = std::max(four, processorsBusy([&] { probe(4); }));
  }
  EXPECT_GT(four, 1.5 * one) << "1 stream kept " << one << " processors busy, 4 streams " << four;
  api.session_close(s);
}

}  // namespace
