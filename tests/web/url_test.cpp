/*
 * Checks how request targets and full addresses are split into their parts and query bindings, and
 * which message a failed split gives. One table drives three entry points: a row with an error
 * text must throw ProgramError with that message, and a row without one is compared field by field
 * with a freshly made ParsedUrl. Separate tests cover keys that occur more than once and the
 * one-line printed form, which the server tests also use as their expected reply.
 */
#include "web/url.h"

#include <gtest/gtest.h>

#include "base/errors.h"
#include "base/format.h"

namespace vl {
namespace {

using Bindings = std::vector<std::pair<std::string, std::string>>;

// Copies the bindings into a vector in iteration order, so that a comparison checks order and
// repeats as well as content.
Bindings bindingsOf(const ParsedUrl& url) {
  return Bindings(url.queries.begin(), url.queries.end());
}

// Selects the function a row calls. Url takes a text starting with "/" as a path and hands other
// text to the address parser, so "?a=1" fails there as an invalid url, while Path reports that it
// cannot find a path.
enum class Entry { Url, Full, Path };

// The defaults let a failing row stop after its error text, since its other fields are not
// compared.
struct UrlCase {
  const char* name;
  std::string input;
  Entry entry;
  std::string error;  // the failure message, or "" when the parse succeeds
  std::string protocol = "", host = "";
  // 80 is also what the parser leaves when the text names no port.
  int port = 80;
  std::string path = "", query = "", target = "";
  // An item is split at its last equals sign and only the value is decoded: "a=b=c" gives the key
  // "a=b" and the value "c". A key needs at least one character, so "=a=b" gives "=a" and "b",
  // while "=x" fails.
  Bindings queries = {};
};

// Each row is a split a matcher could get wrong: greed, escapes, empty items, addresses.
const UrlCase urlCases[] = {
    {"plain path",
     "/C:/photos/gallery.html",
     Entry::Url,
     "",
     "",
     "",
     80,
     "/C:/photos/gallery.html",
     "",
     "/C:/photos/gallery.html",
     {}},
    {"action query",
     "/a/vlserver.cgi?ACTION=ping&DIRECTORY=C%3A%5Cphotos",
     Entry::Url,
     "",
     "",
     "",
     80,
     "/a/vlserver.cgi",
     "ACTION=ping&DIRECTORY=C%3A%5Cphotos",
     "/a/vlserver.cgi?ACTION=ping&DIRECTORY=C%3A%5Cphotos",
     {{"ACTION", "ping"}, {"DIRECTORY", "C:\\photos"}}},
    {"empty query", "/x?", Entry::Url, "", "", "", 80, "/x", "", "/x?", {}},
    {"path ends at first question mark",
     "/x?a=b?c&d=1?e=2",
     Entry::Url,
     "",
     "",
     "",
     80,
     "/x",
     "a=b?c&d=1?e=2",
     "/x?a=b?c&d=1?e=2",
     {{"a", "b?c"}, {"d=1?e", "2"}}},
    {"key runs to last equals",
     "/x?a=b=c&d=",
     Entry::Url,
     "",
     "",
     "",
     80,
     "/x",
     "a=b=c&d=",
     "/x?a=b=c&d=",
     {{"a=b", "c"}, {"d", ""}}},
    {"keys stay escaped, values decode, plus stays",
     "/x?%41=1&k=%41%42&p=a+b%2b",
     Entry::Url,
     "",
     "",
     "",
     80,
     "/x",
     "%41=1&k=%41%42&p=a+b%2b",
     "/x?%41=1&k=%41%42&p=a+b%2b",
     {{"%41", "1"}, {"k", "AB"}, {"p", "a+b+"}}},
    {"escape gives any byte",
     "/x?k=%00%ff",
     Entry::Url,
     "",
     "",
     "",
     80,
     "/x",
     "k=%00%ff",
     "/x?k=%00%ff",
     {{"k", std::string("\0\xff", 2)}}},
    {"leading ampersand skipped",
     "/x?&a=1",
     Entry::Url,
     "",
     "",
     "",
     80,
     "/x",
     "&a=1",
     "/x?&a=1",
     {{"a", "1"}}},
    {"trailing ampersand yields nothing",
     "/x?a=1&",
     Entry::Url,
     "",
     "",
     "",
     80,
     "/x",
     "a=1&",
     "/x?a=1&",
     {{"a", "1"}}},
    {"key may start with equals",
     "/x?=a=b",
     Entry::Url,
     "",
     "",
     "",
     80,
     "/x",
     "=a=b",
     "/x?=a=b",
     {{"=a", "b"}}},
    {"query stops at a line feed",
     "/x?a=1\nb=2",
     Entry::Url,
     "",
     "",
     "",
     80,
     "/x",
     "a=1",
     "/x?a=1\nb=2",
     {{"a", "1"}}},
    {"short escape", "/x?k=%4", Entry::Url, "Invalid escape in URI"},
    {"escape at the very end", "/x?k=a%", Entry::Url, "Invalid escape in URI"},
    {"non-hex escape", "/x?k=%4g", Entry::Url, "Unexpected escape %4g"},
    {"empty item between ampersands", "/x?a=1&&b=2", Entry::Url, "Cannot parse query"},
    {"item without key", "/x?=x", Entry::Url, "Cannot parse query"},
    {"item without equals", "/x?a", Entry::Url, "Cannot parse query"},
    {"empty text", "", Entry::Url, "invalid url "},
    {"no scheme separator", "ftp//x", Entry::Url, "Invalid url ftp//x"},
    {"query without path", "?a=1", Entry::Path, "Cannot find path in URL"},
    {"relative text goes to the address parser", "?a=1", Entry::Url, "Invalid url ?a=1"},
    {"address",
     "FTP://Box:8282/p?q=1",
     Entry::Url,
     "",
     "ftp",
     "box",
     8282,
     "/p",
     "q=1",
     "/p?q=1",
     {{"q", "1"}}},
    // The rest after the host and port begins with "/"; nothing is taken from them.
    {"no path after the port", "http://host:8080", Entry::Full, "Invalid url http://host:8080"},
    {"no path after the host", "http://host", Entry::Full, "Invalid url http://host"},
    {"colon without digits", "http://host:/p", Entry::Full, "Invalid url http://host:/p"},
    {"query right after the host", "http://host?a=1", Entry::Full, "Invalid url http://host?a=1"},
    {"Latin-1 capitals lower-cased",
     "http://\xC0\xD7\xDE.X/p",
     Entry::Full,
     "",
     "http",
     "\xE0\xD7\xFE.x",
     80,
     "/p",
     "",
     "/p",
     {}},
    {"one-letter host has nothing to give", "http://h", Entry::Full, "Invalid url http://h"},
    {"empty host", "http:///x", Entry::Full, "Invalid url http:///x"},
    {"empty scheme", "://h/x", Entry::Full, "Invalid url ://h/x"},
    {"line feed in the rest", "http://h/x\ny", Entry::Full, "Invalid url http://h/x\ny"},
    {"port beyond any integer", "http://h:99999999999/x", Entry::Full,
     "Invalid url http://h:99999999999/x"},
    {"address with a bad query", "http://h/x?a", Entry::Full, "Cannot parse query"},
};

TEST(ParseUrl, SplitsEachCaseAsTheFixedPatternsDo) {
  for (const auto& c : urlCases) {
    SCOPED_TRACE(c.name);
    // A fresh object for each row keeps the fields of one parse out of the next.
    ParsedUrl url = newUrl();
    // Captures by reference, so the parse fills the url that is compared below.
    auto parse = [&] {
      switch (c.entry) {
        case Entry::Url:
          return parseUrl(c.input, url);
        case Entry::Full:
          return parseFullUrl(c.input, url);
        case Entry::Path:
          return parseUrlPath(c.input, url);
      }
    };
    if (!c.error.empty()) {
      try {
        parse();
        // Without this a row that expects an error would pass when nothing is thrown.
        ADD_FAILURE() << "parsed without error";
      } catch (const ProgramError& error) {
        EXPECT_EQ(c.error, error.message());
      }
      // After a failed parse only the message is checked, not what the url then holds.
      continue;
    }
    ASSERT_NO_THROW(parse());
    EXPECT_EQ(c.input, url.text);
    EXPECT_EQ(c.protocol, url.protocol);
    EXPECT_EQ(c.host, url.host);
    EXPECT_EQ(c.port, url.port);
    EXPECT_EQ(c.path, url.path);
    EXPECT_EQ(c.query, url.query);
    EXPECT_EQ(c.target, url.target);
    EXPECT_EQ(c.queries, bindingsOf(url));
  }
}

// A repeated key hides the earlier binding instead of replacing it: with k=1 and then k=2, lookup
// gives "2", and removing k once brings "1" back.
TEST(ParseUrl, RepeatedKeysStackAndUnstack) {
  ParsedUrl url = newUrl();
  parseUrl("/x?k=1&j=0&k=2", url);
  EXPECT_EQ((Bindings{{"k", "1"}, {"j", "0"}, {"k", "2"}}), bindingsOf(url));
  EXPECT_EQ("2", url.queries.lookup("k"));
  EXPECT_TRUE(url.queries.remove("k"));
  EXPECT_EQ("1", url.queries.lookup("k"));
  EXPECT_TRUE(url.queries.remove("k"));
  // For a missing key find gives null where lookup throws, and remove returns false.
  EXPECT_EQ(nullptr, url.queries.find("k"));
  EXPECT_THROW(url.queries.lookup("k"), NotFound);
  EXPECT_FALSE(url.queries.remove("k"));
  // Removing both bindings of k has left the one between them in place.
  EXPECT_EQ("0", url.queries.lookup("j"));
  // Keys are compared exactly.
  EXPECT_EQ(nullptr, url.queries.find("J"));
}

TEST(PrintUrl, ListsFieldsAndBindingsOnOneLine) {
  ParsedUrl address = newUrl();
  parseUrl("FTP://Box:8282/p?q=1&r=%41", address);
  // The printed value is the decoded one, so r=%41 appears as r=A, and the scheme and host are in
  // lower case.
  EXPECT_EQ("protocol=ftp,host=box,port=8282,path=/p,queries=q=1,r=A\n", printUrl(address));
  ParsedUrl root = newUrl();
  parseUrl("/", root);
  // The formatter's %a prints a url in this same form; empty fields keep their names.
  EXPECT_EQ("protocol=,host=,port=80,path=/,queries=\n", format("%a", root));
}

}  // namespace
}  // namespace vl
