// The outbox's rules without a network: what is queued, the pending list,
// permission to send, registration problems, the process-wide flush mark
// and the reply texts. The upload's status tables run against a loopback
// server in velkora_net's tests.
#include "velkora/formats/pyformat.hpp"
#include "velkora/network/outbox.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include "velkora/definitions/settings.hpp"
#include "velkora/formats/errors.hpp"
#include "velkora/formats/pyjson.hpp"
#include "velkora/network/registration.hpp"
#include "velkora/network/url.hpp"
#include "velkora/test_support/files.hpp"
#include "velkora/test_support/temp_dir.hpp"

namespace velkora {
namespace {

namespace fs = std::filesystem;
using test_support::readFile;
using test_support::TempDir;
using test_support::writeFile;

// Writes both settings that queueing and sending depend on: the terms version, which has to be
// kTermsVersion, and the sharing flag. With share false the terms still count as accepted, so a
// test can reach the sharing rule by itself.
void acceptTerms(const fs::path& data, bool share = true) {
  setSetting("terms_accepted", Value(std::string(kTermsVersion)), data);
  setSetting("share_results", share, data);
}

// The smallest record that may be queued here: the id becomes the file name, and quick is false so
// that the quick rule does not hold the record back.
Map record(const char* id = "r1") { return Map{{"id", id}, {"config", Map{{"quick", false}}}}; }

// A dev build has an endpoint only through this entry. Plain HTTP passes because the host is
// loopback, and nothing is contacted since each flush is given its own post function.
const BuildConfig kDevWithEndpoint(false, BuildEnv::dev, {{"VELKORA_SUBMIT_URL", "http://127.0.0.1:9/v1/submissions"}});

// Rows that break several rules at once fix the order. A stopped diagnostics run answers "stopped
// run", a quick diagnostics run answers "diagnostics run", and a quick run without terms or
// sharing still answers "quick run". The flags go by truthiness, so 1 and "yes" count as set, and
// a config that is not a map holds nothing back.
TEST(NotQueuedBecause, TheFirstRuleThatHolds) {
  TempDir data;
  const struct {
    Map record;
    bool terms, share;
    std::optional<std::string> reason;
  } cases[] = {
      {Map{{"stopped", true}, {"config", Map{{"mode", "diagnostics"}}}}, true, true, "stopped run"},
      {Map{{"stopped", 1}}, true, true, "stopped run"},
      {Map{{"config", Map{{"mode", "diagnostics"}, {"quick", true}}}}, true, true, "diagnostics run"},
      {Map{{"config", Map{{"quick", true}}}}, false, false, "quick run"},
      {Map{{"config", Map{{"quick", "yes"}}}}, true, true, "quick run"},
      {record(), false, true, "terms not accepted"},
      {record(), true, false, "sharing off"},
      {Map{{"stopped", false}, {"config", "odd"}}, true, true, std::nullopt},
      {record(), true, true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(pyJsonDumps(Value(c.record)));
    // All rows share one data folder, and a row without terms writes no acceptance. Without this
    // removal it would inherit the acceptance of an earlier row.
    fs::remove(data.path() / "settings.json");
    if (c.terms) setSetting("terms_accepted", Value(std::string(kTermsVersion)), data.path());
    setSetting("share_results", c.share, data.path());
    EXPECT_EQ(notQueuedBecause(c.record, data.path()), c.reason);
  }
}

// The callback turns the record into the document, and the file holds what the callback returns,
// not the record. When a rule forbids queueing, the answer is nullopt and not even the outbox
// folder is made.
TEST(QueueSubmission, WritesThePendingFileOrNothing) {
  TempDir data;
  const auto doc = [](const Map& r) { return Map{{"record_id", r.at("id")}, {"text", "é"}}; };
  EXPECT_EQ(queueSubmission(record(), data.path(), doc), std::nullopt);  // terms not accepted
  EXPECT_FALSE(fs::exists(data.path() / "outbox"));
  acceptTerms(data.path());
  const std::optional<fs::path> path = queueSubmission(record(), data.path(), doc);
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, data.path() / "outbox" / "r1.json");
  // The file is pure ASCII: the é of the document is written as a JSON escape.
  EXPECT_EQ(readFile(*path), "{\"record_id\": \"r1\", \"text\": \"\\u00e9\"}");
  // The id becomes part of a path, so one that climbs out of the outbox, names a subfolder or is
  // empty throws instead of returning nullopt. These records have no config, which does not hold
  // them back.
  for (const char* id : {"../r1", "a/b", ""}) {
    SCOPED_TRACE(id);
    EXPECT_THROW(queueSubmission(Map{{"id", id}}, data.path(), doc), ArgumentError);
  }
  EXPECT_THROW(queueSubmission(Map{{"id", 5}}, data.path(), doc), ArgumentError);
}

// The queue holds at most 200 files, and age goes by modification time rather than by name or
// number.
TEST(QueueSubmission, TheTwoHundredAndFirstDeletesTheOldest) {
  TempDir data;
  acceptTerms(data.path());
  const auto doc = [](const Map& r) { return Map{{"record_id", r.at("id")}}; };
  // The stamps run from one hour ago (r0) to 199 seconds later (r199), so all of them lie well
  // before the moment "new" is written. Without set times, files written in quick succession could
  // share a stamp and the oldest would be uncertain.
  const auto start = fs::file_time_type::clock::now() - std::chrono::hours(1);
  for (int i = 0; i < 200; ++i) {
    const std::string id = "r" + std::to_string(i);
    const fs::path p = *queueSubmission(record(id.c_str()), data.path(), doc);
    fs::last_write_time(p, start + std::chrono::seconds(i));
  }
  EXPECT_EQ(pendingSubmissions(data.path()).size(), 200u);
  // This makes 201 files, so r0 goes, r1 becomes the oldest and "new" stands last.
  queueSubmission(record("new"), data.path(), doc);
  const std::vector<fs::path> pending = pendingSubmissions(data.path());
  ASSERT_EQ(pending.size(), 200u);
  EXPECT_FALSE(fs::exists(data.path() / "outbox" / "r0.json"));
  EXPECT_EQ(pending.front().filename(), "r1.json");
  EXPECT_EQ(pending.back().filename(), "new.json");
}

// Age decides first and the name breaks ties: a and c share second 1 and come in name order, then
// b at second 2. The oldest file of all, d.txt, is left out for its extension.
TEST(PendingSubmissions, RegularJsonFilesDirectlyInTheOutboxOldestFirst) {
  TempDir data;
  // The outbox folder does not exist yet, which counts as an empty list and not as an error.
  EXPECT_TRUE(pendingSubmissions(data.path()).empty());
  const fs::path outbox = data.path() / "outbox";
  const auto t = fs::file_time_type::clock::now() - std::chrono::hours(1);
  const std::pair<const char*, int> files[] = {{"b.json", 2}, {"a.json", 1}, {"c.json", 1}, {"d.txt", 0}};
  for (const auto& [name, age] : files) {
    writeFile(outbox / name, "{}");
    fs::last_write_time(outbox / name, t + std::chrono::seconds(age));
  }
  // A JSON file one level down and a folder with a JSON name must both be passed over, or a flush
  // would treat sent documents and folders as waiting submissions.
  writeFile(outbox / "sent" / "x.json", "{}");
  fs::create_directory(outbox / "folder.json");
  EXPECT_EQ(pendingSubmissions(data.path()),
            (std::vector<fs::path>{outbox / "a.json", outbox / "c.json", outbox / "b.json"}));
}

// Each step clears the obstacle just reported, so the next reason comes to light. With no entries
// at all, a dev build has no endpoint while a prod build is still allowed to send.
TEST(CanSend, TermsThenSharingThenAnEndpoint) {
  TempDir data;
  EXPECT_EQ(canSend(data.path(), kDevWithEndpoint).reason, "terms not accepted");
  acceptTerms(data.path(), false);
  EXPECT_EQ(canSend(data.path(), kDevWithEndpoint).reason, "sharing is off");
  acceptTerms(data.path(), true);
  const SendPermission dev = canSend(data.path(), BuildConfig(false, BuildEnv::dev, {}));
  EXPECT_FALSE(dev.allowed);
  EXPECT_EQ(dev.reason, "results server not available yet");
  EXPECT_TRUE(canSend(data.path(), kDevWithEndpoint).allowed);
  EXPECT_TRUE(canSend(data.path(), BuildConfig(false, BuildEnv::prod, {})).allowed);
}

// No file is removed between the steps, so each answer also shows which file outranks the ones
// already there. A conflict hides a refusal, and a pending registration hides both because it is
// still to be answered.
TEST(RegistrationProblem, PendingThenConflictThenRefusal) {
  TempDir data;
  const OutboxLayout outbox(data.path());
  EXPECT_EQ(registrationProblem(data.path()), std::nullopt);
  // Without a receipt the refusal is still reported, with a question mark in place of the status.
  writeFile(outbox.install("rejected.json"), "{}");
  EXPECT_EQ(registrationProblem(data.path()), "install registration refused (HTTP ?)");
  writeFile(outbox.install("rejected.receipt"), "{\"status\": 403, \"response\": \"no\"}");
  EXPECT_EQ(registrationProblem(data.path()), "install registration refused (HTTP 403)");
  writeFile(outbox.install("conflict.json"), "{}");
  EXPECT_EQ(registrationProblem(data.path()),
            "install key bound to another machine (a new key is made on the next run)");
  writeFile(outbox.install("pending.json"), "{}");
  EXPECT_EQ(registrationProblem(data.path()), std::nullopt);
}

TEST(Flush, NothingPendingSendsNothingNotEvenTheRegistration) {
  TempDir data;
  acceptTerms(data.path());
  // A registration waits but no submission does, so a flush that posted registrations first would
  // be caught by the counter.
  writeFile(OutboxLayout(data.path()).install("pending.json"), "{}");
  int posts = 0;
  const FlushResult r = flushOutbox(data.path(), kDevWithEndpoint, [&](auto&&...) {
    ++posts;
    return PostReply{200, ""};
  });
  EXPECT_EQ(posts, 0);
  EXPECT_EQ(r, (FlushResult{0, 0, 0, 0, std::nullopt}));
  EXPECT_EQ(pyJsonDumps(Value(r.toJson())),
            "{\"sent\": 0, \"rejected\": 0, \"failed\": 0, \"pending\": 0, \"reason\": null}");
}

TEST(Flush, RefusesAPlainHttpEndpointBeforeSending) {
  TempDir data;
  acceptTerms(data.path());
  writeFile(data.path() / "outbox" / "r1.json", "{}");
  const BuildConfig config(false, BuildEnv::dev, {{"VELKORA_SUBMIT_URL", "http://results.example.com/v1/submissions"}});
  int posts = 0;
  // The refusal is an exception and not a reason in the FlushResult. The counter shows that it
  // comes before the post function is called even once.
  EXPECT_THROW(flushOutbox(data.path(), config,
                           [&](auto&&...) {
                             ++posts;
                             return PostReply{200, ""};
                           }),
               EndpointRefused);
  EXPECT_EQ(posts, 0);
}

// Every folder the outbox makes (the outbox itself, installs, sent and
// rejected) and every document in them is the owner's to write alone, even
// under a umask that would open them to everybody.
TEST(Flush, FoldersAndDocumentsAreNeverWritableByOthers) {
  TempDir data;
  acceptTerms(data.path());
  FlushResult r;
  {
    // With a umask of 0 the system masks no permission bits, so only the modes the code itself
    // asks for keep others from writing.
    const test_support::ScopedUmask open(0);
    ASSERT_TRUE(queueSubmission(record("r1"), data.path(), [](const Map& r) { return r; }));
    ASSERT_TRUE(queueSubmission(record("r2"), data.path(), [](const Map& r) { return r; }));
    queueRegistration(data.path(), Map{{"install_pubkey", "k"}});
    int submissions = 0;
    r = flushOutbox(data.path(), kDevWithEndpoint, [&](const std::string& url, auto&&...) {
      // The same post function serves registrations and submissions. The registration has to be
      // told apart by its URL, or it would use up the 201 meant for the first submission.
      if (url.ends_with("/installs")) return PostReply{201, "{}"};
      // One submission is accepted and the other refused, so a single flush creates both the sent
      // and the rejected folder.
      return PostReply{++submissions == 1 ? 201 : 400, "{}"};
    });
  }
  EXPECT_EQ(r.sent, 1);
  EXPECT_EQ(r.rejected, 1);
  EXPECT_TRUE(fs::is_directory(OutboxLayout(data.path()).sentDir()));
  EXPECT_TRUE(fs::is_directory(OutboxLayout(data.path()).rejectedDir()));
  EXPECT_TRUE(fs::exists(OutboxLayout(data.path()).install("registered.json")));
  EXPECT_EQ(test_support::writableByOthers(data.path()), std::vector<std::string>{});
}

// The mark is the process's, not a thread's: a flush started on another
// thread while one is posting answers at once.
TEST(Flush, OneAtATimeInTheWholeProcess) {
  TempDir data;
  acceptTerms(data.path());
  writeFile(data.path() / "outbox" / "r1.json", "{}");
  // The first promise reports that the first flush is inside its post function; the second keeps
  // it there until the other flush has answered.
  std::promise<void> posting, release;
  std::shared_future<void> released = release.get_future().share();
  std::thread first([&] {
    flushOutbox(data.path(), kDevWithEndpoint, [&](auto&&...) {
      posting.set_value();
      released.wait();
      // No status means no HTTP reply. The submission stays pending, which the last flush of this
      // test relies on.
      return PostReply{std::nullopt, "offline"};
    });
  });
  // Without this wait the second flush could start before the first has taken the mark, and would
  // then send.
  posting.get_future().wait();
  const FlushResult second =
      std::async(std::launch::async, [&] {
        // The get below blocks until this flush returns, and the first is released only
        // afterwards. A second flush that waited its turn would hang the test.
        return flushOutbox(data.path(), kDevWithEndpoint, [](auto&&...) { return PostReply{200, ""}; });
      }).get();
  release.set_value();
  first.join();
  EXPECT_EQ(second.reason, "upload already in progress");
  EXPECT_EQ(second.sent, 0);
  // Cleared at the end, also after a failure: the next flush sends.
  EXPECT_THROW(
      flushOutbox(data.path(), kDevWithEndpoint, [](auto&&...) -> PostReply { throw FileSystemError("x", "y"); }),
      FileSystemError);
  EXPECT_EQ(flushOutbox(data.path(), kDevWithEndpoint, [](auto&&...) { return PostReply{201, ""}; }).sent, 1);
}

// The limit counts code points, not bytes: two of "héllo" are three bytes, and the é is not split.
// A limit beyond the end returns the whole text.
TEST(ReplyText, CutsCountCodePointsAndBadBytesAreReplaced) {
  EXPECT_EQ(firstCodePoints("h\xC3\xA9llo", 2), "h\xC3\xA9");
  // The literal is split because a and b are hex digits and would otherwise be read as part of the
  // last escape.
  EXPECT_EQ(firstCodePoints("\xF0\x9F\x98\x80"
                            "ab",
                            1),
            "\xF0\x9F\x98\x80");
  EXPECT_EQ(firstCodePoints("ab", 5), "ab");
  // The number of replacements matters as much as their presence. A valid but unfinished start
  // becomes one, while in a surrogate or an overlong form each byte gets its own. The last row is
  // a complete character and passes unchanged.
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"a\xFFz", "a\xEF\xBF\xBDz"},
      {"\xE2\x82", "\xEF\xBF\xBD"},                              // cut short: one replacement
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate, as Python replaces it
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong
      {"\xE2\x82\xAC", "\xE2\x82\xAC"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(decodeUtf8Lossy(bytes), text);
}

}  // namespace
}  // namespace velkora
