// Relaying a remote album: the local server fetches an address from the remote album's own
// server and hands its reply on to the client.
#pragma once

#include <string>

#include "web/connection.h"

namespace vl {

/// Fetches `address` (an absolute http URL) and relays the remote reply, status line and
/// headers included, to the connection's output.
void proxyUrl(Connection& connection, const std::string& address);

}  // namespace vl
