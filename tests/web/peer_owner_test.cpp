// The owner of a connection's peer socket, asked of the kernel for real loopback
// connections over IPv4 and IPv6, from this user and from another one.
#include "web/peer_owner.h"

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <chrono>
#include <cstring>
#include <thread>

#include "base/descriptor.h"
#include "base/errors.h"
#include "support/test_support.h"

namespace vl {
namespace {

/// A listener on the loopback address of one family, with a port of its own; `mapped`: an
/// IPv6 listener on the IPv4-mapped loopback address, whose clients are IPv4 sockets.
class Loopback {
 public:
  explicit Loopback(int family, bool mapped = false) : family_(family) {
    listener_ = UniqueFd(::socket(mapped ? AF_INET6 : family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_storage address = this->address(0);
    if (mapped) {
      sockaddr_in6 v6{};
      v6.sin6_family = AF_INET6;
      ::inet_pton(AF_INET6, "::ffff:127.0.0.1", &v6.sin6_addr);
      std::memcpy(&address, &v6, sizeof v6);
    }
    if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_.get(), 8) != 0) {
      throw std::runtime_error("no loopback listener");
    }
    socklen_t length = sizeof address;
    ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length);
    port_ =
        ntohs(!mapped && family == AF_INET ? reinterpret_cast<sockaddr_in&>(address).sin_port
                                           : reinterpret_cast<sockaddr_in6&>(address).sin6_port);
  }
  sockaddr_storage address(int port) const {
    sockaddr_storage address{};
    if (family_ == AF_INET) {
      auto& v4 = reinterpret_cast<sockaddr_in&>(address);
      v4.sin_family = AF_INET;
      v4.sin_port = htons(static_cast<std::uint16_t>(port));
      v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    } else {
      auto& v6 = reinterpret_cast<sockaddr_in6&>(address);
      v6.sin6_family = AF_INET6;
      v6.sin6_port = htons(static_cast<std::uint16_t>(port));
      v6.sin6_addr = in6addr_loopback;
    }
    return address;
  }
  /// A client socket connected to the listener (in this process).
  UniqueFd connectClient() const {
    UniqueFd client(::socket(family_, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_storage to = address(port_);
    if (::connect(client.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      throw std::runtime_error("cannot connect");
    }
    return client;
  }
  UniqueFd accept() const { return UniqueFd(::accept4(listener_.get(), nullptr, nullptr, 0)); }
  int port() const { return port_; }
  int family() const { return family_; }

 private:
  int family_;
  UniqueFd listener_;
  int port_ = 0;
};

TEST(PeerSocketOwner, IsThisUserForItsOwnClientsOverBothFamilies) {
  struct Case {
    int family;
    bool mapped;
  };
  for (Case c : {Case{AF_INET, false}, Case{AF_INET6, false}, Case{AF_INET, true}}) {
    Loopback loopback(c.family, c.mapped);
    UniqueFd client = loopback.connectClient();
    UniqueFd accepted = loopback.accept();
    EXPECT_EQ(std::optional<uid_t>(::geteuid()), peerSocketOwner(accepted.get())) << c.family;
    // The client's end, looked up from the other side, is owned the same way.
    EXPECT_EQ(std::optional<uid_t>(::geteuid()), peerSocketOwner(client.get())) << c.family;
  }
}

TEST(PeerSocketOwner, NobodyOnceThePeerHasClosedItsSocket) {
  Loopback loopback(AF_INET);
  UniqueFd client = loopback.connectClient();
  UniqueFd accepted = loopback.accept();
  client.reset();
  // The closed end lingers in the kernel without an owning file; it is nobody's, also
  // when this test runs as root, whose id the kernel reports for it.
  EXPECT_EQ(std::nullopt, peerSocketOwner(accepted.get()));
}

TEST(PeerSocketOwner, RaisesForASocketThatIsNotConnected) {
  UniqueFd lone(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  EXPECT_THROW(peerSocketOwner(lone.get()), SystemError);
}

/// Connects to the listener from a child process running as `uid` and keeps the
/// connection open until the parent writes to `hold`.
pid_t connectAsUser(const Loopback& loopback, unsigned uid, int hold) {
  pid_t child = ::fork();
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 ||
        ::setresuid(uid, uid, uid) != 0) {
      ::_exit(3);
    }
    int fd = ::socket(loopback.family(), SOCK_STREAM, 0);
    sockaddr_storage to = loopback.address(loopback.port());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) ::_exit(4);
    char byte;
    (void)!::read(hold, &byte, 1);
    ::_exit(0);
  }
  return child;
}

TEST(PeerSocketOwner, IsTheOtherUserForAClientOfAnotherUser) {
  auto uid = vl::testing::otherUserId();
  if (!uid) GTEST_SKIP() << "needs root to act as another user";
  for (int family : {AF_INET, AF_INET6}) {
    Loopback loopback(family);
    int hold[2];
    ASSERT_EQ(0, ::pipe(hold));
    pid_t child = connectAsUser(loopback, *uid, hold[0]);
    UniqueFd accepted = loopback.accept();
    EXPECT_EQ(std::optional<uid_t>(*uid), peerSocketOwner(accepted.get())) << family;
    (void)!::write(hold[1], "x", 1);
    ::close(hold[0]);
    ::close(hold[1]);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_EQ(0, WEXITSTATUS(status));
  }
}

}  // namespace
}  // namespace vl
