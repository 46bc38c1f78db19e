// The downloader end to end on loopback: objects made here (a file and a
// folder with a long path), the response rules, cancelling, failing, a full
// disk, free space, the lock, and the tiny pack's own objects.
#include "velkora/net/downloader.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <string>
#include <thread>

#include "loopback_server.hpp"
#include "made_objects.hpp"
#include "object_host.hpp"
#include "tiny_objects.hpp"
#include "velkora/formats/hashing.hpp"
#include "velkora/store/fetch_failure.hpp"
#include "velkora/store/store_lock.hpp"
#include "velkora/test_support/expect.hpp"
#include "velkora/test_support/files.hpp"
#include "velkora/test_support/temp_dir.hpp"

namespace velkora::net {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::readFile;
using test_support::TempDir;
using testing::LoggedRequest;
using testing::LoopbackServer;
using testing::ObjectHost;
using testing::Reply;

// Drives the fetcher against a loopback host and a store in a temporary folder. The fixture makes
// the objects and a component table naming them. A typical test builds a host whose script may
// spoil some answers, asks the store what is missing, hands that set to a ComponentFetcher, and
// then looks at the store, the host's request log and the failure message. A script that returns
// nullopt leaves the object to be served properly. Scripts run on the server's threads, so state
// they change is atomic, and one that has to wait does so on a shared future.
class Downloads : public ::testing::Test {
 protected:
  // Members are built in the order they are declared, so dir_ exists before objects_ writes
  // beneath it. Keep dir_ above objects_.
  Downloads() : objects_(dir_.path() / "made") {}

  // A store whose table holds the objects made here.
  ComponentStore store() const { return ComponentStore(data_.path(), objects_.table()); }
  FetcherOptions options(const std::string& baseUrl) const {
    FetcherOptions o;
    o.baseUrl = baseUrl;
    // Without a pause between tries, the cases that run through 61 of them finish quickly.
    o.retryDelay = 0ms;
    o.limits = {30s, 30s, 30s};
    // Claims 2^40 bytes (1 TiB) free, so the result does not depend on the disk of the machine
    // that runs the tests.
    o.freeBytes = [](const fs::path&) { return std::optional<std::int64_t>(std::int64_t{1} << 40); };
    return o;
  }
  MissingSet missing(const ComponentStore& s) const { return s.missing(objects_.planFiles(s.packDir())); }
  std::map<std::string, std::string> hosted() const { return objects_.hosted(); }

