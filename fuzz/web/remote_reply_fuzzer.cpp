// Feeds arbitrary bytes to the relay's reader of a remote reply header and checks what the
// relay would pass on: a header it accepts holds only well-formed lines, its content type is
// an album type or text, and reading fewer bytes of the same reply never decides otherwise.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "web/client.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

enum class Outcome { Incomplete, Refused, Accepted };

Outcome read(std::string_view bytes, vl::RemoteReplyHead& head, std::size_t& end) {
  try {
    end = vl::readRemoteHead(bytes, head);
  } catch (const vl::RelayRefused& refused) {
    check(refused.status() == 502);
    return Outcome::Refused;
  }
  return end == std::string_view::npos ? Outcome::Incomplete : Outcome::Accepted;
}

void checkAcceptedHeader(std::string_view header, const vl::RemoteReplyHead& head) {
  check(header.size() <= vl::maxRemoteHeaderSize);
  check(header.starts_with("HTTP/") && header.back() == '\n');
  check(head.status >= 0 && head.status <= 999);
  for (std::size_t at = 0, lines = 0; at < header.size(); ++lines) {
    auto end = header.find('\n', at);
    std::string_view line = header.substr(at, end - at);
    if (line.ends_with('\r')) line.remove_suffix(1);
    check(line.size() <= vl::maxRemoteHeaderLine && lines <= vl::maxRemoteHeaderLines + 1);
    for (char c : line) check(static_cast<unsigned char>(c) >= 32 || c == '\t');
    if (lines > 0 && !line.empty()) check(line[0] != ' ' && line[0] != '\t');
    at = end + 1;
  }
  for (char c : head.contentType) check(!(c >= 'A' && c <= 'Z') && c != '\r' && c != '\n');
  for (char c : head.contentLength) check(c >= '0' && c <= '9');
  std::string_view relayed = vl::relayedContentType(head.contentType);
  check(relayed == "text/plain" || relayed == head.contentType);
  check(relayed.find("html") == std::string_view::npos &&
        relayed.find("svg") == std::string_view::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  vl::RemoteReplyHead head;
  std::size_t end = 0;
  Outcome outcome = read(bytes, head, end);
  if (outcome == Outcome::Accepted) {
    check(end <= size);
    checkAcceptedHeader(bytes.substr(0, end), head);
    // The body is never read as header, and a header that arrives in pieces is the same.
    vl::RemoteReplyHead again;
    std::size_t againEnd = 0;
    check(read(bytes.substr(0, end), again, againEnd) == Outcome::Accepted && againEnd == end);
    check(again.status == head.status && again.contentType == head.contentType &&
          again.contentLength == head.contentLength);
    for (std::size_t cut : {end - 1, end / 2, std::size_t{0}}) {
      vl::RemoteReplyHead partial;
      std::size_t partialEnd = 0;
      check(read(bytes.substr(0, cut), partial, partialEnd) == Outcome::Incomplete);
    }
  } else if (outcome == Outcome::Refused) {
    // More bytes never make a refused header acceptable.
    std::string longer(bytes);
    longer += "\r\n\r\n";
    vl::RemoteReplyHead more;
    std::size_t moreEnd = 0;
    check(read(longer, more, moreEnd) == Outcome::Refused);
  }
  return 0;
}
