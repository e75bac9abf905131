/*
 * Checks readHeader and crossSiteRefusal against fixed expectations. The reading tests send header
 * text through a socket pair with headerFrom, so readHeader works on a real descriptor, and then
 * compare the table, the captured log or the exception thrown. The refusal tests need no socket:
 * they fill a HeaderTable with add and look at whether the returned reason is empty. The log test
 * changes the debug level in the settings the whole process shares and puts it back to 0.
 */
#include "web/header.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <thread>

#include "base/settings.h"
#include "web_test_support.h"

namespace vl {
namespace {

using Bindings = std::vector<std::pair<std::string, std::string>>;

// Reads a header from one end of a socket pair while a thread writes `text` into the other
// and closes it.
HeaderTable headerFrom(const std::string& text) {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
    throw std::runtime_error("socketpair");
  // Sending needs its own thread: a text larger than the socket buffer blocks send until
  // readHeader takes bytes out, and on one thread that would be a deadlock.
  std::thread writer([&] {
    std::string_view rest = text;
    while (!rest.empty()) {
      // send may take fewer bytes than offered, hence the loop. MSG_NOSIGNAL turns a write to the
      // closed reading end into an error instead of a SIGPIPE that would end the test program.
      ssize_t n = ::send(ends[1], rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    ::close(ends[1]);
  });
  // The destructor runs on a normal return and also when readHeader throws. Without the join,
  // destroying a thread that is still joinable would call std::terminate.
  struct Cleanup {
    std::thread& writer;
    int fd;
    ~Cleanup() {
      // Closing first lets a writer blocked on a refused header finish.
      ::close(fd);
      writer.join();
    }
  } cleanup{writer, ends[0]};
  return readHeader(ends[0]);
}

struct HeaderCase {
  const char* name;
  std::string text;
  Bindings bindings;
};

const HeaderCase headerCases[] = {
    {"request line and headers with CR LF",
     "GET /a?b=1 HTTP/1.0\r\nHost: 127.0.0.1:8282\r\nAccept: */*\r\n\r\n",
     {{"GET", "/a?b=1"}, {"Host", "127.0.0.1:8282"}, {"Accept", "*/*"}}},
    {"line feeds alone",
     "GET / HTTP/1.0\nUser-Agent: x y\n\n",
     {{"GET", "/"}, {"User-Agent", "x y"}}},
    {"target runs to the last HTTP", "GET /a HTTP/x HTTP/1.1\r\n\r\n", {{"GET", "/a HTTP/x"}}},
    {"only an upper-case GET is a request line",
     "POST / HTTP/1.0\r\nget / HTTP/1.0\r\nGET  HTTP/1.0\r\n\r\n",
     {}},
    {"without a blank after the colon the name still ends at the first colon",
     "Host:evil.example:8282\r\nA:b: c\r\nOrigin:http://evil.example\r\n\r\n",
     {{"Host", "evil.example:8282"}, {"A", "b: c"}, {"Origin", "http://evil.example"}}},
    {"tabs are blanks around the colon", "\tX\t:\tvalue\r\n\r\n", {{"X", "value"}}},
    {"a name with a blank inside is no name", "Bad name: v\r\n\r\n", {}},
    {"blanks around name and colon",
     "   Name   :   value with  blanks  \r\n\r\n",
     {{"Name", "value with  blanks  "}}},
    {"empty value and no-colon lines",
     "Empty:\r\nno colon here\r\n:novalue\r\n\r\n",
     {{"Empty", ""}}},
    {"a CR inside a line stays", "X: a\rb\r\n\r\n", {{"X", "a\rb"}}},
    {"a line starting with CR ends the header", "A: 1\r\n\rB: 2\r\n\r\n", {{"A", "1"}}},
    {"bytes after the blank line are not read", "A: 1\r\n\r\nB: 2\r\n\r\n", {{"A", "1"}}},
    {"end of input ends the header, an unfinished line is dropped", "A: 1\r\nB: 2", {{"A", "1"}}},
    {"names keep their case, repeats stack",
     "Host: one\r\nhost: two\r\nHost: three\r\n\r\n",
     {{"Host", "one"}, {"host", "two"}, {"Host", "three"}}},
};

TEST(ReadHeader, ClassifiesLinesAsTheFixedPatternsDo) {
  for (const auto& c : headerCases) {
    SCOPED_TRACE(c.name);
    HeaderTable header = headerFrom(c.text);
    // Comparing whole vectors checks the order of the bindings and keeps repeats, which a map
    // would merge.
    EXPECT_EQ(c.bindings, Bindings(header.begin(), header.end()));
  }
  HeaderTable repeated = headerFrom("Host: one\r\nhost: two\r\nHost: three\r\n\r\n");
  // Of several bindings with the same spelling, lookup gives the one added last: "three" and not
  // "one".
  EXPECT_EQ("three", repeated.lookup("Host"));
  EXPECT_EQ("two", repeated.lookup("host"));
}

TEST(ReadHeader, LogsLinesAndTheTableAtTheirLevels) {
  settings().debugLevel = 4;
  std::string text;
  {
    testing::CapturedLog captured;
    headerFrom("GET / HTTP/1.0\r\nA: 1\r\nnonsense\r\n\r\n");
    text = captured.text();
  }
  settings().debugLevel = 0;
  EXPECT_EQ(
      "Read: GET / HTTP/1.0\nRead: A: 1\nRead: nonsense\nUnrecognized HTTP header nonsense\n"
      "parsedHeader = GET:/\n"
      "               A:1\n",
      text);
}

TEST(ReadHeader, RefusesLinesAndHeadersOverTheirCaps) {
  struct CapCase {
    const char* name;
    std::string text;
  };
  // A filler line has 10 + 990 + 2 = 1002 bytes, and lines are added until their sum passes
  // maxHeaderSize, so this case is about the total and not one line.
  std::string manyLines;
  while (manyLines.size() <= maxHeaderSize)
    manyLines += "X-Filler: " + std::string(990, 'x') + "\r\n";
  const CapCase cases[] = {
      {"one endless line", "GET /" + std::string(maxHeaderLine + 10, 'a')},
      {"one long header line", "A: " + std::string(maxHeaderLine, 'a') + "\r\n\r\n"},
      {"many lines", manyLines + "\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW(headerFrom(c.text), HeaderTooLarge);
  }
  // Just under the caps passes.
  std::string longest = "A: " + std::string(maxHeaderLine - 4, 'a') + "\r\n\r\n";
  // The line is "A: " plus maxHeaderLine - 4 letters, so maxHeaderLine - 1 bytes, or exactly
  // maxHeaderLine with its CR.
  EXPECT_EQ(maxHeaderLine - 4, headerFrom(longest).lookup("A").size());
}

TEST(CrossSiteRefusal, PassesLoopbackAndOwnPagesOnly) {
  struct RefusalCase {
    std::string name, value;
    bool refused;
  };
  // A Host may leave out the port, but an Origin must match scheme and port: with 8282 as the own
  // port, 8283, no port and https are all refused. The foreign Referer passes.
  const RefusalCase cases[] = {
      {"Host", "127.0.0.1", false},
      {"Host", "127.0.0.1:8282", false},
      {"Host", "localhost:8282", false},
      {"host", "LocalHost", false},
      {"Host", "[::1]:8282", false},
      {"Host", "[::1]", false},
      {"Host", "", true},
      {"Host", "evil.example", true},
      {"Host", "127.0.0.1.evil.example", true},
      {"Host", "localhost:80x", true},
      {"Host", "localhost:", true},
      {"Host", "10.0.0.1:8282", true},
      {"Sec-Fetch-Site", "same-origin", false},
      {"Sec-Fetch-Site", "none", false},
      {"Sec-Fetch-Site", "same-site", true},
      {"sec-fetch-site", "cross-site", true},
      {"Origin", "http://127.0.0.1:8282", false},
      {"Origin", "http://localhost:8282", false},
      {"Origin", "http://127.0.0.1:8283", true},
      {"Origin", "http://127.0.0.1", true},
      {"Origin", "https://127.0.0.1:8282", true},
      {"Origin", "null", true},
      {"Origin", "http://evil.example", true},
      {"Referer", "http://evil.example/", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + ": " + c.value);
    HeaderTable header;
    header.add("GET", "/");
    header.add(c.name, c.value);
    EXPECT_EQ(c.refused, !crossSiteRefusal(header, 8282).empty());
  }
  HeaderTable plain;
  plain.add("GET", "/");
  EXPECT_EQ("", crossSiteRefusal(plain, 8282));
  // Every binding counts, not only the last one.
  HeaderTable twice;
  twice.add("Host", "evil.example");
  twice.add("Host", "127.0.0.1");
  EXPECT_NE("", crossSiteRefusal(twice, 8282));
  HeaderTable defaultPort;
  defaultPort.add("Origin", "http://localhost");
  EXPECT_EQ("", crossSiteRefusal(defaultPort, 80));
}

}  // namespace
}  // namespace vl
