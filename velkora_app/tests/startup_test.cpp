// Start-up: the services and the start-up line, opening files and links
// with the desktop's handler (a script stands in for it), and the licence
// texts.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "velkora/app/startup.hpp"
#include "velkora/app_testing/fakes.hpp"
#include "velkora/app_testing/virtual_loop.hpp"
#include "velkora/test_support/env.hpp"
#include "velkora/test_support/temp_dir.hpp"

namespace velkora::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::readFile;
using test_support::TempDir;
using testing::LogCapture;
using testing::VirtualLoop;

// Runs DesktopOpener against a shell script in place of the desktop's handler. The script's
// record, the file named asked, shows whether and with what it was called.
class OpenerTest : public ::testing::Test {
 protected:
  // A handler that writes its arguments down and exits with `status`.
  std::vector<std::string> handler(int status) {
    // The script appends, so a second call would add a line and could not hide behind the first.
    // It needs the execute permission to be started directly as a program.
    const fs::path script = dir_.write("open.sh", "#!/bin/sh\necho \"$@\" >> \"" + (dir_.path() / "asked").string() +
                                                      "\"\nexit " + std::to_string(status) + "\n");
    ::chmod(script.c_str(), 0755);
    return {script.string()};
  }
  // The handler is a real process whose answer arrives through the loop, so the loop is run until
  // the callback has been called.
  std::optional<bool> open(DesktopOpener& opener, const fs::path& path) {
    std::optional<bool> answer;
    opener.openFile(path, [&](Outcome<bool> o) { answer = o.value(); });
    EXPECT_TRUE(loop_.runUntil([&] { return answer.has_value(); }, 30s));
    return answer;
  }

  TempDir dir_{"velkora_app_startup"};
  VirtualLoop loop_;
  LogCapture log_;
  BuildConfig prod_{false, BuildEnv::prod, {}};
};

TEST_F(OpenerTest, OpensExistingFilesByTheirUri) {
  // The space and the ü check the encoding: the space becomes %20, and the ü becomes its two UTF-8
  // bytes, %C3%BC. Slashes stay as they are.
  const fs::path page = dir_.write("reports/a b ü.html", "<html>");
  DesktopOpener opener(loop_, prod_, log_.logs(), handler(0));
  EXPECT_EQ(open(opener, page), true);
  EXPECT_EQ(readFile(dir_.path() / "asked"), fileUri(page) + "\n");
  EXPECT_EQ(fileUri("/tmp/a b/ü.html"), "file:///tmp/a%20b/%C3%BC.html");
  EXPECT_EQ(log_.err(), "");

  // A missing file is answered with false before any handler is started, and without a message.
  EXPECT_EQ(open(opener, dir_.path() / "missing.html"), false);
  EXPECT_EQ(readFile(dir_.path() / "asked"), fileUri(page) + "\n");  // not asked again
  EXPECT_EQ(log_.err(), "");
}

TEST_F(OpenerTest, ProblemsGoToStandardError) {
  const fs::path page = dir_.write("r.html", "<html>");
  // The handler starts but exits with 3. Any text about the cause would be a guess, so the message
  // only says that no application opened the file.
  DesktopOpener refusing(loop_, prod_, log_.logs(), handler(3));
  EXPECT_EQ(open(refusing, page), false);
  EXPECT_EQ(log_.err(), "Velkora: no application opened " + page.string() + "\n");

  // Here the handler cannot be started at all, which gives a different message that ends with the
  // reason. Only its beginning is checked, since the log also holds the earlier line and the
  // reason is left open.
  DesktopOpener missing(loop_, prod_, log_.logs(), {(dir_.path() / "no-such-handler").string()});
  EXPECT_EQ(open(missing, page), false);
  EXPECT_NE(log_.err().find("Velkora: could not open " + page.string() + ": "), std::string::npos) << log_.err();
}

// The handler would succeed if it were asked, so the false answers and the absent record show that
// the knob stops both files and links before a process starts.
TEST_F(OpenerTest, NothingOpensWhileNoBrowserIsSet) {
  const fs::path page = dir_.write("r.html", "<html>");
  DesktopOpener opener(loop_, BuildConfig(false, BuildEnv::prod, {{"VELKORA_NO_BROWSER", "1"}}), log_.logs(),
                       handler(0));
  EXPECT_EQ(open(opener, page), false);
  std::optional<bool> link;
  opener.openUrl("https://velkora.invalid", [&](Outcome<bool> o) { link = o.value(); });
  loop_.runReady();
  EXPECT_EQ(link, false);
  EXPECT_FALSE(fs::exists(dir_.path() / "asked"));
}

