// Feeds arbitrary bytes through a socket pair to readHeader and checks the table against a
// line-by-line model that runs the fixed patterns with a regular-expression engine.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <regex>
#include <string>

#include "base/errors.h"
#include "web/header.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

const std::regex getPattern("^GET ([^\\n]+) HTTP");
const std::regex headerPattern("^[ \\t]*([^ \\t:]+)[ \\t]*:[ \\t]*([^\\n]*)$");

std::vector<std::pair<std::string, std::string>> model(std::string_view bytes, bool& tooLarge) {
  std::vector<std::pair<std::string, std::string>> bindings;
  std::size_t consumed = 0;
  tooLarge = false;
  for (;;) {
    std::size_t end = bytes.find('\n');
    if (end == std::string_view::npos) {
      // An unfinished line is dropped, unless it is already too long.
      tooLarge = bytes.size() > vl::maxHeaderLine;
      return bindings;
    }
    std::string line(bytes.substr(0, end));
    bytes.remove_prefix(end + 1);
    if (line.size() > vl::maxHeaderLine || (consumed += line.size() + 1) > vl::maxHeaderSize) {
      tooLarge = true;
      return bindings;
    }
    if (line.empty() || line[0] == '\r') return bindings;
    if (line.back() == '\r') line.pop_back();
    std::smatch match;
    if (line.size() <= 400 && std::regex_search(line, match, getPattern)) {
      bindings.emplace_back("GET", match[1].str());
    } else if (line.size() <= 400 && std::regex_search(line, match, headerPattern)) {
      bindings.emplace_back(match[1].str(), match[2].str());
    } else if (line.size() <= 400) {
      continue;
    } else {
      return {};  // too long for the model's engine: not compared
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return 0;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // Fuzz inputs are far smaller than a socket buffer, so one send never blocks.
  if (::send(ends[1], bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(size)) {
    ::close(ends[0]);
    ::close(ends[1]);
    return 0;
  }
  ::shutdown(ends[1], SHUT_WR);
  bool refused = false;
  vl::HeaderTable header;
  try {
    header = vl::readHeader(ends[0]);
  } catch (const vl::HeaderTooLarge&) {
    refused = true;
  }
  ::close(ends[0]);
  ::close(ends[1]);
  bool tooLarge = false;
  auto expected = model(bytes, tooLarge);
  check(refused == tooLarge);
  if (!refused && (size <= 400 || !expected.empty())) {
    check(expected ==
          std::vector<std::pair<std::string, std::string>>(header.begin(), header.end()));
  }
  return 0;
}
