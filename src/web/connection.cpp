/*
 * Turns a reply status into an HTTP/1.0 header on a connection's output and records on the
 * Connection that a reply has begun. Body bytes go straight to the same descriptor, so the header
 * has to be written first.
 */
#include "web/connection.h"

#include "base/errors.h"
#include "base/log.h"

namespace vl {

std::unique_ptr<Connection> newConnection(int output) {
  return std::make_unique<Connection>(output);
}

void writeLine(int fd, std::string_view text) {
  writeRaw(fd, text);
  writeRaw(fd, "\r\n");
}

std::string_view statusText(ReplyStatus status) {
  switch (status) {
    case ReplyStatus::Ok:
      return "200 OK";
    case ReplyStatus::NotFound:
      return "404 Not Found";
    case ReplyStatus::BadRequest:
      return "400 Bad Request";
    case ReplyStatus::Forbidden:
      return "403 Forbidden";
    case ReplyStatus::NotModified:
      return "304 Not Modified";
    case ReplyStatus::DiskFull:
      return "507 Insufficient Storage";
    case ReplyStatus::Error:
      // Leaves the switch for the final return, which also covers a value outside the enumerators.
      break;
  }
  return "500 Error";
}

void writeReplyHeader(Connection& connection, ReplyStatus status, std::string_view contentType,
                      const std::vector<std::string>& extraLines) {
  if (!connection.replyBegun) {
    connection.replyBegun = true;
    connection.status = status;
  }
  // Without headers the call ends here, headerSent still false, so repeated calls do not raise.
  if (!connection.sendsHeaders) return;
  if (connection.headerSent) fail("Header was already sent");
  // Set before the write, so one that fails partway cannot be followed by a second header.
  connection.headerSent = true;
  // The header goes out in one write: the client sees the same bytes, and a header split
  // into many small segments costs a round of packets for each.
  std::string header = "HTTP/1.0 ";
  header += statusText(status);
  header += "\r\nServer: Skiffer\r\nConnection: Close\r\nContent-type: ";
  header += contentType;
  header += "\r\n";
  // Extra lines come without their line end, which is added here.
  for (const auto& line : extraLines) {
    header += line;
    header += "\r\n";
  }
  header += "\r\n";
  writeRaw(connection.output, header);
}

}  // namespace vl
