#include "web/peer_owner.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "base/descriptor.h"
#include "base/errors.h"

namespace vl {
namespace {

// The netlink header is padded to this length before its payload.
constexpr std::size_t headerLength = NLMSG_ALIGN(sizeof(nlmsghdr));

struct DiagRequest {
  nlmsghdr header;
  inet_diag_req_v2 body;
};

/// Copies an address into the kernel's form (IPv4 in the first word, IPv6 whole).
void copyAddress(const sockaddr_storage& from, std::uint16_t& port, std::uint32_t (&to)[4]) {
  if (from.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(from);
    port = v4.sin_port;
    std::memcpy(&to[0], &v4.sin_addr, sizeof v4.sin_addr);
  } else {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(from);
    port = v6.sin6_port;
    std::memcpy(to, &v6.sin6_addr, sizeof v6.sin6_addr);
  }
}

/// The request for the one socket whose own address is `peer` and whose remote address is
/// `ours`: the peer's end of the connection. (An IPv4-mapped IPv6 pair is looked up among
/// the IPv4 sockets by the kernel itself.)
DiagRequest requestFor(const sockaddr_storage& ours, const sockaddr_storage& peer) {
  DiagRequest request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.header.nlmsg_flags = NLM_F_REQUEST;
  request.body.sdiag_family = static_cast<std::uint8_t>(ours.ss_family);
  request.body.sdiag_protocol = IPPROTO_TCP;
  request.body.idiag_states = ~0u;
  copyAddress(peer, request.body.id.idiag_sport, request.body.id.idiag_src);
  copyAddress(ours, request.body.id.idiag_dport, request.body.id.idiag_dst);
  request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  return request;
}

void addressesOf(int socket, sockaddr_storage& ours, sockaddr_storage& peer) {
  socklen_t length = sizeof ours;
  if (::getsockname(socket, reinterpret_cast<sockaddr*>(&ours), &length) != 0) {
    throwSystemError("getsockname", "");
  }
  length = sizeof peer;
  if (::getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &length) != 0) {
    throwSystemError("getpeername", "");
  }
  if (ours.ss_family != peer.ss_family ||
      (ours.ss_family != AF_INET && ours.ss_family != AF_INET6)) {
    throw SystemError(EAFNOSUPPORT, "getpeername", "");
  }
}

/// The owner in one reply message; none when the reply names no live socket.
std::optional<uid_t> ownerInReply(const char* reply, std::size_t length) {
  const auto* header = reinterpret_cast<const nlmsghdr*>(reply);
  if (length < sizeof *header || header->nlmsg_len > length) return std::nullopt;
  if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
      header->nlmsg_len < headerLength + sizeof(inet_diag_msg)) {
    return std::nullopt;  // NLMSG_ERROR: no such socket
  }
  inet_diag_msg message;
  std::memcpy(&message, reply + headerLength, sizeof message);
  // A socket in TIME_WAIT, or one whose process closed it, is reported with no inode and
  // the owner 0: that is nobody's, not root's.
  if (message.idiag_inode == 0 || message.idiag_state == TCP_TIME_WAIT) return std::nullopt;
  return static_cast<uid_t>(message.idiag_uid);
}

}  // namespace

namespace {

/// This thread's socket to the kernel's diagnostics, kept between questions: making one costs
/// more than the question itself. Each question gets exactly one answer, matched by its
/// sequence number.
class DiagSocket {
 public:
  std::optional<uid_t> ask(DiagRequest& request) {
    if (!fd_) {
      fd_ = UniqueFd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
      if (!fd_) throwSystemError("socket", "NETLINK_SOCK_DIAG");
    }
    request.header.nlmsg_seq = ++sequence_;
    try {
      return exchange(request);
    } catch (...) {
      fd_.reset();  // an answer may still be on its way; the next question gets a new socket
      throw;
    }
  }

 private:
  std::optional<uid_t> exchange(const DiagRequest& request) {
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd_.get(), &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel),
                 sizeof kernel) != static_cast<ssize_t>(sizeof request)) {
      throwSystemError("sendto", "NETLINK_SOCK_DIAG");
    }
    alignas(nlmsghdr) char reply[8192];
    ssize_t received;
    do {
      received = ::recv(fd_.get(), reply, sizeof reply, 0);
    } while (received < 0 && errno == EINTR);
    if (received < 0) throwSystemError("recv", "NETLINK_SOCK_DIAG");
    nlmsghdr header;
    if (static_cast<std::size_t>(received) < sizeof header) {
      throw SystemError(EPROTO, "recv", "NETLINK_SOCK_DIAG");
    }
    std::memcpy(&header, reply, sizeof header);
    if (header.nlmsg_seq != request.header.nlmsg_seq) {
      throw SystemError(EPROTO, "recv", "NETLINK_SOCK_DIAG");
    }
    return ownerInReply(reply, static_cast<std::size_t>(received));
  }

  UniqueFd fd_;
  std::uint32_t sequence_ = 0;
};

}  // namespace

std::optional<uid_t> peerSocketOwner(int socket) {
  sockaddr_storage ours{}, peer{};
  addressesOf(socket, ours, peer);
  DiagRequest request = requestFor(ours, peer);
  thread_local DiagSocket diag;
  return diag.ask(request);
}

}  // namespace vl
