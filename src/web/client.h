// The HTTP/1.0 client that fetches remote albums, and the relay that hands a remote reply to
// the browser.
//
// One GET a fetch, on the thread of the request that asked for it; the socket is registered
// with that request's Connection. A relayed reply is passed on byte for byte but for one
// added header line, "Content-Security-Policy: sandbox", right after its status line: the
// relay serves remote bytes from the local server's own origin, whose actions read and write
// the user's files, so nothing a remote page carries may run as a script there.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "web/connection.h"

namespace vl {

/// Consumes the remote reply on `socket`, a connected socket whose reads wait at most the
/// fetch's time limit.
using ReplyHandler = std::function<void(Connection& connection, int socket)>;

/// How long a fetch waits on the remote server at each step: to connect to one address, and
/// for each piece of its reply.
inline constexpr std::chrono::seconds proxyTimeLimit{5};

/// Fetches `url` (an absolute "http://host[:port]/..." address) with one GET request and
/// gives the reply to `replyHandler`. Raises ProgramError "Invalid url %s", "Cannot find
/// server %s\n", "The named host (%s) does not have an address\n", "Cannot connect to server"
/// (with host and port in private mode) and "Timeout fetching %s\n" when the remote server
/// stays silent longer than `timeLimit`; the handler's other failures pass on.
void sendRequest(Connection& connection, std::string_view url, std::chrono::milliseconds timeLimit,
                 const ReplyHandler& replyHandler);

/// Relays the reply to a GET of `url` to the connection's output, with the sandbox line
/// added after its status line; writes nothing of its own otherwise.
void proxyUrl(Connection& connection, std::string_view url);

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
