// Reading a request's header: the request line and the header lines up to the blank line.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "base/errors.h"
#include "web/url.h"

namespace vl {

/// Header names (case as written) to values; the key "GET" holds the target of a GET
/// request line.
class HeaderTable : public TextMultimap {};

/// The bindings as "name:value", one per line.
std::string printValue(const HeaderTable& header);

/// The longest header line and the largest whole header a client may send.
inline constexpr std::size_t maxHeaderLine = std::size_t{64} * 1024;
inline constexpr std::size_t maxHeaderSize = std::size_t{1024} * 1024;

/// A request header over one of the caps.
class HeaderTooLarge : public MessageError {
 public:
  using MessageError::MessageError;
  std::string_view kindName() const noexcept override { return "HeaderTooLarge"; }
};

using Deadline = std::chrono::steady_clock::time_point;
inline constexpr Deadline noDeadline = Deadline::max();

/// Reads lines from a descriptor through a small buffer, one receive per refill. Bytes read
/// beyond the last line given are dropped with the reader.
class LineReader {
 public:
  static constexpr std::size_t bufferSize = 1024;

  /// Every line must have arrived by `deadline`: a client that sends a byte now and then
  /// would otherwise hold its connection for as long as it likes.
  explicit LineReader(int fd, Deadline deadline = noDeadline) : fd_(fd), deadline_(deadline) {}
  /// The next line, without its line feed (a carriage return before it stays). False at the
  /// end of input, dropping an unfinished line. Raises SystemError (ETIMEDOUT when the
  /// deadline passes) and HeaderTooLarge.
  bool readLine(std::string& line);

 private:
  void awaitInput() const;

  int fd_;
  Deadline deadline_;
  char buffer_[bufferSize];
  std::size_t start_ = 0;
  std::size_t count_ = 0;
  std::size_t consumed_ = 0;  // bytes of all lines given so far, line feeds included
};

/// Reads header lines until the blank line or the end of input, all by `deadline`.
HeaderTable readHeader(int fd, Deadline deadline = noDeadline);

/// Why a request must be refused as coming from a web page of another site (a Host other
/// than this machine's loopback names, a cross-site Sec-Fetch-Site, a foreign Origin); ""
/// when it may pass. `port` is the server's own port.
std::string crossSiteRefusal(const HeaderTable& header, int port);

}  // namespace vl
