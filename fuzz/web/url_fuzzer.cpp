// Parses arbitrary texts as request targets and addresses, and checks every split against
// a backtracking regular-expression engine running the same fixed patterns.
#include <cstdint>
#include <cstdlib>
#include <regex>
#include <string>

#include "base/errors.h"
#include "web/url.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

// "." of the patterns is any byte but a line feed.
const std::regex fullPattern("^([^:]+)://([^:/]+)(:([0-9]+))?(/[^\\n]*)$");
const std::regex pathPattern("([^?]+)(\\?([^\\n]+))?");
const std::regex itemPattern("([^\\n]+)=([^\\n]*)");

struct Outcome {
  bool failed = false;
  std::string message;
  vl::ParsedUrl url;
};

template <class Parse>
Outcome attempt(Parse parse) {
  Outcome outcome;
  try {
    parse(outcome.url);
  } catch (const vl::ProgramError& error) {
    outcome.failed = true;
    outcome.message = error.message();
  }
  return outcome;
}

// What the path pattern and the item pattern make of a path-and-query text, given that
// parseUrlPath reported no error.
void checkPath(const std::string& text, const vl::ParsedUrl& url) {
  std::smatch match;
  check(std::regex_search(text, match, pathPattern, std::regex_constants::match_continuous));
  check(url.path == match[1].str());
  check(url.query == (match[3].matched ? match[3].str() : std::string()));
  check(url.target == text);
  std::string_view rest = url.query;
  if (!rest.empty() && rest[0] == '&') rest.remove_prefix(1);
  auto binding = url.queries.begin();
  while (!rest.empty()) {
    std::size_t ampersand = rest.find('&');
    std::string item(rest.substr(0, ampersand));
    std::smatch parts;
    check(std::regex_search(item, parts, itemPattern, std::regex_constants::match_continuous));
    check(binding != url.queries.end());
    check(binding->first == parts[1].str());
    check(binding->second == vl::unescapeUri(parts[2].str()));
    ++binding;
    if (ampersand == std::string_view::npos) break;
    rest.remove_prefix(ampersand + 1);
  }
  check(binding == url.queries.end());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  Outcome any = attempt([&](vl::ParsedUrl& url) { vl::parseUrl(text, url); });
  Outcome full = attempt([&](vl::ParsedUrl& url) { vl::parseFullUrl(text, url); });
  Outcome path = attempt([&](vl::ParsedUrl& url) { vl::parseUrlPath(text, url); });
  if (!path.failed) checkPath(text, path.url);
  // The regex engine recurses per character; keep its inputs short.
  if (size > 400) return 0;

  std::smatch match;
  bool fullMatches = std::regex_search(text, match, fullPattern);
  if (!fullMatches) {
    check(full.failed && full.message == "Invalid url " + text);
  } else if (!full.failed) {
    check(full.url.protocol == vl::lowerCase(match[1].str()));
    check(full.url.host == vl::lowerCase(match[2].str()));
    check(full.url.port == (match[4].matched ? std::stoi(match[4].str()) : 80));
    check(full.url.text == text);
    checkPath(match[5].str(), full.url);
  } else {
    // Only the rest may fail, or a port no integer can hold.
    check(full.message != "Invalid url " + text || (match[4].matched && match[4].str().size() > 9));
  }

  std::smatch pathMatch;
  bool pathMatches =
      std::regex_search(text, pathMatch, pathPattern, std::regex_constants::match_continuous);
  if (!pathMatches) check(path.failed && path.message == "Cannot find path in URL");

  // parseUrl is one of the two by the first character.
  const Outcome& chosen = !text.empty() && text[0] == '/' ? path : full;
  if (text.empty()) {
    check(any.failed && any.message == "invalid url ");
  } else {
    check(any.failed == chosen.failed && any.message == chosen.message);
    if (!any.failed) check(vl::printUrl(any.url) == vl::printUrl(chosen.url));
  }
  return 0;
}
