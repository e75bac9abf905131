// The local HTTP server: the accept loop on the loopback address and one task per
// connection, which reads the request and hands it to a router.
#pragma once

#include <chrono>
#include <functional>

#include "web/connection.h"

namespace vl {

/// Answers one request: `connection.url` is filled, `output` is the socket and no header
/// has been sent. Errors it raises are logged and end the connection.
using Router = std::function<void(Connection&)>;

/// Binds 127.0.0.1 and serverPort and answers connections for ever. Exits the process with
/// status 1 when the port is taken (another copy runs); other failures (a bind refused for
/// another reason among them, logged with that reason) are raised.
[[noreturn]] void serveForever(const Router& router);

/// Reads one request from `socket`, answers it through `router` (or refuses it) and closes
/// everything the connection opened. Never raises.
void handleConnection(const Router& router, int socket);

/// Runs `task` on `socket` on a thread of its own, never joined, or on the calling thread in
/// single-threaded mode. The thread is one whose previous connection has ended and that
/// waits for another (for a few seconds), or a new one when none waits. serveForever bounds
/// how many run at once (setConnectionLimit).
/// Raises std::system_error when a new thread is needed and cannot be created.
void startConnectionTask(const std::function<void(int)>& task, int socket);

/// 0 in single-threaded mode, otherwise the calling thread's number (0 for the main thread,
/// then 1, 2, ... in the order connection threads were started). For log lines.
int threadNumber();

/// Connections whose peer socket belongs to another user (or to nobody the kernel can
/// name) are refused with 403 Forbidden. On unless turned off; only the web benchmark turns
/// it off, to measure what the check costs.
void setSameUserCheck(bool on);

/// How long a connection may take to send its whole header, however it trickles in (10
/// seconds unless changed; a test server shortens it). The connection is then closed.
void setHeaderTimeout(std::chrono::milliseconds timeout);
std::chrono::milliseconds headerTimeout();

/// How many connections serveForever answers at once (256 unless changed); beyond it new
/// connections wait in the listen queue until one ends.
void setConnectionLimit(int limit);

}  // namespace vl
