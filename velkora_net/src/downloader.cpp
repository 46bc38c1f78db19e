/*
 * Downloads the missing components into part files, checks them by size and hash, and unpacks them
 * into place. fetch takes the store lock, groups files that share one download and hands the
 * groups to worker threads. Each worker runs download, which loops over HTTP requests and resumes
 * from the bytes already on disk, while PartWriter judges each response and writes its body. The
 * threads share the Shared state: a cancel or a first failure sets a flag there, aborts the live
 * requests and wakes the waiting retries. fetchFile uses the same loop for a single file, without
 * lock or grouping.
 */
#include "velkora/net/downloader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <exception>
#include <mutex>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include "velkora/formats/errors.hpp"
#include "velkora/formats/files.hpp"
#include "velkora/formats/hashing.hpp"
#include "velkora/formats/scope_guard.hpp"
#include "velkora/native_helpers.hpp"
#include "velkora/network/outbox.hpp"
#include "velkora/network/unpack.hpp"
#include "velkora/store/fetch_failure.hpp"
#include "velkora/store/store_lock.hpp"

namespace velkora::net {

namespace fs = std::filesystem;

namespace {

constexpr const char* kDiskFullDownload = "The disk filled up during the download.";

// A part that is missing or cannot be examined counts as empty, so the download asks for the whole
// object.
std::int64_t currentLength(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return static_cast<std::int64_t>(st.st_size);
}

// Removing a part that does not exist is no error; only a real failure to delete throws.
void removePart(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
  if (ec) throw FileSystemError("Cannot delete file", p.string(), ec.value());
}

// Without an answer fetch skips its check of the free space and goes on.
std::optional<std::int64_t> nativeFreeBytes(const fs::path& folder) {
  try {
    if (const NativeHelpers* helpers = NativeHelpers::instance()) return helpers->freeBytes(folder.string());
  } catch (const Error&) {
    // A helper library that cannot be used answers nothing.
  }
  return std::nullopt;
}

// What one response asks of the pass.
enum class Verdict { none, write, gone, reencoded, startOver, httpError };

// Judges the head of one response and writes its body into the part file.
class PartWriter final : public HttpHandler {
 public:
  // The validator and both callbacks are held by reference and must outlive the writer. The
  // validator belongs to the download loop, so an ETag seen in one try can guard the range of the
  // next.
  PartWriter(const fs::path& part, std::int64_t length, std::int64_t expected, bool rangeAsked,
             std::optional<std::string>& validator, const std::function<bool()>& stopping,
             const std::function<void(std::int64_t)>& onBytes)
      : part_(part),
        length_(length),
        expected_(expected),
        rangeAsked_(rangeAsked),
        validator_(validator),
        stopping_(stopping),
        onBytes_(onBytes) {}
  ~PartWriter() override {
    if (fd_ >= 0) ::close(fd_);
  }

  void onHead(const HttpResponseHead& head) override {
    status_ = head.status;
    if (head.status == 404) {
      verdict_ = Verdict::gone;
      return;
    }
    // The expected size and hash are those of the stored object, so a body encoded again on the
    // way could match neither.
    if (const auto encoding = head.header("content-encoding"); encoding && *encoding != "identity") {
      verdict_ = Verdict::reencoded;
      return;
    }
    if (const auto etag = head.header("etag")) validator_ = *etag;
    if (head.status == 200) {
      open(O_TRUNC);
      position_ = 0;
    } else if (head.status == 206 && rangeAsked_ && rangeStartsAt(head.header("content-range"), length_)) {
      open(O_APPEND);
      position_ = length_;
    } else if ((head.status == 206) || (head.status == 416 && rangeAsked_)) {
      verdict_ = Verdict::startOver;
    } else {
      verdict_ = Verdict::httpError;
    }
  }

  bool onBody(std::string_view bytes) override {
    // Returning false ends the transfer without an error, so download still gets to read the
    // verdict.
    if (verdict_ != Verdict::write) return false;  // nothing of this body is kept
    if (stopping_()) throw FetchCancelled();
    // A body running past the object's size is cut there.
    const std::int64_t room = expected_ - position_;
    const std::size_t n =
        static_cast<std::size_t>(std::max<std::int64_t>(0, std::min<std::int64_t>(room, bytes.size())));
    // A write may take fewer bytes than asked, so the loop goes on from where it stopped.
    for (std::size_t done = 0; done < n;) {
      const ssize_t w = ::write(fd_, bytes.data() + done, n - done);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        // The error number is saved first, because building the exception may change errno.
        const int err = errno;
        throw FileSystemError("Cannot write file", part_.string(), err);
      }
      done += static_cast<std::size_t>(w);
    }
    position_ += static_cast<std::int64_t>(n);
    onBytes_(std::min(position_, expected_));
    return n == bytes.size();
  }

