// The HTTP client and the relay against listeners of the test's own on loopback addresses:
// they record the request bytes and answer as each case needs (a reply, nothing, a close).
#include "web/client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <atomic>
#include <chrono>
#include <mutex>
#include <random>
#include <thread>

#include "control/errors.h"
#include "control/settings.h"
#include "support/test_support.h"
#include "web_test_support.h"

namespace vl::testing {
namespace {

using namespace std::chrono_literals;

/// What a listener does once it has read a request.
enum class Answer { Reply, Silence, CloseAtOnce };

/// Listens on `address` (numeric IPv4 or IPv6) and answers one connection at a time.
class Listener {
 public:
  Listener(const std::string& address, int port, Answer answer, std::string reply = "",
           std::vector<std::string> replyPieces = {})
      : answer_(answer), reply_(std::move(reply)), pieces_(std::move(replyPieces)) {
    sockaddr_storage storage{};
    socklen_t length;
    if (address.find(':') != std::string::npos) {
      auto* six = reinterpret_cast<sockaddr_in6*>(&storage);
      six->sin6_family = AF_INET6;
      six->sin6_port = htons(static_cast<std::uint16_t>(port));
      ::inet_pton(AF_INET6, address.c_str(), &six->sin6_addr);
      length = sizeof *six;
    } else {
      auto* four = reinterpret_cast<sockaddr_in*>(&storage);
      four->sin_family = AF_INET;
      four->sin_port = htons(static_cast<std::uint16_t>(port));
      ::inet_pton(AF_INET, address.c_str(), &four->sin_addr);
      length = sizeof *four;
    }
    fd_ = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&storage), length) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&storage), &length) != 0) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
    port_ =
        ntohs(storage.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port
                                            : reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~Listener() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  bool listening() const { return fd_ >= 0; }
  int port() const { return port_; }
  /// The bytes of the requests received so far, one after the other.
  std::string received() {
    std::lock_guard lock(mutex_);
    return received_;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd entry{fd_, POLLIN, 0};
      if (::poll(&entry, 1, 50) <= 0) continue;
      int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      readRequest(client);
      if (answer_ == Answer::Reply) {
        for (const auto& piece : pieces_) {
          ::send(client, piece.data(), piece.size(), MSG_NOSIGNAL);
          std::this_thread::sleep_for(100ms);
        }
        exchangeAll(client, reply_);
      }
      while (answer_ == Answer::Silence && !stop_) std::this_thread::sleep_for(20ms);
      ::close(client);
    }
  }
  void readRequest(int client) {
    std::string request;
    char buffer[4096];
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (request.find("\r\n\r\n") == std::string::npos && !stop_ &&
           std::chrono::steady_clock::now() < deadline) {
      pollfd entry{client, POLLIN, 0};
      if (::poll(&entry, 1, 50) <= 0) continue;
      ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      request.append(buffer, static_cast<std::size_t>(n));
    }
    std::lock_guard lock(mutex_);
    received_ += request;
  }
  static void exchangeAll(int client, std::string_view rest) {
    while (!rest.empty()) {
      ssize_t n = ::send(client, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  int fd_ = -1;
  int port_ = 0;
  Answer answer_;
  std::string reply_;
  std::vector<std::string> pieces_;
  std::atomic<bool> stop_ = false;
  std::thread thread_;
  std::mutex mutex_;
  std::string received_;
};

/// A connection whose output is a scratch file, with the debug level and private mode set
/// for the test and put back after it.
class ClientTest : public ::testing::Test {
 protected:
  ClientTest() : outputPath_(dir_ / "output") {
    output_ = ::open(outputPath_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    connection_ = std::make_unique<Connection>(output_);
    saved_ = settings();
    settings().debugLevel = 1;
  }
  ~ClientTest() override {
    connection_.reset();
    ::close(output_);
    settings() = saved_;
  }
  std::string output() const { return readFile(outputPath_); }
  Connection& connection() { return *connection_; }
  /// The message of the ProgramError that `work` raises, or "" when it raises none.
  static std::string failureOf(const std::function<void()>& work) {
    try {
      work();
    } catch (const ProgramError& error) {
      return error.message();
    }
    return "";
  }

  TempDir dir_;
  std::string outputPath_;
  int output_ = -1;
  std::unique_ptr<Connection> connection_;
  ProgramSettings saved_;
};

const std::string remoteReply =
    "HTTP/1.0 200 OK\r\nServer: remote\r\nContent-type: image/jpeg\r\n\r\nJPEG bytes";
const std::string relayedReply =
    "HTTP/1.0 200 OK\r\nContent-Security-Policy: sandbox\r\nServer: remote\r\n"
    "Content-type: image/jpeg\r\n\r\nJPEG bytes";

std::string request(const std::string& target, const std::string& host) {
  return "GET " + target + " HTTP/1.0\r\nUser-Agent: Skiffer\r\nHost: " + host +
         "\r\nConnection: close\r\n\r\n";
}

TEST_F(ClientTest, RequestCarriesTheWholeAddressAndTheLowerCasedHostWithItsPort) {
  Listener remote("127.0.0.1", 0, Answer::Reply, remoteReply);
  std::string port = std::to_string(remote.port());
  struct Case {
    std::string url, host;
  };
  const Case cases[] = {
      {"http://LocalHost:" + port + "/Al%20bum/thumb_x.jpg?A=B&c=%41", "localhost:" + port},
      {"HTTP://127.0.0.1:" + port + "/a/vlserver.cgi?ACTION=ping", "127.0.0.1:" + port},
  };
  std::string expected;
  for (const auto& c : cases) {
    proxyUrl(connection(), c.url);
    expected += request(c.url, c.host);
  }
  EXPECT_EQ(expected, remote.received());
  EXPECT_EQ(relayedReply + relayedReply, output());
}

TEST_F(ClientTest, AnAddressWithoutPortReachesPort80) {
  // A loopback address of its own, so that port 80 is free there whatever else runs here.
  std::random_device random;
  std::string address =
      "127.77." + std::to_string(random() % 250 + 1) + "." + std::to_string(random() % 250 + 1);
  Listener remote(address, 80, Answer::Reply, remoteReply);
  if (!remote.listening()) GTEST_SKIP() << "cannot listen on port 80 here";
  std::string url = "http://" + address + "/Album/photocatalogue.js";
  proxyUrl(connection(), url);
  EXPECT_EQ(request(url, address), remote.received());
  EXPECT_EQ(relayedReply, output());
}

TEST_F(ClientTest, RelaysEveryReplyUnchangedButForTheSandboxLine) {
  std::string body(300000, '\0');
  std::mt19937 random(7);
  for (auto& byte : body) byte = static_cast<char>(random());
  struct Case {
    std::string name;
    std::vector<std::string> pieces;  // sent a moment apart, before the rest
    std::string rest, relayed;
  };
  const Case cases[] = {
      {"error status",
       {},
       "HTTP/1.0 404 Not Found\r\nX: y\r\n\r\nmissing",
       "HTTP/1.0 404 Not Found\r\nContent-Security-Policy: sandbox\r\nX: y\r\n\r\nmissing"},
      {"status line in pieces",
       {"HTTP/1.1 2", "00 OK"},
       "\nA: b\n\n" + body,
       "HTTP/1.1 200 OK\nContent-Security-Policy: sandbox\r\nA: b\n\n" + body},
      {"no line end at all", {"abc"}, "def", "abcdef"},
  };
  for (const auto& c : cases) {
    Listener remote("127.0.0.1", 0, Answer::Reply, c.rest, c.pieces);
    ::ftruncate(output_, 0);
    ::lseek(output_, 0, SEEK_SET);
    proxyUrl(connection(), "http://127.0.0.1:" + std::to_string(remote.port()) + "/x");
    EXPECT_EQ(c.relayed, output()) << c.name;
  }
}

TEST_F(ClientTest, ARemoteThatClosesAtOnceGivesAnEmptyReply) {
  Listener remote("127.0.0.1", 0, Answer::CloseAtOnce);
  CapturedLog log;
  proxyUrl(connection(), "http://127.0.0.1:" + std::to_string(remote.port()) + "/x");
  EXPECT_EQ("", output());
  EXPECT_NE(std::string::npos, log.text().find("Proxy finished\n"));
}

TEST_F(ClientTest, ASilentRemoteEndsTheFetchWithinTheTimeLimit) {
  Listener remote("127.0.0.1", 0, Answer::Silence);
  std::string url = "http://127.0.0.1:" + std::to_string(remote.port()) + "/x";
  CapturedLog log;
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ("Timeout fetching " + url + "\n", failureOf([&] { proxyUrl(connection(), url); }));
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_GT(took, 4s);
  EXPECT_LT(took, 6s);
  EXPECT_NE(std::string::npos, log.text().find("Proxy forward timed out\nRequest failed with"));
  EXPECT_EQ("", output());
}

TEST_F(ClientTest, FailuresBeforeAnythingIsSent) {
  int closedPort = freePort();
  struct Case {
    std::string url;
    bool privateMode;
    std::string message;
  };
  const Case cases[] = {
      {"http://nohost.invalid/a", false, "Cannot find server nohost.invalid\n"},
      {"http://127.0.0.1:" + std::to_string(closedPort) + "/a", false, "Cannot connect to server"},
      {"http://127.0.0.1:" + std::to_string(closedPort) + "/a", true,
       "Cannot connect to server 127.0.0.1 on port " + std::to_string(closedPort)},
      {"127.0.0.1/a", false, "Invalid url 127.0.0.1/a"},
      {"/a/photocatalogue.js", false, "Invalid url /a/photocatalogue.js"},
  };
  for (const auto& c : cases) {
    settings().privateMode = c.privateMode;
    CapturedLog log;
    EXPECT_EQ(c.message, failureOf([&] { proxyUrl(connection(), c.url); })) << c.url;
    bool connected = c.message.starts_with("Cannot connect");
    EXPECT_EQ(connected, log.text().find("connect failed with Unix_error(\"Connection refused\"") !=
                             std::string::npos)
        << log.text();
  }
  EXPECT_EQ("", output());
}

TEST_F(ClientTest, ConnectsToTheFirstAddressThatAnswersIPv6AndIPv4) {
  Listener four("127.0.0.1", 0, Answer::Reply, remoteReply);
  Listener six("::1", 0, Answer::Reply, remoteReply);
  if (!six.listening()) GTEST_SKIP() << "no IPv6 loopback here";
  int deadPort = freePort();
  auto first = resolveHost("::1", deadPort);
  auto second = resolveHost("127.0.0.1", four.port());
  first.insert(first.end(), second.begin(), second.end());
  auto reached = connectToFirst(connection(), first, 1s);
  ASSERT_TRUE(reached);
  sockaddr_storage peer{};
  socklen_t length = sizeof peer;
  ::getpeername(reached->fd.get(), reinterpret_cast<sockaddr*>(&peer), &length);
  EXPECT_EQ(AF_INET, peer.ss_family);
  auto onlySix = connectToFirst(connection(), resolveHost("::1", six.port()), 1s);
  ASSERT_TRUE(onlySix);
  ::getpeername(onlySix->fd.get(), reinterpret_cast<sockaddr*>(&peer), &length);
  EXPECT_EQ(AF_INET6, peer.ss_family);
  EXPECT_FALSE(connectToFirst(connection(), resolveHost("::1", deadPort), 1s));
}

}  // namespace
}  // namespace vl::testing
