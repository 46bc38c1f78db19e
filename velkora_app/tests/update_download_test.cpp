// The update and download controllers' state machines, with a scripted
// update feed, the in-process host channels and a scripted download.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "velkora/app/channels.hpp"
#include "velkora/app/download_controller.hpp"
#include "velkora/app/update_controller.hpp"
#include "velkora/app_testing/fakes.hpp"
#include "velkora/app_testing/virtual_loop.hpp"
#include "velkora/store/components.hpp"
#include "velkora/store/fetch_failure.hpp"
#include "velkora/test_support/temp_dir.hpp"

namespace velkora::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Gate;
using testing::VirtualLoop;

// The update gate's rules, and a feed that
// answers the offer the test sets.
class FakeUpdates final : public UpdateService {
 public:
  // The first rule that fails gives the text, so missing Terms hide a busy state. A manual check
  // passes the last rule even with automatic updates off, but not the first two.
  std::optional<std::string> refusal(const UpdateGate& g) override {
    if (!g.termsAccepted) return "the Terms have not been accepted";
    if (g.busy) return "a benchmark or download is running";
    if (g.autoUpdate || g.manual) return std::nullopt;
    return "update checks are off";
  }
  std::string feedUrl(std::string_view channel) override {
    return "https://downloads.velkora.invalid/updates/" + std::string(channel) + "/appcast.xml";
  }
  std::optional<UpdateItem> fetchFeed(const std::string& url) override {
    fetched.fetch_add(1);
    // Runs before the offer is answered, so a test can change the world in the middle of a check.
    if (onFetch) onFetch();
    (void)url;
    return offer;
  }
  // Any version other than 3.3.0 counts as an update; there is no ordering here. No item is no
  // update.
  bool isUpdate(const std::optional<UpdateItem>& item) override { return item && item->version != "3.3.0"; }
  std::string publicKey() override { return "S2V5S2V5S2V5S2V5S2V5S2V5S2V5S2V5S2V5S2V5S2U="; }

  std::optional<UpdateItem> offer;
  std::function<void()> onFetch;  // on the fetch thread
  std::atomic<int> fetched{0};
};

class UpdateControllerTest : public ::testing::Test {
 protected:
  // Built on first use. The lambdas read the fixture's fields at every call, so a test may change
  // terms_, autoUpdate_ and busy_ afterwards and the same controller sees it.
  UpdateController& controller() {
    if (!controller_) {
      controller_ = std::make_unique<UpdateController>(UpdateController::Deps{
          loop_, channels_, updates_, BuildConfig(false, BuildEnv::prod, {}), [this] { return terms_; },
          [this] { return autoUpdate_; }, [this] { return busy_.load(); }});
    }
    return *controller_;
  }
  void check(bool manual) {
    bool done = false;
    if (manual) {
      controller().checkManually([&](Outcome<Done>) { done = true; });
    } else {
      controller().checkAtStartup([&](Outcome<Done>) { done = true; });
    }
    // The wait is in real time because the feed is fetched on another thread. A failed assertion
    // here leaves only this helper; the test itself goes on.
    ASSERT_TRUE(loop_.runUntil([&] { return done; }, 10s));
  }

  VirtualLoop loop_;
  MethodChannels channels_{loop_};
  std::shared_ptr<FakeUpdates> updates_ = std::make_shared<FakeUpdates>();
  bool terms_ = true;
  bool autoUpdate_ = true;
  // Atomic because a test sets it from the fetch thread through onFetch.
  std::atomic<bool> busy_{false};
  // Declared last so that it is destroyed first, while the loop and the channels it was given
  // still exist.
  std::unique_ptr<UpdateController> controller_;
};

// The same controller goes through three checks. The refused automatic one fetches nothing and
// leaves the default state, the manual one ends in current with prompt 1, and the allowed
// automatic one ends in the default state again, which clears both the phase and the prompt.
TEST_F(UpdateControllerTest, ChecksWithoutANewerVersion) {
  autoUpdate_ = false;
  check(false);
  EXPECT_EQ(controller().state(), UpdateState{});
  EXPECT_EQ(updates_->fetched, 0);
  check(true);  // the manual check still runs
  EXPECT_EQ(updates_->fetched, 1);
  EXPECT_EQ(controller().state(), (UpdateState{UpdatePhase::current, std::nullopt, std::nullopt, 1}));
  autoUpdate_ = true;
  check(false);
  EXPECT_EQ(controller().state(), UpdateState{});  // automatic: back to the start, prompt 0
}

