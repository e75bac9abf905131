#include "web/url.h"

#include "base/errors.h"
#include "base/log.h"

namespace vl {

// The URL grammar is small and fixed, so it is matched by hand: each function below takes
// exactly the split that a greedy, first-match backtracking matcher would take for its
// pattern, without compiling a pattern on every request.

void TextMultimap::add(std::string key, std::string value) {
  bindings_.emplace_back(std::move(key), std::move(value));
}

const std::string* TextMultimap::find(std::string_view key) const {
  for (auto binding = bindings_.rbegin(); binding != bindings_.rend(); ++binding) {
    if (binding->first == key) return &binding->second;
  }
  return nullptr;
}

const std::string& TextMultimap::lookup(std::string_view key) const {
  const std::string* value = find(key);
  if (!value) throw NotFound();
  return *value;
}

bool TextMultimap::remove(std::string_view key) {
  for (auto binding = bindings_.rbegin(); binding != bindings_.rend(); ++binding) {
    if (binding->first == key) {
      bindings_.erase(std::next(binding).base());
      return true;
    }
  }
  return false;
}

ParsedUrl newUrl() {
  return ParsedUrl{};
}

namespace {

constexpr auto npos = std::string_view::npos;

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// One query item, "\(.+\)=\(.*\)" at its start: the key runs to the last "=" of the first
// line that has at least one character before it.
void addQueryItem(std::string_view item, QueryTable& queries) {
  std::string_view line = item.substr(0, item.find('\n'));
  std::size_t equals = line.rfind('=');
  if (equals == npos || equals == 0) fail("Cannot parse query");
  queries.add(std::string(line.substr(0, equals)), unescapeUri(line.substr(equals + 1)));
}

}  // namespace

void parseUrl(std::string_view text, ParsedUrl& url) {
  if (text.empty()) fail("invalid url %s", text);
  if (text[0] == '/') {
    parseUrlPath(text, url);
  } else {
    parseFullUrl(text, url);
  }
}

// "^\([^:]+\)://\([^:/]+\)\(:\([0-9]+\)\)?\(/.*\)$" over the whole text. The rest must
// begin with "/": with any other first character the host or the port would give characters
// back to it, and "http://host:8080" would name port 808 and the path "0".
void parseFullUrl(std::string_view text, ParsedUrl& url) {
  const std::size_t size = text.size();
  std::size_t colon = text.find(':');
  if (colon == npos || colon == 0 || text.substr(colon, 3) != "://") fail("Invalid url %s", text);
  const std::size_t hostStart = colon + 3;
  std::size_t hostEnd = text.find_first_of(":/", hostStart);
  if (hostEnd == npos || hostEnd == hostStart) fail("Invalid url %s", text);
  std::size_t portEnd = npos;
  if (text[hostEnd] == ':') {
    portEnd = hostEnd + 1;
    while (portEnd < size && isDigit(text[portEnd])) ++portEnd;
    if (portEnd == hostEnd + 1) fail("Invalid url %s", text);
  }
  const std::size_t restStart = portEnd == npos ? hostEnd : portEnd;
  if (restStart >= size || text[restStart] != '/' || text.find('\n', restStart) != npos) {
    fail("Invalid url %s", text);
  }

  url.protocol = lowerCase(text.substr(0, colon));
  url.host = lowerCase(text.substr(hostStart, hostEnd - hostStart));
  if (portEnd != npos) {
    long long port = 0;
    for (std::size_t i = hostEnd + 1; i < portEnd; ++i) {
      port = port * 10 + (text[i] - '0');
      // A port beyond any integer is no address at all.
      if (port > 0x7fffffff) fail("Invalid url %s", text);
    }
    url.port = static_cast<int>(port);
  }
  parseUrlPath(text.substr(restStart), url);
  url.text = std::string(text);
}

// "\([^?]+\)\(\?\(.+\)\)?" at the start, then the query items split at "&".
void parseUrlPath(std::string_view text, ParsedUrl& url) {
  std::size_t question = text.find('?');
  std::size_t pathEnd = question == npos ? text.size() : question;
  if (pathEnd == 0) fail("Cannot find path in URL");
  url.text = std::string(text);
  url.target = url.text;
  url.path = std::string(text.substr(0, pathEnd));
  url.query.clear();
  if (question != npos && question + 1 < text.size() && text[question + 1] != '\n') {
    std::size_t queryEnd = text.find('\n', question + 1);
    url.query =
        std::string(text.substr(question + 1, queryEnd == npos ? npos : queryEnd - question - 1));
  }

  std::string_view rest = url.query;
  if (!rest.empty() && rest[0] == '&') rest.remove_prefix(1);
  while (!rest.empty()) {
    std::size_t ampersand = rest.find('&');
    addQueryItem(rest.substr(0, ampersand), url.queries);
    if (ampersand == npos) break;
    rest.remove_prefix(ampersand + 1);
  }
}

std::string unescapeUri(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c != '%') {
      out += c;
      continue;
    }
    if (text.size() - i - 1 < 2) fail("Invalid escape in URI");
    int high = hexValue(text[i + 1]);
    int low = hexValue(text[i + 2]);
    if (high < 0 || low < 0) fail("Unexpected escape %%%s", text.substr(i + 1, 2));
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return out;
}

std::string printUrl(const ParsedUrl& url) {
  std::string queries;
  bool first = true;
  for (const auto& [key, value] : url.queries) {
    if (!first) queries += ',';
    first = false;
    queries += key;
    queries += '=';
    queries += value;
  }
  return format("protocol=%s,host=%s,port=%d,path=%s,queries=@[%a@]\n", url.protocol, url.host,
                url.port, url.path, queries);
}

}  // namespace vl
