/*
 * Listens on a socket and has one acceptor thread hand each connection to a new thread, which
 * reads a request, records it and then replies, keeps silent or closes. The threads share a stop
 * flag, which their waiting loops check, and a mutex that guards the recorded requests.
 */
#include "remote_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

namespace vl::testing {

using namespace std::chrono_literals;

RemoteServer::RemoteServer(const std::string& address, int port, Answer answer, std::string reply,
                           std::vector<std::string> replyPieces)
    : answer_(answer), reply_(std::move(reply)), pieces_(std::move(replyPieces)) {
  // Large enough for either address family; `length` keeps the size of the one in use.
  sockaddr_storage storage{};
  socklen_t length;
  if (address.find(':') != std::string::npos) {
    auto* six = reinterpret_cast<sockaddr_in6*>(&storage);
    six->sin6_family = AF_INET6;
    six->sin6_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET6, address.c_str(), &six->sin6_addr);
    length = sizeof *six;
  } else {
    auto* four = reinterpret_cast<sockaddr_in*>(&storage);
    four->sin_family = AF_INET;
    four->sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, address.c_str(), &four->sin_addr);
    length = sizeof *four;
  }
  fd_ = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // getsockname overwrites `storage` with the bound address, so a requested port 0 becomes the
  // port the system chose. If any step fails, no thread starts and `listening()` is false.
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&storage), length) != 0 || ::listen(fd_, 64) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&storage), &length) != 0) {
    ::close(fd_);
    fd_ = -1;
    return;
  }
  port_ = ntohs(storage.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port
                                              : reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

RemoteServer::~RemoteServer() {
  stop_ = true;
  // The acceptor is joined first because it alone adds to `served_`; after that the list no longer
  // changes while it is walked.
  if (acceptor_.joinable()) acceptor_.join();
  for (auto& thread : served_) thread.join();
  if (fd_ >= 0) ::close(fd_);
}

std::string RemoteServer::received() {
  std::lock_guard lock(mutex_);
  return received_;
}

void RemoteServer::acceptLoop() {
  while (!stop_) {
    pollfd entry{fd_, POLLIN, 0};
    // The 20 ms limit lets the loop notice `stop_` when no one connects.
    if (::poll(&entry, 1, 20) <= 0) continue;
    int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    // Counted before the request is read, so connections left in silence count too.
    ++connections_;
    served_.emplace_back([this, client] { serve(client); });
  }
}

void RemoteServer::serve(int client) {
  std::string request = readRequest(client);
  {
    std::lock_guard lock(mutex_);
    received_ += request;
  }
  auto sendAll = [client](std::string_view rest) {
    while (!rest.empty()) {
      // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a signal that
      // would end the test program.
      ssize_t n = ::send(client, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  };
  if (answer_ == Answer::Reply) {
    for (const auto& piece : pieces_) {
      sendAll(piece);
      std::this_thread::sleep_for(100ms);
    }
    sendAll(reply_);
  }
  while (answer_ == Answer::Silence && !stop_) std::this_thread::sleep_for(20ms);
  ::close(client);
}

std::string RemoteServer::readRequest(int client) {
  std::string request;
  char buffer[4096];
  auto deadline = std::chrono::steady_clock::now() + 5s;
  // Reading ends at the blank line after the header, without waiting for a body. On a close, a
  // stop or the 5 second limit, the part read so far is returned.
  while (request.find("\r\n\r\n") == std::string::npos && !stop_ &&
         std::chrono::steady_clock::now() < deadline) {
    pollfd entry{client, POLLIN, 0};
    if (::poll(&entry, 1, 50) <= 0) continue;
    ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    request.append(buffer, static_cast<std::size_t>(n));
  }
  return request;
}

}  // namespace vl::testing
