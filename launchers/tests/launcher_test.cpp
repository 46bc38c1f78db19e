// The launchers as real processes: copies of the built programs are laid out
// in temporary folders beside a stand-in worker that reports what it got.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "velkora/test_support/child_process.hpp"
#include "velkora/test_support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

using velkora::test_support::ChildResult;
using velkora::test_support::ChildOptions;
using velkora::test_support::runChild;
using velkora::test_support::TempDir;

struct Launcher {
  const char* name;
  const char* built;
};
const Launcher kLaunchers[] = {{"velkora-worker", WORKER_LAUNCHER}, {"velkora-cli", CLI_LAUNCHER}};

// Starts `program` with exactly `argv` (argv[0] included), in the folder
// `cwdFd` or as the open file `execFd` when given.
ChildResult run(const std::string& program, const std::vector<std::string>& argv,
                std::map<std::string, std::optional<std::string>> env = {}, int cwdFd = -1, int execFd = -1) {
  ChildOptions options;
  options.args = argv;
  options.program = program;
  options.env = std::move(env);
  options.cwdFd = cwdFd;
  options.execFd = execFd;
  return runChild(options);
}

std::vector<std::string> fields(const std::string& out) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t i = 0; i < out.size(); ++i) {
    if (out[i] == '\0') {
      parts.push_back(out.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

// What the stand-in reported.
struct Report {
  pid_t pid;
  std::string self;
  std::vector<std::string> argv;
};

std::optional<Report> report(const ChildResult& o) {
  const auto f = fields(o.out);
  if (f.size() < 2) return std::nullopt;
  return Report{static_cast<pid_t>(std::stol(f[0])), f[1], std::vector<std::string>(f.begin() + 2, f.end())};
}

void install(const fs::path& from, const fs::path& to) {
  fs::create_directories(to.parent_path());
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  fs::permissions(to, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

// A bundle-like folder holding a launcher and, optionally, the stand-in.
fs::path layOut(const fs::path& folder, const Launcher& l, bool withWorker = true) {
  install(l.built, folder / l.name);
  if (withWorker) install(STAND_IN_WORKER, folder / "velkora-worker-x86_64");
  return folder / l.name;
}

TEST(Launcher, BecomesTheWorkerWithTheArgumentsUnchanged) {
  const std::vector<std::vector<std::string>> argumentSets = {
      {"worker", "--workloads", "/packs/p", "--data", "/data/d"},
      {},
      {"fetch", "--remove"},
      {"", "  spaced  ", "new\nline", "ünïcödé", "--x=\"quoted\"", "'single'", "*", "$HOME", "a\\b"},
  };
  for (const Launcher& l : kLaunchers) {
    for (const auto& args : argumentSets) {
      SCOPED_TRACE(std::string(l.name) + " with " + std::to_string(args.size()) + " arguments");
      TempDir dir;
      const fs::path launcher = layOut(dir.path() / "bin", l);
      for (const std::string& argv0 : {launcher.string(), std::string("some other name")}) {
        SCOPED_TRACE("argv[0] " + argv0);
        std::vector<std::string> argv = {argv0};
        argv.insert(argv.end(), args.begin(), args.end());
        const ChildResult o = run(launcher, argv);
        EXPECT_EQ(o.status, 0) << o.err;
        EXPECT_EQ(o.err, "");
        const auto r = report(o);
        ASSERT_TRUE(r.has_value()) << o.err;
        EXPECT_EQ(r->pid, o.pid);  // replaced, not a child
        EXPECT_EQ(r->self, (dir.path() / "bin" / "velkora-worker-x86_64").string());
        EXPECT_EQ(r->argv, argv);
      }
    }
  }
}

TEST(Launcher, TheWorkersExitStatusIsTheCallers) {
  for (const Launcher& l : kLaunchers) {
    SCOPED_TRACE(l.name);
    TempDir dir;
    const fs::path launcher = layOut(dir.path(), l);
    for (int code : {0, 3, 70, 126, 127}) {
      SCOPED_TRACE("exit " + std::to_string(code));
      EXPECT_EQ(run(launcher, {"x"}, {{"VELKORA_STAND_IN_EXIT", std::to_string(code)}}).status, code);
    }
  }
}

TEST(Launcher, WorkerThatCannotRunIs126WithTheSystemsText) {
  struct Case {
    const char* what;
    const char* errorText;
    void (*makeWorker)(const fs::path&);
  };
  const Case cases[] = {
      {"absent", "No such file or directory", [](const fs::path&) {}},
      {"not executable", "Permission denied",
       [](const fs::path& p) {
         install(STAND_IN_WORKER, p);
         fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write);
       }},
      {"a folder", "Permission denied", [](const fs::path& p) { fs::create_directory(p); }},
      {"not a program", "Exec format error",
       [](const fs::path& p) {
         FILE* f = fopen(p.c_str(), "w");
         fputs("\x7f" "ELF but not really", f);
         fclose(f);
         fs::permissions(p, fs::perms::owner_all);
       }},
      {"a dangling link", "No such file or directory",
       [](const fs::path& p) { fs::create_symlink(p.parent_path() / "gone", p); }},
  };
  for (const Launcher& l : kLaunchers) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(l.name) + ": worker " + c.what);
      TempDir dir;
      const fs::path launcher = layOut(dir.path(), l, false);
      const fs::path worker = dir.path() / "velkora-worker-x86_64";
      c.makeWorker(worker);
      const ChildResult o = run(launcher, {launcher.string(), "worker"});
      EXPECT_EQ(o.status, 126);
      EXPECT_EQ(o.err, "velkora: cannot run " + worker.string() + ": " + c.errorText + "\n");
      EXPECT_EQ(o.out, "");
    }
  }
}

// Run from a file that has no path (an anonymous memory file), the launcher
// cannot locate itself.
TEST(Launcher, UnlocatableLauncherIs127) {
  for (const Launcher& l : kLaunchers) {
    SCOPED_TRACE(l.name);
    const int fd = memfd_create("launcher", MFD_CLOEXEC);
    ASSERT_GE(fd, 0);
    const int src = open(l.built, O_RDONLY | O_CLOEXEC);
    ASSERT_GE(src, 0);
    char buf[65536];
    ssize_t n;
    while ((n = read(src, buf, sizeof buf)) > 0) ASSERT_EQ(write(fd, buf, static_cast<size_t>(n)), n);
    close(src);
    const ChildResult o = run("", {l.name, "worker"}, {}, -1, fd);
    close(fd);
    EXPECT_EQ(o.status, 127);
    EXPECT_EQ(o.err, "velkora: cannot locate the launcher\n");
    EXPECT_EQ(std::string("velkora: cannot locate the launcher\n").size(), 36u);
    EXPECT_EQ(o.out, "");
  }
}

// A link to a launcher, wherever it lies, runs the worker beside the real
// launcher, never one beside the link.
TEST(Launcher, SymlinksLeadToTheRealLocation) {
  for (const Launcher& l : kLaunchers) {
    struct Case {
      const char* what;
      bool relative;
      bool chained;
    };
    for (const Case& c : {Case{"absolute link", false, false}, Case{"relative link", true, false},
                          Case{"link to a link", false, true}}) {
      SCOPED_TRACE(std::string(l.name) + ": " + c.what);
      TempDir dir;
      const fs::path real = layOut(dir.path() / "app" / "bin", l);
      // A decoy worker beside the link must not be the one that runs.
      install(STAND_IN_WORKER, dir.path() / "path" / "velkora-worker-x86_64");
      const fs::path link = dir.path() / "path" / l.name;
      fs::path target = c.relative ? fs::path("../app/bin") / l.name : real;
      if (c.chained) {
        fs::create_symlink(real, dir.path() / "hop");
        target = dir.path() / "hop";
      }
      fs::create_symlink(target, link);
      const ChildResult o = run(link, {link.string(), "fetch", "--remove"});
      EXPECT_EQ(o.status, 0) << o.err;
      const auto r = report(o);
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(r->self, (dir.path() / "app" / "bin" / "velkora-worker-x86_64").string());
      EXPECT_EQ(r->argv, (std::vector<std::string>{link.string(), "fetch", "--remove"}));
    }
  }
}

// Creates nested folders under `base` so that the deepest one's path is
// exactly `length` bytes, one step at a time so the total may exceed what
// one system call accepts; answers the deepest's path and an open descriptor.
std::pair<std::string, int> makeDeep(const fs::path& base, size_t length) {
  std::string path = base.string();
  int fd = open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  while (fd >= 0 && path.size() < length) {
    size_t segment = std::min<size_t>(240, length - path.size() - 1);
    if (length - path.size() - 1 - segment == 1) --segment;  // never leave a lone byte
    const std::string name(segment, 'd');
    mkdirat(fd, name.c_str(), 0755);
    const int next = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    close(fd);
    fd = next;
    path += "/" + name;
  }
  return {path, fd};
}

void copyInto(int dirFd, const char* from, const char* name) {
  const int src = open(from, O_RDONLY | O_CLOEXEC);
  const int dst = openat(dirFd, name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
  ASSERT_GE(src, 0);
  ASSERT_GE(dst, 0);
  char buf[65536];
  ssize_t n;
  while ((n = read(src, buf, sizeof buf)) > 0) ASSERT_EQ(write(dst, buf, static_cast<size_t>(n)), n);
  close(src);
  close(dst);
}

bool endsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Paths far beyond 1024 bytes work up to the system's own limit; past it the
// launcher fails with the whole path, and no path is ever cut short into
// another file's name.
TEST(Launcher, LongPaths) {
  // Folder lengths: well past 1024; just below the limit for both files;
  // the launcher within the limit but the worker's name past it; both past.
  for (size_t folderLength : {size_t{1100}, size_t{3000}, size_t{4070}, size_t{4078}, size_t{4500}}) {
    for (const Launcher& l : kLaunchers) {
      SCOPED_TRACE(std::string(l.name) + " in a folder of " + std::to_string(folderLength) + " bytes");
      TempDir dir;
      const auto [folder, deep] = makeDeep(dir.path(), folderLength);
      ASSERT_GE(deep, 0);
      ASSERT_EQ(folder.size(), folderLength);
      copyInto(deep, l.built, l.name);
      copyInto(deep, STAND_IN_WORKER, "velkora-worker-x86_64");
      const std::string self = folder + "/" + l.name;
      const std::string worker = folder + "/velkora-worker-x86_64";
      // Started by a relative name from inside the deep folder.
      const ChildResult o = run(std::string("./") + l.name, {l.name, "worker", "--data", "D"}, {}, deep);
      close(deep);
      if (self.size() >= PATH_MAX) {
        EXPECT_EQ(o.status, 127);
        // The sanitizer runtime of a checked build may warn first.
        EXPECT_TRUE(endsWith(o.err, "velkora: cannot locate the launcher\n")) << o.err;
        EXPECT_EQ(o.out, "");
      } else if (worker.size() >= PATH_MAX) {
        EXPECT_EQ(o.status, 126);
        EXPECT_EQ(o.err, "velkora: cannot run " + worker + ": File name too long\n");
        EXPECT_EQ(o.out, "");
      } else {
        EXPECT_EQ(o.status, 0) << o.err;
        const auto r = report(o);
        ASSERT_TRUE(r.has_value()) << o.err;
        EXPECT_EQ(r->self, worker);
        EXPECT_EQ(r->argv, (std::vector<std::string>{l.name, "worker", "--data", "D"}));
      }
    }
  }
}

}  // namespace
