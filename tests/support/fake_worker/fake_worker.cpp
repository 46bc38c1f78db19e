// A scripted stand-in for the measuring worker, for the executor's tests. It
// speaks the worker line protocol on its standard input and output and
// misbehaves as its options say:
//
//   velkora_fake_worker [--start=S] [--jobs=J1,J2,...] [--raw=R] [--on-quit=Q]
//                       worker --workloads <dir> --data <dir>
//
// --start (before "ready"):
//   ready      "ready" at once (default)
//   junk       plain text, a wrong tag, a prefix without its blank, truncated
//              JSON and a JSON list, then "ready"
//   slow-junk  one plain line every 100 ms for 1 s, then "ready"
//   silent     prints nothing and never exits on its own
//   fatal      a standard-error line with a home path, "fatal", exit 70
//   exit126    a launcher's "cannot run" message on standard error, exit 126
//   exit127    a launcher's "cannot locate" message on standard error, exit 127
//   exit0      exit 0 without a word
// --jobs: what each "job" or "box" line gets, in order; the last one repeats.
//   done          progress 0.5, partial, done (stats echo the job; see below)
//   error         error "ValueError: bad input"
//   error-nomsg   error without a message
//   segv | exit139 | exit70 | sig12     die that way before any partial
//   partial-segv  partial, then SIGSEGV
//   partial-fatal partial, then fatal "engine lost", exit 70
//   hang          progress, then never answers (reads and ignores input)
//   partial-hang  partial, then never answers
//   hang-stop     progress, then waits for "stop" and answers "stopped"
//   exit-after-done  done, then exit 0
//   huge-stderr   40000 standard-error lines with home paths, then 25 final
//                 lines, partial, SIGSEGV
//   chatty        5 MB of plain standard output, then done
//   garbage       lines no reader may take for messages, then done
//   close-stdin   closes its input, answers done, exits 3 a second later
//   fds           done with "fds": the descriptors it holds beyond 0, 1, 2
//   box           "armed", waits for "go" (or "stop": "stopped"), then done
//                 with the window; on a "job" line it does as "done"
//   box-hang      "armed", then never answers
// --raw (for done): none (default), ok (a raw_ file in the worker folder),
//   missing (names one that does not exist), outside (a raw_ file in the
//   data folder itself), badname (a .npz in the worker folder not named
//   raw_*), symlink (a raw_ symlink in the worker folder to a file outside),
//   corrupt (a raw_ file in the worker folder that is no .npz archive)
// --on-quit: exit (default) or ignore (also ignores the end of its input).
//
// The done stats: {"ips": 100.0, "job": <the job line>, "ref_keys": [...],
// "ref_first": <first element of the first reference array>}.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "velkora/formats/ndarray.hpp"
#include "velkora/formats/npy.hpp"
#include "velkora/formats/value.hpp"
#include "velkora/measure/protocol.hpp"

