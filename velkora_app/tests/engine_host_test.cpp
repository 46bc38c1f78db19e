// The engine host over LocalEngineHost without engines: answers come back on
// the loop in order, a failing report writer is logged and gives no path,
// and the container refuses to run without its environment and host.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "velkora/app/app_state.hpp"
#include "velkora/app/engine_host.hpp"
#include "velkora/app/report_writer.hpp"
#include "velkora/app/reports.hpp"
#include "velkora/app/sharing.hpp"
#include "velkora/app/updates.hpp"
#include "velkora/app_testing/fakes.hpp"
#include "velkora/definitions/settings.hpp"
#include "velkora/scoring/results.hpp"
#include "velkora/test_support/expect.hpp"
#include "velkora/test_support/temp_dir.hpp"

namespace velkora::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeReports;
using testing::FakeSharing;
using testing::LogCapture;

// Members are destroyed in reverse order, so the adapter goes first, while the log, the loop and
// the data folder it was given still exist.
class AdapterTest : public ::testing::Test {
 protected:
  // Builds an adapter over the fixture's folder, loop and log, and destroys the one from an
  // earlier call. A reference from that earlier call must not be used afterwards. With pack set to
  // false the environment names no workload pack.
  LocalEngineHostAdapter& adapter(std::shared_ptr<ReportService> reports, bool pack = true) {
    const AppEnv env{dir_.path(), pack ? std::optional<fs::path>(test_support::tinyPack()) : std::nullopt, std::nullopt,
                     BuildConfig(false, BuildEnv::dev, {})};
    adapter_ = std::make_unique<LocalEngineHostAdapter>(loop_, std::make_unique<host::LocalEngineHost>(env),
                                                        std::move(reports), log_.logs());
    return *adapter_;
  }
  // Hands the call a callback that stores the outcome, then runs the loop for up to 30 seconds
  // until it has arrived. The whole Outcome is returned rather than its value, so a test can also
  // look at an error.
  template <class T>
  Outcome<T> wait(const std::function<void(Then<T>)>& call) {
    std::optional<Outcome<T>> got;
    call([&](Outcome<T> o) { got = std::move(o); });
    EXPECT_TRUE(loop_.runUntil([&] { return got.has_value(); }, 30s));
    return std::move(*got);
  }

  test_support::TempDir dir_{"velkora_app_adapter"};
  EventLoop loop_;
  LogCapture log_;
  std::unique_ptr<LocalEngineHostAdapter> adapter_;
};

TEST_F(AdapterTest, ReportsAreWrittenOrToldUnavailable) {
  auto reports = std::make_shared<FakeReports>();
  LocalEngineHostAdapter& host = adapter(reports);
  const Map record{{"id", "abcd1234-5678"}};
  using Path = std::optional<fs::path>;
  // Unwraps the outcome at once: a report that cannot be written is still a successful answer,
  // holding an empty path.
  auto write = [&](const std::optional<UploadState>& upload) {
    return wait<Path>([&](Then<Path> done) { host.writeReport(record, upload, std::move(done)); }).value();
  };
  EXPECT_EQ(write(std::nullopt), Path(dir_.path() / "reports" / "20260101-000000_abcd1234.html"));
  EXPECT_EQ(write(UploadState{"sent", std::nullopt}),
            Path(dir_.path() / "reports" / "20260101-000000_abcd1234_sent.html"));
  EXPECT_EQ(reports->writes.back(), (std::optional<UploadState>(UploadState{"sent", std::nullopt})));
  reports->pathWithoutFile = true;
  // The first write left a real file at this path. It has to go, or the path the fake returns
  // without writing would point to an existing file and the case would test nothing.
  fs::remove(dir_.path() / "reports" / "20260101-000000_abcd1234.html");
  EXPECT_EQ(write(std::nullopt), std::nullopt);  // a path where no file is
  EXPECT_EQ(log_.out(), "");
  // A writer that throws gives the same empty answer as a path without a file, but this time the
  // reason is logged.
  reports->writeThrows = true;
  EXPECT_EQ(write(std::nullopt), std::nullopt);
  EXPECT_EQ(log_.out(), "HTML report unavailable: Bad state: the page would not render\n");

  // This replaces the adapter behind host, which is not used from here on.
  LocalEngineHostAdapter& none = adapter(nullptr);
  EXPECT_EQ(wait<Path>([&](Then<Path> done) { none.writeReport(record, std::nullopt, std::move(done)); }).value(),
            std::nullopt);
  // The log is shared by both adapters and still holds the earlier line, so the text is searched
  // for instead of compared as a whole.
  EXPECT_NE(log_.out().find("HTML report unavailable: Bad state: the report writer is not part of this build\n"),
            std::string::npos);
}

