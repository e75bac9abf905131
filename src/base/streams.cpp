#include "base/streams.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "base/errors.h"
#include "base/log.h"
#include "base/settings.h"

namespace vl {
namespace {

/// One write of at most `size` bytes. send() on sockets, so that a peer that went away
/// raises EPIPE instead of SIGPIPE; `isSocket` learns on the first call which one works.
ssize_t writeSome(int fd, const char* data, std::size_t size, bool& isSocket) {
  for (;;) {
    ssize_t n = isSocket ? ::send(fd, data, size, MSG_NOSIGNAL) : ::write(fd, data, size);
    if (n < 0 && isSocket && errno == ENOTSOCK) {
      isSocket = false;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

}  // namespace

bool waitForEvents(int fd, short events, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd entry{fd, events, 0};
    int ready = ::poll(&entry, 1, static_cast<int>(std::max<long long>(0, left.count())));
    if (ready > 0) return true;
    if (ready == 0) return false;
    if (errno != EINTR) throwSystemError("poll", "");
  }
}

bool writeEvery(int fd, std::string_view text) noexcept {
  bool isSocket = true;
  while (!text.empty()) {
    ssize_t n = writeSome(fd, text.data(), text.size(), isSocket);
    if (n < 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void writeRaw(int fd, std::string_view text, const std::string& what) {
  if (!writeEvery(fd, text)) throwSystemError("write", what);
}

void copyStream(int input, int output, int blockedRetries,
                std::chrono::milliseconds inputWaitLimit) {
  // Left uninitialised: every byte written out is read in first.
  std::unique_ptr<char[]> buffer(new char[copyBufferSize]);
  ssize_t last = 1;
  long long total = 0;
  // Bytes read but not yet written: a write that would block keeps them for the next pass,
  // so that no part of the stream is skipped.
  std::size_t pendingStart = 0, pending = 0;
  bool outputIsSocket = true;
  while (last > 0) {
    try {
      if (pending == 0) {
        if (debugAt(3)) log("Reading...\n");
        if (inputWaitLimit.count() > 0 && !waitForEvents(input, POLLIN, inputWaitLimit))
          throw Timeout();
        ssize_t n;
        do {
          n = ::read(input, buffer.get(), copyBufferSize);
        } while (n < 0 && errno == EINTR);
        if (n < 0) throwSystemError("read", "");
        last = n;
        total += n;
        if (n > 0) {
          if (debugAt(3)) log("Writing %d (total %d)\n", n, total);
          pendingStart = 0;
          pending = static_cast<std::size_t>(n);
        }
      }
      while (pending > 0) {
        ssize_t n = writeSome(output, buffer.get() + pendingStart, pending, outputIsSocket);
        if (n < 0) {
          SystemError error(errno, "write", "");
          if (debugAt(1)) log("Writing returned %a\n", error);
          throw error;
        }
        pendingStart += static_cast<std::size_t>(n);
        pending -= static_cast<std::size_t>(n);
      }
    } catch (const SystemError& error) {
      int code = error.code();
      // EPIPE is how Linux reports writing to a peer that has already reset.
      if (code == ECONNABORTED || code == ECONNRESET || code == EPIPE) {
        if (debugAt(1)) log("Client has reset the connection\n");
        last = 0;
      } else if (code == EWOULDBLOCK || code == EAGAIN) {
        if (blockedRetries <= 0) throw Timeout();
        --blockedRetries;
        if (debugAt(2)) log("copyStream blocked...\n");
        last = 1;
      } else {
        log("copyStream: copying raises %a\n", error);
        throw;
      }
    }
  }
}

}  // namespace vl
