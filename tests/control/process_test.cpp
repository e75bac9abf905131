/*
 * Runs real programs to check how children are executed, started detached and ended by name, and
 * checks the quoting of command lines as well. The execute tests wait for the child and compare
 * its result text. For startProcess there is only a pid, so the child tells about itself in a
 * report file that the test polls for. The killProcessesNamed tests spawn copies of sleep through
 * Sleepers, under names that carry the test's own pid, and then reap them to see which ones ended.
 */
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "control/errors.h"
#include "control/paths.h"
#include "control/process.h"
#include "support/test_support.h"

extern char** environ;

namespace vl {
namespace {

using vl::testing::TempDir;

TEST(Execute, ResultTexts) {
  EXPECT_EQ("OK", execute("true", {"true"}));
  EXPECT_EQ("Error 1", execute("false", {"false"}));
  EXPECT_EQ("Error 3", execute("sh", {"sh", "-c", "exit 3"}));
  // The shell expands $$ to its own pid and so kills itself, which gives a signal status instead
  // of an exit code.
  EXPECT_EQ("Error: signaled 9", execute("sh", {"sh", "-c", "kill -9 $$"}));
  // This status is composed by hand: a low byte of 0x7f marks a stopped child and the next byte
  // holds the signal, here SIGSTOP, which the expected text gives as 19.
  EXPECT_EQ("Error: stopped 19", describeWaitStatus((SIGSTOP << 8) | 0x7f));
}

TEST(Execute, MissingProgramRaisesInsteadOfExitStatus) {
  try {
    execute("vistrelo-no-such-program", {"vistrelo-no-such-program"});
    FAIL() << "no error raised";
  } catch (const SystemError& error) {
    EXPECT_EQ("create_process", error.operation());
    EXPECT_EQ("vistrelo-no-such-program", error.argument());
    EXPECT_EQ(ENOENT, error.code());
  }
}

TEST(Execute, ArgumentsArriveWholeAndNoShellSeesThem) {
  const std::string tricky = "a b \"c\" $(touch /tmp/vistrelo-pwned) ; `x` \\";
  // The word after the script becomes $0, so the tricky text arrives as $1 and $2. If it were
  // split at its spaces, $# would be more than 2 and the shell would exit with an error.
  EXPECT_EQ("OK", execute("sh", {"sh", "-c", "test \"$1\" = \"$2\" && test $# = 2", "sh", tricky,
                                 tricky}));
  EXPECT_FALSE(fileExists("/tmp/vistrelo-pwned"));
}

TEST(Execute, ChildRunsInTheGivenDirectoryAndOursStays) {
  TempDir dir;
  auto before = std::filesystem::current_path();
  // pwd -P resolves symbolic links, so the expected path has to be canonical too; a linked
  // temporary directory would otherwise differ.
  EXPECT_EQ("OK", execute("sh",
                          {"sh", "-c", "test \"$(pwd -P)\" = \"$1\"", "sh",
                           std::filesystem::canonical(dir.path()).string()},
                          dir.path().string()));
  EXPECT_EQ(before, std::filesystem::current_path());
}

TEST(CommandLineText, QuotingRoundTrips) {
  const std::vector<std::string> arguments = {
      "vistrelo", "-log", "/tmp/a b/log file", "say \"hi\"", "back\\slash \\\"", "", "plain"};
  std::string line;
  // The empty argument in the middle must come out as something visible, or splitting the line
  // again would lose it.
  for (const auto& a : arguments) line += (line.empty() ? "" : " ") + quoteArgument(a);
  EXPECT_EQ(arguments, splitCommandLine(line));
  // With true the text is put in quotes although it holds neither a space nor a quote.
  EXPECT_EQ("\"/tmp/log\"", quoteArgument("/tmp/log", true));
  EXPECT_EQ((std::vector<std::string>{"vistrelo", "-log", "/tmp/log", "private=3"}),
            splitCommandLine("vistrelo -log \"/tmp/log\" private=3"));
}

// Polls up to 500 times with 10 ms between, about five seconds, and takes the content only once it
// ends in a line break. On a timeout the empty result leaves the caller's numbers at zero.
std::string waitForFile(const std::string& path) {
  for (int i = 0; i < 500; ++i) {
    std::string content = vl::testing::readFile(path);
    if (!content.empty() && content.back() == '\n') return content;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return {};
}

TEST(StartProcess, DetachedInItsOwnSessionWithNullInput) {
  TempDir dir;
  std::string report = dir / "report";
  std::string script = dir / "report.sh";
  // Field 6 of the stat file is the session id; cutting at spaces works because the script's name
  // has none. The report is written under a temporary name and then moved, so the poller cannot
  // read half a line.
  vl::testing::writeFile(
      script,
      "#!/bin/sh\n"
      "set -- $(cut -d' ' -f6 /proc/$$/stat)\n"
      "echo \"$$ $1 $(readlink /proc/$$/fd/0) $VISTRELO_STARTED_BY\" > \"$0.tmp\"\n"
      "mv \"$0.tmp\" \"" +
          report + "\"\n");
  ::chmod(script.c_str(), 0755);
  pid_t pid = startProcess(script, "report.sh");
  ASSERT_GT(pid, 0);
  std::istringstream line(waitForFile(report));
  pid_t reported = 0, session = 0, starter = 0;
  std::string input;
  line >> reported >> session >> input >> starter;
  EXPECT_EQ(pid, reported);
  // A session other than the test's own shows that the child was detached.
  EXPECT_NE(::getsid(0), session);
  EXPECT_EQ("/dev/null", input);
  EXPECT_EQ(::getpid(), starter);  // so that it never ends the copy that started it
}

TEST(StartProcess, ProgramThatCannotStartGivesZero) {
  EXPECT_EQ(0, startProcess("/nonexistent/vistrelo", "vistrelo -log \"x\""));
}

/// Copies of `sleep` under a name of the test's own, so that nothing else on the machine
/// can match it.
class Sleepers {
 public:
  explicit Sleepers(const std::string& name) : program_(dir_ / name) {
    std::filesystem::copy_file("/bin/sleep", program_);
  }
  // SIGKILL comes first so that the blocking waitpid returns soon instead of after the 60 seconds
  // of sleep.
  ~Sleepers() {
    for (pid_t pid : pids_) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  pid_t start() {
    pid_t pid = 0;
    // The first argument differs from the copied file's name, so a match on that name cannot come
    // from argv[0].
    char arg0[] = "sleeper", arg1[] = "60";
    char* argv[] = {arg0, arg1, nullptr};
    EXPECT_EQ(0, posix_spawn(&pid, program_.c_str(), nullptr, nullptr, argv, environ));
    pids_.push_back(pid);
    // Wait until the child runs the copied program, not the test binary.
    for (int i = 0; i < 200; ++i) {
      std::error_code ignored;
      // A failed read gives an empty path and just leads to another try. After 200 tries of 5 ms,
      // about a second, start returns the pid anyway.
      if (std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ignored)
              .string()
              .find(baseName(program_)) != std::string::npos) {
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return pid;
  }
  /// True when the process has ended (it is reaped here).
  static bool ended(pid_t pid) {
    int status = 0;
    // With WNOHANG a running child gives 0, hence false. A second call for a pid already reaped
    // gives -1 and is false too.
    return ::waitpid(pid, &status, WNOHANG) == pid;
  }
  // The running copy keeps the removed file open, so the new file is a different one under the
  // same path and the link in /proc gets a "(deleted)" suffix.
  void replaceProgramFile() {
    std::filesystem::remove(program_);
    std::filesystem::copy_file("/bin/sleep", program_);
  }
  const std::string& program() const { return program_; }

 private:
  // Must stay declared before program_, whose initializer builds a path in this directory.
  TempDir dir_;
  std::string program_;
  std::vector<pid_t> pids_;
};

// The pid keeps test runs that go on at the same time from matching each other's processes.
std::string uniqueName(const char* stem) {
  return std::string(stem) + "-" + std::to_string(::getpid());
}

TEST(KillProcessesNamed, EndsExactlyOneOfTwoCopies) {
  Sleepers sleepers(uniqueName("vl-sleeper"));
  pid_t first = sleepers.start();
  pid_t second = sleepers.start();
  EXPECT_TRUE(killProcessesNamed(baseName(sleepers.program())));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The two results add up as 0 or 1 each, so 1 means that one copy ended and the other still
  // runs.
  EXPECT_EQ(1, Sleepers::ended(first) + Sleepers::ended(second));
}

TEST(KillProcessesNamed, NoCopyIsSuccessAndOtherNamesStay) {
  Sleepers sleepers(uniqueName("Vl-Sleeper"));
  pid_t other = sleepers.start();
  EXPECT_TRUE(killProcessesNamed(uniqueName("vl-sleeper")));  // differs in case only
  // The running copy's name is a prefix of this one, so a comparison of prefixes would end it.
  EXPECT_TRUE(killProcessesNamed(uniqueName("Vl-Sleeper") + "x"));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(Sleepers::ended(other));
}

TEST(KillProcessesNamed, FindsACopyWhoseProgramFileWasReplaced) {
  Sleepers sleepers(uniqueName("vl-replaced"));
  pid_t pid = sleepers.start();
  sleepers.replaceProgramFile();
  EXPECT_TRUE(killProcessesNamed(baseName(sleepers.program())));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(Sleepers::ended(pid));
}

TEST(KillProcessesNamed, NeverEndsTheCaller) {
  // The caller is a copy of the program under a name of its own; -killdaemon makes it look
  // for copies of exactly that name, which includes itself.
  TempDir dir;
  std::string copy = dir / uniqueName("vl-caller");
  std::filesystem::copy_file(vl::testing::programPath(), copy);
  auto result = vl::testing::run({copy, "-killdaemon"});
  EXPECT_EQ(0, result.status) << result.err;
  // Had the program ended itself, it could neither exit with status 0 nor get as far as this
  // message.
  EXPECT_NE(std::string::npos, result.err.find("Killed the previous version of the daemon\n"));
}

}  // namespace
}  // namespace vl