TEST_F(OpenerTest, StartupServicesAndTheStartupLine) {
  const fs::path data = dir_.path() / "data";
  StartupOptions options;
  options.dataDir = data;
  options.opener = handler(0);
  AppServices services = startupServices(loop_, BuildConfig(false, BuildEnv::dev, {}), log_.logs(), options);
  // Comparing the whole output also proves that the line is written once and that nothing else is
  // printed at start-up.
  EXPECT_EQ(log_.out(), "Velkora linux: data " + data.string() + "; pack none\n");
  ASSERT_TRUE(services.env.has_value());
  EXPECT_EQ(services.env->dataDir, data);
  EXPECT_FALSE(services.env->workloadsDir.has_value());
  ASSERT_NE(services.engineHost, nullptr);
  // Every service of this build is there: nothing falls back to "not shared",
  // "no reports", "no update checks" or "no downloads".
  EXPECT_NE(services.sharing, nullptr);
  EXPECT_NE(services.reports, nullptr);
  EXPECT_NE(services.updates, nullptr);
  EXPECT_NE(services.components, nullptr);
  EXPECT_NE(services.channels, nullptr);
  // The services are moved into the state, so every check on them has to come before this line.
  AppState app(loop_, std::move(services));
  const fs::path page = dir_.write("data/reports/x.html", "<html>");
  app.openReport(page);
  // openReport() gives no answer to wait for, so the script's record is the sign that the
  // configured handler was reached.
  EXPECT_TRUE(loop_.runUntil([&] { return fs::exists(dir_.path() / "asked"); }, 30s));
}

TEST_F(OpenerTest, AnUnwritableDataFolderIsToldAtStartup) {
  // The user's folder and the build knob's both lie under a file, so a
  // temporary folder stands in, and the log says so.
  const fs::path blocked = dir_.write("blocked", "a file");
  // No folder can be created beneath a regular file, whatever rights the user has, so this blocks
  // the path reliably even for root.
  test_support::ScopedEnv env{{"XDG_DATA_HOME", blocked.string()}, {"HOME", (dir_.path() / "home").string()}};
  StartupOptions options;
  options.opener = handler(0);
  AppServices services = startupServices(
      loop_, BuildConfig(false, BuildEnv::dev, {{"VELKORA_DATA", (blocked / "d").string()}}), log_.logs(), options);
  ASSERT_TRUE(services.env.has_value());
  const fs::path data = services.env->dataDir;
  EXPECT_EQ(data.parent_path(), fs::temp_directory_path());
  // The warning names the user's folder under XDG_DATA_HOME and not the one from the knob,
  // although both were unusable.
  EXPECT_EQ(log_.err(), "Velkora warning: the data folder " + (blocked / "Velkora").string() +
                            " cannot be written; this run uses the temporary folder " + data.string() +
                            " instead (a new one every time, so earlier runs are not found there)\n");
  // The services are dropped before their data folder is deleted. That folder lies outside dir_,
  // so the fixture would not remove it.
  services = AppServices{};
  fs::remove_all(data);
}

TEST(LicenseSource, ReadsTheIndexInOrder) {
  TempDir dir("velkora_app_licenses");
  // The file paths in the index are relative to the source's root, not to the licenses folder. Qt
  // comes first here although dnnl.txt sorts before qt.txt, so the order is that of the index.
  dir.write("licenses/index.json",
            R"([{"name": "Qt", "file": "licenses/qt.txt"}, {"name": "oneDNN", "file": "licenses/dnnl.txt"}])");
  dir.write("licenses/qt.txt", "LGPL ü");
  dir.write("licenses/dnnl.txt", "Apache");
  LicenseSource source(dir.path());
  const std::vector<LicenseEntry> all = source.read();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].packages, std::vector<std::string>{"Qt"});
  EXPECT_EQ(all[0].text, "LGPL ü");
  EXPECT_EQ(all[1].packages, std::vector<std::string>{"oneDNN"});
  fs::remove(dir.path() / "licenses" / "qt.txt");
  EXPECT_EQ(source.read().front().text, "LGPL ü");  // cached
  int asked = 0;
  // The callback is asked before each entry and ends the reading when it returns true. The first
  // call gives 1 > 1, false, and Qt is read; the second gives 2 > 1, true, so one entry comes
  // back.
  EXPECT_EQ(source.read([&] { return ++asked > 1; }).size(), 1u);

  // Constructing a source for a folder that does not exist is allowed; the error comes only with
  // read().
  LicenseSource missing(dir.path() / "none");
  EXPECT_THROW(missing.read(), FileSystemError);
}

}  // namespace
}  // namespace velkora::app