  TempDir dir_;
  // The prefix matters: a store in a temporary folder named with the prefix "velkora" is refused,
  // as a later test shows.
  TempDir data_{"vk_data"};
  testing::MadeObjects objects_;
};

TEST_F(Downloads, FetchesResumesAfterACutAndPlacesEveryFile) {
  // The first answer for the file object breaks off after 50,000 bytes.
  std::atomic<bool> cut{false};
  ObjectHost host(hosted(), [&](const LoggedRequest& r, int) -> std::optional<Reply> {
    // The path is compared first, so a request for the folder object does not use up the cut.
    // exchange() returns the old value, so exactly one request sees false and is cut, even when
    // several arrive together.
    if (r.path.ends_with(objects_.file().objectName()) && !cut.exchange(true)) {
      Reply reply = ObjectHost::serve(objects_.fileObject(), r);
      reply.cutAfter = 50000;
      return reply;
    }
    return std::nullopt;
  });
  const ComponentStore s = store();
  const MissingSet m = missing(s);
  ASSERT_EQ(m.files.size(), 3u);  // the file named at two paths, and the folder
  std::vector<std::pair<std::int64_t, std::int64_t>> progress;
  ComponentFetcher(s, options(host.base())).fetch(m, [&](std::int64_t done, std::int64_t total) {
    progress.emplace_back(done, total);
  });
  for (const MissingFile& f : m.files) {
    SCOPED_TRACE(f.path.string());
    // The hash is that of the unpacked content, for the folder as well as the files. The
    // compressed object has a hash of its own, gzSha, which names its part file.
    EXPECT_EQ(sha256Path(f.path), f.component.sha);
  }
  EXPECT_TRUE(s.missing(objects_.planFiles(s.packDir())).isEmpty());
  EXPECT_TRUE(fs::is_empty(s.downloadsDir()));  // part files deleted once unpacked
  ASSERT_FALSE(progress.empty());
  // The last report must reach the total exactly. Counting the first 50,000 bytes again after the
  // resume would overshoot it.
  EXPECT_EQ(progress.back(), (std::pair{m.downloadBytes(), m.downloadBytes()}));
  // The resumed request asked for the rest, under the validator it was sent.
  bool resumed = false;
  for (const LoggedRequest& r : host.server().log()) {
    EXPECT_EQ(r.header("accept-encoding"), "identity");
    EXPECT_EQ(r.header("user-agent"), "Velkora/3.3.0");
    if (r.path.ends_with(objects_.file().objectName()) && r.header("range")) {
      resumed = true;
      // Bytes 0 to 49,999 had arrived, so the first one still wanted is number 50,000.
      EXPECT_EQ(r.header("range"), "bytes=50000-");
      // If-Range asks for the rest only while the object still has this validator. A changed
      // object would come back whole, as a 200.
      EXPECT_EQ(r.header("if-range"), "\"v1\"");
    }
  }
  EXPECT_TRUE(resumed);
  EXPECT_TRUE(StoreLock::tryAcquire(s.lockPath()).has_value());  // given back
}

// One row per way a host may answer: the first answer is the row's, later
// ones are served as they should be.
TEST_F(Downloads, ResponseRules) {
  const struct {
    const char* what;
    // n is 0 for the first request, so a row that tests it spoils one answer and returns nullopt
    // for the rest. A row that ignores n spoils them all.
    std::function<std::optional<Reply>(const LoggedRequest&, int n, const std::string& object)> answer;
    bool havePart;                       // a part file of half the object is there to start with
    std::optional<std::string> failure;  // none: the download succeeds
    int requests;                        // for the object, in all
    bool atLeast = false;                // the count is at least that (a timed row)
  } cases[] = {
      {"200 ignoring the range: written from the start",
       [](const LoggedRequest& r, int n, const std::string& o) -> std::optional<Reply> {
         // The part already holds half the object, so appending this full body would give one and
         // a half objects and a wrong hash. The single request shows that the body just received
         // was used.
         if (n == 0 && r.header("range")) return Reply{200, {}, o};
         return std::nullopt;
       },
       true, std::nullopt, 1},
      {"416 for a resumed request: from zero at once",
       [](const LoggedRequest& r, int n, const std::string&) -> std::optional<Reply> {
         // The second request must come without a range, so two requests in all: the refused one
         // and a full download.
         if (n == 0 && r.header("range")) return Reply{416, {}, ""};
         return std::nullopt;
       },
       true, std::nullopt, 2},
      {"a 206 starting elsewhere: from zero at once",
       [](const LoggedRequest&, int n, const std::string& o) -> std::optional<Reply> {
         // The part ends halfway through the object, so a body that starts at byte 7 does not fit
         // onto it. Content-Range has to be compared with the offset asked for; the 206 status
         // alone is not enough.
         if (n == 0)
           return Reply{206, {{"Content-Range", "bytes 7-" + std::to_string(o.size() - 1) + "/*"}}, o.substr(7)};
         return std::nullopt;
       },
       true, std::nullopt, 2},
      {"a 206 nobody asked for",
       [](const LoggedRequest&, int n, const std::string& o) -> std::optional<Reply> {
         // With no part file there was no range to answer. These ten bytes must not be taken for
         // the object, and one plain request afterwards completes it.
         if (n == 0) return Reply{206, {{"Content-Range", "bytes 0-9/10"}}, o.substr(0, 10)};
         return std::nullopt;
       },
       false, std::nullopt, 2},
      {"a silent server: the idle limit fails that try only",
       [](const LoggedRequest& r, int n, const std::string& o) -> std::optional<Reply> {
         if (n == 0) {
           Reply stalled = ObjectHost::serve(o, r);
           // The connection stays open after 1,000 bytes, so no error arrives from the network and
           // the idle limit has to end the try.
           stalled.stallAfter = 1000;
           return stalled;
         }
         return std::nullopt;
       },
       false, std::nullopt, 2, true},
      {"a body longer than the object: cut, and the cut file verifies",
       [](const LoggedRequest& r, int n, const std::string& o) -> std::optional<Reply> {
         // The eight extra bytes are dropped and the rest matches the hash, so one request is
         // enough.
         if (n == 0 && !r.header("range")) return Reply{200, {}, o + "trailing"};
         return std::nullopt;
       },
       false, std::nullopt, 1},
      {"404",
       [](const LoggedRequest&, int, const std::string&) {
         // A missing object is final: it fails on the first answer and is not tried again.
         return std::optional(Reply{404, {}, "gone"});
       },
       false, "model.bin is no longer available. Download the current version of Velkora.", 1},
      {"gzip content encoding",
       [](const LoggedRequest&, int, const std::string& o) {
         // The bytes themselves are right here. The header alone makes the download fail, without
         // another try.
         return std::optional(Reply{200, {{"Content-Encoding", "gzip"}}, o});
       },
       false, "model.bin: the server re-encoded the download.", 1},
      {"wrong bytes every time: the fourth restart fails",
       [](const LoggedRequest&, int, const std::string& o) {
         // The length is right, so nothing is noticed until the hash is taken. Each mismatch
         // starts the object again from zero, and the fourth one ends the download.
         return std::optional(Reply{200, {}, std::string(o.size(), 'x')});
       },
       false, "model.bin: the download did not match its hash.", 4},
      {"500 every time: the 61st try fails",
       [](const LoggedRequest&, int, const std::string&) {
         // 61 requests are the first try and 60 more.
         return std::optional(Reply{500, {}, "busy"});
       },
       false, "model.bin: HTTP 500", 61},
      {"a wrong 206 every time: bounded as tries",
       [](const LoggedRequest&, int, const std::string&) {
         // A wrong 206 restarts at once, as in the rows above, so a host that keeps sending one
         // would be asked forever if these answers did not count as tries.
         return std::optional(Reply{206, {{"Content-Range", "bytes 3-9/10"}}, "x"});
       },
       false, "model.bin: the server sent nothing", 61},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each row gets a store of its own. In a shared one, the files and parts left by one row would
    // change how many requests the next one makes.
    TempDir data("vk_data");
    const ComponentStore s(data.path(), objects_.table());
    const std::string object = objects_.fileObject();
    const std::string name = objects_.file().objectName();
    ObjectHost host(hosted(), [&](const LoggedRequest& r, int n) -> std::optional<Reply> {
      if (!r.path.ends_with(name)) return std::nullopt;
      return c.answer(r, n, object);
    });
    if (c.havePart) {
      // A part is found by the hash of the compressed object, and its length says where to resume.
      // Under another name it would be ignored and the row would test a plain download.
      test_support::writeFile(s.downloadsDir() / (objects_.file().gzSha + ".part"),
                              object.substr(0, object.size() / 2));
    }
    FetcherOptions o = options(host.base());
    // Short enough to see the silent answer fail its try; a loaded machine
    // may fail a live one too, which only adds a try.
    if (c.atLeast) o.limits.idle = 300ms;
    const MissingSet m = s.missing(objects_.planFiles(s.packDir()));
    if (!c.failure) {
      ComponentFetcher(s, o).fetch(m);
      EXPECT_TRUE(s.missing(objects_.planFiles(s.packDir())).isEmpty());
    } else {
      const std::string message = test_support::messageOf<FetchFailure>([&] { ComponentFetcher(s, o).fetch(m); });
      EXPECT_EQ(message, *c.failure);
    }
    int requests = 0;
    // The folder object is fetched from the same host, so its requests are left out of the count.
    for (const LoggedRequest& r : host.server().log()) requests += r.path.ends_with(name) ? 1 : 0;
    if (c.atLeast) {
      EXPECT_GE(requests, c.requests);
    } else {
      EXPECT_EQ(requests, c.requests);
    }
  }
}

TEST_F(Downloads, TriesCountEveryAnswerThatBringsNothing) {
  ObjectHost host(hosted(), [&](const LoggedRequest&, int) { return std::optional(Reply{503, {}, ""}); });
  const ComponentStore s = store();
  FetcherOptions o = options(host.base());
  // Sixty retries after the first try make the 61 requests checked below.
  o.retryLimit = 60;
  EXPECT_THROW(ComponentFetcher(s, o).fetch(missing(s)), FetchNetworkError);
  // 61 tries of the object that failed first; the other was aborted on its way.
  std::map<std::string, int> tries;
  for (const LoggedRequest& r : host.server().log()) ++tries[r.path];
  int most = 0;
  // Both objects get the same 503, and either may run out of tries first, so the larger count is
  // the one with a fixed value.
  for (const auto& [path, n] : tries) most = std::max(most, n);
  EXPECT_EQ(most, 61);
}

// The store's folders (downloads, packs and what is unpacked there) are the
// owner's to write alone, even under a umask of 000.
TEST_F(Downloads, NothingTheFetchMakesIsWritableByOthers) {
  ObjectHost host(hosted());
  const ComponentStore s = store();
  const MissingSet m = missing(s);
  {
    // The umask belongs to the whole process, so it is opened for the fetch alone. At 0 it takes
    // no permission bits away, and what is made gets just the mode the fetcher asks for.
    const test_support::ScopedUmask open(0);
    ComponentFetcher(s, options(host.base())).fetch(m);
  }
  ASSERT_TRUE(s.missing(objects_.planFiles(s.packDir())).isEmpty());
  // Without this folder the check below would pass having looked at less than it should.
  ASSERT_TRUE(fs::is_directory(s.downloadsDir()));
  EXPECT_EQ(test_support::writableByOthers(data_.path()), std::vector<std::string>{});
}

TEST_F(Downloads, ACompletePartFileIsUnpackedWithoutARequest) {
  ObjectHost host(hosted());
  const ComponentStore s = store();
  for (const auto& [name, bytes] : hosted()) {
    // The hosted bytes are the compressed object, so their hash gives the name under which the
    // fetcher looks for a part.
    const std::string gzSha = sha256Hex(std::string_view(bytes));
    test_support::writeFile(s.downloadsDir() / (gzSha + ".part"), bytes);
  }
  ComponentFetcher(s, options(host.base())).fetch(missing(s));
  EXPECT_TRUE(host.server().log().empty());
  EXPECT_TRUE(s.missing(objects_.planFiles(s.packDir())).isEmpty());
}

TEST_F(Downloads, CancellingThreeStalledDownloadsKeepsTheirPartFiles) {
  testing::MadeObjects three(dir_.path() / "three", 3);
  ObjectHost host(three.hosted(), [&](const LoggedRequest& r, int) -> std::optional<Reply> {
    Reply stalled = ObjectHost::serve(three.hostedByPath(r.path), r);
    stalled.stallAfter = 100;
    return stalled;
  });
  const ComponentStore s(data_.path(), three.table());
  ComponentFetcher fetcher(s, options(host.base()));
  // fetch() blocks until it ends, so it runs on another thread while this one cancels. Both
  // outcomes become a string, which lets one comparison check the exception's class and its
  // message.
  auto done = std::async(std::launch::async, [&] {
    try {
      fetcher.fetch(s.missing(three.planFiles(s.packDir())));
      return std::string("completed");
    } catch (const FetchFailure& e) {
      return std::string(e.className()) + ": " + e.message();
    }
  });
  // Cancelling before all three have stalled could leave a download that had not begun and so had
  // no part file. It also means that the default options must run three downloads at once.
  ASSERT_TRUE(host.server().waitForStalled(3));
  fetcher.cancel();
  ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(done.get(), "FetchCancelled: Download stopped.");
  std::size_t parts = 0;
  for (const auto& e : fs::directory_iterator(s.downloadsDir())) parts += e.path().extension() == ".part" ? 1 : 0;
  // The parts stay, so that a later fetch can go on from them.
  EXPECT_EQ(parts, 3u);
  // A cancelled fetch gives the lock back just as a completed one does.
  EXPECT_TRUE(StoreLock::tryAcquire(s.lockPath()).has_value());
}

TEST_F(Downloads, OneFailureAbortsTheOthers) {
  testing::MadeObjects three(dir_.path() / "three", 3);
  const std::string gone = three.components().front().objectName();
  std::promise<void> twoStalled;
  // A plain future can be read once. The shared one lets the script wait again if the object is
  // asked for more than once.
  std::shared_future<void> othersStalled = twoStalled.get_future().share();
  ObjectHost host(three.hosted(), [&](const LoggedRequest& r, int) -> std::optional<Reply> {
    if (r.path.ends_with(gone)) {
      othersStalled.wait();  // fail only once the two others are under way
      return Reply{404, {}, ""};
    }
    Reply stalled = ObjectHost::serve(three.hostedByPath(r.path), r);
    stalled.stallAfter = 100;
    return stalled;
  });
  const ComponentStore s(data_.path(), three.table());
  auto done = std::async(std::launch::async, [&] {
    // The failure reported must be the 404 that began it, not the aborts it caused in the other
    // two downloads.
    return test_support::messageOf<FetchGone>(
        [&] { ComponentFetcher(s, options(host.base())).fetch(s.missing(three.planFiles(s.packDir()))); });
  });
  // The 404 is held back until this returns. Sent earlier, it could end the fetch before the
  // others had anything to abort.
  ASSERT_TRUE(host.server().waitForStalled(2));
  twoStalled.set_value();
  ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
  // The message opens with the name of the file, so just the rest is compared.
  EXPECT_TRUE(done.get().ends_with(" is no longer available. Download the current version of Velkora."));
}

TEST_F(Downloads, AFullDiskIsToldAsSuch) {
  ObjectHost host(hosted());
  const ComponentStore s = store();
  fs::create_directories(s.downloadsDir());
  // /dev/full can be opened, but every write to it fails with "no space left on device". Through
  // the link, the part file meets a full disk without one having to be filled.
  fs::create_symlink("/dev/full", s.downloadsDir() / (objects_.file().gzSha + ".part"));
  FetcherOptions o = options(host.base());
  o.parallel = 1;
  const MissingSet m = missing(s);
  MissingSet onlyFile;
  for (const MissingFile& f : m.files) {
    // The folder object is left out because its part would go to the real disk. Both paths of the
    // file stay in the set.
    if (f.component.kind == "file") onlyFile.files.push_back(f);
  }
  EXPECT_EQ(test_support::messageOf<FetchNoSpace>([&] { ComponentFetcher(s, o).fetch(onlyFile); }),
            "The disk filled up during the download.");
}

TEST_F(Downloads, TooLittleFreeSpaceATemporaryFolderAndABusyLock) {
  ObjectHost host(hosted());
  const ComponentStore s = store();
  const MissingSet m = missing(s);
  FetcherOptions o = options(host.base());
  // 500,000,000 bytes are shown as "500 MB", so the message counts in thousands, not in 1024s.
  o.freeBytes = [](const fs::path&) { return std::optional<std::int64_t>(500'000'000); };
  EXPECT_EQ(test_support::messageOf<FetchNoSpace>([&] { ComponentFetcher(s, o).fetch(m); }),
            "Needs " + formatBytes(m.neededBytes()) + " free; 500 MB available.");
  // Unknown free space does not stop a download.
  o.freeBytes = [](const fs::path&) { return std::optional<std::int64_t>(); };
  {
    // Held for this block alone. The last fetch of the test needs the lock and would otherwise
    // fail as busy.
    std::optional<StoreLock> held = StoreLock::tryAcquire(s.lockPath());
    EXPECT_EQ(test_support::messageOf<FetchBusy>([&] { ComponentFetcher(s, o).fetch(m); }), kStoreBusyMessage);
  }
  TempDir ephemeral("velkora");  // "velkora_XXXXXX" in the temporary folder
  // Free space is unknown at this point, so this FetchNoSpace can come only from where the folder
  // lies, not from a measurement.
  EXPECT_EQ(test_support::messageOf<FetchNoSpace>(
                [&] { ComponentFetcher(ComponentStore(ephemeral.path(), objects_.table()), o).fetch(m); }),
            "Velkora has no writable folder of its own here, so it would download everything again on each run.");
  MissingSet unlisted = m;
  // The set still has files that could be downloaded, yet it is refused whole, and the message
  // names each unlisted path.
  unlisted.unlisted = {"/a/x.bin", "/a/y.bin"};
  EXPECT_EQ(test_support::messageOf<FetchCorrupt>([&] { ComponentFetcher(s, o).fetch(unlisted); }),
            "This build lists no download for: /a/x.bin, /a/y.bin");
  // All four refusals come before the first request.
  EXPECT_TRUE(host.server().log().empty());
  // An empty set still needs its margin, then takes the lock and completes.
  ComponentFetcher(s, o).fetch(MissingSet{});
}

TEST_F(Downloads, FetchFileUsesTheSameResumableLoopWithoutLockOrUnpacking) {
  const std::string package = objects_.fileObject();
  std::atomic<bool> cut{false};
  LoopbackServer server([&](const LoggedRequest& r) {
    Reply reply = ObjectHost::serve(package, r);
    // The first answer is cut whatever was asked, and later ones are whole.
    if (!cut.exchange(true)) reply.cutAfter = 1000;
    return reply;
  });
  const ComponentStore s = store();
  std::optional<StoreLock> held = StoreLock::tryAcquire(s.lockPath());  // no lock is asked for
  // The lock stays held to the end of the test, so a fetchFile() that asked for it would fail as
  // busy.
  ASSERT_TRUE(held);
  const fs::path target = dir_.path() / "update" / "Velkora.pkg";
  fs::create_directories(target.parent_path());
  std::int64_t last = 0;
  // There is no table entry for this file, so the caller passes its size and a function that says
  // whether the finished file is right.
  ComponentFetcher(s, options(server.url("/components")))
      .fetchFile(
          server.url("/Velkora.pkg"), static_cast<std::int64_t>(package.size()), target,
          [&](const fs::path& p) { return readFile(p) == package; },
          [&](std::int64_t done, std::int64_t total) {
            EXPECT_EQ(total, static_cast<std::int64_t>(package.size()));
            last = done;
          });
  EXPECT_TRUE(readFile(target) == package);  // as it came, not unpacked
  EXPECT_EQ(last, static_cast<std::int64_t>(package.size()));
  // One request was cut and one resumed it; a restart from zero would show no range below.
  EXPECT_EQ(server.log().size(), 2u);
  EXPECT_EQ(server.log().back().header("range"), "bytes=1000-");
}

TEST(TinyPackDownload, TheGeneratorsObjectsFillAnEmptyStore) {
  TempDir data("vk_data");
  const ComponentTable table = testing::tinyTable();
  const ComponentStore s(data.path(), table);
  const fs::path pack = s.ensurePack();
  const Suite suite = loadSuite(pack);
  std::vector<std::pair<fs::path, std::optional<std::string>>> files;
  for (const Workload& w : suite.workloads) {
    for (const Variant& v : w.variants) {
      for (const PackFile& f : w.files(v)) files.emplace_back(f.path, f.sha256);
    }
  }
  const MissingSet m = s.missing(files);
  // An empty set would let the rest of the test pass without a download.
  ASSERT_FALSE(m.files.empty());
  EXPECT_TRUE(m.unlisted.empty());
  ObjectHost host(testing::tinyObjectBytes());
  FetcherOptions o;
  o.baseUrl = host.base();
  o.freeBytes = [](const fs::path&) { return std::optional<std::int64_t>(std::int64_t{1} << 40); };
  // An older pack folder goes once the download is complete.
  test_support::writeFile(s.packsDir() / "0000000000000000" / "old.bin", "old");
  ComponentFetcher(s, o).fetch(m);
  EXPECT_TRUE(s.missing(files).isEmpty());
  EXPECT_FALSE(fs::exists(s.packsDir() / "0000000000000000"));
  for (const auto& [path, sha] : files) {
    // Some pack files may carry no hash. For those, the empty missing set above is the check.
    if (sha) {
      EXPECT_EQ(sha256Path(path), *sha) << path;
    }
  }
}

}  // namespace
}  // namespace velkora::net