// Each refused manual check raises the prompt, first to 1 and then to 2, and replaces the message.
// The refused automatic check between them leaves the state as it was.
TEST_F(UpdateControllerTest, RefusedManualChecksFail) {
  busy_ = true;
  check(true);
  EXPECT_EQ(controller().state(), (UpdateState{UpdatePhase::failed, std::nullopt,
                                               "Updates aren’t available: a benchmark or download is running.", 1}));
  busy_ = false;
  terms_ = false;
  check(false);  // refused automatic checks change nothing
  EXPECT_EQ(controller().state().prompt, 1);
  check(true);
  EXPECT_EQ(controller().state().message, "Updates aren’t available: the Terms have not been accepted.");
  EXPECT_EQ(controller().state().prompt, 2);

  // Without an update service the refusal is set inside checkManually() itself: the message is
  // read with no run of the loop in between.
  UpdateController none(UpdateController::Deps{loop_, channels_, nullptr, BuildConfig(false, BuildEnv::prod, {}),
                                               [] { return true; }, [] { return true; }, [] { return false; }});
  none.checkManually();
  EXPECT_EQ(none.state().message, "Updates aren’t available: this build does not update itself.");
}

// First the offer meets a channel without a handler, which ends in failed with the item kept. Then
// a handler is registered and the same offer opens a session, which lasts until the host reports
// it closed.
TEST_F(UpdateControllerTest, ANewerVersionGoesToTheNativeUpdater) {
  updates_->offer = UpdateItem{"3.4.0", "https://downloads.velkora.invalid/Velkora-3.4.0.pkg", 1234, "c2ln"};
  // No native updater on this desktop.
  check(false);
  EXPECT_EQ(controller().state().phase, UpdatePhase::failed);
  EXPECT_EQ(controller().state().item, updates_->offer);
  EXPECT_EQ(controller().state().message,
            "The updater did not start: No implementation found for method check on channel velkora/updater");
  EXPECT_EQ(controller().state().prompt, 1);
  // A late "sessionClosed" outside a session changes nothing.
  channels_.callApplication(kUpdaterChannel, "sessionClosed", Value());
  EXPECT_EQ(controller().state().phase, UpdatePhase::failed);

  std::vector<Value> offers;
  // An empty reply is enough for the controller to enter the session. The handler refers to
  // offers, so it must not be called after this test's body ends.
  channels_.registerHost(kUpdaterChannel, [&](const std::string& method, const Value& args, Then<Value> reply) {
    EXPECT_EQ(method, "check");
    offers.push_back(args);
    reply(Value());
  });
  controller().dismiss();
  check(true);
  EXPECT_EQ(controller().state().phase, UpdatePhase::session);
  // Asserted, not just expected, because the next check reads offers[0].
  ASSERT_EQ(offers.size(), 1u);
  // The native side gets the two feeds, the key and the running version, not the item that was
  // found; 3.4.0 appears nowhere in the call.
  EXPECT_EQ(offers[0], Value(Map{{"manual", true},
                                 {"feed", "https://downloads.velkora.invalid/updates/macos-zip/appcast.xml"},
                                 {"pkgFeed", "https://downloads.velkora.invalid/updates/macos/appcast.xml"},
                                 {"key", updates_->publicKey()},
                                 {"version", "3.3.0"}}));
  controller().dismiss();  // the panel cannot end a session
  EXPECT_EQ(controller().state().phase, UpdatePhase::session);
  EXPECT_EQ(controller().explainBlock().prompt, 1);
  // The same call that did nothing in the failed phase now ends the session and brings back the
  // default state.
  channels_.callApplication(kUpdaterChannel, "sessionClosed", Value());
  EXPECT_EQ(controller().state(), UpdateState{});
}

