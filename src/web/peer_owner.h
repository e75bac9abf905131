// Who is at the other end of an accepted loopback connection.
//
// The kernel's socket diagnostics (netlink NETLINK_SOCK_DIAG, inet_diag) are asked for the
// peer's own socket, found by the connection's two addresses and ports; its owner is the
// user who created it. Nothing the peer sends is trusted for this. IPv4 and IPv6 (an IPv4
// peer of a dual-stack socket included).
#pragma once

#include <sys/types.h>

#include <optional>

namespace vl {

/// The user id that owns the peer socket of the connected TCP socket `socket`, or none when
/// the kernel cannot name it (the peer socket is gone, closed by its process, or lives in
/// another network namespace). Raises SystemError when the question cannot be asked.
std::optional<uid_t> peerSocketOwner(int socket);

}  // namespace vl