namespace {

using namespace velkora;
namespace fs = std::filesystem;

struct Options {
  std::string start = "ready";
  std::vector<std::string> jobs = {"done"};
  std::string raw = "none";
  std::string onQuit = "exit";
  fs::path data;
};

std::size_t jobIndex = 0;
int rawCounter = 0;

void out(const Map& message) {
  const std::string line = encodeWorkerLine(message) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

void outRaw(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void err(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

[[noreturn]] void quit(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(code);
}

[[noreturn]] void dieBySignal(int sig) {
  std::fflush(stdout);
  std::fflush(stderr);
  signal(sig, SIG_DFL);  // the sanitizers' own handlers must not turn it into an exit
  raise(sig);
  _exit(99);
}

[[noreturn]] void sleepForever() {
  for (;;) pause();
}

[[noreturn]] void die(const std::string& how) {
  if (how == "segv") dieBySignal(SIGSEGV);
  if (how == "sig12") dieBySignal(12);
  if (how == "exit139") quit(139);
  quit(70);
}

// Reads the next protocol message from standard input; ends the worker (or
// idles, with --on-quit=ignore) when the input ends.
std::optional<Map> nextMessage(const Options& o) {
  std::string line;
  while (std::getline(std::cin, line)) {
    if (auto m = decodeWorkerLine(line)) return m;
  }
  if (o.onQuit == "ignore") sleepForever();
  quit(0);
}

[[noreturn]] void ignoreInputForever() {
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  sleepForever();
}

Map sampleStats() { return Map{{"ips", 100.0}, {"phase", "timed"}}; }

std::string writeRaw(const Options& o) {
  const fs::path folder = workerFolder(o.data);
  fs::create_directories(folder);
  ArrayMap arrays{{"out", NDArray(DType::float32, Shape{2}, std::vector<float>{1.5f, 2.5f})}};
  const std::string name = rawFileName(getpid(), rawCounter++);
  if (o.raw == "ok") {
    writeNpz(folder / name, arrays);
    return (folder / name).string();
  }
  if (o.raw == "missing") return (folder / name).string();
  if (o.raw == "corrupt") {
    std::FILE* f = std::fopen((folder / name).c_str(), "wb");
    std::fputs("not an archive", f);
    std::fclose(f);
    return (folder / name).string();
  }
  if (o.raw == "outside") {
    writeNpz(o.data / name, arrays);
    return (o.data / name).string();
  }
  if (o.raw == "badname") {
    writeNpz(folder / "other.npz", arrays);
    return (folder / "other.npz").string();
  }
  // symlink
  writeNpz(o.data / "target.npz", arrays);
  fs::remove(folder / name);
  fs::create_symlink(o.data / "target.npz", folder / name);
  return (folder / name).string();
}

Map doneStats(const Options& o, const Map& job) {
  Map stats = sampleStats();
  Map echo = job;
  stats.set("job", Value(std::move(echo)));
  const Value& ref = job.find("reference_path") ? *job.find("reference_path") : Value::null();
  if (ref.isString()) {
    const ArrayMap arrays = readNpz(ref.asString());
    List keys;
    for (const auto& [k, a] : arrays) keys.push_back(Value(k));
    stats.set("ref_keys", Value(std::move(keys)));
    if (!arrays.empty()) stats.set("ref_first", Value(arrays.begin()->second.getDouble(0)));
  }
  if (o.raw != "none") stats.set("raw_output_path", Value(writeRaw(o)));
  return stats;
}

void serveBox(const Options& o, bool hang) {
  out(Map{{"type", "armed"}});
  if (hang) ignoreInputForever();
  for (;;) {
    Map m = *nextMessage(o);
    const Value& type = m["type"];
    if (type == Value("stop")) {
      out(Map{{"type", "stopped"}});
      return;
    }
    if (type == Value("go")) {
      out(Map{{"type", "done"}, {"stats", Map{{"start_us", m["start_us"]}, {"end_us", m["end_us"]}, {"ips", 50.0}}}});
      return;
    }
  }
}

void serveJob(const Options& o, const Map& job) {
  const std::string& what = o.jobs[std::min(jobIndex, o.jobs.size() - 1)];
  ++jobIndex;
  if (what == "box" || what == "box-hang") {
    if (job.find("type") && job.at("type") == Value("box")) return serveBox(o, what == "box-hang");
    out(Map{{"type", "done"}, {"stats", doneStats(o, job)}});
    return;
  }
  if (what == "done" || what == "exit-after-done") {
    out(Map{{"type", "progress"}, {"fraction", 0.5}});
    out(Map{{"type", "partial"}, {"stats", sampleStats()}});
    out(Map{{"type", "done"}, {"stats", doneStats(o, job)}});
    if (what == "exit-after-done") quit(0);
    return;
  }
  if (what == "fds") {
    List fds;
    if (DIR* d = opendir("/proc/self/fd")) {
      while (const dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        const int fd = std::stoi(name);
        if (fd > 2 && fd != dirfd(d)) fds.push_back(Value(fd));
      }
      closedir(d);
    }
    Map stats = sampleStats();
    stats.set("fds", Value(std::move(fds)));
    return out(Map{{"type", "done"}, {"stats", std::move(stats)}});
  }
  if (what == "error") return out(Map{{"type", "error"}, {"message", "ValueError: bad input"}});
  if (what == "error-nomsg") return out(Map{{"type", "error"}});
  if (what == "segv" || what == "exit139" || what == "exit70" || what == "sig12") {
    out(Map{{"type", "progress"}, {"fraction", 0.25}});
    err("loading model from /home/alice/models/net.mlpackage\n");
    die(what);
  }
  if (what == "partial-segv" || what == "partial-fatal") {
    out(Map{{"type", "partial"}, {"stats", sampleStats()}});
    if (what == "partial-segv") die("segv");
    err("eval set failed\n");
    out(Map{{"type", "fatal"}, {"message", "engine lost"}});
    quit(70);
  }
  if (what == "hang") {
    out(Map{{"type", "progress"}, {"fraction", 0.1}});
    ignoreInputForever();
  }
  if (what == "partial-hang") {
    out(Map{{"type", "partial"}, {"stats", sampleStats()}});
    ignoreInputForever();
  }
  if (what == "hang-stop") {
    out(Map{{"type", "progress"}, {"fraction", 0.1}});
    for (;;) {
      if ((*nextMessage(o))["type"] == Value("stop")) return out(Map{{"type", "stopped"}});
    }
  }
  if (what == "huge-stderr") {
    std::string chunk;
    for (int i = 0; i < 40000; ++i) {
      chunk += "warning " + std::to_string(i) + ": cannot open /home/alice/models/secret_" + std::to_string(i) +
               ".bin (retry)\n";
      if (chunk.size() > 65536) {
        err(chunk);
        chunk.clear();
      }
    }
    err(chunk);
    err("\n   \n\t\n");
    for (int i = 0; i < 25; ++i) {
      err("  final " + std::to_string(i) + " at /Users/bob/data/file_" + std::to_string(i) + ".txt  \n");
    }
    out(Map{{"type", "partial"}, {"stats", sampleStats()}});
    die("segv");
  }
  if (what == "chatty") {
    const std::string line(999, 'x');
    for (int i = 0; i < 5000; ++i) outRaw(line + "\n");
    out(Map{{"type", "done"}, {"stats", doneStats(o, job)}});
    return;
  }
  if (what == "garbage") {
    outRaw("plain text\n");
    outRaw("\x1eVKX {\"type\":\"done\",\"stats\":null}\n");      // another tag
    outRaw("\x1eVKR{\"type\":\"done\",\"stats\":null}\n");       // no blank
    outRaw("\x1eVKR {\"type\":\"done\",\"stats\":{\"ips\":\n");  // truncated
    outRaw("\x1eVKR [\"done\"]\n");                              // not an object
    outRaw("\x1eVKR {\"type\":\"done\xff\",\"stats\":null}\n");  // not UTF-8
    outRaw("\x1eVKR {\"type\":\"mystery\"}\r");                  // unknown kind, lone CR
    outRaw("\x1eVKR {\"stats\":{}}\r\n");                        // no type
    outRaw("\x1eVKR {\"type\":\"progress\",\"fraction\":\"half\"}\n");
    out(Map{{"type", "done"}, {"stats", doneStats(o, job)}});
    return;
  }
  if (what == "close-stdin") {
    ::close(0);
    out(Map{{"type", "done"}, {"stats", doneStats(o, job)}});
    std::this_thread::sleep_for(std::chrono::seconds(1));
    quit(3);
  }
  err("fake worker: unknown job behaviour " + what + "\n");
  quit(2);
}

std::vector<std::string> split(const std::string& s) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = s.find(',', start);
    parts.push_back(s.substr(start, comma - start));
    if (comma == std::string::npos) return parts;
    start = comma + 1;
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&](const char* name) -> std::optional<std::string> {
      const std::string prefix = std::string(name) + "=";
      if (a.rfind(prefix, 0) == 0) return a.substr(prefix.size());
      return std::nullopt;
    };
    if (auto v = value("--start")) o.start = *v;
    else if (auto v = value("--jobs")) o.jobs = split(*v);
    else if (auto v = value("--raw")) o.raw = *v;
    else if (auto v = value("--on-quit")) o.onQuit = *v;
    else if (a == "--data" && i + 1 < argc) o.data = argv[++i];
  }

  if (o.start == "junk") {
    outRaw("engine banner: starting up\n");
    outRaw("\x1eVKX {\"type\":\"ready\"}\n");
    outRaw("\x1eVKR{\"type\":\"ready\"}\n");
    outRaw("\x1eVKR {\"type\":\"rea\n");
    outRaw("\x1eVKR [\"ready\"]\n");
    outRaw("\x1eVKR {\"type\":\"progress\",\"fraction\":0.5}\n");
  } else if (o.start == "slow-junk") {
    for (int i = 0; i < 10; ++i) {
      outRaw("loading " + std::to_string(i) + "\n");
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  } else if (o.start == "silent") {
    sleepForever();
  } else if (o.start == "fatal") {
    err("cannot read /home/alice/pack/manifest.json\n");
    out(Map{{"type", "fatal"}, {"message", "no engines"}});
    quit(70);
  } else if (o.start == "exit126") {
    err("velkora: cannot run /home/alice/Velkora/velkora-worker-x86_64: No such file or directory\n");
    quit(126);
  } else if (o.start == "exit127") {
    err("velkora: cannot locate the launcher\n");
    quit(127);
  } else if (o.start == "exit0") {
    quit(0);
  }
  out(Map{{"type", "ready"}});

  for (;;) {
    Map m = *nextMessage(o);
    const Value& type = m["type"];
    if (type == Value("job") || type == Value("box")) serveJob(o, m);
    else if (type == Value("quit") && o.onQuit != "ignore") quit(0);
  }
}
