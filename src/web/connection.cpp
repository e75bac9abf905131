#include "web/connection.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "control/errors.h"
#include "control/log.h"

namespace vl {

Connection::~Connection() {
  runCleanups(*this);
}

std::unique_ptr<Connection> newConnection(int output) {
  return std::make_unique<Connection>(output);
}

std::shared_ptr<RegisteredDescriptor> registerDescriptor(Connection& connection, int fd) {
  auto registered = std::make_shared<RegisteredDescriptor>();
  registered->fd = fd;
  addCleanup(connection, [registered] { closeOnce(*registered); });
  return registered;
}

void closeOnce(RegisteredDescriptor& registered) {
  if (registered.closed) return;
  registered.closed = true;
  if (::close(registered.fd) != 0) throwSystemError("close", "");
}

void addCleanup(Connection& connection, std::function<void()> action) {
  connection.cleanups.push_back(std::move(action));
}

void runCleanups(Connection& connection) noexcept {
  auto actions = std::move(connection.cleanups);
  connection.cleanups.clear();
  for (auto action = actions.rbegin(); action != actions.rend(); ++action) {
    try {
      (*action)();
    } catch (...) {
      // A failing clean-up must not keep the others from running.
    }
  }
}

void writeRaw(int fd, std::string_view text) {
  while (!text.empty()) {
    // send() on sockets so that a peer that went away raises EPIPE instead of SIGPIPE.
    ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == ENOTSOCK) n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throwSystemError("write", "");
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

void writeLine(int fd, std::string_view text) {
  writeRaw(fd, text);
  writeRaw(fd, "\r\n");
}

namespace {

std::string_view statusText(ReplyStatus status) {
  switch (status) {
    case ReplyStatus::Ok:
      return "200 OK";
    case ReplyStatus::NotFound:
      return "404 Not Found";
    default:
      return "500 Error";
  }
}

}  // namespace

void writeReplyHeader(Connection& connection, ReplyStatus status, std::string_view contentType,
                      const std::vector<std::string>& extraLines) {
  if (!connection.sendsHeaders) return;
  if (connection.headerSent) fail("Header was already sent");
  connection.headerSent = true;
  writeRaw(connection.output, "HTTP/1.0 ");
  writeLine(connection.output, statusText(status));
  writeLine(connection.output, "Server: Skiffer");
  writeLine(connection.output, "Connection: Close");
  writeLine(connection.output, std::string("Content-type: ").append(contentType));
  for (const auto& line : extraLines) writeLine(connection.output, line);
  writeLine(connection.output, "");
}

}  // namespace vl
