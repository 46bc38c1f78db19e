// An engine host whose answers the test gives: runs wait until the test
// answers them, keep and writeReport answer at once as scripted. Loop
// thread only; every answer is posted, as the real host's are.
#pragma once

#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "velkora/app/engine_host.hpp"
#include "velkora/test_support/files.hpp"

namespace velkora::app::testing {

// Stands in for the engine host so that a test decides how each request ends. A run is stored with
// its callbacks, and event(), finishRun() and failRun() act on the one stored last. The other
// requests take their outcome from the public fields at the moment of the call, so set those
// first. Completions go through answer(), so the test has to run the loop before it can see one.
class FakeEngineHost final : public EngineHost {
 public:
  struct PendingRun {
    RunConfig config;
    std::function<void(const EngineEvent&)> onEvent;
    std::function<bool()> stopRequested;
    Then<Map> done;
  };

  explicit FakeEngineHost(MainLoop& loop) : loop_(loop) {}

  void run(const RunConfig& config, std::function<void(const EngineEvent&)> onEvent,
           std::function<bool()> stopRequested, Then<Map> done) override {
    runs.push_back(PendingRun{config, std::move(onEvent), std::move(stopRequested), std::move(done)});
  }
  void keep(const Map& record, Then<Kept> done) override {
    kept.push_back(record);
    // Checked after the record is stored, so a failing keep still shows in kept. It also wins over
    // shareFails.
    if (keepFails) return answer(std::move(done), Outcome<Kept>::failure(std::make_exception_ptr(keepFailure())));
    Kept k{dataDir / "results" / "kept.json", nullptr};
    // A record that could not be shared is still a success: the error travels in notShared beside
    // the path.
    if (shareFails) k.notShared = std::make_exception_ptr(StateError("the submission could not be signed"));
    answer(std::move(done), Outcome<Kept>(k));
  }
  void writeReport(const Map& record, const std::optional<UploadState>& upload,
                   Then<std::optional<std::filesystem::path>> done) override {
    reports.push_back(upload);
    (void)record;
    // No report is a success without a path, not a failure.
    if (!reportWritten) return answer(std::move(done), Outcome<std::optional<std::filesystem::path>>(std::nullopt));
    const std::filesystem::path path = dataDir / "reports" / (upload ? "sent.html" : "local.html");
    // Written before the answer is posted, so the receiver finds the file in place.
    test_support::writeFile(path, "report");
    answer(std::move(done), Outcome<std::optional<std::filesystem::path>>(path));
  }
  void preview(const RunConfig& config, Then<Preview> done) override {
    previews.push_back(config);
    if (previewFailure) return answer(std::move(done), Outcome<Preview>::failure(previewFailure));
    answer(std::move(done), Outcome<Preview>(nextPreview));
  }
  void installKeyStore(Then<std::string> done) override { answer(std::move(done), Outcome<std::string>("file")); }

  // The latest run gets its events, then its answer.
  void event(const EngineEvent& e) { runs.back().onEvent(e); }
  // Needs a started run. The entry stays in runs but its done is moved out, so each run can be
  // answered once.
  void finishRun(Map record) { answer(std::move(runs.back().done), Outcome<Map>(std::move(record))); }
  template <class E>
  void failRun(E error) {
    answer(std::move(runs.back().done), Outcome<Map>::failure(std::make_exception_ptr(std::move(error))));
  }

  static FileSystemError keepFailure() { return FileSystemError("Cannot create file", "results/x.json", 28); }

  std::filesystem::path dataDir;
  bool keepFails = false;
  bool shareFails = false;
  bool reportWritten = true;
  Preview nextPreview;
  std::exception_ptr previewFailure;

  std::vector<PendingRun> runs;
  std::vector<Map> kept;
  std::vector<std::optional<UploadState>> reports;
  std::vector<RunConfig> previews;

 private:
  template <class T>
  void answer(Then<T> done, Outcome<T> outcome) {
    // The task owns both callback and outcome, since it runs after the caller has returned. It is
    // mutable so that the outcome can be moved on.
    loop_.post([done = std::move(done), outcome = std::move(outcome)]() mutable { done(std::move(outcome)); });
  }

  MainLoop& loop_;
};

}  // namespace velkora::app::testing