// busy_ turns true after the check has passed the gate, so the controller has to ask again once
// the feed has answered. Without that second look the offer would go to the updater, and as no
// handler is registered here the phase would be failed instead of current.
TEST_F(UpdateControllerTest, ARunStartedDuringTheFetchCountsAsNoUpdate) {
  updates_->offer = UpdateItem{"3.4.0", "u", 1, ""};
  updates_->onFetch = [this] { busy_ = true; };
  check(true);
  EXPECT_EQ(controller().state().phase, UpdatePhase::current);
}

// A fetch that reports progress, then waits for the test or a cancel, then
// answers as scripted.
class FakeFetch final : public ComponentFetch {
 public:
  // Shared between the test and the fetch, so the test can read cancels after the fetch is gone.
  // The counters are atomic because cancel() may come from a different thread than fetch().
  struct Script {
    std::vector<std::pair<std::int64_t, std::int64_t>> progress;
    std::shared_ptr<Gate> gate;  // waits here, unless cancelled
    std::function<void()> end;   // throws to fail
    std::atomic<int> cancels{0};
    std::atomic<bool> cancelled{false};
  };
  explicit FakeFetch(std::shared_ptr<Script> script) : script_(std::move(script)) {}
  // All progress is reported before the gate, so a test can wait for a progress value and know
  // that the fetch is under way. The cancel is looked at before end, so it wins over a scripted
  // failure.
  void fetch(const MissingSet&, const std::function<void(std::int64_t, std::int64_t)>& progress) override {
    for (const auto& [done, total] : script_->progress) progress(done, total);
    if (script_->gate) script_->gate->wait();
    if (script_->cancelled) throw FetchCancelled();
    if (script_->end) script_->end();
  }
  void cancel() override {
    script_->cancels.fetch_add(1);
    // Set before the gate opens; the other way round, a woken fetch could still read false and
    // finish normally. Nothing sets it back, so a later fetch with the same script is cancelled as
    // well once past its gate.
    script_->cancelled = true;
    if (script_->gate) script_->gate->open();
  }

 private:
  std::shared_ptr<Script> script_;
};

class FakeComponents final : public ComponentService {
 public:
  std::string componentsUrl(const BuildConfig&) override { return "https://downloads.velkora.invalid/c"; }
  // The address is recorded before the gate and the scripted throw, so urls() also counts attempts
  // that were stopped or failed. The wait is outside the mutex, which lets a test call urls()
  // meanwhile.
  std::unique_ptr<ComponentFetch> fetcher(const fs::path&, const std::string& baseUrl) override {
    {
      std::lock_guard lock(mutex_);
      urls_.push_back(baseUrl);
    }
    if (fetcherGate) fetcherGate->wait();
    if (fetcherThrows) throw std::runtime_error("no store");
    // Every fetch gets the same script, so its counts add up over repeated downloads.
    return std::make_unique<FakeFetch>(script);
  }
  void removeAll(const fs::path& dataDir) override {
    // The store is deleted before the scripted failure is thrown, so a failing removal still
    // leaves the directory gone.
    fs::remove_all(dataDir / "store");
    if (removeFails) throw FileSystemError("Deletion failed", (dataDir / "store" / "x").string(), 16);
  }