  // Closes the part file; FileSystemError when the close fails.
  void close() {
    if (fd_ < 0) return;
    const int rc = ::close(fd_);
    const int err = errno;
    // Cleared even when the close failed, so that the destructor does not close the same
    // descriptor again.
    fd_ = -1;
    if (rc != 0) throw FileSystemError("Cannot close file", part_.string(), err);
  }

  Verdict verdict() const noexcept { return verdict_; }
  int status() const noexcept { return status_; }

 private:
  static bool rangeStartsAt(const std::optional<std::string>& header, std::int64_t length) {
    static const std::regex pattern(R"(^bytes (\d+)-(\d+)/(\d+|\*)$)");
    std::smatch m;
    if (!header || !std::regex_match(*header, m, pattern)) return false;
    const std::string first = m[1].str();
    // Up to 18 digits always fit into 64 bits, so the conversion cannot overflow; a longer number
    // is taken as no match.
    return first.size() <= 18 && std::stoll(first) == length;
  }

  void open(int mode) {
    // The part file is ours; links are followed (a test links it to a full
    // device).
    do {
      fd_ = ::open(part_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | mode, 0644);
    } while (fd_ < 0 && errno == EINTR);
    if (fd_ < 0) {
      const int err = errno;
      throw FileSystemError("Cannot open file", part_.string(), err);
    }
    // Set only once the file is open, so onBody never writes to a descriptor that is not there.
    verdict_ = Verdict::write;
  }

  fs::path part_;
  std::int64_t length_, expected_;
  bool rangeAsked_;
  std::optional<std::string>& validator_;
  const std::function<bool()>& stopping_;
  const std::function<void(std::int64_t)>& onBytes_;
  Verdict verdict_ = Verdict::none;
  int status_ = 0;
  int fd_ = -1;
  std::int64_t position_ = 0;
};

}  // namespace

struct ComponentFetcher::Shared {
  // The two flags tell a caller's cancel from a worker's failure. Both stop the downloads, but
  // only the first makes fetch itself end as cancelled.
  std::atomic<bool> cancelled{false};
  std::atomic<bool> failed{false};
  std::mutex mutex;  // guards everything below
  std::condition_variable wake;
  // Points to HttpAbort objects on the stacks of running downloads; each is entered before its
  // request and taken out before it is destroyed.
  std::set<HttpAbort*> live;

  bool stopping() const noexcept { return cancelled.load() || failed.load(); }
  // Call it after setting a flag. Taking the mutex before the notify means that a retry either
  // sees the flag when it checks or is already waiting and gets woken.
  void abortLive() {
    std::lock_guard lock(mutex);
    for (HttpAbort* a : live) a->abort();
    wake.notify_all();
  }
};

// Fills in what the options leave open, so the other methods can use the address, the transport
// and the space query without checking them.
ComponentFetcher::ComponentFetcher(ComponentStore store, FetcherOptions options)
    : store_(std::move(store)), options_(std::move(options)), shared_(std::make_unique<Shared>()) {
  if (!options_.baseUrl) options_.baseUrl = kBuiltInComponentsUrl;
  if (!options_.transport) options_.transport = makeCurlTransport();
  if (!options_.freeBytes) options_.freeBytes = nativeFreeBytes;
}

// Defined here because Shared is complete only in this source, and its unique_ptr needs the full
// type to delete it.
ComponentFetcher::~ComponentFetcher() = default;

void ComponentFetcher::cancel() {
  shared_->cancelled.store(true);
  shared_->abortLive();
}

