// The probes: throughput of concurrent streams of one session, and of a
// session while a rival session runs beside it.
#include <mutex>
#include <optional>

#include "plugin.hpp"
#include "velkora/coreml/dispatch.hpp"

using namespace velkora;
using namespace velkora::coreml_plugin;

extern "C" {

// Returns 0 with the rate in ips, 3 when stopped, and otherwise what setError returns. Each stream
// runs iters predictions on the same model and input, so the rate covers all streams together.
int32_t vk_coreml_session_concurrency_probe(void* s, const vk_tensors* in, int32_t streams, int32_t iters,
                                            const int32_t* stop, double* ips, char** err) {
  const auto session = sessionOf(s);
  if (!session || streams < 1 || iters < 0) {
    return kit::setError(err, std::string("concurrency probe: ") + (!session      ? "no session"
                                                                    : streams < 1 ? "streams must be at least 1"
                                                                                  : "iterations must not be negative"));
  }
  std::shared_ptr<const cm::MLFeatureProvider> input;
  try {
    input = providers(in, 1).front();
  } catch (...) {
    return kit::setError(err, "concurrency probe: " + currentError().description());
  }
  const auto& model = *session->model;
  std::mutex lock;
  bool stopped = false, failed = false;
  std::optional<std::string> firstError;
  const auto n = static_cast<std::size_t>(streams);
  // Warms up with as many streams as are measured, so first-use costs fall outside the timing.
  // dispatchApply returns once all of them are done, and the clock starts after that.
  cm::dispatchApply(n, [&](std::size_t) {
    try {
      model.predictionFromFeatures(*input);
    } catch (...) {
      // The warm round's outcome does not count.
    }
  });
  const std::uint64_t t0 = cm::uptimeNanoseconds();
  cm::dispatchApply(n, [&](std::size_t) {
    for (std::int32_t i = 0; i < iters; ++i) {
      // Asked between predictions; one that is already running is finished first.
      if (vk_coreml_stop_requested(stop)) {
        std::lock_guard g(lock);
        stopped = true;
        return;
      }
      try {
        model.predictionFromFeatures(*input);
      } catch (...) {
        // Read inside the handler, where the exception is still active, and before taking the
        // lock, so other streams are not held up.
        const std::string text = currentError().description();
        std::lock_guard g(lock);
        failed = true;
        // Keeps the first failure to be recorded. This stream ends, the others carry on with their
        // rounds.
        if (!firstError) firstError = text;
        return;
      }
    }
  });
  const double elapsed = static_cast<double>(cm::uptimeNanoseconds() - t0) / 1e9;
  // All streams have ended, so the flags can be read without the lock. A stop outranks a failure
  // in another stream.
  if (stopped) return 3;
  if (failed || !(elapsed > 0)) {
    return kit::setError(err, "concurrency probe: " + firstError.value_or("no time measured"));
  }
  // Widened before multiplying, as the product can exceed 32 bits. 4 streams of 50 iterations in 2
  // s give 100 per second.
  if (ips) *ips = static_cast<double>(static_cast<std::int64_t>(iters) * streams) / elapsed;
  return 0;
}

// Times the session in the calling thread while the rival loops on a queue, then reports both
// rates over the same span. Returns 0, 3 when stopped, or an error status.
int32_t vk_coreml_session_contention_probe(void* s, void* rival_s, const vk_tensors* in, const vk_tensors* rival_in,
                                           int32_t iters, const int32_t* stop, double* ips, double* rival_ips,
                                           char** err) {
  const auto session = sessionOf(s);
  const auto rival = sessionOf(rival_s);
  if (!session || !rival || iters < 0) {
    return kit::setError(err, std::string("contention probe: ") + (!session ? "no session"
                                                                   : !rival ? "no rival session"
                                                                            : "iterations must not be negative"));
  }
  std::shared_ptr<const cm::MLFeatureProvider> input, rivalInput;
  try {
    input = providers(in, 1).front();
    rivalInput = providers(rival_in, 1).front();
    // Unlike the session's own warm prediction below, this one has to succeed: a rival that cannot
    // run would leave nothing to contend with.
    rival->model->predictionFromFeatures(*rivalInput);
  } catch (...) {
    return kit::setError(err, "contention probe: " + currentError().description());
  }
  // Held by a shared pointer that the queued block copies; both fields are touched only under its
  // lock.
  struct Shared {
    std::mutex lock;
    bool stop = false;
    std::int64_t count = 0;
  };
  auto shared = std::make_shared<Shared>();
  cm::DispatchGroup group;
  cm::DispatchQueue::global(cm::QualityOfService::UserInitiated).async(group, [shared, rival, rivalInput] {
    {
      // If the measurement is over before the queue gets to this block, no prediction is started.
      std::lock_guard g(shared->lock);
      if (shared->stop) return;
    }
    for (;;) {
      try {
        rival->model->predictionFromFeatures(*rivalInput);
      } catch (...) {
        return;  // a failing rival ends quietly; its rate counts what it completed
      }
      std::lock_guard g(shared->lock);
      ++shared->count;
      if (shared->stop) return;
    }
  });
  try {
    session->model->predictionFromFeatures(*input);
  } catch (...) {
    // The warm prediction's outcome does not count.
  }
  // The rival may have been running since before the clock started; this baseline takes those
  // predictions out of its rate.
  std::int64_t c0;
  {
    std::lock_guard g(shared->lock);
    c0 = shared->count;
  }
  int32_t status = 0;
  std::string error;
  const std::uint64_t t0 = cm::uptimeNanoseconds();
  for (std::int32_t i = 0; i < iters; ++i) {
    if (vk_coreml_stop_requested(stop)) {
      status = 3;
      break;
    }
    try {
      session->model->predictionFromFeatures(*input);
    } catch (...) {
      status = 1;
      error = "contention probe: " + currentError().description();
      break;
    }
  }
  // Read before waiting for the rival, so its last prediction does not lengthen the measured time.
  const std::uint64_t t1 = cm::uptimeNanoseconds();
  std::int64_t c1;
  {
    std::lock_guard g(shared->lock);
    // The count is read and the stop set under one lock. A prediction still running then is added
    // to count later, but not to this rate.
    c1 = shared->count;
    shared->stop = true;
  }
  // Reached after success, stop and failure alike, so the rival's loop has ended before the
  // function returns.
  group.wait();
  if (status == 1) kit::setError(err, error);
  if (status != 0) return status;
  const double elapsed = static_cast<double>(t1 - t0) / 1e9;
  if (!(elapsed > 0)) {
    return kit::setError(err, "contention probe: no time measured");
  }
  // 100 iterations in 2 s give 50 per second; a rival count going from 7 to 67 meanwhile gives 30.
  if (ips) *ips = static_cast<double>(iters) / elapsed;
  if (rival_ips) *rival_ips = static_cast<double>(c1 - c0) / elapsed;
  return 0;
}

}  // extern "C"
