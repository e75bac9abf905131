// The HTTP client and the relay against remote servers of the test's own on loopback
// addresses: they record the request bytes and answer as each case needs (a reply, a hostile
// one, nothing, a close).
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

#include "base/errors.h"
#include "base/settings.h"
#include "remote_server.h"
#include "support/test_support.h"
#include "web/page_reply.h"
#include "web_test_support.h"

namespace vl::testing {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

/// A connection whose output is a scratch file, with the debug level and private mode set
/// for the test and put back after it.
class ClientTest : public ::testing::Test {
 protected:
  // The directory member is declared before the path, so it already exists when this initialiser
  // builds the path from it. Swapping the two members would use an unconstructed directory.
  ClientTest() : outputPath_(dir_ / "output") {
    output_ = ::open(outputPath_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    connection_ = std::make_unique<Connection>(output_);
    connection_->sendsHeaders = true;
    // The copy is taken before the first change. The destructor can then put back everything,
    // including the serverPort and privateMode that single tests set later and do not restore
    // themselves.
    saved_ = settings();
    settings().debugLevel = 1;
  }
  ~ClientTest() override {
    // The connection goes first, while its descriptor is still open. Closing first would leave it
    // a number that another open could have taken over.
    connection_.reset();
    ::close(output_);
    settings() = saved_;
  }
  // Reads by path and not through output_, so the offset at which the connection writes next stays
  // where it is.
  std::string output() const { return readFile(outputPath_); }
  /// Empties the output and makes the connection a fresh one.
  void resetOutput() {
    ::ftruncate(output_, 0);
    ::lseek(output_, 0, SEEK_SET);
    // Writing a second header on one connection raises "Header was already sent", so the flag must
    // be cleared between fetches. The rewind above is needed as well: truncating does not move the
    // offset, and the next write would land behind a run of zero bytes.
    connection_->headerSent = false;
  }
  Connection& connection() { return *connection_; }
  /// The message of the ProgramError that `work` raises, or "" when it raises none.
  static std::string failureOf(const std::function<void()>& work) {
    // Only a ProgramError is turned into a message. An exception of another type passes through
    // and fails the test that called this.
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

// The Server line and the lack of a length are there to be noticed: the relayed form below must
// name Skiffer instead, and must not invent a Content-length.
const std::string remoteReply =
    "HTTP/1.0 200 OK\r\nServer: remote\r\nContent-type: image/jpeg\r\n\r\nJPEG bytes";

/// The header the relay writes of its own.
std::string relayHeader(const std::string& status, const std::string& type,
                        const std::string& length = "") {
  // Whole outputs are compared with this text, so the order of the lines counts too. An empty
  // length leaves the Content-length line out altogether, which differs from announcing a length
  // of 0.
  return "HTTP/1.0 " + status +
         "\r\nServer: Skiffer\r\nConnection: Close\r\nContent-type: " + type + "\r\n" +
         (length.empty() ? "" : "Content-length: " + length + "\r\n") +
         "Content-Security-Policy: sandbox\r\nX-Content-Type-Options: nosniff\r\n\r\n";
}
const std::string relayedReply = relayHeader("200 OK", "image/jpeg") + "JPEG bytes";

/// The relay's answer when it does not relay.
std::string refusal(const std::string& status, const std::string& message) {
  // The expected body is made with pageReplyBody, so the tests using this pin the message, the
  // status and the header, but not how a message is laid out as a body.
  return relayHeader(status, "text/plain") + pageReplyBody(message);
}
std::string badReply(const std::string& why) {
  return refusal("502 Bad Gateway",
                 "The remote album sent a reply that cannot be relayed (" + why + ")");
}

std::string request(const std::string& target, const std::string& host) {
  return "GET " + target + " HTTP/1.0\r\nUser-Agent: Skiffer\r\nHost: " + host +
         "\r\nConnection: close\r\n\r\n";
}

TEST_F(ClientTest, RequestCarriesTheWholeAddressAndTheLowerCasedHostWithItsPort) {
  // Port 0 lets the system pick a free port, which is then read back to build the addresses.
  RemoteServer remote("127.0.0.1", 0, Answer::Reply, remoteReply);
  std::string port = std::to_string(remote.port());
  struct Case {
    std::string url, host;
  };
  // The request line must keep the address untouched: "LocalHost", the upper-case scheme and the
  // escapes %20 and %41 arrive as written. Only the Host line is lower-cased.
  const Case cases[] = {
      {"http://LocalHost:" + port + "/Al%20bum/thumb_x.JPG", "localhost:" + port},
      {"http://127.0.0.1:" + port + "/a/vlserver.cgi?ACTION=ping&c=%41", "127.0.0.1:" + port},
      {"HTTP://127.0.0.1:" + port + "/a/vlserver.cgi?ACTION=ping", "127.0.0.1:" + port},
  };
  std::string expected;
  for (const auto& c : cases) {
    proxyUrl(connection(), c.url);
    // Only the flag is cleared, not the output, so the three replies pile up in the file and are
    // compared as one string after the loop. The requests add up in the same order.
    connection().headerSent = false;
    expected += request(c.url, c.host);
  }
  EXPECT_EQ(expected, remote.received());
  EXPECT_EQ(relayedReply + relayedReply + relayedReply, output());
}

TEST_F(ClientTest, AnAddressWithoutPortReachesPort80) {
  // A loopback address of its own, so that port 80 is free there whatever else runs here.
  std::random_device random;
  std::string address =
      "127.77." + std::to_string(random() % 250 + 1) + "." + std::to_string(random() % 250 + 1);
  RemoteServer remote(address, 80, Answer::Reply, remoteReply);
  // Ports below 1024 often need a privilege, so a failed listen skips the test instead of failing
  // it.
  if (!remote.listening()) GTEST_SKIP() << "cannot listen on port 80 here";
  std::string url = "http://" + address + "/Album/photocatalogue.js";
  proxyUrl(connection(), url);
  // With no port in the address, the Host line carries the bare address, without ":80".
  EXPECT_EQ(request(url, address), remote.received());
  EXPECT_EQ(relayedReply, output());
}

TEST_F(ClientTest, KeepsOnlyTheStatusTypeAndLengthOfTheRemoteReply) {
  // The body holds arbitrary bytes, zero bytes and line ends among them, so treating it as text or
  // stopping at a NUL would show. The fixed seed gives the same bytes on every run.
  std::string body(300000, '\0');
  std::mt19937 random(7);
  for (auto& byte : body) byte = static_cast<char>(random());
  struct Case {
    std::string name;
    std::vector<std::string> pieces;  // sent a moment apart, before the rest
    std::string rest, relayed;
  };
  // The cases that relay show the defaults: a missing or unlisted type becomes text/plain, and
  // "IMAGE/PNG ; q=1" is reduced to image/png. A 404 comes out with its usual reason, but 418 gets
  // the general "Client Error" and not the remote's words. With lengths 3 and 4 in conflict, all
  // four bytes of "abcd" still pass, without a length line. From the folded lines on, each case
  // must yield a 502 and nothing of the remote's text.
  const Case cases[] = {
      {"headers that act on the local origin are dropped, HTML is text",
       {},
       "HTTP/1.0 404 Not Found\r\nSet-Cookie: a=b\r\nClear-Site-Data: \"storage\"\r\n"
       "Refresh: 0; url=/vlserver.cgi?ACTION=die\r\nLink: </x>; rel=preload\r\n"
       "Content-Type: text/html; charset=utf-8\r\nContent-Security-Policy: sandbox allow-scripts"
       "\r\n\r\n<script>x</script>",
       relayHeader("404 Not Found", "text/plain") + "<script>x</script>"},
      {"status line in pieces, LF line ends, a length",
       {"HTTP/1.1 2", "00 OK"},
       "\nContent-Length: 300000\ncontent-type: IMAGE/PNG ; q=1\n\n" + body,
       relayHeader("200 OK", "image/png", "300000") + body},
      {"scriptable images are text",
       {},
       "HTTP/1.0 200 OK\r\nContent-Type: image/svg+xml\r\n\r\n<svg/>",
       relayHeader("200 OK", "text/plain") + "<svg/>"},
      {"lengths that disagree are no length",
       {},
       "HTTP/1.0 200 OK\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd",
       relayHeader("200 OK", "text/plain") + "abcd"},
      {"a status of its own class",
       {},
       "HTTP/1.0 418 I'm a teapot\r\n\r\n",
       relayHeader("418 Client Error", "text/plain")},
      {"folded with a space",
       {},
       "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n allow-scripts allow-same-origin\r\n\r\nx",
       badReply("a folded header line")},
      {"folded with a tab",
       {},
       "HTTP/1.0 200 OK\r\nX: y\r\n\tallow-scripts\r\n\r\nx",
       badReply("a folded header line")},
      {"a bare CR", {}, "HTTP/1.0 200 OK\r\nX: a\rSet-Cookie: b\r\n\r\n", badReply("a bare CR")},
      {"a NUL", {}, "HTTP/1.0 200 OK\r\nX: a\0b\r\n\r\n"s, badReply("a control character")},
      {"no name",
       {},
       "HTTP/1.0 200 OK\r\nno colon here\r\n\r\n",
       badReply("a header line without a name")},
      {"a blank in the name",
       {},
       "HTTP/1.0 200 OK\r\nContent-Type : text/html\r\n\r\n",
       badReply("a header line without a name")},
      {"no status line", {"abc"}, "def", badReply("no HTTP status line")},
      {"too many lines",
       {},
       "HTTP/1.0 200 OK\r\n" +
           [] {
             std::string lines;
             // Counting from 0 up to and including the limit makes one line more than allowed, the
             // smallest number that must be refused.
             for (std::size_t i = 0; i <= maxRemoteHeaderLines; ++i) lines += "X: y\r\n";
             return lines;
           }() +
           "\r\n",
       badReply("too many header lines")},
      {"a line too long",
       {},
       "HTTP/1.0 200 OK\r\nX: " + std::string(maxRemoteHeaderLine, 'a'),
       badReply("a header line too long")},
      {"a header too large",
       {},
       "HTTP/1.0 200 OK\r\n" +
           [] {
             std::string lines;
             // Each line is 405 bytes: 3 for "X: ", 400 letters and 2 for the line end. Long lines
             // pass the total size with far fewer lines than short ones would, so the size is the
             // limit that answers. No blank line follows; the refusal must not wait for the end of
             // the header.
             while (lines.size() <= maxRemoteHeaderSize)
               lines += "X: " + std::string(400, 'a') + "\r\n";
             return lines;
           }(),
       badReply("a header too large")},
      {"closed at once",
       {},
       "",
       refusal("502 Bad Gateway", "The remote album closed the connection without a reply")},
      {"closed inside the header",
       {},
       "HTTP/1.0 200 OK\r\nX: y\r\n",
       refusal("502 Bad Gateway", "The remote album's reply ended inside its header")},
  };
  for (const auto& c : cases) {
    // A new server for each case, on a port of its own, so no case can be answered with the
    // previous one's bytes.
    RemoteServer remote("127.0.0.1", 0, Answer::Reply, c.rest, c.pieces);
    resetOutput();
    proxyUrl(connection(), "http://127.0.0.1:" + std::to_string(remote.port()) + "/a/x.png");
    EXPECT_EQ(c.relayed, output()) << c.name;
  }
}

TEST_F(ClientTest, AnswersRedirectsAndStatusesOutsideSuccessAndErrorsOnItsOwn) {
  struct Case {
    std::string statusLine, message;
  };
  const std::string redirect = ", a redirect to another address; the relay does not follow it";
  const std::string other = ", which the relay does not pass on";
  // 304 is answered like the redirects although it is none, since the whole 3xx class is treated
  // alike. The status is printed as a number, which is why "099" appears as 99.
  const Case cases[] = {
      {"HTTP/1.0 301 Moved Permanently", "The remote album answered 301" + redirect},
      {"HTTP/1.1 302 Found", "The remote album answered 302" + redirect},
      {"HTTP/1.1 307 Temporary Redirect", "The remote album answered 307" + redirect},
      {"HTTP/1.1 304 Not Modified", "The remote album answered 304" + redirect},
      {"HTTP/1.1 100 Continue", "The remote album answered with status 100" + other},
      {"HTTP/1.1 101 Switching Protocols", "The remote album answered with status 101" + other},
      {"HTTP/1.0 600 Beyond", "The remote album answered with status 600" + other},
      {"HTTP/1.0 099 Below", "The remote album answered with status 99" + other},
  };
  for (const auto& c : cases) {
    // Behind the status line come a Location that names an action of the local server, a cookie
    // and a complete second reply. None of it may show in the output; in particular, the 200 after
    // "100 Continue" must not be taken for the real answer.
    RemoteServer remote("127.0.0.1", 0, Answer::Reply,
                        c.statusLine +
                            "\r\nLocation: /vlserver.cgi?ACTION=writephototags&PHOTO=a.jpg\r\n"
                            "Set-Cookie: a=b\r\n\r\nHTTP/1.0 200 OK\r\n\r\nbody");
    resetOutput();
    proxyUrl(connection(), "http://127.0.0.1:" + std::to_string(remote.port()) + "/a/x.jpg");
    EXPECT_EQ(refusal("502 Bad Gateway", c.message), output()) << c.statusLine;
  }
}

// Calls the address check directly, so no name is looked up and no connection is made; the hosts
// need not exist.
TEST_F(ClientTest, FetchesOnlyWhatAnAlbumPageAsksOfARemoteAlbum) {
  const std::string album = "http://box.example/a%20b/";
  const std::string notAsked =
      "The relay fetches only a remote album's catalogue, previews, photos and actions";
  struct Case {
    std::string url;
    int status;  // 0: relayed
    std::string message;
  };
  // Names and values are judged after decoding: "d%69e" is "die" and "%41CTION" is "ACTION", so
  // the latter counts as an action even with a plain ping behind it. A repeated ACTION is refused
  // although its first value is allowed. Encoded dots count as a segment, "%2e%2e" being "..".
  // Ports 0 and 65536 lie just outside 1 to 65535. The address with \0 needs the s suffix, or the
  // string would end at that byte.
  const Case cases[] = {
      {album + "photocatalogue.js", 0, ""},
      {album + "thumb_IMG_1.JPG", 0, ""},
      {album + "lores_x.jpeg", 0, ""},
      {album + "x.gif", 0, ""},
      {album + "cgi/vlserver.cgi?ACTION=readphototags&DIRECTORY=http://box/a&PHOTO=x.jpg", 0, ""},
      {album + "cgi/vlserver.cgi?ACTION=writephototags&PHOTO=x.jpg&Latitude=1", 0, ""},
      {album + "cgi/vlserver.cgi?ACTION=die", 403, notAsked},
      {album + "cgi/vlserver.cgi?ACTION=ping&ACTION=die", 403, notAsked},
      {album + "cgi/vlserver.cgi?ACTION=d%69e", 403, notAsked},
      {album + "cgi/vlserver.cgi?%41CTION=kmlskiffer&ACTION=ping", 403, notAsked},
      {album + "cgi/vlserver.cgi?DIRECTORY=x", 403, notAsked},
      {album + "cgi/vlserver.cgi", 403, notAsked},
      {album + "x.jpg?ACTION=die", 403, notAsked},
      {album + "gallery.html", 403, notAsked},
      {album + "x.svg", 403, notAsked},
      {album + "lib/vl_core.js", 403, notAsked},
      {"http://box.example:631/admin", 403, notAsked},
      {album + "%2e%2e/x.jpg", 403, "A remote album address cannot hold a . or .. segment"},
      {album + "./x.jpg", 403, "A remote album address cannot hold a . or .. segment"},
      {"http://box.example/http%3A%2F%2F127.0.0.1%3A8282%2Fa/x.jpg", 403,
       "A remote album address cannot itself be a relayed address"},
      {"http://box.example/a/HTTPS:%2F%2Fb/x.jpg", 403,
       "A remote album address cannot itself be a relayed address"},
      {"https://box.example/a/x.jpg", 403, "Only http addresses of remote albums are relayed"},
      {"http://box.example:0/a/x.jpg", 403, "Only http addresses of remote albums are relayed"},
      {"http://box.example:65536/a/x.jpg", 403, "Only http addresses of remote albums are relayed"},
      {"http://box.example/a/x%zz.jpg", 400, "The remote album address has a broken %-escape"},
      {"http://box.example\r\nX: y/a/x.jpg", 400,
       "A remote album address cannot hold control characters"},
      {"http://box.example/a\r/x.jpg", 400,
       "A remote album address cannot hold control characters"},
      {"http://box.example/a\0/x.jpg"s, 400,
       "A remote album address cannot hold control characters"},
      {"http://box.example/a\t/x.jpg", 400,
       "A remote album address cannot hold control characters"},
      {"http://box.example/a\x7f/x.jpg", 400,
       "A remote album address cannot hold control characters"},
  };
  for (const auto& c : cases) {
    // Stays 0 when the check raises nothing, which is how the table marks an address that may be
    // relayed.
    int status = 0;
    std::string message;
    try {
      checkRelayAddress(c.url);
    } catch (const RelayRefused& refused) {
      status = refused.status();
      message = refused.message();
    }
    EXPECT_EQ(c.status, status) << c.url;
    EXPECT_EQ(c.message, message) << c.url;
  }
}

TEST_F(ClientTest, NeverConnectsToThisServerItself) {
  RemoteServer self("127.0.0.1", 0, Answer::Reply, remoteReply);
  std::string port = std::to_string(self.port());
  // Makes the test's remote pass for this very server: its port is now the one the relay takes for
  // its own.
  settings().serverPort = self.port();
  const std::string refused =
      refusal("403 Forbidden", "A remote album address cannot name this server itself");
  for (const std::string host : {"127.0.0.1", "LOCALHOST", "127.3.4.5", "0.0.0.0", "localhost"}) {
    resetOutput();
    proxyUrl(connection(), "http://" + host + ":" + port + "/a/x.jpg");
    EXPECT_EQ(refused, output()) << host;
  }
  // The refusal text alone would not prove that no connection was tried; the remote's own count
  // does.
  EXPECT_EQ(0, self.connections());
  // Another port of the same machine is another server.
  settings().serverPort = freePort();
  resetOutput();
  proxyUrl(connection(), "http://127.0.0.1:" + port + "/a/x.jpg");
  EXPECT_EQ(relayedReply, output());
}

TEST_F(ClientTest, ASilentRemoteEndsTheFetchWithinTheTimeLimit) {
  RemoteServer remote("127.0.0.1", 0, Answer::Silence);
  std::string url = "http://127.0.0.1:" + std::to_string(remote.port()) + "/x.jpg";
  CapturedLog log;
  // The limit outlives this test, so it is kept here and put back as soon as the time has been
  // taken, before any check on the result.
  const auto usual = proxyTimeLimit();
  setProxyTimeLimit(300ms);
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ("Timeout fetching " + url + "\n", failureOf([&] { proxyUrl(connection(), url); }));
  auto took = std::chrono::steady_clock::now() - started;
  setProxyTimeLimit(usual);
  EXPECT_GT(took, 250ms);  // poll rounds its wait to whole milliseconds
  // The upper bound is ten times the limit, which leaves room for a busy machine but still catches
  // a fetch that waits on.
  EXPECT_LT(took, 3s);
  EXPECT_NE(std::string::npos, log.text().find("Proxy forward timed out\nRequest failed with"));
  // Not even a header has gone out when the time is up, so the failure arrives as a ProgramError
  // and not as a reply.
  EXPECT_EQ("", output());
}

TEST_F(ClientTest, FailuresBeforeAnythingIsSent) {
  // Nobody listens on this port, so connecting to it is refused at once instead of running into a
  // time limit.
  int closedPort = freePort();
  struct Case {
    std::string url;
    bool privateMode;
    std::string message;
  };
  // The same closed port is tried with private mode off and on: only the second message names the
  // host and port. The top-level name "invalid" is reserved and never resolves, so the first case
  // needs no network.
  const Case cases[] = {
      {"http://nohost.invalid/a/x.jpg", false, "Cannot find server nohost.invalid\n"},
      {"http://127.0.0.1:" + std::to_string(closedPort) + "/a/x.jpg", false,
       "Cannot connect to server"},
      {"http://127.0.0.1:" + std::to_string(closedPort) + "/a/x.jpg", true,
       "Cannot connect to server 127.0.0.1 on port " + std::to_string(closedPort)},
      {"127.0.0.1/a", false, "Invalid url 127.0.0.1/a"},
      {"/a/photocatalogue.js", false, "Invalid url /a/photocatalogue.js"},
  };
  for (const auto& c : cases) {
    settings().privateMode = c.privateMode;
    CapturedLog log;
    EXPECT_EQ(c.message, failureOf([&] { proxyUrl(connection(), c.url); })) << c.url;
    bool connected = c.message.starts_with("Cannot connect");
    // Compared in both directions: a refused connection must be logged, and the cases that fail on
    // the name or the form of the address must not log one.
    EXPECT_EQ(connected, log.text().find("connect failed with Unix_error(\"Connection refused\"") !=
                             std::string::npos)
        << log.text();
  }
  EXPECT_EQ("", output());
}

TEST_F(ClientTest, ConnectsToTheFirstAddressThatAnswersIPv6AndIPv4) {
  RemoteServer four("127.0.0.1", 0, Answer::Reply, remoteReply);
  RemoteServer six("::1", 0, Answer::Reply, remoteReply);
  if (!six.listening()) GTEST_SKIP() << "no IPv6 loopback here";
  int deadPort = freePort();
  auto first = resolveHost("::1", deadPort);
  auto second = resolveHost("127.0.0.1", four.port());
  // The dead IPv6 address stands in front, so reaching the IPv4 server proves that a refused
  // address leads on to the next one in the list.
  first.insert(first.end(), second.begin(), second.end());
  auto reached = connectToFirst(connection(), first, 1s);
  ASSERT_TRUE(reached);
  // Large enough for an address of either family; the family field tells afterwards which server
  // was reached.
  sockaddr_storage peer{};
  socklen_t length = sizeof peer;
  ::getpeername(reached->fd.get(), reinterpret_cast<sockaddr*>(&peer), &length);
  EXPECT_EQ(AF_INET, peer.ss_family);
  auto onlySix = connectToFirst(connection(), resolveHost("::1", six.port()), 1s);
  ASSERT_TRUE(onlySix);
  ::getpeername(onlySix->fd.get(), reinterpret_cast<sockaddr*>(&peer), &length);
  EXPECT_EQ(AF_INET6, peer.ss_family);
  // When no address answers, the result is empty and no exception is raised, so callers must test
  // it before use.
  EXPECT_FALSE(connectToFirst(connection(), resolveHost("::1", deadPort), 1s));
}

}  // namespace
}  // namespace vl::testing
