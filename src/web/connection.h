// One piece of work's output and clean-ups: a request on an accepted socket, the -query
// answer on standard output, or one piece of command-line work on standard error.
//
// Everything a piece of work opens (files, sockets, photos) is registered with its
// Connection and closed by runCleanups when the work ends, also after a failure.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "web/url.h"

namespace vl {

/// A descriptor shared by its owner and the clean-up that closes it; whichever closes it
/// first closes it, the other does nothing.
struct RegisteredDescriptor {
  int fd = -1;
  bool closed = false;
};

/// Ok, NotFound and Error keep their codes 0, 1 and 2; the refusals of the connection
/// layer come after them.
enum class ReplyStatus { Ok, NotFound, Error, BadRequest, Forbidden };

/// "200 OK", "404 Not Found", "500 Error", "400 Bad Request", "403 Forbidden".
std::string_view statusText(ReplyStatus status);

struct Connection {
  explicit Connection(int outputFd) : output(outputFd) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  /// Runs whatever clean-ups are still pending.
  ~Connection();

  /// The request target; its `text` stays "" when the request carried no GET line.
  ParsedUrl url;
  int output;
  bool headerSent = false;
  /// Clean-up actions in the order they were added; they run most recent first.
  std::vector<std::function<void()>> cleanups;
  bool sendsHeaders = false;
};

/// A connection on `output` that sends no headers.
std::unique_ptr<Connection> newConnection(int output);

/// Registers `fd` so that the connection's clean-ups close it once.
std::shared_ptr<RegisteredDescriptor> registerDescriptor(Connection& connection, int fd);
/// Closes the descriptor unless it was closed already; a failing close raises SystemError.
void closeOnce(RegisteredDescriptor& registered);
/// Adds a clean-up action (it runs before those added earlier).
void addCleanup(Connection& connection, std::function<void()> action);
/// Runs every clean-up, most recent first, ignoring their errors; then forgets them.
void runCleanups(Connection& connection) noexcept;

/// Writes every byte of `text`, repeating the write as needed; no buffering.
void writeRaw(int fd, std::string_view text);
/// writeRaw of the text, then of "\r\n".
void writeLine(int fd, std::string_view text);

/// Writes the reply header on connections that send headers; does nothing on the others.
/// Raises ProgramError "Header was already sent" the second time.
void writeReplyHeader(Connection& connection, ReplyStatus status = ReplyStatus::Ok,
                      std::string_view contentType = "text/plain",
                      const std::vector<std::string>& extraLines = {});

/// Size of the one buffer a copy streams through.
inline constexpr std::size_t copyBufferSize = 131072;

/// Copies `input` to `output` until input ends. A reset by the peer ends the copy quietly;
/// each would-block event (reading or writing) spends one of `blockedRetries`, and one more
/// than the budget raises NotFound. Other failures raise their SystemError.
void copyStream(int input, int output, int blockedRetries);

/// Runs `work` with a connection on standard error that sends no headers, then its
/// clean-ups (also when the work fails, whose error then continues). Gives work's result.
template <class Work>
auto withConsoleConnection(Work&& work) {
  auto connection = newConnection(2);
  struct CleanupsOnExit {
    Connection& connection;
    ~CleanupsOnExit() { runCleanups(connection); }
  } guard{*connection};
  return work(*connection);
}

}  // namespace vl