  std::shared_ptr<FakeFetch::Script> script = std::make_shared<FakeFetch::Script>();
  std::shared_ptr<Gate> fetcherGate;
  bool fetcherThrows = false;
  bool removeFails = false;
  std::vector<std::string> urls() const {
    std::lock_guard lock(mutex_);
    return urls_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> urls_;
};

// Three missing paths over two components, as the first component is wanted at two places. A size
// counted once per component gives 40 + 60 = 100 compressed bytes; counted per path it would be
// 140.
MissingSet twoFiles() {
  MissingSet m;
  Component c{std::string(64, 'a'), "file", 100, 40, std::string(64, 'b')};
  Component d{std::string(64, 'c'), "file", 200, 60, std::string(64, 'd')};
  m.files = {MissingFile{"/pack/a.npz", c}, MissingFile{"/pack/a2.npz", c}, MissingFile{"/pack/d.npz", d}};
  return m;
}

class DownloadControllerTest : public ::testing::Test {
 protected:
  // Built on first use with the components_ of that moment. A test that puts in another
  // FakeComponents must reset controller_ before the next call.
  DownloadController& controller() {
    if (!controller_) {
      controller_ = std::make_unique<DownloadController>(
          DownloadController::Deps{loop_, dir_.path(), BuildConfig(false, BuildEnv::prod, {}), components_,
                                   [this] { return running_; }, [this] { ++previews_; }});
    }
    return *controller_;
  }
  void settle() {
    // Both conditions are needed: work may be over while a task is still queued on the loop.
    // Timers set for a later virtual time do not keep the loop from being idle.
    ASSERT_TRUE(loop_.runUntil([&] { return controller().pendingWork() == 0 && loop_.idle(); }, 10s));
  }
  std::optional<std::string> removeAll() {
    // The outer optional tells whether an answer came, the inner one is the error text, with none
    // for success.
    std::optional<std::optional<std::string>> answer;
    controller().removeAll([&](Outcome<std::optional<std::string>> o) { answer = o.value(); });
    EXPECT_TRUE(loop_.runUntil([&] { return answer.has_value(); }, 10s));
    // After a timeout this gives the same value as a success, but the expectation above has
    // already failed the test.
    return answer.value_or(std::nullopt);
  }

