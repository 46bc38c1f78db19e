// The child-process helper over small shell programs.
#include "velkora/test_support/child_process.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

#include "velkora/test_support/env.hpp"
#include "velkora/test_support/files.hpp"
#include "velkora/test_support/temp_dir.hpp"

namespace velkora::test_support {
namespace {

using namespace std::chrono_literals;

// The second "sh" becomes $0 of the script, so the strings in `more` start at $1 and "$@" holds
// exactly those. Without it the first extra argument would be taken as the script's name.
ChildOptions shell(const std::string& script, std::vector<std::string> more = {}) {
  ChildOptions options;
  options.args = {"sh", "-c", script, "sh"};
  options.args.insert(options.args.end(), more.begin(), more.end());
  return options;
}

TEST(RunChild, FeedsInputAndCollectsBothOutputs) {
  // cat ends at the end of its input, so this returns only if the helper closes the pipe once the
  // text is written.
  const ChildResult r = runChild(shell("cat; echo to-err >&2"), "line one\nline two\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "line one\nline two\n");
  EXPECT_EQ(r.err, "to-err\n");
  EXPECT_TRUE(processGone(r.pid));
}

TEST(RunChild, ArgumentsEnvironmentAndFolderArriveUnchanged) {
  TempDir dir;
  // The variable has to exist in this process first, or its absence in the child would prove
  // nothing.
  ScopedEnv dropped{{"VELKORA_CHILD_DROPPED", "x"}};
  // printf repeats its format for each argument, so every argument shows up in brackets, even the
  // empty one. ${NAME-unset} without a colon prints "unset" for a missing variable but nothing for
  // an empty one, which tells removal from clearing.
  ChildOptions options =
      shell(R"(printf '[%s]' "$@"; printf '|%s|%s|' "$VELKORA_CHILD_SET" "${VELKORA_CHILD_DROPPED-unset}"; pwd)",
            {"", "  spaced  ", "new\nline", "$HOME", "'q'"});
  options.env = {{"VELKORA_CHILD_SET", "a=b c"}, {"VELKORA_CHILD_DROPPED", std::nullopt}};
  options.cwd = dir.path();
  const ChildResult r = runChild(options);
  EXPECT_EQ(r.out, "[][  spaced  ][new\nline][$HOME]['q']|a=b c|unset|" + dir.path().string() + "\n");
}

TEST(RunChild, StatusIsTheExitCodeOr128PlusTheSignal) {
  EXPECT_EQ(runChild(shell("exit 3")).status, 3);
  // $$ is the shell's own pid, so the shell dies of SIGTERM (15) and the status is 128 + 15 = 143.
  EXPECT_EQ(runChild(shell("kill -TERM $$")).status, 128 + SIGTERM);
}

// Ignored signals would survive exec: the child starts with SIGPIPE at its
// default (and nothing ignored or blocked), whatever this process does.
TEST(RunChild, TheChildStartsWithDefaultSignals) {
  ChildOptions options;
  // cat runs without a shell between, and /proc/self is the process that opens it, so the masks
  // are those the child got at exec.
  options.args = {"cat", "/proc/self/status"};
  const std::string status = runChild(options).out;
  for (const char* field : {"SigIgn:", "SigBlk:"}) {
    const std::size_t at = status.find(field);
    ASSERT_NE(at, std::string::npos) << status;
    // stoull skips the tab after the field name, reads the hexadecimal mask and stops at the
    // line's end. Signal n is bit n - 1: SIGPIPE is 13, so the bit tested is 0x1000.
    const unsigned long long mask = std::stoull(status.substr(at + std::strlen(field)), nullptr, 16);
    EXPECT_EQ(mask & (1ull << (SIGPIPE - 1)), 0u) << field;
  }
}

TEST(RunChild, StreamsToFilesNullOrTogether) {
  TempDir dir;
  ChildOptions options = shell("echo out; echo err >&2");
  options.out = Stream::toFile(dir.path() / "out.txt");
  options.err = Stream::null();
  ChildResult r = runChild(options);
  EXPECT_EQ(readFile(dir.path() / "out.txt"), "out\n");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");

  // Both streams now share one pipe, so the two echoes arrive in the order they ran. With a pipe
  // for each, their relative order would be lost.
  options.out = Stream::pipe();
  options.err = Stream::sameAsOutput();
  r = runChild(options);
  EXPECT_EQ(r.out, "out\nerr\n");

  ChildOptions reader = shell("cat");
  reader.in = Stream::toFile(dir.write("in.txt", "from a file"));
  EXPECT_EQ(runChild(reader).out, "from a file");
}

TEST(RunChild, ClosedStreamsAndTheCreationMask) {
  // The shell's own test of its descriptors: closed ones are not there.
  ChildOptions options =
      shell("umask >&2; for fd in 0 1; do [ -e /dev/fd/$fd ] && echo $fd open >&2 || echo $fd closed >&2; done");
  // Closed is not the same as null: the descriptor does not exist in the child at all. The script
  // therefore reports everything on stderr, the one stream left open.
  options.in = Stream::closed();
  options.out = Stream::closed();
  options.umask = 027;
  ChildResult r = runChild(options);
  EXPECT_EQ(r.err, "0027\n0 closed\n1 closed\n");
  EXPECT_EQ(r.out, "");
}

TEST(RunChild, OutputToATerminal) {
  // stty asks the terminal on its standard input, so <&1 hands it the one the child has as output.
  ChildOptions options = shell("[ -t 1 ] && echo terminal; stty size <&1; printf 'a\\nb\\n'");
  options.out = Stream::terminal();
  const ChildResult r = runChild(options);
  // Lines end in a bare \n here, though a terminal commonly turns \n into \r\n on output. The size
  // is rows, then columns.
  EXPECT_EQ(r.out, "terminal\n24 80\na\nb\n");
  EXPECT_EQ(r.status, 0);
}

TEST(RunChild, AProgramThatCannotRunIsAnErrorWithTheReason) {
  ChildOptions options;
  options.args = {"velkora-no-such-program"};
  try {
    runChild(options);
    // Reached only if nothing was thrown. ADD_FAILURE records the failure without throwing, so the
    // handler below does not swallow it.
    ADD_FAILURE() << "started";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("No such file or directory"), std::string::npos) << e.what();
  }
  options.args = {"/etc/hostname"};
  EXPECT_THROW(runChild(options), std::runtime_error);  // not executable
}

TEST(RunChild, TheTimeLimitKillsAndReaps) {
  try {
    // exec makes sleep take over the shell's pid, so the process killed at the limit is the
    // sleeper itself and no grandchild stays behind.
    runChild(shell("exec sleep 60"), {}, 300ms);
    ADD_FAILURE() << "no time limit";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("sh did not end within 300 ms"), std::string::npos) << e.what();
  }
  EXPECT_FALSE(hasChildren());
}

TEST(ChildProcess, WaitsWithALimitAndIsReapedWhenDestroyed) {
  // A child left over from an earlier test would spoil the same check at the end, so the test
  // starts by ruling one out.
  EXPECT_FALSE(hasChildren());
  pid_t pid;
  {
    ChildProcess child(shell("exec sleep 60"));
    pid = child.pid();
    // Running out of time here gives an empty result and leaves the child running, unlike the
    // limit of runChild, which kills.
    EXPECT_EQ(child.wait(50ms), std::nullopt);
    EXPECT_FALSE(processGone(pid));
    EXPECT_TRUE(hasChildren());
  }
  // The sleep had most of its minute left, so the destructor must have ended and reaped it.
  EXPECT_TRUE(processGone(pid));
  EXPECT_FALSE(hasChildren());
}

TEST(ChildProcess, TalksLineByLineAndSeesTheEnd) {
  ChildProcess child(shell("while read -r l; do echo \"got $l\"; done; echo bye"));
  ASSERT_TRUE(child.write("one\n"));
  // The answer has to come while the input is still open, which shows that output is collected
  // during the child's life and not just at its end.
  EXPECT_TRUE(child.waitForOutput([](const std::string& out) { return out == "got one\n"; }, 30s));
  ASSERT_TRUE(child.write("two\n"));
  // read fails at the end of input, which ends the loop and lets the shell print "bye". Without
  // this the wait for the end of output would run into its limit.
  child.closeInput();
  EXPECT_FALSE(child.write("late\n")) << "input closed";
  EXPECT_TRUE(child.waitForEndOfOutput(30s));
  EXPECT_EQ(child.out(), "got one\ngot two\nbye\n");
  EXPECT_EQ(child.wait(30s), 0);
}

TEST(ChildProcess, ClosedOutputMakesTheChildsWritesFail) {
  // The shell blocks in read until "go" is sent, and that happens after closeOutput(). So the
  // second echo is sure to meet a pipe without a reader.
  ChildProcess child(shell("echo first; read -r l; echo second; echo \"wrote: $?\" >&2"));
  EXPECT_TRUE(child.waitForOutput([](const std::string& out) { return out == "first\n"; }, 30s));
  child.closeOutput();
  ASSERT_TRUE(child.write("go\n"));
  // SIGPIPE kills the shell in its own echo, so "wrote:" is not printed. Had the signal been
  // ignored, the echo would fail and the script would go on.
  EXPECT_EQ(child.wait(30s), 128 + SIGPIPE) << child.err();
}

// The process's state letter from /proc ('Z' for a zombie), or 0 once gone.
char stateOf(pid_t pid) {
  const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  // The state follows the program's name, which stands in parentheses and may itself contain
  // spaces or ')'. Searching from the end finds the closing one: "42 (a) b) S 1" gives 'S'.
  const std::size_t paren = stat.rfind(')');
  return paren == std::string::npos || paren + 2 >= stat.size() ? 0 : stat[paren + 2];
}

TEST(ChildProcess, AGroupOfItsOwnIsSignalledWhole) {
  // The shell prints the pid of the background sleep, then stays in wait so that both are alive
  // when the signal comes.
  ChildOptions options = shell("sleep 60 & echo $!; wait");
  options.ownGroup = true;
  ChildProcess child(options);
  ASSERT_TRUE(child.waitForOutput([](const std::string& out) { return out.find('\n') != std::string::npos; }, 30s));
  const pid_t grandchild = std::stoi(child.out());
  // The group's id is the child's pid: the child leads it and the grandchild inherited it.
  EXPECT_EQ(::getpgid(grandchild), child.pid());
  EXPECT_TRUE(child.groupAlive());
  child.signal(SIGKILL);
  EXPECT_EQ(child.wait(30s), 128 + SIGKILL);
  // The grandchild was killed with it: a zombie until its new parent reaps it.
  char state = stateOf(grandchild);
  // The grandchild is not ours to wait for, so its state is polled, for up to 3000 times 10 ms, or
  // 30 seconds.
  for (int i = 0; i < 3000 && state != 0 && state != 'Z'; ++i) {
    std::this_thread::sleep_for(10ms);
    state = stateOf(grandchild);
  }
  EXPECT_TRUE(state == 0 || state == 'Z') << state;
}

TEST(RunForked, AnswersTheBodysStatus) {
  EXPECT_EQ(runForked([] { return 7; }), 7);
  EXPECT_EQ(runForked([] {
              ::raise(SIGKILL);
              return 0;
            }),
            128 + SIGKILL);
  EXPECT_THROW(runForked(
                   [] {
                     ::pause();
                     // pause() returns only after a signal handler has run, so the body does not
                     // end by itself and the 200 ms limit must act.
                     return 0;
                   },
                   200ms),
               std::runtime_error);
  EXPECT_FALSE(hasChildren());
}

}  // namespace
}  // namespace velkora::test_support
