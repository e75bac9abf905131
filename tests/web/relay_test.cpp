// The relay of remote albums through the real program, against remote servers of the test's
// own that answer as a hostile album would: what reaches the browser is the relay's own
// header with the remote's status, album content type and body, or a reply of the relay's
// own that says why not.
#include <gtest/gtest.h>
#include <chrono>
#include <cstdio>
#include <thread>

#include "remote_server.h"
#include "support/program_server.h"
#include "web/client.h"
#include "web/page_reply.h"
#include "web_test_support.h"

namespace vl::testing {
namespace {

using namespace std::chrono_literals;

/// The header the relay writes of its own.
std::string relayHeader(const std::string& status, const std::string& type) {
  // The tests compare the whole header block with this string, so a single header let through from
  // the remote, such as Set-Cookie or Link, makes the comparison fail, as would a change in order.
  return "HTTP/1.0 " + status +
         "\r\nServer: Skiffer\r\nConnection: Close\r\nContent-type: " + type +
         "\r\nContent-Security-Policy: sandbox\r\nX-Content-Type-Options: nosniff\r\n\r\n";
}

// One installation and one running program serve all the tests of the suite, so whatever a test
// leaves busy in the program, such as a relay still waiting on its remote, is there for the next
// one.
class Relay : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    installation_ = new Installation;
    // The server is built from the installation, so the installation has to exist first, and the
    // teardown deletes the two in the opposite order.
    server_ = new ProgramServer(*installation_, {"debug=1"});
  }
  static void TearDownTestSuite() {
    delete server_;
    delete installation_;
  }
  static std::string album(int port) {
    return "http://127.0.0.1:" + std::to_string(port) + "/album";
  }
  /// The local path of a file of a remote album.
  static std::string relayed(const std::string& address, const std::string& rest) {
    // The address is escaped to sit in the path as text, while `rest` is appended as it stands and
    // so must bring its own leading slash.
    return "/" + escaped(address) + rest;
  }
  // These are static because the suite's set-up and tear-down run outside any single test object.
  static Installation* installation_;
  static ProgramServer* server_;
};

Installation* Relay::installation_ = nullptr;
ProgramServer* Relay::server_ = nullptr;

TEST_F(Relay, WhatAHostileRemoteAlbumSendsIsDataOnly) {
  const std::string own = album(server_->port());
  // This continues a status line, hence the leading line break, and closes the header with the
  // blank line. The Location has no host, so a browser given it would resolve it against the local
  // server and run the action there.
  const std::string redirect =
      "\r\nLocation: /vlserver.cgi?ACTION=writephototags&DIRECTORY=/tmp&PHOTO=a.jpg"
      "&Description=x\r\nContent-Length: 0\r\n\r\n";
  // The parenthesis stays open here; each case adds its reason and the closing one.
  const std::string badReply = "The remote album sent a reply that cannot be relayed (";
  const std::string notAsked =
      "The relay fetches only a remote album's catalogue, previews, photos and actions";
  // One request through the relay and what must come of it. An empty `remoteReply` marks a case in
  // which the remote is not to be reached at all.
  struct Case {
    std::string name, remoteReply;
    /// The local target, with "#" for the remote album's escaped address.
    std::string target;
    // The reply the browser must get, which may differ from the remote's: text/html from the
    // remote is expected here as text/plain.
    std::string status, type, body;
    // 0 shows that the relay refused before connecting. In the redirect cases 1 also shows that
    // the Location was not followed, since the remote closes after each reply and a second fetch
    // would need a second connection.
    int remoteRequests;
  };
  const Case cases[] = {
      {"folded with a space",
       "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\nContent-Security-Policy: sandbox\r\n"
       " allow-scripts allow-same-origin\r\n\r\n<script>fetch('/etc/passwd')</script>",
       "/#/thumb_a.jpg", "502 Bad Gateway", "text/plain",
       pageReplyBody(badReply + "a folded header line)"), 1},
      {"folded with a tab", "HTTP/1.0 200 OK\r\nX: y\r\n\tallow-scripts\r\n\r\n",
       "/vlserver.cgi?ACTION=photolist&DIRECTORY=#", "502 Bad Gateway", "text/plain",
       pageReplyBody(badReply + "a folded header line)"), 1},
      {"302 to an action", "HTTP/1.1 302 Found" + redirect, "/#/lores_a.jpg", "502 Bad Gateway",
       "text/plain",
       pageReplyBody("The remote album answered 302, a redirect to another address; the relay "
                     "does not follow it"),
       1},
      {"301 to an action", "HTTP/1.0 301 Moved" + redirect, "/#/cgi/vlserver.cgi?ACTION=ping",
       "502 Bad Gateway", "text/plain",
       pageReplyBody("The remote album answered 301, a redirect to another address; the relay "
                     "does not follow it"),
       1},
      {"307 to an action", "HTTP/1.1 307 Temporary Redirect" + redirect,
       "/vlserver.cgi?ACTION=photolist&DIRECTORY=#", "502 Bad Gateway", "text/plain",
       pageReplyBody("The remote album answered 307, a redirect to another address; the relay "
                     "does not follow it"),
       1},
      {"1xx", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n", "/#/a.jpg",
       "502 Bad Gateway", "text/plain",
       pageReplyBody("The remote album answered with status 101, which the relay does not pass on"),
       1},
      {"6xx", "HTTP/1.1 600 Beyond\r\n\r\n", "/#/a.jpg", "502 Bad Gateway", "text/plain",
       pageReplyBody("The remote album answered with status 600, which the relay does not pass on"),
       1},
      {"headers that act on the local origin are dropped, HTML is text",
       "HTTP/1.0 200 OK\r\nClear-Site-Data: \"storage\"\r\nSet-Cookie: session=1\r\n"
       "Refresh: 0; url=/vlserver.cgi?ACTION=die\r\nLink: </x.css>; rel=stylesheet\r\n"
       "Content-Type: text/html\r\n\r\n<html><script>alert(1)</script>",
       "/vlserver.cgi?ACTION=photolist&DIRECTORY=#", "200 OK", "text/plain",
       "<html><script>alert(1)</script>", 1},
      {"an error status with its body",
       "HTTP/1.0 404 Not Found\r\nContent-Type: text/html\r\n\r\n<h1>", "/#/missing.jpg",
       "404 Not Found", "text/plain", "<h1>", 1},
      {"a CR in the address", "", "/#%0D%0AHost%3A%20evil/a.jpg", "400 Bad Request", "text/plain",
       pageReplyBody("A remote album address cannot hold control characters"), 0},
      {"a non-album path", "", "/#/secret.txt", "403 Forbidden", "text/plain",
       pageReplyBody(notAsked), 0},
      {"the action script under another name", "", "/#/cgi/vlserver_cgi?ACTION=ping",
       "403 Forbidden", "text/plain", pageReplyBody(notAsked), 0},
      {"this server itself", "", relayed(own, "/thumb_a.jpg"), "403 Forbidden", "text/plain",
       pageReplyBody("A remote album address cannot name this server itself"), 0},
      {"this server itself for photolist", "",
       "/vlserver.cgi?ACTION=photolist&DIRECTORY=" +
           escaped("http://localhost:" + std::to_string(server_->port()) + "/a"),
       "403 Forbidden", "text/plain",
       pageReplyBody("A remote album address cannot name this server itself"), 0},
      {"nested", "", "/#/" + escaped(own) + "/thumb_a.jpg", "403 Forbidden", "text/plain",
       pageReplyBody("A remote album address cannot itself be a relayed address"), 0},
      {"nested for photolist", "",
       "/vlserver.cgi?ACTION=photolist&DIRECTORY=" + escaped("http://box/" + escaped(own)),
       "403 Forbidden", "text/plain",
       pageReplyBody("A remote album address cannot itself be a relayed address"), 0},
  };
  // Each case gets a new remote on a free port, so its connection count starts at 0 and cannot
  // include requests of an earlier case.
  for (const auto& c : cases) {
    RemoteServer remote("127.0.0.1", 0, Answer::Reply, c.remoteReply);
    std::string address = album(remote.port());
    std::string target;
    for (char ch : c.target) {
      target += ch == '#' ? escaped(address) : std::string(1, ch);
    }
    auto reply = splitReply(server_->get(target));
    EXPECT_EQ(relayHeader(c.status, c.type), reply.header) << c.name;
    EXPECT_EQ(c.body, reply.body) << c.name;
    // The remote counts a connection when it accepts it, before it answers, so a relayed reply
    // that has arrived here is already in the count.
    EXPECT_EQ(c.remoteRequests, remote.connections()) << c.name;
  }
}

