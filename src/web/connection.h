// One piece of work's output and clean-ups: a request on an accepted socket, the -query
// answer on standard output, or one piece of command-line work on standard error.
//
// A Connection is a CleanupScope: everything a piece of work opens (files, sockets,
// photos) is registered with it and closed by runCleanups when the work ends, also after a
// failure.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/cleanup_scope.h"
#include "base/streams.h"
#include "web/url.h"

namespace vl {

/// Ok, NotFound and Error keep their codes 0, 1 and 2; the refusals of the connection
/// layer, the answer to a conditional request and a full disk come after them.
enum class ReplyStatus { Ok, NotFound, Error, BadRequest, Forbidden, NotModified, DiskFull };

/// "200 OK", "404 Not Found", "500 Error", "400 Bad Request", "403 Forbidden",
/// "304 Not Modified", "507 Insufficient Storage".
std::string_view statusText(ReplyStatus status);

/// Its clean-ups run, at the latest, when it goes.
struct Connection : CleanupScope {
  explicit Connection(int outputFd) : output(outputFd) {}

  /// The request target; its `text` stays "" when the request carried no GET line.
  ParsedUrl url;
  /// The request's header lines as read (empty for -query and command-line work).
  TextMultimap requestHeader;
  int output;
  /// Set by the first writeReplyHeader, on every connection (a -query answer too): from then
  /// on part of the reply may be out, and a failure can no longer become a reply of its own.
  bool replyBegun = false;
  /// The status of that first header.
  ReplyStatus status = ReplyStatus::Ok;
  bool headerSent = false;
  bool sendsHeaders = false;
};

/// A connection on `output` that sends no headers.
std::unique_ptr<Connection> newConnection(int output);

/// writeRaw of the text, then of "\r\n".
void writeLine(int fd, std::string_view text);

/// Writes the reply header on connections that send headers; does nothing on the others.
/// Raises ProgramError "Header was already sent" the second time.
void writeReplyHeader(Connection& connection, ReplyStatus status = ReplyStatus::Ok,
                      std::string_view contentType = "text/plain",
                      const std::vector<std::string>& extraLines = {});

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
