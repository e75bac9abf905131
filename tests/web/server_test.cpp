// The server driven through real sockets: a child process runs the accept loop with the
// test router of web_test_server.cpp.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <chrono>
#include <thread>

#include "support/test_support.h"
#include "web_test_support.h"

namespace vl::testing {
namespace {

using namespace std::chrono_literals;

// The refusals carry no Content-length and no body, so the reply ends where the connection does.
const std::string badRequest =
    "HTTP/1.0 400 Bad Request\r\nServer: Skiffer\r\nConnection: Close\r\n"
    "Content-type: text/plain\r\n\r\n";
const std::string forbidden =
    "HTTP/1.0 403 Forbidden\r\nServer: Skiffer\r\nConnection: Close\r\n"
    "Content-type: text/plain\r\n\r\n";

std::string okReply(const std::string& body) {
  return "HTTP/1.0 200 OK\r\nServer: Skiffer\r\nConnection: Close\r\nContent-type: text/plain\r\n"
         "Content-length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Builds what the test router prints for a parsed request. The port stays 80, the parser's
// default, whatever port the server listens on, because these targets name none. Queries are given
// decoded, as in "x=A,y=1".
std::string echoed(const std::string& path, const std::string& queries = "") {
  return okReply("protocol=,host=,port=80,path=" + path + ",queries=" + queries + "\n");
}

// Owns one server process and its log. The constructor returns only once the log reports the
// start, so a test may connect straight away, and the destructor ends and reaps the process.
class TestServer {
 public:
  /// `fileLimit`, when given, caps the server's descriptors (soft and hard limit alike).
  explicit TestServer(std::vector<std::string> options = {}, int port = 0, int fileLimit = 0)
      : port_(port ? port : freePort()), logPath_(dir_ / "server.log") {
    std::vector<std::string> arguments{WEB_TEST_SERVER, std::to_string(port_)};
    arguments.insert(arguments.end(), options.begin(), options.end());
    pid_ = ::fork();
    if (pid_ == 0) {
      // The child's standard error goes to this file, which is how the parent can follow the
      // server's log.
      int log = ::open(logPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(log, 2);
      if (fileLimit > 0) {
        // Set in the child after the fork, the limit spares the test process and survives the
        // exec.
        rlimit limit{static_cast<rlim_t>(fileLimit), static_cast<rlim_t>(fileLimit)};
        ::setrlimit(RLIMIT_NOFILE, &limit);
      }
      // The pointers refer to the strings in arguments, which must stay unchanged until execv, and
      // the list must end with a null pointer.
      std::vector<char*> argv;
      for (auto& a : arguments) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (log().find("Started the server on port") == std::string::npos) {
      // A server that exits early, for example on a taken port, ends the wait at once instead of
      // using up the ten seconds.
      if (std::chrono::steady_clock::now() > deadline || exited()) {
        throw std::runtime_error("server did not start: " + log());
      }
      std::this_thread::sleep_for(10ms);
    }
  }
  ~TestServer() { stop(); }
  // A copy would signal and reap the same process a second time.
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  int port() const { return port_; }
  std::string log() const { return readFile(logPath_); }
  std::string exchange(std::string_view request) const { return testing::exchange(port_, request); }
  /// Waits until the log shows `text` `count` times (lines of other threads come late).
  bool logShows(std::string_view text, std::size_t count = 1) const {
    // Polls every 10 ms and gives up with false after five seconds. More than `count` occurrences
    // also satisfy it, so tests that need an exact number count again in a snapshot of the log.
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (countOf(log(), text) < count) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }
  // May be called again after the process has ended. The check on pid_ matters: kill with -1 would
  // signal every process this user may signal, and with 0 the whole process group.
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  bool exited() {
    int status;
    // WNOHANG gives 0 while the child runs, and pid_ is then left alone. Once the child is reaped
    // the comma expression sets pid_ to -1, so that stop() cannot signal a number the system may
    // have given to another process.
    return ::waitpid(pid_, &status, WNOHANG) == pid_ && (pid_ = -1, true);
  }
  // Must stay declared before logPath_, which is built from it. It is also destroyed after the
  // destructor's stop(), so the directory outlives the server writing there.
  TempDir dir_;
  // -1 means that there is no child to stop.
  pid_t pid_ = -1;
  int port_;
  std::string logPath_;
};

// True when `fd` has something to read (or its end) within `wait`.
bool readable(int fd, std::chrono::milliseconds wait) {
  pollfd event{fd, POLLIN, 0};
  // A timeout gives 0 and a failed poll -1, so both count as not readable.
  return ::poll(&event, 1, static_cast<int>(wait.count())) == 1;
}

// MSG_NOSIGNAL turns writing to a connection the server has closed into an error return, where a
// SIGPIPE would end the whole test program.
void sendAll(int fd, std::string_view text) {
  ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
}

TEST(Server, AnswersEachKindOfRequestAndTheNextOneAfterIt) {
  TestServer server({"-d", "1"});
  const std::string port = std::to_string(server.port());
  struct Case {
    const char* name;
    std::string request, reply;
  };
  // The rows share one server, so a failure in one must leave it able to serve the next. A router
  // that throws before its header leaves an empty reply; one that throws later leaves just what it
  // had written. A second header is not sent, so "/header-twice" shows only the first.
  const Case cases[] = {
      {"CR LF", "GET /a/b?x=%41&y=1 HTTP/1.0\r\nHost: 127.0.0.1:" + port + "\r\n\r\n",
       echoed("/a/b", "x=A,y=1")},
      {"LF alone", "GET / HTTP/1.0\nAccept: */*\n\n", echoed("/")},
      {"end of input instead of a blank line", "GET /x HTTP/1.1\r\n", echoed("/x")},
      {"a POST", "POST / HTTP/1.0\r\nContent-length: 0\r\n\r\n", badRequest},
      {"nothing at all", "", badRequest},
      {"target that does not parse", "GET /x?k=%zz HTTP/1.0\r\n\r\n", badRequest},
      {"address that does not parse", "GET nowhere HTTP/1.0\r\n\r\n", badRequest},
      {"router failing before its header", "GET /fail-before HTTP/1.0\r\n\r\n", ""},
      {"router failing after its header", "GET /fail-after HTTP/1.0\r\n\r\n",
       "HTTP/1.0 200 OK\r\nServer: Skiffer\r\nConnection: Close\r\nContent-type: text/plain\r\n\r\n"
       "partial"},
      {"router writing its header twice", "GET /header-twice HTTP/1.0\r\n\r\n",
       "HTTP/1.0 200 OK\r\nServer: Skiffer\r\nConnection: Close\r\nContent-type: "
       "text/plain\r\n\r\n"},
      {"another host", "GET / HTTP/1.1\r\nHost: evil.example:" + port + "\r\n\r\n", forbidden},
      {"a second, foreign host", "GET / HTTP/1.1\r\nHost: localhost\r\nHost: evil.example\r\n\r\n",
       forbidden},
      {"a cross-site page",
       "GET / HTTP/1.1\r\nHost: localhost:" + port + "\r\nSec-Fetch-Site: cross-site\r\n\r\n",
       forbidden},
      {"a foreign origin",
       "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\nOrigin: http://evil.example\r\n\r\n",
       forbidden},
      {"our own page",
       "GET /p HTTP/1.1\r\nHost: localhost:" + port +
           "\r\nSec-Fetch-Site: same-origin\r\nOrigin: http://localhost:" + port + "\r\n\r\n",
       echoed("/p")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.reply, server.exchange(c.request));
    // A plain request after each case proves that the accept loop survived it.
    EXPECT_EQ(echoed("/next"), server.exchange("GET /next HTTP/1.0\r\n\r\n"));
  }
  // A client that goes away at once, without reading.
  ::close(connectTo(server.port()));
  EXPECT_EQ(echoed("/next"), server.exchange("GET /next HTTP/1.0\r\n\r\n"));

  // A connection's thread may log after the client has read its reply, so this waits for the line
  // instead of looking once.
  EXPECT_TRUE(
      server.logShows("respond aborted with ProgramError(\"router failed after the header\")"));
  std::string log = server.log();
  EXPECT_NE(std::string::npos, log.find("Unrecognized HTTP header POST / HTTP/1.0\n"));
  // The same failure is logged by the parser and again by the server below, and the client gets a
  // 400.
  EXPECT_NE(std::string::npos,
            log.find("parseRequest aborted with ProgramError(\"Unexpected escape %zz\")"));
  EXPECT_NE(std::string::npos,
            log.find("Server aborted with ProgramError(\"Unexpected escape %zz\")"));
  EXPECT_NE(std::string::npos,
            log.find("respond aborted with ProgramError(\"router failed before the header\")"));
  EXPECT_NE(std::string::npos,
            log.find("Server aborted with ProgramError(\"Header was already sent\")"));
  EXPECT_NE(std::string::npos, log.find("Refused a request for host evil.example:" + port));
}

TEST(Server, RefusesAHeaderOverTheCapWith400AndStaysUp) {
  TestServer server;
  const std::pair<const char*, std::string> cases[] = {
      {"one endless line", "GET /" + std::string(200 * 1024, 'a')},
      {"a header of many lines",
       [] {
         // Each filler line is 10 + 1000 + 2 = 1012 bytes, well under the line cap, so only the
         // total, at least 1572864 bytes, can break the cap of 1048576.
         std::string text = "GET / HTTP/1.0\r\n";
         while (text.size() < 1536 * 1024) text += "X-Filler: " + std::string(1000, 'x') + "\r\n";
         return text + "\r\n";
       }()},
  };
  for (const auto& [name, request] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(badRequest, server.exchange(request));
    EXPECT_EQ(echoed("/next"), server.exchange("GET /next HTTP/1.0\r\n\r\n"));
  }
  EXPECT_TRUE(server.logShows("Refused a request: Header line longer than 65536 bytes"));
  EXPECT_TRUE(server.logShows("Refused a request: Header longer than 1048576 bytes"));
}

TEST(Server, ClosesAConnectionWhoseHeaderIsNotInByItsTimeWhileOthersAreAnswered) {
  // Gives each connection 700 ms to deliver its whole header.
  TestServer server({"-d", "1", "-header-time", "700"});
  int silent = connectTo(server.port());
  int halfway = connectTo(server.port());
  sendAll(halfway, "GET /never-finished HTTP/1.0\r\n");
  // A byte every 100 ms: never silent for long, but the header never ends in time.
  int trickling = connectTo(server.port());
  std::thread trickle([trickling] {
    // These are 20 + 8 + 100 = 128 bytes, almost 13 seconds at this pace, and no blank line ever
    // comes. A timeout that restarted with each byte would not end this connection in time.
    std::string request = "GET /slow HTTP/1.0\r\nX-Slow: " + std::string(100, 'x');
    for (char c : request) {
      // Sending fails once the server has closed its end, and the thread then finishes.
      if (::send(trickling, &c, 1, MSG_NOSIGNAL) != 1) return;
      std::this_thread::sleep_for(100ms);
    }
  });
  auto start = std::chrono::steady_clock::now();
  // Answered while the three unfinished connections are open, so none of them holds up the others.
  EXPECT_EQ(echoed("/meanwhile"), server.exchange("GET /meanwhile HTTP/1.0\r\n\r\n"));
  for (int fd : {silent, halfway, trickling}) {
    // readAll stops on an error as it does at the end of input, so a reset by the server also
    // gives an empty string here.
    EXPECT_EQ("", readAll(fd));  // closed, nothing written
  }
  auto waited = std::chrono::steady_clock::now() - start;
  ::shutdown(trickling, SHUT_RDWR);
  // The shutdown makes the next send fail. Joining before the descriptors are closed keeps the
  // thread from writing to a number that has been reused.
  trickle.join();
  for (int fd : {silent, halfway, trickling}) ::close(fd);
  // The clock starts after the connections are made, so the wait can measure slightly less than
  // 700 ms; the bound leaves room for that.
  EXPECT_GE(waited, 600ms);
  EXPECT_LT(waited, 5s);
  EXPECT_TRUE(server.logShows("reading input aborted with Unix_error(\"Connection timed out\"", 3));
  EXPECT_EQ(echoed("/after"), server.exchange("GET /after HTTP/1.0\r\n\r\n"));
}

TEST(Server, BeyondItsConnectionLimitNewConnectionsWaitUntilOneEnds) {
  TestServer server({"-connections", "2"});
  int first = connectTo(server.port());
  int second = connectTo(server.port());
  int waiting = connectTo(server.port());  // the kernel completes it; the server has not taken it
  sendAll(waiting, "GET /waiting HTTP/1.0\r\n\r\n");
  // Half a second of silence, though the full request has been sent, shows that the third
  // connection is held back.
  EXPECT_FALSE(readable(waiting, 500ms));
  sendAll(first, "GET /first HTTP/1.0\r\n\r\n");
  // The end of the first connection frees one of the two places. The second is still open, so one
  // place must be enough for the waiting client.
  EXPECT_EQ(echoed("/first"), readAll(first));
  EXPECT_EQ(echoed("/waiting"), readAll(waiting));
  sendAll(second, "GET /second HTTP/1.0\r\n\r\n");
  EXPECT_EQ(echoed("/second"), readAll(second));
  for (int fd : {first, second, waiting}) ::close(fd);
}

TEST(Server, NumbersThreadsOrServesOneConnectionAfterAnother) {
  for (bool single : {false, true}) {
    SCOPED_TRACE(single ? "-nothreads" : "threads");
    std::vector<std::string> options{"-d", "2"};
    if (single) options.push_back("-nothreads");
    TestServer server(options);
    int first = connectTo(server.port());
    // Makes sure the first connection has been taken before the second is made; otherwise, with
    // one thread, the second might be served first.
    ASSERT_TRUE(server.logShows("Handling connection in thread"));
    int second = connectTo(server.port());
    sendAll(second, "GET /second HTTP/1.0\r\n\r\n");
    // One thread: the second waits for the first to end; threads: it is answered at once.
    EXPECT_EQ(!single, readable(second, 500ms));
    sendAll(first, "GET /first HTTP/1.0\r\n\r\n");
    EXPECT_EQ(echoed("/first"), readAll(first));
    EXPECT_EQ(echoed("/second"), readAll(second));
    ::close(first);
    ::close(second);
    // Both closings must be in the log before the snapshot below is counted.
    ASSERT_TRUE(server.logShows("closed normally", 2));
    std::string log = server.log();
    if (single) {
      // Without threads both connections are handled under the number 0; with threads they are
      // numbered from 1.
      EXPECT_EQ(2u, countOf(log, "Handling connection in thread 0\n"));
      EXPECT_EQ(2u, countOf(log, "Server connection 0 closed normally\n"));
    } else {
      EXPECT_EQ(1u, countOf(log, "Handling connection in thread 1\n"));
      EXPECT_EQ(1u, countOf(log, "Handling connection in thread 2\n"));
      EXPECT_EQ(1u, countOf(log, "Server connection 2 closed normally\n"));
    }
  }
}

TEST(Server, HoldsManyConnectionsAtOnceAndAnswersEveryOne) {
  TestServer server;
  std::vector<int> clients;
  for (int i = 0; i < 200; ++i) clients.push_back(connectTo(server.port()));
  // The last one is answered while all the others stay silent: each has a thread of its own.
  sendAll(clients.back(), "GET /last HTTP/1.0\r\n\r\n");
  EXPECT_EQ(echoed("/last"), readAll(clients.back()));
  ::close(clients.back());
  // The answered client is closed, so the loops below deal with the 199 silent ones.
  clients.pop_back();
  // All requests are sent before any reply is read, so the server has many of them in hand at the
  // same time.
  for (std::size_t i = 0; i < clients.size(); ++i) {
    sendAll(clients[i], "GET /c" + std::to_string(i) + " HTTP/1.0\r\n\r\n");
  }
  for (std::size_t i = 0; i < clients.size(); ++i) {
    EXPECT_EQ(echoed("/c" + std::to_string(i)), readAll(clients[i]));
    ::close(clients[i]);
  }
}

TEST(Server, OutlivesRunningOutOfDescriptors) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers probe memory through a pipe of their own; with every descriptor taken
  // they report valid objects as broken, so this runs in the plain build only.
  GTEST_SKIP() << "needs descriptors the sanitizers would also want";
#endif
  TestServer server({"-d", "1"}, 0, 32);
  std::vector<int> clients;
  // With a limit of 32 descriptors the server cannot accept 48 connections. The kernel completes
  // the rest, so connecting still works here.
  for (int i = 0; i < 48; ++i) clients.push_back(connectTo(server.port()));
  EXPECT_TRUE(server.logShows("Accepting waits: Too many open files"));
  // Closing the clients lets the server end their connections and get descriptors back, which the
  // waiting accept needs.
  for (int fd : clients) ::close(fd);
  try {
    EXPECT_EQ(echoed("/after"), server.exchange("GET /after HTTP/1.0\r\n\r\n"));
  } catch (const std::exception& error) {
    FAIL() << error.what() << "; the server's log:\n" << server.log();
  }
}

TEST(Server, ASecondCopyOnATakenPortExitsWithStatus1) {
  TestServer first;
  RunResult second = run({WEB_TEST_SERVER, std::to_string(first.port())});
  EXPECT_EQ(1, second.status);
  EXPECT_EQ("No need to start the server, because another copy is running\n", second.err);
  // The failed second start must not disturb the copy that holds the port.
  EXPECT_EQ(echoed("/still"), first.exchange("GET /still HTTP/1.0\r\n\r\n"));
}

TEST(Server, RestartsOnAPortWhoseConnectionsWaitInTimeWait) {
  // Declared outside the block so that the number outlives the first server, which must be stopped
  // before the second binds the same port.
  int port;
  {
    TestServer first;
    port = first.port();
    // The client reads to the end before closing, so the server closes first and its side
    // of the connection lingers in TIME_WAIT.
    int client = connectTo(port);
    sendAll(client, "GET / HTTP/1.0\r\n\r\n");
    EXPECT_EQ(echoed("/"), readAll(client));
    ::close(client);
  }
  TestServer again({}, port);
  EXPECT_EQ(echoed("/"), again.exchange("GET / HTTP/1.0\r\n\r\n"));
}

/// The reply to `request`, sent from a child process running as the user `uid`.
std::string exchangeAsUser(unsigned uid, int port, const std::string& request) {
  // The pipe brings the reply back, since the child's memory is separate from the test's.
  int result[2];
  if (::pipe(result) != 0) throw std::runtime_error("pipe failed");
  pid_t child = ::fork();
  if (child == 0) {
    ::close(result[0]);
    // The order matters: groups and group id are dropped while the process is still root, because
    // it may no longer change them after giving up its user id.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 ||
        ::setresuid(uid, uid, uid) != 0) {
      ::_exit(3);
    }
    std::string reply;
    // No exception may leave the child, or it would go on running the tests as a second copy.
    // _exit also skips the exit handlers and buffered output inherited from the parent.
    try {
      reply = testing::exchange(port, request);
    } catch (...) {
      ::_exit(4);
    }
    (void)!::write(result[1], reply.data(), reply.size());
    ::_exit(0);
  }
  ::close(result[1]);
  std::string reply;
  char buffer[4096];
  // Reads to the end before waiting, so a long reply cannot block the child on a full pipe. The
  // end comes only because the parent has closed its own copy of the write side.
  for (ssize_t n; (n = ::read(result[0], buffer, sizeof buffer)) > 0;) {
    reply.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(result[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    // This prints the raw wait status: exit code 3, a failed change of user, appears as 768, and
    // code 4, a failed exchange, as 1024.
    throw std::runtime_error("the other user's client failed: " + std::to_string(status));
  }
  return reply;
}

TEST(Server, RefusesTheConnectionsOfAnotherUser) {
  auto uid = otherUserId();
  if (!uid) GTEST_SKIP() << "needs root to act as another user";
  TestServer server;
  const std::string request = "GET /private HTTP/1.0\r\n\r\n";
  EXPECT_EQ(forbidden, exchangeAsUser(*uid, server.port(), request));
  EXPECT_TRUE(server.logShows("Refused a connection of user " + std::to_string(*uid) + " ("))
      << server.log();
  // The refused request's path must not reach the log.
  EXPECT_EQ(std::string::npos, server.log().find("/private"));
  // The same request from the server's own user is answered, so the refusal depended on the user
  // alone.
  EXPECT_EQ(echoed("/private"), server.exchange(request));
}

}  // namespace
}  // namespace vl::testing
