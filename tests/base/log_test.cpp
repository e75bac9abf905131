/*
 * Checks where log text ends up: in a file shared with child processes, on the standard error of a
 * whole program run, or in a capture held by one thread. Opening a log file redirects standard
 * error for the whole process, so those tests do it in a forked child or a separate run, and the
 * test runner keeps its own.
 */
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "base/log.h"
#include "base/process.h"
#include "support/test_support.h"

namespace vl {
namespace {

using vl::testing::readFile;
using vl::testing::TempDir;

TEST(LogFile, ChildrenAndCCodeWritingToStandardErrorLandInIt) {
  TempDir dir;
  std::string path = dir / "vistrelo.log";
  pid_t child = ::fork();
  // The child leaves through _exit on both paths, so it never returns into the test runner.
  if (child == 0) {
    ::umask(0);
    try {
      openLogFile(path);
      log("from log %d", 1);
      log(" continued\n");
      std::fprintf(stderr, "from C\n");
      execute("sh", {"sh", "-c", "echo from child >&2"});
    } catch (...) {
      ::_exit(1);
    }
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The order holds only if each writer's text reaches the file before the next one writes.
  EXPECT_EQ("from log 1 continued\nfrom C\nfrom child\n", readFile(path));
  struct stat info;
  ASSERT_EQ(0, ::stat(path.c_str(), &info));
  // The child cleared its umask, so these bits are the mode that openLogFile itself sets.
  EXPECT_EQ(0644u, info.st_mode & 0777);
}

TEST(LogFile, SuccessiveRunsAppend) {
  TempDir dir;
  std::string path = dir / "runs.log";
  for (int run = 0; run < 2; ++run) {
    auto result = vl::testing::runVistrelo({"-log", path, "-catalogue"});
    ASSERT_EQ(0, result.status) << result.err;
    EXPECT_EQ("", result.err);  // everything went to the file
  }
  std::string content = readFile(path);
  // The expected text stops before the time, which differs from run to run.
  const std::string runLines =
      "Do not run the server because you asked to do some work\n"
      "Started (server=false) at ";
  auto first = content.find(runLines);
  ASSERT_NE(std::string::npos, first);
  // A second match exists only if the second run kept what the first had written.
  auto second = content.find(runLines, first + 1);
  ASSERT_NE(std::string::npos, second) << content;
  EXPECT_NE(std::string::npos,
            content.find("Cannot make catalogue and thumbs because no photos are given\n", second));
}

TEST(LogFile, UnopenableFileIsReportedOnTheConsole) {
  auto result = vl::testing::runVistrelo({"-log", "/nonexistent/dir/vistrelo.log", "-catalogue"});
  EXPECT_EQ(1, result.status);
  EXPECT_EQ("\nError: Cannot open log file /nonexistent/dir/vistrelo.log\n\n", result.err);
}

TEST(Log, AFailingLogNeverEndsTheWork) {
  // A closed pipe (head has gone) and a full disk: the catalogue is still made.
  const std::string program = vl::testing::programPath();
  for (const std::string redirect : {"2>&1 | head -c 0", "2>/dev/full"}) {
    SCOPED_TRACE(redirect);
    TempDir dir;
    vl::testing::writeFile(dir / "a.jpg", "");
    // Bash hands the arguments after the script over as $0 and $1, so neither path needs escaping
    // inside it. With pipefail a failing program decides the status of the pipeline; without it
    // head, the last command, would hide the failure.
    auto result = vl::testing::run(
        {"bash", "-c",
         "set -o pipefail; \"$0\" -catalogue \"$1\" debug=4 " + redirect + "; echo status $?",
         program, dir.path().string()});
    EXPECT_EQ("status 0\n", result.out);
    EXPECT_TRUE(std::filesystem::exists(dir / "photocatalogue.js"));
  }
}

TEST(Log, ACaptureKeepsThisThreadsMessagesForLater) {
  vl::testing::CapturedLog written;
  std::string kept, inner;
  {
    LogCapture capture;
    log("one %d\n", 1);
    {
      LogCapture nested;
      log("two\n");
      inner = nested.take();
    }
    // The capture is active here but belongs to the thread that made it, so this message goes past
    // it to the outer CapturedLog.
    std::thread other([] { log("from another thread\n"); });
    other.join();
    writeLog("three\n");
    kept = capture.take();
  }
  log("after\n");
  // The nested capture took "two" for itself; nothing is passed on to the enclosing one.
  EXPECT_EQ(kept, "one 1\nthree\n");
  EXPECT_EQ(inner, "two\n");
  EXPECT_EQ(written.text(), "from another thread\nafter\n");
}

}  // namespace
}  // namespace vl