  test_support::TempDir dir_{"velkora_app_download"};
  VirtualLoop loop_;
  std::shared_ptr<FakeComponents> components_ = std::make_shared<FakeComponents>();
  bool running_ = false;
  int previews_ = 0;
  // Destroyed first, before the fields its callbacks read and write.
  std::unique_ptr<DownloadController> controller_;
};

// The prompt counts the times the panel should show: 1 for the first missing set, unchanged for
// the same set again, 2 for a refused run, 3 for the change to restart. Nothing missing sets it
// back to 0.
TEST_F(DownloadControllerTest, PreviewsDecideThePhaseAndThePrompt) {
  controller().planned(twoFiles(), false);
  EXPECT_EQ(controller().state().phase, DownloadPhase::needed);
  EXPECT_EQ(controller().state().prompt, 1);
  controller().planned(twoFiles(), false);  // a repeated preview does not show the panel again
  EXPECT_EQ(controller().state().prompt, 1);
  // More than a question: a refusal also raises the prompt. In the phase none it answers false and
  // leaves the prompt alone.
  EXPECT_TRUE(controller().blocksRun());
  EXPECT_EQ(controller().state().prompt, 2);
  controller().planned(std::nullopt, true);
  EXPECT_EQ(controller().state().phase, DownloadPhase::restart);
  EXPECT_EQ(controller().state().prompt, 3);
  // An empty set means that nothing is missing, unlike the nullopt above, which comes with the
  // restart flag.
  controller().planned(MissingSet{}, false);
  EXPECT_EQ(controller().state().phase, DownloadPhase::none);
  EXPECT_EQ(controller().state().prompt, 0);
  EXPECT_FALSE(controller().blocksRun());
  EXPECT_EQ(controller().state().prompt, 0);
}

TEST_F(DownloadControllerTest, ADownloadReportsProgressAndEndsInNoneWithANewPreview) {
  components_->script->progress = {{10, 100}, {100, 100}};
  controller().planned(twoFiles(), false);
  std::vector<std::pair<std::int64_t, std::int64_t>> seen;
  Subscription watch = controller().watch([&](const DownloadState& s) {
    const std::pair<std::int64_t, std::int64_t> bytes{s.done, s.total};
    // Only changes of the byte counts are kept, so a state that differs just in its prompt, as
    // after blocksRun(), adds no entry. The phase test leaves out the states before and after the
    // download.
    if (s.phase == DownloadPhase::downloading && (seen.empty() || seen.back() != bytes)) seen.push_back(bytes);
  });
  controller().start();
  // Read before the loop has run again, so start() itself must set the phase and the total.
  EXPECT_EQ(controller().state().phase, DownloadPhase::downloading);
  EXPECT_EQ(controller().state().total, 100);  // distinct compressed objects: 40 + 60
  controller().planned(std::nullopt, false);   // ignored while downloading
  EXPECT_EQ(controller().state().phase, DownloadPhase::downloading);
  EXPECT_TRUE(controller().blocksRun());
  settle();
  EXPECT_EQ(controller().state().phase, DownloadPhase::none);
  // The first pair is the state set by start(); the other two are the scripted reports, in order.
  EXPECT_EQ(seen, (std::vector<std::pair<std::int64_t, std::int64_t>>{{0, 100}, {10, 100}, {100, 100}}));
  // A finished download asks for one new preview; a failed one asks for none, as the next test
  // checks.
  EXPECT_EQ(previews_, 1);
  EXPECT_EQ(components_->urls(), std::vector<std::string>{"https://downloads.velkora.invalid/c"});
}

// Two kinds of failure have texts of their own: the message of FetchNoSpace is shown as it is, and
// FetchBusy gets a fixed sentence. Other errors, also one thrown while the fetcher is being made,
// get "The download failed: " in front of their text.
TEST_F(DownloadControllerTest, EveryWayADownloadFailsEndsInFailedWithAText) {
  const struct {
    const char* what;
    std::function<void(FakeComponents&)> script;
    std::string message;
  } cases[] = {
      {"a failure told in the user's words",
       [](FakeComponents& c) { c.script->end = [] { throw FetchNoSpace("Not enough free space."); }; },
       "Not enough free space."},
      {"the store is busy", [](FakeComponents& c) { c.script->end = [] { throw FetchBusy(); }; },
       "A benchmark or another download is using the Velkora files. Try again when it finishes."},
      {"any other error", [](FakeComponents& c) { c.script->end = [] { throw StateError("odd"); }; },
       "The download failed: Bad state: odd"},
      {"the fetcher cannot be made", [](FakeComponents& c) { c.fetcherThrows = true; },
       "The download failed: no store"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    components_ = std::make_shared<FakeComponents>();
    // The old controller was built with the previous components, so it has to go before
    // controller() is called again. The script is applied to the new ones before the download
    // starts.
    controller_.reset();
    c.script(*components_);
    controller().planned(twoFiles(), false);
    controller().start();
    settle();
    EXPECT_EQ(controller().state().phase, DownloadPhase::failed);
    EXPECT_EQ(controller().state().message, c.message);
    // The missing set survives the failure, which lets start() try again without another preview.
    EXPECT_TRUE(controller().state().missing.has_value());
    EXPECT_EQ(previews_, 0);
    EXPECT_TRUE(controller().blocksRun());  // a failed download refuses runs and shows the panel
  }
}

// The first stop comes while the download thread is held inside fetcher(), so it has to be
// remembered until there is something to cancel. The second comes while the fetch waits at its own
// gate, where only cancel() can free it.
TEST_F(DownloadControllerTest, StopEndsTheDownloadAlsoBeforeItsThreadBegan) {
  components_->fetcherGate = std::make_shared<Gate>();
  controller().planned(twoFiles(), false);
  controller().start();
  controller().stop();  // the thread has no fetch yet
  components_->fetcherGate->open();
  settle();
  EXPECT_EQ(controller().state().phase, DownloadPhase::failed);
  EXPECT_EQ(controller().state().message, "Download stopped.");

  components_->fetcherGate.reset();
  // The script is changed only after settle(), when no fetch is using it any more.
  components_->script->gate = std::make_shared<Gate>();
  components_->script->progress = {{1, 100}};
  // Starts straight from failed, with no new planned(), on the missing set that was kept.
  controller().start();
  // The fetch's first progress is on the loop: the fetch is under way.
  ASSERT_TRUE(loop_.runUntil([&] { return controller().state().done == 1; }, 10s));
  // One address from the stopped attempt, recorded before its gate, and one from this attempt.
  EXPECT_EQ(components_->urls().size(), 2u);
  controller().stop();
  settle();
  EXPECT_EQ(controller().state().message, "Download stopped.");
  // At least one, because the first stop may have cancelled a fetch too, once the fetcher gate
  // opened.
  EXPECT_GE(components_->script->cancels, 1);
}

// start() without a missing set, or during a run, is ignored without an error: the phase stays and
// no fetcher is asked for.
TEST_F(DownloadControllerTest, StartNeedsAMissingSetAndNoRun) {
  controller().start();
  EXPECT_EQ(controller().state().phase, DownloadPhase::none);
  controller().planned(twoFiles(), false);
  running_ = true;
  controller().start();
  EXPECT_EQ(controller().state().phase, DownloadPhase::needed);
  EXPECT_TRUE(components_->urls().empty());
}

// Goes through a refusal during a run, a removal that fails and one that succeeds. Only the last
// asks for a preview and drops the missing set planned before it.
TEST_F(DownloadControllerTest, RemoveAll) {
  running_ = true;
  EXPECT_EQ(removeAll(), std::optional<std::string>(kRemoveRefusedText));
  running_ = false;
  // The test never creates this path, and the fake deletes the whole store, so if it exists after
  // a removal the controller has put it there.
  const fs::path manifest = dir_.path() / "store" / "packs";
  components_->removeFails = true;
  EXPECT_EQ(removeAll(), std::optional<std::string>(kRemoveFailedText));
  EXPECT_TRUE(fs::exists(manifest));  // the pack's manifest went back in
  EXPECT_EQ(previews_, 0);
  components_->removeFails = false;
  controller().planned(twoFiles(), false);
  EXPECT_EQ(removeAll(), std::nullopt);
  EXPECT_EQ(controller().state().phase, DownloadPhase::none);
  EXPECT_EQ(previews_, 1);
  EXPECT_TRUE(fs::exists(manifest));
}

// An answer counts only if it is a non-empty text that comes in time; everything else ends in kind
// "none", never in a failure. The cases at 19 s and 21 s enclose the time limit from both sides.
TEST(ChannelAttestation, AnswersAndTheTimeLimit) {
  const struct {
    const char* what;
    std::optional<std::chrono::milliseconds> answerAfter;  // none: no handler
    Value token;
    bool platformError;
    Map result;
  } cases[] = {
      {"no handler", std::nullopt, Value(), false, Map{{"kind", "none"}}},
      {"a token", 0ms, "tok", false, Map{{"kind", "app-attest"}, {"token", "tok"}}},
      {"an empty token", 0ms, "", false, Map{{"kind", "none"}}},
      {"no text", 0ms, Value(), false, Map{{"kind", "none"}}},
      {"a platform error", 0ms, Value(), true, Map{{"kind", "none"}}},
      {"an answer at 19 s", 19s, "late", false, Map{{"kind", "app-attest"}, {"token", "late"}}},
      {"an answer at 21 s", 21s, "too late", false, Map{{"kind", "none"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    VirtualLoop loop;
    MethodChannels channels(loop);
    std::vector<Value> asked;
    if (c.answerAfter) {
      channels.registerHost("velkora/attest", [&](const std::string&, const Value& args, Then<Value> reply) {
        asked.push_back(args);
        if (c.platformError) return reply(Outcome<Value>::failure(std::make_exception_ptr(PlatformError("denied"))));
        // The delay is a timer on the virtual loop, so even the 21 s case takes no real time.
        loop.postAfter(*c.answerAfter, [reply, token = c.token] { reply(token); });
      });
    }
    ChannelAttestation attestation(loop, channels);
    std::optional<Map> result;
    // Each answer overwrites result, so a second one, such as the late token after the time limit,
    // would show in the comparison below.
    attestation.attest("ab12", [&](Outcome<Map> o) { result = o.value(); });
    // Goes past 21 s, so that the late reply really arrives and is seen to change nothing.
    loop.advance(30s);
    EXPECT_EQ(result, std::optional<Map>(c.result));
    if (c.answerAfter) {
      // One request per attestation, carrying the digest as it was given.
      EXPECT_EQ(asked, std::vector<Value>{Value(Map{{"digest", "ab12"}})});
    }
  }
  EXPECT_FALSE(mobileFacts().has_value());
  EXPECT_FALSE(mobileVendorId().first || mobileVendorId().second || mobilePack().first || mobilePack().second);
}

}  // namespace
}  // namespace velkora::app
