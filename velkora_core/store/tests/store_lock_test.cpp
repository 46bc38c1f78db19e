// The store lock within one thread, across threads and across processes.
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "velkora/store/store_lock.hpp"
#include "velkora/test_support/child_process.hpp"
#include "velkora/test_support/temp_dir.hpp"

extern char** environ;

namespace velkora {
namespace {

namespace fs = std::filesystem;

class StoreLockTest : public ::testing::Test {
 protected:
  // Tries the lock in a new process; true when that process got it.
  bool otherProcessAcquires() const {
    return test_support::runForked([this] { return StoreLock::tryAcquire(lock_) ? 0 : 1; }) == 0;
  }

  test_support::TempDir tmp_{"vk_store_lock"};
  const fs::path lock_ = tmp_.path() / "data" / "store" / "lock";  // no folder yet
};

TEST_F(StoreLockTest, CreatesTheFolderAndAnEmptyLockFile) {
  std::optional<StoreLock> l = StoreLock::tryAcquire(lock_);
  ASSERT_TRUE(l.has_value());
  EXPECT_TRUE(l->held());
  EXPECT_TRUE(fs::is_regular_file(lock_));
  EXPECT_EQ(fs::file_size(lock_), 0u);
  l->release();
  EXPECT_FALSE(l->held());
  EXPECT_NO_THROW(l->release());  // a second release does nothing
  EXPECT_TRUE(fs::exists(lock_));  // never deleted
}

TEST_F(StoreLockTest, AFailureToOpenIsAnErrorNamingThePathNotABusyStore) {
  const fs::path store = lock_.parent_path();
  struct Case {
    const char* what;
    fs::path make;    // a folder made in the way
    bool file;        // a regular file there instead
    fs::path failed;  // the path the error names
  };
  const Case cases[] = {
      {"the lock file is a folder", lock_, false, lock_},
      {"the store folder is a file", store, true, store},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(tmp_.path() / "data");
    if (c.file) {
      tmp_.write(c.make.lexically_relative(tmp_.path()), "x");
    } else {
      fs::create_directories(c.make);
    }
    try {
      StoreLock::tryAcquire(lock_);
      ADD_FAILURE() << "no error";
    } catch (const FileSystemError& e) {
      EXPECT_EQ(e.path(), c.failed.string());
      EXPECT_NE(e.osError(), 0);
      EXPECT_EQ(std::string(e.what()).find(kStoreBusyMessage), std::string::npos);
    }
    // The failed attempt is forgotten: once the way is clear the lock is taken.
    fs::remove_all(tmp_.path() / "data");
    std::optional<StoreLock> l = StoreLock::tryAcquire(lock_);
    EXPECT_TRUE(l.has_value());
  }
}

TEST_F(StoreLockTest, SameThreadIsRefusedUntilReleased) {
  std::optional<StoreLock> first = StoreLock::tryAcquire(lock_);
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(StoreLock::tryAcquire(lock_).has_value());
  // The refusal must not have disturbed the held lock.
  EXPECT_FALSE(otherProcessAcquires());
  first->release();
  std::optional<StoreLock> again = StoreLock::tryAcquire(lock_);
  EXPECT_TRUE(again.has_value());
}

TEST_F(StoreLockTest, AnotherThreadOfTheProcessIsRefused) {
  std::optional<StoreLock> held = StoreLock::tryAcquire(lock_);
  ASSERT_TRUE(held.has_value());
  bool otherGotIt = true;
  std::thread([&] { otherGotIt = StoreLock::tryAcquire(lock_).has_value(); }).join();
  EXPECT_FALSE(otherGotIt);
  held.reset();  // the destructor releases
  std::thread([&] { otherGotIt = StoreLock::tryAcquire(lock_).has_value(); }).join();
  EXPECT_TRUE(otherGotIt);
}

TEST_F(StoreLockTest, ExcludesOtherProcessesWhileHeld) {
  EXPECT_TRUE(otherProcessAcquires());  // free: the child takes it and ends
  std::optional<StoreLock> held = StoreLock::tryAcquire(lock_);
  ASSERT_TRUE(held.has_value());
  EXPECT_FALSE(otherProcessAcquires());
  held->release();
  EXPECT_TRUE(otherProcessAcquires());
}

TEST_F(StoreLockTest, MovedLockStaysHeldAndReleasesOnce) {
  std::optional<StoreLock> a = StoreLock::tryAcquire(lock_);
  ASSERT_TRUE(a.has_value());
  StoreLock b = std::move(*a);
  EXPECT_FALSE(a->held());
  EXPECT_TRUE(b.held());
  EXPECT_FALSE(otherProcessAcquires());
  a.reset();  // the moved-from lock must not release b's
  EXPECT_FALSE(otherProcessAcquires());
  b.release();
  EXPECT_TRUE(otherProcessAcquires());
}

// A holder that dies without releasing leaves the store free, even when it
// had started a long-running program (as a run starts worker programs): the
// program must not have inherited the lock's descriptor.
TEST_F(StoreLockTest, HolderThatEndsFreesTheLockEvenWithAChildStillRunning) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const int holder = test_support::runForked([&] {
    ::close(ready[0]);
    std::optional<StoreLock> l = StoreLock::tryAcquire(lock_);
    if (!l) return 2;
    pid_t sleeper = -1;
    char arg0[] = "sleep";
    char arg1[] = "30";
    char* argv[] = {arg0, arg1, nullptr};
    if (::posix_spawnp(&sleeper, "sleep", nullptr, nullptr, argv, environ) != 0) return 3;
    const std::string pid = std::to_string(sleeper);
    (void)!::write(ready[1], pid.data(), pid.size());
    ::_exit(0);  // no release, no destructors: the process just ends
  });
  ::close(ready[1]);
  char buf[32] = {};
  const ssize_t n = ::read(ready[0], buf, sizeof buf - 1);
  ::close(ready[0]);
  ASSERT_EQ(holder, 0);
  ASSERT_GT(n, 0);
  const pid_t sleeper = static_cast<pid_t>(std::stol(std::string(buf, static_cast<std::size_t>(n))));

  const bool free = otherProcessAcquires();
  ::kill(sleeper, SIGKILL);  // reparented to init, which reaps it
  EXPECT_TRUE(free);
}

}  // namespace
}  // namespace velkora
