// What the web tests share: real client sockets (and, through test_support.h, the log).
#pragma once

#include <string>
#include <string_view>

#include "support/test_support.h"

namespace vl::testing {

/// A port on 127.0.0.1 that nothing listened on a moment ago.
int freePort();
/// Everything the peer sends until it closes (or the receive timeout passes).
std::string readAll(int fd);
/// Connects, sends `request`, ends the sending side and gives the whole reply.
std::string exchange(int port, std::string_view request);
/// The %-escaped form of an address, as the album page puts a remote album into a path.
std::string escaped(const std::string& address);

}  // namespace vl::testing
