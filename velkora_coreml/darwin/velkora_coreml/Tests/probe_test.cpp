// The concurrency probe's streams really run side by side: several of the
// process's threads are runnable at once while it runs. A thread waiting for
// a processor on a loaded machine is runnable too, so what is counted holds
// however busy the machine is; streams serialised behind a lock leave one
// runnable and the others asleep.
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "test_package.hpp"

namespace {

using namespace vt;

// The threads of this process, other than `self`, whose state is R (running
// or waiting for a processor).
int runnableThreads(pid_t self) {
  int n = 0;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/self/task", ec)) {
    if (task.path().filename() == std::to_string(self)) continue;
    std::string stat;
    try {
      std::ifstream in(task.path() / "stat");
      stat.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } catch (const std::ios_base::failure&) {
      continue;  // the thread ended after the listing (the read fails with ESRCH): not runnable
    }
    const std::size_t close = stat.rfind(')');
    if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'R') ++n;
  }
  return n;
}

// The most threads found runnable at once while `probe` ran, sampled by a
// thread of its own.
int mostRunnable(const std::function<void()>& probe) {
  std::atomic<bool> done{false};
  std::atomic<int> most{0};
  std::thread sampler([&] {
    const pid_t self = static_cast<pid_t>(::syscall(SYS_gettid));
    while (!done.load()) {
      most.store(std::max(most.load(), runnableThreads(self)));
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  probe();
  done.store(true);
  sampler.join();
  return most.load();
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
    EXPECT_EQ(api.session_concurrency_probe(s, in.get(), streams, 200, nullptr, &ips, nullptr), 0);
    EXPECT_GT(ips, 0);
  };
  // A lock handing over from one stream to the next can leave two runnable
  // for a moment; three at once are streams that run side by side.
  const int four = mostRunnable([&] { probe(4); });
  EXPECT_GE(four, 3) << "at most " << four << " of the 4 streams' threads were runnable at once";
  api.session_close(s);
}

}  // namespace
