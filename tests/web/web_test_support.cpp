/*
 * Gives the web tests their client side over loopback: a port to listen on, a whole request and
 * reply in one call, and the escaping of text for a query. exchange sends, ends its sending side
 * and then relies on readAll to collect the reply until the server closes.
 */
#include "web_test_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <stdexcept>

#include "support/test_support.h"

namespace vl::testing {

// Binding to port 0 makes the kernel choose a port, which getsockname then reads back.
int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = loopback(0);
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd);
    throw std::runtime_error("no free port");
  }
  ::close(fd);
  return ntohs(address.sin_port);
}

std::string readAll(int fd) {
  std::string reply;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    // Zero is the end of input and a negative value an error; both return what has arrived so far.
    if (n <= 0) break;
    reply.append(buffer, static_cast<std::size_t>(n));
  }
  return reply;
}

std::string exchange(int port, std::string_view request) {
  int fd = connectTo(port);
  if (fd < 0) throw std::runtime_error("cannot connect");
  std::string_view rest = request;
  while (!rest.empty()) {
    ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    // A failed send does not stop the exchange, so a reply sent before the whole request was taken
    // can still be read.
    if (n <= 0) break;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  ::shutdown(fd, SHUT_WR);
  std::string reply = readAll(fd);
  ::close(fd);
  return reply;
}

std::string escaped(const std::string& address) {
  std::string out;
  // Unsigned, because isalnum requires it and a negative char would print as more than two hex
  // digits. For example, ":" becomes "%3A".
  for (unsigned char c : address) {
    if (std::isalnum(c) || c == '.' || c == '-' || c == '_') {
      out += static_cast<char>(c);
    } else {
      char code[4];
      std::snprintf(code, sizeof code, "%%%02X", c);
      out += code;
    }
  }
  return out;
}

}  // namespace vl::testing