// keep answers with the path of the saved record, which must read back equal, and adds the run to
// the history. Asking for the install key store does not create a key.
TEST_F(AdapterTest, KeepSavesAndTheInstallKeyStoreIsDescribed) {
  LocalEngineHostAdapter& host = adapter(nullptr);
  const Map record{{"id", "be9c0000-0000"}, {"config", Map{{"mode", "benchmark"}}}};
  const Kept kept = wait<Kept>([&](Then<Kept> done) { host.keep(record, std::move(done)); }).value();
  EXPECT_EQ(loadRecord(kept.record), record);
  EXPECT_EQ(loadHistory(dir_.path()).size(), 1u);
  EXPECT_EQ(wait<std::string>([&](Then<std::string> done) { host.installKeyStore(std::move(done)); }).value(),
            "none yet (keychain)");  // no install key made yet
}

// An unreadable history must not cost the new run: the old file is moved out of the way, the
// record is saved, and the note goes to the error log while the normal log stays empty.
TEST_F(AdapterTest, AHistorySetAsideIsToldOnTheErrorLog) {
  test_support::writeFile(dir_.path() / kHistoryFileName, "not a history");
  LocalEngineHostAdapter& host = adapter(nullptr);
  const Map record{{"id", "be9c0000-0000"}, {"config", Map{{"mode", "benchmark"}}}};
  const Kept kept = wait<Kept>([&](Then<Kept> done) { host.keep(record, std::move(done)); }).value();
  EXPECT_EQ(loadRecord(kept.record), record);
  EXPECT_EQ(loadHistory(dir_.path()).size(), 1u);  // a new history holds the run
  // Only the start is compared, because the name the file was given follows.
  EXPECT_EQ(log_.err().rfind("Velkora note: the run history could not be read; it was set aside as ", 0), 0u)
      << log_.err();
  EXPECT_EQ(log_.out(), "");
}

TEST_F(AdapterTest, ASharingFailureAfterTheSaveIsToldApart) {
  // With the terms accepted, keep goes on to sharing after the save. A plain file named outbox
  // then stands where a folder is needed, so that step fails.
  setSetting("terms_accepted", std::string(kTermsVersion), dir_.path());
  test_support::writeFile(dir_.path() / "outbox", "a file where the outbox folder goes");
  LocalEngineHostAdapter& host = adapter(nullptr);
  const Map record{
      {"id", "be9c0000-0000"}, {"stopped", false}, {"config", Map{{"mode", "benchmark"}, {"quick", false}}}};
  // The outcome itself is a success, since value() returns the kept run; the sharing error travels
  // inside it as an exception pointer.
  const Kept kept = wait<Kept>([&](Then<Kept> done) { host.keep(record, std::move(done)); }).value();
  EXPECT_EQ(loadRecord(kept.record), record);
  ASSERT_TRUE(kept.notShared);
  EXPECT_THROW(std::rethrow_exception(kept.notShared), host::SharingFailed);
}

// Without a pack the run cannot start. The failure has to arrive through the callback and not as
// an exception from run, and no event may come before it.
TEST_F(AdapterTest, RunFailuresReachTheAnswer) {
  LocalEngineHostAdapter& host = adapter(nullptr, false);
  int events = 0;
  Outcome<Map> outcome = wait<Map>([&](Then<Map> done) {
    host.run(
        RunConfig{}, [&](const EngineEvent&) { ++events; }, [] { return false; }, std::move(done));
  });
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(describe(outcome.error()),
            "no workload pack installed, path = 'workloads' (OS Error: No such file or directory, errno = 2)");
  EXPECT_EQ(events, 0);
  EXPECT_FALSE(wait<Preview>([&](Then<Preview> done) { host.preview(RunConfig{}, std::move(done)); }).ok());
}

// attest blocks its thread until the loop has served the question, so it is asked from a second
// thread while this one runs the loop. With no host registered for the channel the answer is the
// kind "none".
TEST(LoopAttestation, AsksTheChannelOnTheLoopFromAnotherThread) {
  EventLoop loop;
  auto channels = std::make_shared<MethodChannels>(loop);
  LoopAttestation attestation(loop, channels, 5s);
  std::optional<Map> none, token, stalled;
  // The asker hands its answer back on the loop, which wakes the loop's
  // wait and keeps the answer on the loop thread.
  const auto ask = [&](std::optional<Map>& into, const std::string& digest) {
    // The thread keeps references to the loop, the attestation and the result, all locals of the
    // test, so each asker is joined before the test moves on.
    return std::thread([&attestation, &loop, &into, digest] {
      Map answer = attestation.attest(digest);
      loop.post([&into, answer = std::move(answer)] { into = answer; });
    });
  };
  std::thread asking = ask(none, "ab");
  ASSERT_TRUE(loop.runUntil([&] { return none.has_value(); }, 10s));
  asking.join();
  EXPECT_EQ(none, std::optional<Map>(Map{{"kind", "none"}}));

  // Registering the host after the first question shows that the channel is looked up for each
  // question and not once at construction.
  channels->registerHost("velkora/attest", [](const std::string&, const Value& args, Then<Value> reply) {
    reply(Value("token for " + args["digest"].asString()));
  });
  asking = ask(token, "cd");
  ASSERT_TRUE(loop.runUntil([&] { return token.has_value(); }, 10s));
  asking.join();
  EXPECT_EQ(token, std::optional<Map>(Map{{"kind", "app-attest"}, {"token", "token for cd"}}));

  // A loop that no longer runs: the asker gives up rather than wait forever.
  LoopAttestation impatient(loop, channels, 50ms);
  // This call runs on the test's own thread, the one that would have to run the loop, so the
  // question cannot be served and the 50 ms limit ends the wait.
  stalled = impatient.attest("ef");
  EXPECT_EQ(stalled, std::optional<Map>(Map{{"kind", "none"}}));
}

