#include "web/header.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/log.h"
#include "base/settings.h"

namespace vl {

std::string printValue(const HeaderTable& header) {
  std::string out;
  bool first = true;
  for (const auto& [name, value] : header) {
    if (!first) out += '\n';
    first = false;
    out += name;
    out += ':';
    out += value;
  }
  return out;
}

void LineReader::awaitInput() const {
  if (deadline_ == noDeadline) return;
  for (;;) {
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
    if (left.count() <= 0) throw SystemError(ETIMEDOUT, "recv", "");
    pollfd wait{fd_, POLLIN, 0};
    int ready = ::poll(&wait, 1, static_cast<int>(std::min<long long>(left.count(), 60000)));
    if (ready > 0) return;
    if (ready < 0 && errno != EINTR) throwSystemError("poll", "");
  }
}

bool LineReader::readLine(std::string& line) {
  line.clear();
  for (;;) {
    if (count_ == 0) {
      awaitInput();
      ssize_t n;
      do {
        n = ::recv(fd_, buffer_, bufferSize, 0);
      } while (n < 0 && errno == EINTR);
      if (n < 0) {
        // A receive timeout set on the socket by its owner ends the wait as well.
        if (errno == EAGAIN || errno == EWOULDBLOCK) throw SystemError(ETIMEDOUT, "recv", "");
        throwSystemError("recv", "");
      }
      if (n == 0) return false;
      start_ = 0;
      count_ = static_cast<std::size_t>(n);
    }
    const char* unread = buffer_ + start_;
    const void* found = std::memchr(unread, '\n', count_);
    std::size_t taken =
        found ? static_cast<std::size_t>(static_cast<const char*>(found) - unread) : count_;
    if (line.size() + taken > maxHeaderLine) {
      throw HeaderTooLarge("Header line longer than " + std::to_string(maxHeaderLine) + " bytes");
    }
    line.append(unread, taken);
    if (!found) {
      count_ = 0;
      continue;
    }
    start_ += taken + 1;
    count_ -= taken + 1;
    consumed_ += line.size() + 1;
    if (consumed_ > maxHeaderSize) {
      throw HeaderTooLarge("Header longer than " + std::to_string(maxHeaderSize) + " bytes");
    }
    return true;
  }
}

namespace {

// "^GET \(.+\) HTTP": the target runs to the last " HTTP" that leaves it one character.
bool matchGetLine(std::string_view line, std::string& target) {
  if (!line.starts_with("GET ")) return false;
  std::size_t marker = line.rfind(" HTTP");
  if (marker == std::string_view::npos || marker < 5) return false;
  target = line.substr(4, marker - 4);
  return true;
}

bool isBlank(char c) {
  return c == ' ' || c == '\t';
}

// A name, blanks allowed around it, then a colon and the value after its leading blanks.
// The name ends at the first colon: "Host:evil.example:8282" names the host
// "evil.example:8282", which the cross-site check then sees.
bool matchHeaderLine(std::string_view line, std::string& name, std::string& value) {
  std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view before = line.substr(0, colon);
  std::size_t nameStart = 0;
  while (nameStart < before.size() && isBlank(before[nameStart])) ++nameStart;
  std::size_t nameEnd = before.size();
  while (nameEnd > nameStart && isBlank(before[nameEnd - 1])) --nameEnd;
  if (nameEnd == nameStart) return false;
  for (std::size_t i = nameStart; i < nameEnd; ++i) {
    if (isBlank(before[i])) return false;
  }
  std::size_t valueStart = colon + 1;
  while (valueStart < line.size() && isBlank(line[valueStart])) ++valueStart;
  name = before.substr(nameStart, nameEnd - nameStart);
  value = line.substr(valueStart);
  return true;
}

}  // namespace

HeaderTable readHeader(int fd, Deadline deadline) {
  HeaderTable header;
  LineReader reader(fd, deadline);
  std::string line, first, second;
  for (;;) {
    try {
      if (!reader.readLine(line)) break;
    } catch (const SystemError& error) {
      if (error.code() == EBADF) {
        if (debugAt(1)) log("Found bad file descriptor when reading\n");
        break;
      }
      if (error.code() == ECONNRESET) {
        if (debugAt(1)) log("Server has reset the connection\n");
        break;
      }
      if (error.code() == EINVAL) break;
      if (debugAt(1)) log("reading input aborted with %a\n", error);
      throw;
    }
    if (line.empty() || line[0] == '\r') break;
    if (line.back() == '\r') line.pop_back();
    if (debugAt(4)) log("Read: %s\n", line);
    if (matchGetLine(line, first)) {
      header.add("GET", std::move(first));
    } else if (matchHeaderLine(line, first, second)) {
      header.add(std::move(first), std::move(second));
    } else if (debugAt(1)) {
      log("Unrecognized HTTP header %s\n", line);
    }
  }
  if (debugAt(4)) log("parsedHeader = @[%a@]\n", header);
  return header;
}

namespace {

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

std::string trimmedLowerCase(std::string_view value) {
  std::size_t end = value.find_last_not_of(" \t");
  return lowerCase(end == std::string_view::npos ? std::string_view() : value.substr(0, end + 1));
}

constexpr std::string_view loopbackNames[] = {"127.0.0.1", "localhost", "[::1]"};

bool isLoopbackName(std::string_view host) {
  for (auto name : loopbackNames) {
    if (host == name) return true;
  }
  return false;
}

// A loopback name, with or without ":port".
bool isLoopbackHost(std::string_view host) {
  if (isLoopbackName(host)) return true;
  std::size_t colon = host.rfind(':');
  if (colon == std::string_view::npos || colon + 1 == host.size()) return false;
  for (char c : host.substr(colon + 1)) {
    if (c < '0' || c > '9') return false;
  }
  return isLoopbackName(host.substr(0, colon));
}

bool isOwnOrigin(std::string_view origin, int port) {
  if (!origin.starts_with("http://")) return false;
  origin.remove_prefix(7);
  std::string portSuffix = ":" + std::to_string(port);
  if (origin.ends_with(portSuffix)) {
    return isLoopbackName(origin.substr(0, origin.size() - portSuffix.size()));
  }
  return port == 80 && isLoopbackName(origin);
}

}  // namespace

std::string crossSiteRefusal(const HeaderTable& header, int port) {
  // Names are compared without case: browsers send them in one case, other clients may not.
  for (const auto& [name, value] : header) {
    std::string text = trimmedLowerCase(value);
    if (equalsIgnoringCase(name, "Host")) {
      if (!isLoopbackHost(text)) return "for host " + value;
    } else if (equalsIgnoringCase(name, "Sec-Fetch-Site")) {
      if (text != "same-origin" && text != "none") return "from a " + value + " page";
    } else if (equalsIgnoringCase(name, "Origin")) {
      if (!isOwnOrigin(text, port)) return "from origin " + value;
    }
  }
  return "";
}

}  // namespace vl
