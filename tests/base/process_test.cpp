/*
 * Starts real programs and checks what is reported about their ending, arguments, directory and
 * session. The result of execute is a text that tells how the child ended, whereas startProcess
 * gives a process id, so its test polls for a report that the child writes. A program that cannot
 * be started raises an error from the first and gives 0 from the second.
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

#include "base/errors.h"
#include "base/paths.h"
#include "base/process.h"
#include "support/test_support.h"

extern char** environ;

namespace vl {
namespace {

using vl::testing::TempDir;

TEST(Execute, ResultTexts) {
  EXPECT_EQ("OK", execute("true", {"true"}));
  EXPECT_EQ("Error 1", execute("false", {"false"}));
  EXPECT_EQ("Error 3", execute("sh", {"sh", "-c", "exit 3"}));
  EXPECT_EQ("Error: signaled 9", execute("sh", {"sh", "-c", "kill -9 $$"}));
  // The status is put together by hand: a stopped child has 0x7f in the low byte and the signal
  // above it, so signal 19 gives 0x137f.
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
  // If a shell expanded this text, the touch inside it would create the file that is looked for
  // below.
  const std::string tricky = "a b \"c\" $(touch /tmp/vistrelo-pwned) ; `x` \\";
  // The "sh" after the script becomes $0, and the two copies become $1 and $2. The count of 2
  // fails if either was split on its blanks.
  EXPECT_EQ("OK", execute("sh", {"sh", "-c", "test \"$1\" = \"$2\" && test $# = 2", "sh", tricky,
                                 tricky}));
  EXPECT_FALSE(fileExists("/tmp/vistrelo-pwned"));
}

TEST(Execute, ChildRunsInTheGivenDirectoryAndOursStays) {
  TempDir dir;
  auto before = std::filesystem::current_path();
  // The shell prints its directory with symbolic links resolved, so the expected path has to be
  // canonical too.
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
  // The empty argument survives only because quoting makes it visible; bare, it would vanish
  // between two blanks.
  for (const auto& a : arguments) line += (line.empty() ? "" : " ") + quoteArgument(a);
  EXPECT_EQ(arguments, splitCommandLine(line));
  EXPECT_EQ("\"/tmp/log\"", quoteArgument("/tmp/log", true));
  EXPECT_EQ((std::vector<std::string>{"vistrelo", "-log", "/tmp/log", "private=3"}),
            splitCommandLine("vistrelo -log \"/tmp/log\" private=3"));
}

// Polls for about 5 s (500 times 10 ms). A closing line break marks the content as complete; on a
// timeout the result is empty and the caller's numbers stay 0.
std::string waitForFile(const std::string& path) {
  for (int i = 0; i < 500; ++i) {
    std::string content = vl::testing::readFile(path);
    if (!content.empty() && content.back() == '\n') return content;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return {};
}

TEST(StartProcess, DetachedInItsOwnSessionWithNullInputAndOutput) {
  TempDir dir;
  std::string report = dir / "report";
  std::string script = dir / "report.sh";
  // Field 6 of the stat line is the session id, which "set --" stores as $1. The link of
  // descriptor 1 is read on a line of its own, before echo's redirection can change it. Renaming
  // the finished file keeps the poller from seeing half a report.
  vl::testing::writeFile(
      script,
      "#!/bin/sh\n"
      "set -- $(cut -d' ' -f6 /proc/$$/stat)\n"
      "output=$(readlink /proc/$$/fd/1)\n"
      "echo \"$$ $1 $(readlink /proc/$$/fd/0) $output $VISTRELO_STARTED_BY\" > \"$0.tmp\"\n"
      "mv \"$0.tmp\" \"" +
          report + "\"\n");
  ::chmod(script.c_str(), 0755);
  pid_t pid = startProcess(script, "report.sh");
  ASSERT_GT(pid, 0);
  std::istringstream line(waitForFile(report));
  pid_t reported = 0, session = 0, starter = 0;
  std::string input, output;
  line >> reported >> session >> input >> output >> starter;
  EXPECT_EQ(pid, reported);
  EXPECT_NE(::getsid(0), session);
  EXPECT_EQ("/dev/null", input);
  EXPECT_EQ("/dev/null", output);
  EXPECT_EQ(::getpid(), starter);  // so that it never ends the copy that started it
}

TEST(StartProcess, ProgramThatCannotStartGivesZero) {
  EXPECT_EQ(0, startProcess("/nonexistent/vistrelo", "vistrelo -log \"x\""));
}

}  // namespace
}  // namespace vl
