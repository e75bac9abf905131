#include "web/client.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "control/errors.h"
#include "control/log.h"
#include "control/settings.h"

namespace vl {
namespace {

constexpr std::string_view sandboxLine = "Content-Security-Policy: sandbox\r\n";
/// The blocked-retry budget of the relay's copy.
constexpr int proxyBlockedRetries = 5;

int milliseconds(std::chrono::milliseconds duration) {
  return static_cast<int>(duration.count());
}

/// Waits until `fd` has `events` ready or `limit` passes; false when it passed.
bool waitFor(int fd, short events, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd entry{fd, events, 0};
    int ready = ::poll(&entry, 1, std::max(0, milliseconds(left)));
    if (ready > 0) return true;
    if (ready == 0) return false;
    if (errno != EINTR) throwSystemError("poll", "");
  }
}

/// The socket was made non-blocking for its connect; it reads and writes blocking.
void setBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    throwSystemError("fcntl", "");
  }
}

void setTimeouts(int fd, std::chrono::milliseconds limit) {
  timeval timeout{};
  timeout.tv_sec = static_cast<time_t>(limit.count() / 1000);
  timeout.tv_usec = static_cast<suseconds_t>(limit.count() % 1000 * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
}

/// One connect attempt of a non-blocking socket that gives up after `limit`; raises the
/// attempt's SystemError.
void connectWithin(int fd, const SocketAddress& address, std::chrono::milliseconds limit) {
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address.address), address.length) != 0) {
    if (errno != EINPROGRESS) throwSystemError("connect", "");
    if (!waitFor(fd, POLLOUT, limit)) throw SystemError(ETIMEDOUT, "connect", "");
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
      throwSystemError("getsockopt", "");
    }
    if (error != 0) throw SystemError(error, "connect", "");
  }
  setBlocking(fd);
}

/// True for the errors of a peer that went away, which end a relay quietly.
bool isReset(int code) {
  return code == ECONNRESET || code == ECONNABORTED || code == EPIPE;
}

/// Relays the remote reply's first line, then the sandbox line, then everything else. The
/// first line is passed on as it arrives, so a reply with none is relayed unchanged.
void relayWithSandboxLine(int socket, int output, std::chrono::milliseconds waitLimit) {
  char buffer[4096];
  try {
    for (;;) {
      if (!waitFor(socket, POLLIN, waitLimit)) throw NotFound();
      ssize_t n = ::recv(socket, buffer, sizeof buffer, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throwSystemError("read", "");
      if (n == 0) return;
      std::string_view piece(buffer, static_cast<std::size_t>(n));
      auto lineEnd = piece.find('\n');
      if (lineEnd == std::string_view::npos) {
        writeRaw(output, piece);
        continue;
      }
      std::string head(piece.substr(0, lineEnd + 1));
      head += sandboxLine;
      head += piece.substr(lineEnd + 1);
      writeRaw(output, head);
      break;
    }
  } catch (const SystemError& error) {
    if (!isReset(error.code())) throw;
    if (debugAt(1)) log("Client has reset the connection\n");
    return;
  }
  copyStream(socket, output, proxyBlockedRetries, waitLimit);
}

}  // namespace

std::string requestText(const ParsedUrl& url) {
  // The request line has the absolute form, whose authority a server compares with the Host
  // line (lighttpd refuses the request when they differ), so Host names a port other than 80.
  std::string host = url.host;
  if (url.port != 80) host += ":" + std::to_string(url.port);
  return "GET " + url.text + " HTTP/1.0\r\nUser-Agent: Skiffer\r\nHost: " + host +
         "\r\nConnection: close\r\n\r\n";
}

std::vector<SocketAddress> resolveHost(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  int status = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (status == EAI_NODATA || status == EAI_ADDRFAMILY) {
    fail("The named host (%s) does not have an address\n", host);
  }
  if (status != 0) fail("Cannot find server %s\n", host);
  std::vector<SocketAddress> addresses;
  for (addrinfo* entry = found; entry; entry = entry->ai_next) {
    SocketAddress address;
    if (entry->ai_addrlen > sizeof address.address) continue;
    std::memcpy(&address.address, entry->ai_addr, entry->ai_addrlen);
    address.length = entry->ai_addrlen;
    auto networkPort = htons(static_cast<std::uint16_t>(port));
    if (entry->ai_family == AF_INET) {
      reinterpret_cast<sockaddr_in*>(&address.address)->sin_port = networkPort;
    } else if (entry->ai_family == AF_INET6) {
      reinterpret_cast<sockaddr_in6*>(&address.address)->sin6_port = networkPort;
    } else {
      continue;
    }
    addresses.push_back(address);
  }
  ::freeaddrinfo(found);
  if (addresses.empty()) fail("The named host (%s) does not have an address\n", host);
  return addresses;
}

std::shared_ptr<RegisteredDescriptor> connectToFirst(Connection& connection,
                                                     const std::vector<SocketAddress>& addresses,
                                                     std::chrono::milliseconds timeLimit) {
  for (const auto& address : addresses) {
    int fd = ::socket(address.address.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK,
                      IPPROTO_TCP);
    if (fd < 0) {
      if (debugAt(1)) log("connect failed with %a\n", SystemError(errno, "socket", ""));
      continue;
    }
    auto registered = registerDescriptor(connection, fd);
    try {
      connectWithin(fd, address, timeLimit);
      setTimeouts(fd, timeLimit);
      return registered;
    } catch (const SystemError& error) {
      if (debugAt(1)) log("connect failed with %a\n", error);
      closeOnce(*registered);
    }
  }
  return nullptr;
}

void sendRequest(Connection& connection, std::string_view url, std::chrono::milliseconds timeLimit,
                 const ReplyHandler& replyHandler) {
  ParsedUrl parsed = newUrl();
  parseFullUrl(url, parsed);
  if (debugAt(4)) log("Sending request url: %a\n", parsed);
  auto addresses = resolveHost(parsed.host, parsed.port);
  try {
    auto socket = connectToFirst(connection, addresses, timeLimit);
    if (!socket) {
      if (settings().privateMode) {
        fail("Cannot connect to server %s on port %d", parsed.host, parsed.port);
      }
      fail("Cannot connect to server");
    }
    if (debugAt(4)) log("Sending GET %s\n", parsed.text);
    // One write: the same bytes as a write a line, without a packet for each.
    writeRaw(socket->fd.get(), requestText(parsed));
    if (debugAt(4)) log("Now processing the request\n");
    try {
      replyHandler(connection, socket->fd.get());
    } catch (const NotFound&) {
      if (debugAt(1)) log("Proxy forward timed out\n");
      fail("Timeout fetching %s\n", parsed.text);
    } catch (const SystemError& error) {
      if (error.code() == EAGAIN || error.code() == EWOULDBLOCK) {
        if (debugAt(1)) log("Proxy forward timed out\n");
        fail("Timeout fetching %s\n", parsed.text);
      }
      if (debugAt(1)) log("Request forward failed\n");
      throw;
    } catch (...) {
      if (debugAt(1)) log("Request forward failed\n");
      throw;
    }
    if (debugAt(1)) log("Proxy finished\n");
    closeOnce(*socket);
  } catch (const std::exception& error) {
    if (debugAt(1)) log("Request failed with %a\n", error);
    throw;
  }
}

void proxyUrl(Connection& connection, std::string_view url) {
  sendRequest(connection, url, proxyTimeLimit, [](Connection& relayed, int socket) {
    relayWithSandboxLine(socket, relayed.output, proxyTimeLimit);
  });
}

}  // namespace vl