TEST(FeedUpdates, TheGateAndTheFeed) {
  FeedUpdates updates(net::makeCurlTransport());
  const BuildConfig dev(false, BuildEnv::dev, {});
  // The gate of a development build is refused with a reason in words.
  EXPECT_EQ(updates.refusal(UpdateGate{&dev, true, true, false, updates.publicKey(), true}),
            std::optional<std::string>("this build does not update itself"));
  EXPECT_TRUE(updates.feedUrl("macos-zip").ends_with("/updates/macos-zip/appcast.xml"));
  EXPECT_EQ(updates.fetchFeed(updates.feedUrl("macos")), std::nullopt);  // the host of this build answers nothing
  // The two items lie on either side of the boundary: 3.3.0 is not newer than this build, 3.3.1
  // is. The expectations therefore depend on the version of the build.
  EXPECT_FALSE(updates.isUpdate(UpdateItem{"3.3.0", "u", 1, ""}));
  EXPECT_TRUE(updates.isUpdate(UpdateItem{"3.3.1", "u", 1, ""}));
  EXPECT_EQ(updates.publicKey().size(), 44u);
}

// The code is the first twelve characters of the upload's id in capitals, in groups of four:
// 0123456789abcdef0123 becomes 0123-4567-89AB, and the link ends in the same code. A queued upload
// has no id yet, so both stay empty.
TEST(ReportWriter, PagesOfTheReportOverTheUploadState) {
  const report::UploadState sent = pageUploadState(UploadState{"sent", "0123456789abcdef0123"});
  EXPECT_EQ(sent.status, "sent");
  EXPECT_EQ(sent.verificationCode, std::optional<std::string>("0123-4567-89AB"));
  ASSERT_TRUE(sent.url.has_value());
  EXPECT_TRUE(sent.url->ends_with("/verify/0123-4567-89AB"));
  EXPECT_EQ(pageUploadState(UploadState{"queued", std::nullopt}),
            (report::UploadState{"queued", std::nullopt, std::nullopt}));

  // A run whose report went missing is rendered again from its record.
  test_support::TempDir dir("velkora_app_report");
  const fs::path recordFile =
      dir.write("results/r.json", R"({"id": "abcd1234-5678", "created": "2026-03-01T14:05:09+00:00"})");
  ReportWriter writer;
  // Here reportFor works with the real writer in place of the fake, and the page has to begin with
  // the doctype.
  const auto path = reportFor(Value(Map{{"id", "abcd1234-5678"}, {"path", recordFile.string()}}), dir.path(), &writer);
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(test_support::readFile(*path).rfind("<!DOCTYPE html>", 0), 0u);

  // The report rewritten after the upload names its verification code and
  // links the public result.
  const fs::path written =
      writer.writeReport(loadRecord(recordFile), dir.path(), UploadState{"sent", "0123456789abcdef0123"});
  const std::string page = test_support::readFile(written);
  EXPECT_NE(page.find("verification code <b>0123-4567-89AB</b>"), std::string::npos);
  // The page must hold the very link that pageUploadState built for the same id, so the two cannot
  // drift apart.
  EXPECT_NE(page.find(*sent.url), std::string::npos);
}

// With empty services the container can still be built; the missing parts are reported when they
// are first asked for, by an error that names what to override.
TEST(AppStateContainer, NeedsItsEnvironmentAndEngineHost) {
  EventLoop loop;
  AppState app(loop, AppServices{});
  EXPECT_EQ(test_support::messageOf<StateError>([&] { app.env(); }), "override appEnvProvider at startup");
  EXPECT_EQ(test_support::messageOf<StateError>([&] { app.engineHost(); }), "override engineHostProvider");
  app.openReport("/nowhere.html");  // no opener: nothing happens
}

}  // namespace
}  // namespace velkora::app