// Fills every relay slot with requests to a remote that never answers, checks that one more is
// turned away, then checks that the slots can be used again.
TEST_F(Relay, HoldsABoundedNumberOfRelaysAtOnce) {
  RemoteServer silent("127.0.0.1", 0, Answer::Silence);
  std::vector<std::thread> waiting;
  for (int i = 0; i < maxRelaysAtOnce; ++i) {
    // `i` is captured by value because the loop changes it while the threads run; the rest is
    // captured by reference and outlives the threads, which are joined below.
    waiting.emplace_back(
        [&, i] { server_->get(relayed(album(silent.port()), "/" + std::to_string(i) + ".jpg")); });
  }
  // The requests start on threads of their own, so the test waits, for 5 seconds at most, until
  // the remote has accepted them all. Asking earlier could find a slot still free.
  for (auto deadline = std::chrono::steady_clock::now() + 5s;
       silent.connections() < maxRelaysAtOnce && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(maxRelaysAtOnce, silent.connections());
  // This remote would answer properly, so a refusal can come only from the slots being taken.
  RemoteServer answering("127.0.0.1", 0, Answer::Reply,
                         "HTTP/1.0 200 OK\r\nContent-Type: image/jpeg\r\n\r\nJPEG");
  auto refused = splitReply(server_->get(relayed(album(answering.port()), "/a.jpg")));
  EXPECT_EQ(relayHeader("503 Service Unavailable", "text/plain"), refused.header);
  EXPECT_EQ(pageReplyBody("Too many remote album requests at once; try again in a moment"),
            refused.body);
  // The limit applies before the relay connects, so the refused request never reached its remote.
  EXPECT_EQ(0, answering.connections());
  // The silent remote keeps running until the end of the test, so these requests end without any
  // answer from it.
  for (auto& thread : waiting) thread.join();
  // The slots of the relays that timed out are free again.
  auto relayedReply = splitReply(server_->get(relayed(album(answering.port()), "/a.jpg")));
  // The same target that got 503 above now goes through, and image/jpeg keeps its type, unlike
  // text/html.
  EXPECT_EQ(relayHeader("200 OK", "image/jpeg"), relayedReply.header);
  EXPECT_EQ("JPEG", relayedReply.body);
}

}  // namespace
}  // namespace vl::testing
