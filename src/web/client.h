// The HTTP/1.0 client that fetches remote albums, and the relay that hands a remote reply to
// the browser.
//
// One GET a fetch, on the thread of the request that asked for it; the socket is registered
// with that request's Connection.
//
// The relay serves remote bytes from the local server's own origin, whose actions read and
// write the user's files. So what a remote album sends is data only: the relay writes a
// header of its own, keeps of the remote's only the status, the content type (album file
// types only, never HTML) and the length, marks every reply sandboxed and not to be
// sniffed, follows no redirect and passes none on, and fetches nothing but what an album
// page asks of a remote album: never this server itself, never a relayed address again.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "web/connection.h"

namespace vl {

/// Consumes the remote reply on `socket`, a connected socket whose reads wait at most the
/// fetch's time limit.
using ReplyHandler = std::function<void(Connection& connection, int socket)>;

/// How long a fetch waits on the remote server at each step: to connect to one address, and
/// for each piece of its reply. 5 s; tests that wait for a silent server shorten it.
std::chrono::milliseconds proxyTimeLimit();
void setProxyTimeLimit(std::chrono::milliseconds limit);

/// Fetches `url` (an absolute "http://host[:port]/..." address) with one GET request and
/// gives the reply to `replyHandler`. Raises ProgramError "Invalid url %s", "Cannot find
/// server %s\n", "The named host (%s) does not have an address\n", "Cannot connect to server"
/// (with host and port in private mode) and "Timeout fetching %s\n" when the remote server
/// stays silent longer than `timeLimit`; the handler's other failures pass on.
void sendRequest(Connection& connection, std::string_view url, std::chrono::milliseconds timeLimit,
                 const ReplyHandler& replyHandler);

/// Relays the reply to a GET of `url` to the connection's output under a header of the
/// relay's own. An address the relay does not fetch, a remote reply it does not pass on and
/// a relay beyond `maxRelaysAtOnce` get a reply of the relay's own instead (a PageReply
/// that says why, with a status other than 200); the failures of sendRequest pass on.
void proxyUrl(Connection& connection, std::string_view url);

/// Relays running at once; one more waits `relaySlotWait` for a slot, then is refused.
inline constexpr int maxRelaysAtOnce = 64;
inline constexpr std::chrono::milliseconds relaySlotWait{2000};

/// Bounds of the remote reply header the relay reads: a line (without its line end), the
/// header lines after the status line, and the whole header with its blank line.
inline constexpr std::size_t maxRemoteHeaderLine = 4096;
inline constexpr std::size_t maxRemoteHeaderLines = 64;
inline constexpr std::size_t maxRemoteHeaderSize = 16384;

/// Why the relay answers on its own instead of relaying: the status it answers with and
/// the message for the album page.
class RelayRefused : public MessageError {
 public:
  RelayRefused(int status, std::string message)
      : MessageError(std::move(message)), status_(status) {}
  std::string_view kindName() const noexcept override { return "RelayRefused"; }
  int status() const noexcept { return status_; }

 private:
  int status_;
};

/// What the relay keeps of a remote reply's header.
struct RemoteReplyHead {
  int status = 0;
  /// The media type, lower-cased and without parameters; "" when the remote named none.
  std::string contentType;
  /// Decimal digits; "" when the remote gave none, or lengths that disagree.
  std::string contentLength;
};

/// Reads the status line and header lines at the start of `bytes` into `head`: gives the
/// offset just past the blank line that ends them, or npos while more bytes may complete
/// them. Lines end in LF or CR LF. Raises RelayRefused (502) for a header the relay does
/// not pass on: no "HTTP/x.y nnn" status line, a folded line (one that begins with a space
/// or tab), a CR or other control character inside a line, a header line that is not a
/// name, a colon and a value, or more than the bounds allow.
std::size_t readRemoteHead(std::string_view bytes, RemoteReplyHead& head);

/// The content type a relayed reply carries for the remote's `mediaType`: the album's
/// image types as they are, "text/plain" for everything else.
std::string_view relayedContentType(std::string_view mediaType);

/// Raises RelayRefused unless `url` is something an album page asks of a remote album: an
/// http address, without control characters, whose path ends in "photocatalogue.js" or an
/// image file (no query), or in "vlserver.cgi" with only relayed actions in its query;
/// never with a "." or ".." segment, nor a segment that is itself a relayed address.
void checkRelayAddress(std::string_view url);

/// The request a fetch of `url` sends: the request line with the whole address as given,
/// the agent, the lower-cased host (with its port unless that is 80), and "Connection: close".
std::string requestText(const ParsedUrl& url);

/// One address the resolver gave, with the port already set.
struct SocketAddress {
  sockaddr_storage address{};
  socklen_t length = 0;
};

/// Every address of `host` (IPv6 and IPv4) in the resolver's order, each with `port`.
std::vector<SocketAddress> resolveHost(const std::string& host, int port);

/// Connects a socket, registered with the connection, to the first of `addresses` that
/// accepts within `timeLimit`; null when none does (the log has each attempt's failure).
std::shared_ptr<RegisteredDescriptor> connectToFirst(Connection& connection,
                                                     const std::vector<SocketAddress>& addresses,
                                                     std::chrono::milliseconds timeLimit);

}  // namespace vl