// Returns only when the part has the expected length and passes verify. Both are checked before a
// request is made, so a part completed by an earlier run needs no network. Restarts count
// full-length parts that failed the check, tries count passes without progress.
void ComponentFetcher::download(const std::string& url, std::int64_t expected,
                                const std::function<bool(const fs::path&)>& verify, const fs::path& part,
                                const std::string& label, const std::function<void(std::int64_t)>& onBytes) {
  Shared& shared = *shared_;
  const std::function<bool()> stopping = [&shared] { return shared.stopping(); };
  int restarts = 0;
  int tries = 0;
  std::optional<std::string> validator;
  // A try that brought nothing: the next one after the delay, or the end.
  const auto emptyTry = [&](const std::string& why, bool wait) {
    // With a retry limit of 3, three such tries are forgiven and the fourth throws.
    if (++tries > options_.retryLimit) throw FetchNetworkError(label + ": " + why);
    if (!wait) return;
    std::unique_lock lock(shared.mutex);
    shared.wake.wait_for(lock, options_.retryDelay, [&] { return shared.stopping(); });
  };
  for (;;) {
    if (shared.stopping()) throw FetchCancelled();
    std::int64_t length = currentLength(part);
    if (length == expected && verify(part)) return;
    if (length >= expected) {
      removePart(part);
      // Three bad parts are dropped and fetched again; the fourth ends the download.
      if (++restarts > 3) throw FetchCorrupt(label + ": the download did not match its hash.");
      length = 0;
    }
    HttpRequest request;
    request.url = url;
    request.limits = options_.limits;
    request.headers = {{"accept-encoding", "identity"}, {"user-agent", kUserAgent}};
    if (length > 0) {
      request.headers.push_back({"range", "bytes=" + std::to_string(length) + "-"});
      // If the object has changed since the ETag was seen, the server answers 200 with the whole
      // of it, and the part is truncated instead of mixing two versions. In a new run no ETag is
      // known yet, and verify has to catch such a mix.
      if (validator) request.headers.push_back({"if-range", *validator});
    }
    HttpAbort abort;
    {
      std::lock_guard lock(shared.mutex);
      shared.live.insert(&abort);
    }
    // Declared after the abort object and so run before its destruction, which keeps a dangling
    // pointer out of the live set.
    ScopeGuard leave([&] {
      std::lock_guard lock(shared.mutex);
      shared.live.erase(&abort);
    });
    // A cancel that came after the first check but before the insert did not find this request in
    // the set. From here on it is either seen by this check or reaches the abort object.
    if (shared.stopping()) throw FetchCancelled();
    try {
      PartWriter writer(part, length, expected, length > 0, validator, stopping, onBytes);
      options_.transport->perform(request, writer, &abort);
      // Closed before the length is read, so that a write error reported only at the close is
      // thrown and not lost in the destructor.
      writer.close();
      switch (writer.verdict()) {
        case Verdict::gone:
          throw FetchGone(label + " is no longer available. Download the current version of Velkora.");
        case Verdict::reencoded: throw FetchCorrupt(label + ": the server re-encoded the download.");
        case Verdict::startOver:
          // A range the server cannot serve: from zero, at once; bounded as tries.
          removePart(part);
          emptyTry("the server sent nothing", false);
          continue;
        case Verdict::httpError: emptyTry("HTTP " + std::to_string(writer.status()), true); continue;
        case Verdict::none:
        case Verdict::write: break;
      }
      // Progress means a part longer than before this request. If 4000 bytes were there and a
      // fresh 200 brought only 3000, the try counts as empty.
      if (currentLength(part) > length) {
        tries = 0;
      } else {
        emptyTry("the server sent nothing", true);
      }
    } catch (const FetchFailure&) {
      throw;
    } catch (const FileSystemError& e) {
      if (isDiskFullError(e.osError())) throw FetchNoSpace(kDiskFullDownload);
      throw;
    } catch (const HttpError& e) {
      // An abort arrives here as an HttpError; with a stop under way it must end the download and
      // not be retried. Otherwise the bytes already written stay in the part, and the next pass
      // asks for the rest.
      if (shared.stopping()) throw FetchCancelled();
      emptyTry(e.message(), true);
    }
  }
}

