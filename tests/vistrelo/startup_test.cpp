/*
 * Checks the start-up steps that run before any serving: finding the library folder from the
 * program's path, composing the background copy's command line, and handing the log over to that
 * copy. The first two work through the shared settings, which are reset before each test. The
 * hand-off changes the standard error of the process that calls it, so it runs in forked children
 * that report back by exit status.
 */
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <cstdlib>

#include "base/errors.h"
#include "base/settings.h"
#include "support/test_support.h"
#include "vistrelo/startup.h"

namespace vl {
namespace {

using vl::testing::readFile;
using vl::testing::TempDir;
using vl::testing::writeFile;

class StartUp : public ::testing::Test {
 protected:
  // The settings outlive a test, so values left by an earlier one would otherwise leak into the
  // next.
  void SetUp() override { settings() = ProgramSettings{}; }
  TempDir dir;
};

TEST_F(StartUp, LibraryDirectoryOfBuildFoldersAndInstallations) {
  struct Case {
    const char* program;
    const char* library;
  };
  // A build folder is obj, then a name that goes on after x86_, with something above obj; its
  // library is lib beside obj. Either slash separates the two names. Anything else gets lib next
  // to the program.
  const Case cases[] = {
      {"/src/vistrelo/obj/x86_64-linux/vistrelo", "/src/vistrelo/lib"},
      {"/src/vistrelo/obj\\x86_win32/vistrelo", "/src/vistrelo/lib"},
      {"/usr/lib/vistrelo/vistrelo", "/usr/lib/vistrelo/lib"},
      {"/src/obj/x86_/vistrelo", "/src/obj/x86_/lib"},          // no name after x86_
      {"/src/myobj/x86_64/vistrelo", "/src/myobj/x86_64/lib"},  // not a folder named obj
      {"/obj/x86_64/vistrelo", "/obj/x86_64/lib"},              // no root above obj
      {"vistrelo", "./lib"},
  };
  for (const auto& c : cases) {
    findLibraryDirectory(c.program);
    EXPECT_EQ(c.library, settings().libraryDir) << c.program;
  }
}

TEST_F(StartUp, BackgroundCommandLine) {
  struct Case {
    int port;
    bool passPort, noBrowser, privateMode;
    int debugLevel;
    const char* expected;
  };
  // The port appears only when passPort is set, so the first row omits 8282. The debug level
  // depends on private mode: 3 is dropped without it, while 0 is still written with it.
  const Case cases[] = {
      {8282, false, false, false, 3, "vistrelo -log \"/var/log/v.log\""},
      {9000, true, false, false, 0, "vistrelo -log \"/var/log/v.log\" -port 9000"},
      {9000, true, true, true, 3,
       "vistrelo -log \"/var/log/v.log\" -port 9000 -nobrowser private=3"},
      {9000, false, true, true, 0, "vistrelo -log \"/var/log/v.log\" -nobrowser private=0"},
  };
  for (const auto& c : cases) {
    settings().serverPort = c.port;
    settings().privateMode = c.privateMode;
    settings().debugLevel = c.debugLevel;
    EXPECT_EQ(c.expected,
              backgroundCommandLine("vistrelo", "/var/log/v.log",
                                    {.passPort = c.passPort, .noBrowser = c.noBrowser}));
  }
}

TEST_F(StartUp, HandingTheLogOverLeavesStandardErrorOnDevNullUnlessNobodyTookItOver) {
  struct Case {
    const char* program;
    bool started;  // and then descriptor 2 names /dev/null, else the log file again
  } cases[] = {{"/bin/true", true}, {"/nonexistent/vistrelo", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    const std::string logFile = dir / "given.log";
    // In a child of its own: the hand-off takes this process's standard error away.
    pid_t child = ::fork();
    // The child makes no gtest checks of its own, since their failures would be lost with it; its
    // exit status carries the result.
    if (child == 0) {
      const bool started = startBackgroundCopy(c.program, "vistrelo", logFile, {});
      char target[4096] = {};
      // readlink adds no terminating NUL; the zeroed buffer, read one byte short, supplies it.
      ssize_t length = ::readlink("/proc/self/fd/2", target, sizeof target - 1);
      const std::string expected = c.started ? "/dev/null" : logFile;
      ::_exit(started == c.started && length > 0 && target == expected ? 0 : 1);
    }
    // If waitpid failed, -1 would stay and not count as a normal exit.
    int status = -1;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  EXPECT_NE(std::string::npos,
            readFile(dir / "given.log")
                .find("Cannot start the daemon process (ProgramError(\"/nonexistent/vistrelo "
                      "could not be run\"))\n"));
}

}  // namespace
}  // namespace vl
