// What the web tests share: capturing the log, and real client sockets.
#pragma once

#include <string>
#include <string_view>

namespace vl::testing {

/// Sends the log (descriptor 2) to a file while it lives; `text` gives what arrived.
class CapturedLog {
 public:
  CapturedLog();
  ~CapturedLog();
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;
  std::string text() const;

 private:
  int saved_;
  std::string path_;
};

/// A port on 127.0.0.1 that nothing listened on a moment ago.
int freePort();
/// A connected client socket (10 s receive timeout), or -1.
int connectTo(int port);
/// Everything the peer sends until it closes (or the receive timeout passes).
std::string readAll(int fd);
/// Connects, sends `request`, ends the sending side and gives the whole reply.
std::string exchange(int port, std::string_view request);

/// How many times `needle` occurs in `text`.
std::size_t countOf(std::string_view text, std::string_view needle);

}  // namespace vl::testing
