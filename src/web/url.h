// Request targets and absolute URLs, parsed into a record with the decoded query bindings.
//
// Query values are %-decoded on the way in; keys stay exactly as written. Nothing here
// encodes: every URL the program builds elsewhere is plain concatenation.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/text.h"

namespace vl {

/// A multimap from text to text: adding a bound key adds a second binding, a look-up gives
/// the most recent one, a removal uncovers the one before. Iteration visits every binding in
/// the order they were added.
class TextMultimap {
 public:
  using Binding = std::pair<std::string, std::string>;
  using const_iterator = std::vector<Binding>::const_iterator;

  void add(std::string key, std::string value);
  /// The most recent binding of `key`, or nullptr when it has none.
  const std::string* find(std::string_view key) const;
  /// The most recent binding of `key`; raises NotFound when it has none.
  const std::string& lookup(std::string_view key) const;
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  /// Removes the most recent binding of `key`; false when there was none.
  bool remove(std::string_view key);

  std::size_t size() const { return bindings_.size(); }
  bool empty() const { return bindings_.empty(); }
  const_iterator begin() const { return bindings_.begin(); }
  const_iterator end() const { return bindings_.end(); }

 private:
  // Tables here hold a handful of bindings; a vector searched from its end keeps the
  // most-recent-first rule trivially and beats hashing at that size.
  std::vector<Binding> bindings_;
};

using QueryTable = TextMultimap;

struct ParsedUrl {
  /// The whole text given to the parser; "" until a path has been found in it.
  std::string text;
  std::string protocol;
  std::string host;
  int port = 80;
  /// Everything before the first "?", escapes kept.
  std::string path;
  /// The raw text after the first "?", or "".
  std::string query;
  /// The path-and-query text exactly as received.
  std::string target;
  /// Keys as written, values decoded.
  QueryTable queries;
};

ParsedUrl newUrl();

/// A request target (starting with "/") or an absolute URL. Raises ProgramError.
void parseUrl(std::string_view text, ParsedUrl& url);
/// An absolute URL "scheme://host[:port]rest". Raises ProgramError "Invalid url %s".
void parseFullUrl(std::string_view text, ParsedUrl& url);
/// A path with an optional query. Raises ProgramError.
void parseUrlPath(std::string_view text, ParsedUrl& url);

/// Decodes %XX escapes ("+" stays "+"). Raises ProgramError on a short or non-hex escape.
std::string unescapeUri(std::string_view text);

/// The log form of a URL, ending with a newline.
std::string printUrl(const ParsedUrl& url);
inline std::string printValue(const ParsedUrl& url) {
  return printUrl(url);
}

}  // namespace vl
