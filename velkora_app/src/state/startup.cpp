// Start-up services, the desktop opener and the licence texts.
#include "velkora/app/startup.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>

#include "velkora/app/components.hpp"
#include "velkora/app/report_writer.hpp"
#include "velkora/app/sharing.hpp"
#include "velkora/app/updates.hpp"
#include "velkora/formats/pyjson.hpp"
#include "velkora/host/engine_host.hpp"
#include "velkora/native_helpers.hpp"

// Builds the services the application runs on, opens files and links with the desktop's opener,
// and reads the licence texts. startupServices makes the environment first, then the channels and
// the transport that later services share. The opener runs as a child process on a background
// task, and its result goes to done. POSIX leaves environ for the program to declare; it hands
// this process's environment to the child.
extern char** environ;

namespace velkora::app {

namespace fs = std::filesystem;

const BuildConfig& processBuildConfig() {
  installNativeHelpers();
  return BuildConfig::current();
}

AppServices startupServices(MainLoop& loop, BuildConfig config, const Logs& logs, const StartupOptions& options) {
  AppEnv env = host::makeAppEnv(std::move(config), options.dataDir, options.workloadsDir);
  logs.out(host::startupLine(env) + "\n");
  if (env.dataNote) logs.err(*env.dataNote + "\n");
  AppServices services;
  services.channels = std::make_shared<MethodChannels>(loop);
  // One transport serves both the uploads and the update feed.
  const std::shared_ptr<net::HttpTransport> transport = net::makeCurlTransport();
  host::EngineHostOptions hostOptions;
  hostOptions.sharing.attestation = std::make_shared<LoopAttestation>(loop, services.channels);
  hostOptions.sharing.transport = transport;
  // Takes its copy of the sharing options here, before hostOptions is moved into the engine host
  // below.
  services.sharing = std::make_shared<HostSharing>(env, hostOptions.sharing);
  services.updates = std::make_shared<FeedUpdates>(transport);
  services.components = std::make_shared<StoreComponents>();
  services.reports = std::make_shared<ReportWriter>();
  services.engineHost = std::make_shared<LocalEngineHostAdapter>(
      loop, std::make_unique<host::LocalEngineHost>(env, std::move(hostOptions)), services.reports, logs);
  auto opener = std::make_shared<DesktopOpener>(loop, env.config, logs, options.opener);
  // The lambda shares ownership of the opener, which therefore lives as long as the callback does.
  services.reportOpener = [opener](const fs::path& path) { opener->openFile(path); };
  // Moved last, because the services above are still built from env.
  services.env = std::move(env);
  services.logs = logs;
  return services;
}

std::string fileUri(const fs::path& path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "file://";
  for (const unsigned char c : path.string()) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

DesktopOpener::DesktopOpener(MainLoop& loop, BuildConfig config, Logs logs, std::vector<std::string> opener)
    : loop_(loop), config_(std::move(config)), logs_(std::move(logs)), opener_(std::move(opener)), background_(loop) {}

void DesktopOpener::openFile(const fs::path& path, Then<bool> done) {
  std::error_code ec;
  // The error_code overload makes a path that cannot be examined count as missing instead of
  // throwing.
  if (!fs::exists(path, ec)) {
    if (done) loop_.post([done] { done(false); });
    return;
  }
  open(fileUri(path), path.string(), std::move(done));
}

void DesktopOpener::openUrl(const std::string& url, Then<bool> done) { open(url, url, std::move(done)); }

void DesktopOpener::open(const std::string& target, const std::string& shown, Then<bool> done) {
  // With an empty opener the target itself would become argv[0] and be run as a program, so
  // nothing is started and done gets false.
  if (config_.knob("VELKORA_NO_BROWSER") || opener_.empty()) {
    if (done) loop_.post([done] { done(false); });
    return;
  }
  std::vector<std::string> args = opener_;
  args.push_back(target);
  background_.start<bool>(
      [args, shown, logs = logs_]() -> bool {
        std::vector<char*> argv;
        // argv points into the strings of args, which the task owns and leaves unchanged until the
        // spawn. The cast only fits the C signature; posix_spawnp does not write to them.
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Keeps the child from reading the terminal the application was started in.
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        pid_t pid = -1;
        // Returns the error number itself rather than setting errno, hence strerror(spawned)
        // below.
        const int spawned = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (spawned != 0) {
          logs.err("Velkora: could not open " + shown + ": " + std::strerror(spawned) + "\n");
          return false;
        }
        int status = 0;
        // Repeats the wait when a signal interrupts it. Waiting also reaps the child, which would
        // otherwise stay a zombie; an opener that keeps running holds this task until it exits.
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        // An opener that was killed by a signal or exited with a non-zero code counts as a
        // failure.
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
        logs.err("Velkora: no application opened " + shown + "\n");
        return false;
      },
      [done](Outcome<bool> outcome) {
        if (done) done(outcome.ok() && outcome.value());
      });
}

// Returns a reference into cache_, filled at the first request. A failed open throws before
// anything is stored, so a later call tries the file again.
const std::string& LicenseSource::asset(const std::string& relative) {
  auto it = cache_.find(relative);
  if (it != cache_.end()) return it->second;
  const fs::path path = assetsDir_ / relative;
  std::ifstream in(path, std::ios::binary);
  if (!in) throw FileSystemError("Cannot open file", path.string(), ENOENT);
  // The extra parentheses stop this from being parsed as a function declaration.
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return cache_.emplace(relative, std::move(text)).first->second;
}

std::vector<LicenseEntry> LicenseSource::read(const std::function<bool()>& cancelled) {
  const Value index = parseJson(asset("licenses/index.json"));
  std::vector<LicenseEntry> out;
  for (const Value& item : index.asList()) {
    // Asked before each entry; on cancelling, the entries read so far are returned.
    if (cancelled && cancelled()) break;
    out.push_back(LicenseEntry{{item["name"].asString()}, asset(item["file"].asString())});
  }
  return out;
}

}  // namespace velkora::app
