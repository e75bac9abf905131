// Server runs of the real program: the other copy ended and replaced, the background copy
// and its command line, the browser, the Google Earth start file and where it is written.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/descriptor.h"
#include "support/program_copy.h"
#include "support/test_support.h"
#include "web_test_support.h"

namespace vl::testing {
namespace {

namespace fs = std::filesystem;

// Ends in a space because the tests append the port to it. The line is used both as proof that a
// run serves and, where a start must fail, as text that must not appear.
const std::string startedLine = "Started the server on port ";

/// The arguments a process was started with.
std::vector<std::string> commandLineOf(pid_t pid) {
  // The kernel separates the arguments here with NUL bytes instead of quoting them, so a log path
  // with spaces and quotes comes back as one element.
  std::string text = readFile("/proc/" + std::to_string(pid) + "/cmdline");
  std::vector<std::string> arguments;
  std::istringstream in(text);
  // The NUL after the last argument ends it and adds no empty element: "vistrelo\0-port\0" gives
  // two strings.
  for (std::string argument; std::getline(in, argument, '\0');) arguments.push_back(argument);
  return arguments;
}

/// The one background copy of `copy` running now, once there is exactly one.
pid_t theRunningCopy(const ProgramCopy& copy) {
  // Set afresh on each poll, so it falls back to 0 while no copy or more than one is running. If
  // the wait gives up, the caller gets 0 instead of a stale process id.
  pid_t found = 0;
  waitUntil([&] {
    auto pids = copy.runningCopies();
    found = pids.size() == 1 ? pids[0] : 0;
    return found != 0;
  });
  return found;
}

TEST(ServerStart, TheSecondStartEndsTheFirstAndServes) {
  ProgramCopy copy(uniqueName("vistrelo"));
  // The template's placeholder, several times on one line and on several lines.
  writeFile(copy.libraryDir() + "/vistrelo-in.kml",
            "<a>@serverPort@:@serverPort@</a>\r\n<b>@serverPort@</b>\n@serverPort\n");
  const std::string port = std::to_string(freePort());
  BackgroundRun first(copy, {"-port", port});
  ASSERT_TRUE(first.waitForLog(startedLine + port)) << first.log();
  EXPECT_EQ("HTTP/1.0 400 Bad Request", statusLineOn(std::stoi(port)));
  // With port 8282 the file reads <a>8282:8282</a><b>8282</b>@serverPort. Each complete
  // placeholder is replaced, the one without its closing @ stays as text, and both kinds of line
  // ending are gone.
  EXPECT_EQ("<a>" + port + ":" + port + "</a><b>" + port + "</b>@serverPort",
            readFile(copy.libraryDir() + "/vistrelo.kml"));

  BackgroundRun second(copy, {"-port", port});
  ASSERT_TRUE(second.waitForLog(startedLine + port)) << second.log();
  EXPECT_NE(std::string::npos, second.log().find("Killed the previous version of the daemon\n"));
  int status = 0;
  EXPECT_TRUE(first.waitForEnd(status));
  // A death by signal is reported the way a shell does it: SIGKILL is 9, so the status is 137. An
  // ordinary exit of the first copy would fail here.
  EXPECT_EQ(128 + SIGKILL, status);
  EXPECT_EQ("HTTP/1.0 400 Bad Request", statusLineOn(std::stoi(port)));
  // Each start opened the album's address in the browser, before it served.
  EXPECT_EQ("http://127.0.0.1:" + port + "/\nhttp://127.0.0.1:" + port + "/\n", copy.opened());
}

// Two copies of one program run side by side, one making previews and one serving. Both ways of
// ending a copy, a new server start and -killdaemon, have to pass over the one that makes
// previews.
TEST(ServerStart, LeavesACopyThatIsDoingOtherWork) {
  ProgramCopy copy(uniqueName("vistrelo"));
  TempDir album;
  ASSERT_EQ(0, run({"convert", "-size", "32x24", "xc:red", album / "alps.jpg"}).status);
  // A converter that keeps the copy making previews until the test lets it go.
  copy.addStandIn("convert",
                  "#!/bin/sh\n"
                  "case \"$1\" in -version) echo 'Version: ImageMagick stand-in'; exit 0;; esac\n"
                  "busy=\"$(dirname \"$0\")/converting\"\n"
                  "touch \"$busy\"\n"
                  "while [ -e \"$busy\" ]; do sleep 0.05; done\n"
                  "exit 1\n");
  std::string busy = copy.dir() / "stand-ins/converting";
  BackgroundRun thumbs(copy, {"-thumbs", album.path().string()});
  // The server may start only after the conversion has begun; otherwise the previews copy might
  // not be at work yet and the test would prove little.
  ASSERT_TRUE(waitUntil([&] { return fs::exists(busy); })) << thumbs.log();

  const std::string port = std::to_string(freePort());
  BackgroundRun server(copy, {"-port", port, "-nobrowser"});
  ASSERT_TRUE(server.waitForLog(startedLine + port)) << server.log();
  EXPECT_TRUE(thumbs.running());
  // -killdaemon too leaves it, and ends the server.
  auto kill = copy({"-killdaemon"});
  EXPECT_EQ(0, kill.status);
  int status = 0;
  EXPECT_TRUE(server.waitForEnd(status));
  EXPECT_TRUE(thumbs.running());
  fs::remove(busy);
}

TEST(ServerStart, KillDaemonWithAndWithoutARunningCopy) {
  ProgramCopy copy(uniqueName("vistrelo"));
  // With nothing to end, the run still succeeds and prints the same message. The message therefore
  // proves no kill, which is why the second half also checks that the server ended and that its
  // port gives no reply.
  auto alone = copy({"-killdaemon"});
  EXPECT_EQ(0, alone.status);
  EXPECT_NE(std::string::npos, alone.err.find("Killed the previous version of the daemon\n"));

  const int port = freePort();
  BackgroundRun server(copy, {"-port", std::to_string(port), "-nobrowser"});
  ASSERT_TRUE(server.waitForLog(startedLine)) << server.log();
  auto kill = copy({"-killdaemon"});
  EXPECT_EQ(0, kill.status);
  EXPECT_NE(std::string::npos, kill.err.find("Killed the previous version of the daemon\n"));
  int status = 0;
  EXPECT_TRUE(server.waitForEnd(status));
  EXPECT_EQ("", statusLineOn(port));
}

TEST(ServerStart, DaemonWithALogAndAPortHandsBothOn) {
  ProgramCopy copy(uniqueName("vistrelo"));
  // The space and the quotes in the name show that the path reaches the background copy as one
  // unchanged argument.
  std::string logFile = copy.dir() / "daemon \"one\".log";
  const std::string port = std::to_string(freePort());
  // -daemon wins over the work named with it; the port is passed on.
  auto result = copy({"-daemon", "-log", logFile, "-catalogue", "-port", port, "debug=3"});
  EXPECT_EQ(0, result.status);
  EXPECT_EQ("", result.err);
  // The foreground run returns before the background copy is known to serve, so the log has to be
  // polled. Once the started line is there, the earlier lines can be checked with a single read.
  ASSERT_TRUE(waitUntil([&] {
    return readFile(logFile).find(startedLine + port) != std::string::npos;
  })) << readFile(logFile);
  std::string content = readFile(logFile);
  auto handOff = content.find("The foreground process hands off the log to the daemon\n");
  ASSERT_NE(std::string::npos, handOff);
  // Both processes write to the same file, and the foreground copy's last word has to come before
  // the background copy's first lines.
  EXPECT_LT(handOff, content.find("Started (server=true)"));
  EXPECT_EQ(std::string::npos, content.find("Cannot make catalogue"));
  pid_t daemon = theRunningCopy(copy);
  // The comparison is exact, so it also shows what is dropped: -daemon, -catalogue and debug=3 do
  // not reach the background copy.
  EXPECT_EQ((std::vector<std::string>{copy.name(), "-log", logFile, "-port", port}),
            commandLineOf(daemon));
  // Without private mode the debug level stays with the foreground copy.
  EXPECT_EQ("HTTP/1.0 400 Bad Request", statusLineOn(std::stoi(port)));
  // The request just above would have logged this line at a higher debug level, as the private
  // mode test below shows with level 3.
  EXPECT_EQ(std::string::npos, readFile(logFile).find("Handling connection"));
  EXPECT_EQ("http://127.0.0.1:" + port + "/\n", copy.opened());
}

TEST(ServerStart, ADaemonThatCannotStartItsCopySaysSoAndFails) {
  auto user = otherUserId();
  if (!user) GTEST_SKIP() << "needs root to run the copy as a user at its process limit";
  ProgramCopy copy(uniqueName("vistrelo"));
  const std::string logs = copy.dir() / "logs";
  fs::create_directory(logs);
  // The run is made as another user, who must be able to create the log in this folder.
  fs::permissions(logs, fs::perms::all);
  const std::string logFile = logs + "/daemon.log";
  // A user already at its process limit: the copy runs, but cannot fork its background copy.
  auto command = asUser(*user, copy.command({"-daemon", "-nobrowser", "-log", logFile, "-port",
                                             std::to_string(freePort())}));
  // Goes in front of the whole command, the change of user included, so the limit is set first and
  // then inherited. The copy itself uses up the one process allowed, and its fork fails.
  command.insert(command.begin(), {"prlimit", "--nproc=1", "--"});
  RunOptions options;
  options.extraEnvironment = copy.environment();
  auto result = run(command, options);
  EXPECT_EQ(1, result.status) << result.err;
  // The failure is looked for in the log file and not in the run's own error output, because -log
  // was given.
  EXPECT_NE(std::string::npos,
            readFile(logFile).find("Cannot start the daemon process (ProgramError(\"" +
                                   copy.path() + " could not be run\"))\n"))
      << readFile(logFile);
  EXPECT_EQ(std::vector<pid_t>{}, copy.runningCopies());
}

TEST(ServerStart, ABindThatFailsSaysWhy) {
  auto user = otherUserId();
  if (!user) GTEST_SKIP() << "needs root to run the copy as a user without privileged ports";
  ProgramCopy copy(uniqueName("vistrelo"));
  // Where that user's run writes its files, since the library is root's.
  fs::create_directories(copy.dir() / "state");
  ASSERT_EQ(0, ::chown((copy.dir() / "state").c_str(), *user, *user));
  // A port another program holds: the message a second copy gets, since that is the usual case.
  const int taken = freePort();
  // The port is held by the test process, which is not a copy of the program, so ending other
  // copies cannot free it. The descriptor stays open until the test ends.
  UniqueFd holder(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in address = loopback(taken);
  ASSERT_EQ(0, ::bind(holder.get(), reinterpret_cast<sockaddr*>(&address), sizeof address));
  ASSERT_EQ(0, ::listen(holder.get(), 1));
  // The two failures differ in exit status as well as in text: a port in use gives 1, and any
  // other refusal, here a privileged port for an ordinary user, gives 2 with the system's reason.
  struct Case {
    std::vector<std::string> command;
    int status;
    std::string said;
  } cases[] = {
      {copy.command({"-nobrowser", "-port", std::to_string(taken)}), 1,
       "No need to start the server, because another copy is running\n"},
      {asUser(*user, copy.command({"-nobrowser", "-port", "81"})), 2,
       "Cannot bind the server to port 81: Permission denied\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.said);
    RunOptions options;
    options.extraEnvironment = copy.environment();
    auto result = run(c.command, options);
    EXPECT_EQ(c.status, result.status) << result.err;
    EXPECT_NE(std::string::npos, result.err.find(c.said)) << result.err;
    EXPECT_EQ(std::string::npos, result.err.find("Started the server")) << result.err;
  }
}

TEST(ServerStart, DaemonWithoutALogUsesTheLibraryLogAndPrivateModeHandsOnTheLevel) {
  ProgramCopy copy(uniqueName("vistrelo"));
  const std::string port = std::to_string(freePort());
  auto result = copy({"-daemon", "-port", port, "private=3", "-nobrowser"});
  EXPECT_EQ(0, result.status);
  std::string logFile = copy.libraryDir() + "/vistrelo.log";
  // No -log was given, so the foreground copy has to say on its error output which file it chose.
  EXPECT_NE(std::string::npos, result.err.find("Daemon will use log file " + logFile + "\n"))
      << result.err;
  ASSERT_TRUE(waitUntil([&] {
    return readFile(logFile).find(startedLine + port) != std::string::npos;
  })) << readFile(logFile);
  pid_t daemon = theRunningCopy(copy);
  // The chosen log file is passed on explicitly, and private=3 goes with it, unlike debug=3 in the
  // test with a given log.
  EXPECT_EQ((std::vector<std::string>{copy.name(), "-log", logFile, "-port", port, "-nobrowser",
                                      "private=3"}),
            commandLineOf(daemon));
  EXPECT_EQ("HTTP/1.0 400 Bad Request", statusLineOn(std::stoi(port)));
  EXPECT_TRUE(waitUntil(
      [&] { return readFile(logFile).find("Handling connection") != std::string::npos; }));
  EXPECT_EQ("", copy.opened());
}

TEST(ServerStart, NoBrowserServesWithoutOpeningOne) {
  ProgramCopy copy(uniqueName("vistrelo"));
  const std::string port = std::to_string(freePort());
  BackgroundRun server(copy, {"-nobrowser", "-port", port});
  ASSERT_TRUE(server.waitForLog(startedLine + port)) << server.log();
  // Read once, without waiting, so the address must be logged no later than the started line.
  EXPECT_NE(std::string::npos,
            server.log().find("The album page is at http://127.0.0.1:" + port + "/\n"));
  EXPECT_EQ("", copy.opened());
  EXPECT_EQ("HTTP/1.0 400 Bad Request", statusLineOn(std::stoi(port)));
}

TEST(ServerStart, ABrowserOpenerThatFailsEndsTheRunBeforeItServes) {
  ProgramCopy copy(uniqueName("vistrelo"));
  const int port = freePort();
  // The extra variable makes the copy's browser opener exit with 3, the number that returns in the
  // error message.
  auto result = copy({"-port", std::to_string(port)}, {"OPENER_STATUS=3"});
  EXPECT_EQ(2, result.status);
  EXPECT_NE(
      std::string::npos,
      result.err.find("Caught exception ProgramError(\"Cannot start Vistrelo browser: Error 3\")"))
      << result.err;
  EXPECT_EQ(std::string::npos, result.err.find(startedLine));
  // The missing start file and the silent port fix the order of a start: the browser is opened
  // first, then the file is written and the port served.
  EXPECT_FALSE(fs::exists(copy.libraryDir() + "/vistrelo.kml"));
  EXPECT_EQ("", statusLineOn(port));
}

TEST(ServerStart, ALibraryThatCannotBeWrittenSendsTheFilesToTheStateFolder) {
  ProgramCopy copy(uniqueName("vistrelo"));
  const std::string port = std::to_string(freePort());
  std::vector<std::string> serverRun = copy.command({"-nobrowser", "-port", port});
  std::vector<std::string> daemonRun = copy.command({"-daemon", "-nobrowser", "-port", port});
  auto other = otherUserId();
  if (other) {
    // Root writes anywhere: run as a user who does not own the library.
    fs::create_directories(copy.dir() / "state");
    ASSERT_EQ(0, ::chown((copy.dir() / "state").c_str(), *other, *other));
    serverRun = asUser(*other, serverRun);
    daemonRun = asUser(*other, daemonRun);
  } else {
    // Without root, taking away the owner's write permission is enough to make the library
    // unwritable.
    fs::permissions(copy.libraryDir(), fs::perms::owner_read | fs::perms::owner_exec);
  }
  // Gives the library its permissions back even when an ASSERT leaves the test early. It is
  // declared after the copy, so it is destroyed first and the folder is writable again by the time
  // the copy goes.
  struct Writable {
    std::string folder;
    ~Writable() { fs::permissions(folder, fs::perms::owner_all); }
  } restored{copy.libraryDir()};
  BackgroundRun server(serverRun, copy.environment());
  ASSERT_TRUE(server.waitForLog(startedLine + port)) << server.log();
  EXPECT_NE(std::string::npos,
            server.log().find("The library directory " + copy.libraryDir() +
                              " cannot be written; using " + copy.stateFolder() + "\n"))
      << server.log();
  EXPECT_FALSE(fs::exists(copy.libraryDir() + "/vistrelo.kml"));
  std::string startFile = readFile(copy.stateFolder() + "/vistrelo.kml");
  EXPECT_NE(std::string::npos,
            startFile.find("<href>http://127.0.0.1:" + port + "/vlserver.cgi?ACTION=kmlskiffer"))
      << startFile;
  // The folder has to be 0700 exactly: full access for its owner and none for group or others.
  EXPECT_EQ(fs::perms::owner_all, fs::status(copy.stateFolder()).permissions() & fs::perms::all);
  // It serves; and a server of another user turns this test's connection away.
  EXPECT_EQ(other ? "HTTP/1.0 403 Forbidden" : "HTTP/1.0 400 Bad Request",
            statusLineOn(std::stoi(port)));

  // The daemon's default log goes there too; it replaces the server above.
  RunOptions options;
  options.extraEnvironment = copy.environment();
  auto daemon = run(daemonRun, options);
  EXPECT_EQ(0, daemon.status);
  std::string logFile = copy.stateFolder() + "/vistrelo.log";
  EXPECT_NE(std::string::npos, daemon.err.find("Daemon will use log file " + logFile + "\n"))
      << daemon.err;
  // The server above logged to its own error output, so a started line in this file can come only
  // from the daemon, now on the same port.
  EXPECT_TRUE(waitUntil([&] {
    return readFile(logFile).find(startedLine + port) != std::string::npos;
  })) << readFile(logFile);
}

}  // namespace
}  // namespace vl::testing
