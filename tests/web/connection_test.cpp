/*
 * Checks the header bytes that writeReplyHeader puts on a connection, using a pipe as the output.
 * With sendsHeaders set, the header must appear in full and a second one must raise an error.
 * Without it the pipe stays empty, yet the connection still records its status. The write end is
 * always closed before the pipe is drained, because reading goes on until end of file.
 */
#include "web/connection.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/errors.h"
#include "support/test_support.h"

namespace vl {
namespace {

using testing::Pipe;

// An open write end would make the last read wait forever.
std::string drain(int fd) {
  std::string out;
  char buffer[65536];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0)
    out.append(buffer, static_cast<std::size_t>(n));
  return out;
}

TEST(WriteReplyHeader, WritesTheStatusLinesOnceAndOnlyWhereHeadersGo) {
  const std::pair<ReplyStatus, std::string> statuses[] = {
      {ReplyStatus::Ok, "200 OK"},
      {ReplyStatus::NotFound, "404 Not Found"},
      {ReplyStatus::Error, "500 Error"},
      {ReplyStatus::BadRequest, "400 Bad Request"},
      {ReplyStatus::Forbidden, "403 Forbidden"},
      {ReplyStatus::NotModified, "304 Not Modified"},
      {ReplyStatus::DiskFull, "507 Insufficient Storage"},
  };
  for (const auto& [status, text] : statuses) {
    Pipe pipe;
    auto connection = newConnection(pipe.write);
    connection->sendsHeaders = true;
    writeReplyHeader(*connection, status, "image/jpeg", {"Content-length: 12", "Expires:now"});
    try {
      // The refused second header must also leave no bytes behind; the comparison after the drain
      // shows that.
      writeReplyHeader(*connection);
      ADD_FAILURE() << "second header written";
    } catch (const ProgramError& error) {
      EXPECT_EQ("Header was already sent", error.message());
    }
    pipe.closeWrite();
    EXPECT_EQ("HTTP/1.0 " + text +
                  "\r\nServer: Skiffer\r\nConnection: Close\r\nContent-type: image/jpeg\r\n"
                  "Content-length: 12\r\nExpires:now\r\n\r\n",
              drain(pipe.read));
  }
  // A console connection writes nothing and never marks the header as sent; it keeps the
  // first status (a -query run's exit status tells it) and that its reply has begun.
  Pipe pipe;
  auto console = newConnection(pipe.write);
  EXPECT_FALSE(console->replyBegun);
  writeReplyHeader(*console, ReplyStatus::NotFound);
  writeReplyHeader(*console, ReplyStatus::Error);
  EXPECT_FALSE(console->headerSent);
  EXPECT_TRUE(console->replyBegun);
  EXPECT_EQ(ReplyStatus::NotFound, console->status);
  pipe.closeWrite();
  EXPECT_EQ("", drain(pipe.read));
}

}  // namespace
}  // namespace vl