// Runs in a fixed order: refusals that need no lock, the lock, the space check, the downloads, and
// the removal of old versions. The calling thread waits for all workers before it returns or
// throws.
void ComponentFetcher::fetch(const MissingSet& missing, const FetchProgress& progress) {
  if (store_.isEphemeral()) {
    throw FetchNoSpace(
        "Velkora has no writable folder of its own here, so it would download everything again on each run.");
  }
  if (!missing.unlisted.empty()) {
    std::string paths;
    for (const fs::path& p : missing.unlisted) paths += (paths.empty() ? "" : ", ") + p.string();
    throw FetchCorrupt("This build lists no download for: " + paths);
  }
  // Held while parts are written and files unpacked, since part names depend only on the hash and
  // two runs would write to the same ones.
  std::optional<StoreLock> lock = StoreLock::tryAcquire(store_.lockPath());
  if (!lock) throw FetchBusy();

  createFolders(store_.downloadsDir());
  const std::int64_t needed = missing.neededBytes();
  if (const std::optional<std::int64_t> free = options_.freeBytes(store_.root()); free && *free < needed) {
    throw FetchNoSpace("Needs " + formatBytes(needed) + " free; " + formatBytes(*free) + " available.");
  }
  const std::int64_t total = missing.downloadBytes();

  // Files with the same compressed hash. Two missing files with one hash make one download and two
  // unpackings. A group has at least one file, and its pointers lead into the caller's missing
  // set.
  struct Group {
    std::vector<const MissingFile*> files;
    std::int64_t bytes = 0;
  };
  std::vector<Group> groups;
  for (const MissingFile& f : missing.files) {
    auto it = std::find_if(groups.begin(), groups.end(),
                           [&](const Group& g) { return g.files.front()->component.gzSha == f.component.gzSha; });
    if (it == groups.end()) {
      groups.push_back(Group{{&f}, 0});
    } else {
      it->files.push_back(&f);
    }
  }
  std::vector<std::size_t> queue(groups.size());
  for (std::size_t i = 0; i < groups.size(); ++i) queue[i] = i;

  Shared& shared = *shared_;
  std::exception_ptr firstFailure;
  // Progress calls are one at a time, outside the shared lock, so that a
  // callback may cancel.
  std::mutex progressMutex;
  // Stores the group's count and reports the sum over all groups: with 300 and 200 bytes done it
  // reports 500. The sum can fall when a download starts again from zero.
  const auto report = [&](std::size_t group, std::int64_t bytes) {
    std::lock_guard calls(progressMutex);
    std::int64_t done = 0;
    {
      std::lock_guard l(shared.mutex);
      groups[group].bytes = bytes;
      for (const Group& g : groups) done += g.bytes;
    }
    if (progress) progress(done, total);
  };
  const auto runGroup = [&](std::size_t index) {
    const Group& group = groups[index];
    const Component& c = group.files.front()->component;
    const fs::path part = store_.downloadsDir() / (c.gzSha + ".part");
    download(
        *options_.baseUrl + "/" + c.objectName(), c.gzSize, [&](const fs::path& p) { return sha256File(p) == c.gzSha; },
        part, group.files.front()->path.filename().string(), [&](std::int64_t b) { report(index, b); });
    // A part that was already complete caused no byte reports, so the full size is reported here
    // in each case.
    report(index, c.gzSize);
    for (const MissingFile* file : group.files) {
      try {
        unpackComponent(part, *file);
      } catch (const FetchCorrupt&) {
        removePart(part);  // the next attempt downloads it anew
        throw;
      }
    }
    // Dropped only after all files of the group are unpacked. If unpacking fails for a reason
    // other than corruption, the part stays and the next run can use it without a download.
    removePart(part);
  };
  const auto worker = [&] {
    for (;;) {
      std::size_t index;
      {
        std::lock_guard l(shared.mutex);
        if (queue.empty() || shared.stopping()) return;
        // Groups are taken from the back: with three of them the order is 2, 1, 0.
        index = queue.back();
        queue.pop_back();
      }
      try {
        runGroup(index);
      } catch (const FetchCancelled&) {
        return;  // cancelled, or another download failed first
      } catch (...) {
        {
          std::lock_guard l(shared.mutex);
          if (!firstFailure) firstFailure = std::current_exception();
        }
        // The flag goes up before the aborts, so that the interrupted downloads see a stop and do
        // not retry.
        shared.failed.store(true);
        shared.abortLive();
        return;
      }
    }
  };
  {
    // The end of this block joins the threads, which is why the failure can be read below without
    // the lock.
    std::vector<std::jthread> workers;
    // At least one worker, but no more than there are groups: a setting of 0 with five groups
    // gives one, 4 with two groups gives two, and no groups give none.
    const std::size_t n =
        std::min<std::size_t>(static_cast<std::size_t>(std::max(1, options_.parallel)), groups.size());
    for (std::size_t i = 0; i < n; ++i) workers.emplace_back(worker);
  }
  if (firstFailure) std::rethrow_exception(firstFailure);
  if (shared.cancelled.load()) throw FetchCancelled();
  // Reached only when all components are in place, and still under the lock, so a failed or
  // cancelled run keeps the old versions.
  store_.removeOldVersions();
  lock->release();
}

// The target itself serves as the part file, so it may hold incomplete data until this returns,
// and a later call resumes from it. If it is already complete, no progress is reported.
void ComponentFetcher::fetchFile(const std::string& url, std::int64_t expectedSize, const fs::path& target,
                                 const std::function<bool(const fs::path&)>& verify, const FetchProgress& progress) {
  std::mutex progressMutex;
  download(url, expectedSize, verify, target, target.filename().string(), [&](std::int64_t bytes) {
    std::lock_guard l(progressMutex);
    if (progress) progress(bytes, expectedSize);
  });
}

}  // namespace velkora::net
