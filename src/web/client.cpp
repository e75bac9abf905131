#include "web/client.h"

#include <fcntl.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>

#include "base/errors.h"
#include "base/log.h"
#include "base/settings.h"
#include "base/streams.h"
#include "base/text.h"
#include "web/page_reply.h"
#include "web/router.h"

namespace vl {
namespace {

/// The blocked-retry budget of the relay's copy.
constexpr int proxyBlockedRetries = 5;

/// The socket was made non-blocking for its connect; it reads and writes blocking.
void setBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    throwSystemError("fcntl", "");
  }
}

void setTimeouts(int fd, std::chrono::milliseconds limit) {
  timeval timeout{};
  timeout.tv_sec = static_cast<time_t>(limit.count() / 1000);
  timeout.tv_usec = static_cast<suseconds_t>(limit.count() % 1000 * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
}

/// One connect attempt of a non-blocking socket that gives up after `limit`; raises the
/// attempt's SystemError.
void connectWithin(int fd, const SocketAddress& address, std::chrono::milliseconds limit) {
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address.address), address.length) != 0) {
    if (errno != EINPROGRESS) throwSystemError("connect", "");
    if (!waitForEvents(fd, POLLOUT, limit)) throw SystemError(ETIMEDOUT, "connect", "");
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
      throwSystemError("getsockopt", "");
    }
    if (error != 0) throw SystemError(error, "connect", "");
  }
  setBlocking(fd);
}

/// True for the errors of a peer that went away, which end a relay quietly.
bool isReset(int code) {
  return code == ECONNRESET || code == ECONNABORTED || code == EPIPE;
}

constexpr bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

constexpr bool isControl(char c) {
  auto byte = static_cast<unsigned char>(c);
  return byte < 32 || byte == 127;
}

constexpr bool isTokenChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

std::string_view trimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

[[noreturn]] void refuseRemoteReply(std::string_view why) {
  throw RelayRefused(
      502, "The remote album sent a reply that cannot be relayed (" + std::string(why) + ")");
}

/// "HTTP/" digit "." digit, a space, three digits, then nothing or a space and any reason.
int statusOf(std::string_view line) {
  bool shaped = line.size() >= 12 && line.starts_with("HTTP/") && isDigit(line[5]) &&
                line[6] == '.' && isDigit(line[7]) && line[8] == ' ' && isDigit(line[9]) &&
                isDigit(line[10]) && isDigit(line[11]) && (line.size() == 12 || line[12] == ' ');
  if (!shaped) refuseRemoteReply("no HTTP status line");
  return (line[9] - '0') * 100 + (line[10] - '0') * 10 + (line[11] - '0');
}

void readHeaderLine(std::string_view line, RemoteReplyHead& head, bool& lengthSeen) {
  // A leading blank would continue the line before: the remote's text inside a header line
  // of the relay's choosing.
  if (line.front() == ' ' || line.front() == '\t') refuseRemoteReply("a folded header line");
  auto colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0 ||
      !std::all_of(line.begin(), line.begin() + static_cast<std::ptrdiff_t>(colon), isTokenChar)) {
    refuseRemoteReply("a header line without a name");
  }
  std::string name = lowerCase(line.substr(0, colon));
  std::string_view value = trimBlanks(line.substr(colon + 1));
  if (name == "content-type" && head.contentType.empty()) {
    head.contentType = lowerCase(trimBlanks(value.substr(0, value.find(';'))));
  } else if (name == "content-length") {
    bool digits =
        !value.empty() && value.size() <= 18 && std::all_of(value.begin(), value.end(), isDigit);
    // A length given twice differently, or not a number, is no length: the body then ends
    // with the stream, as an HTTP/1.0 body may.
    head.contentLength =
        digits && (!lengthSeen || head.contentLength == value) ? std::string(value) : "";
    lengthSeen = true;
  }
}

std::string_view reasonPhrase(int status) {
  struct Reason {
    int status;
    std::string_view text;
  };
  static constexpr std::array<Reason, 24> reasons{{
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non-Authoritative Information"},
      {204, "No Content"},
      {206, "Partial Content"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {408, "Request Timeout"},
      {410, "Gone"},
      {413, "Content Too Large"},
      {414, "URI Too Long"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
  }};
  for (const auto& reason : reasons) {
    if (reason.status == status) return reason.text;
  }
  return status < 300 ? "OK" : status < 500 ? "Client Error" : "Server Error";
}

/// The relay's own header: the status, the content type, the length when known, and the
/// two lines that keep whatever the body holds from acting in the local origin. Nothing on
/// a connection that sends no headers (a -query run).
void writeRelayHeader(Connection& connection, int status, std::string_view contentType,
                      std::string_view contentLength, std::string_view bodyStart) {
  std::string header;
  if (connection.sendsHeaders) {
    if (connection.headerSent) fail("Header was already sent");
    connection.headerSent = true;
    header =
        "HTTP/1.0 " + std::to_string(status) + " " + std::string(reasonPhrase(status)) +
        "\r\nServer: Skiffer\r\nConnection: Close\r\nContent-type: " + std::string(contentType) +
        "\r\n";
    if (!contentLength.empty()) header += "Content-length: " + std::string(contentLength) + "\r\n";
    header += "Content-Security-Policy: sandbox\r\nX-Content-Type-Options: nosniff\r\n\r\n";
  }
  // The header and the first piece of the body in one write: one packet where the remote
  // sent one.
  header += bodyStart;
  writeRaw(connection.output, header);
}

void writeRefusal(Connection& connection, const RelayRefused& refusal) {
  writeRelayHeader(connection, refusal.status(), "text/plain", "",
                   pageReplyBody(refusal.message()));
}

/// What the relay answers for a remote status it does not pass on; "" for those it does.
std::string statusRefusal(int status) {
  if (status >= 300 && status < 400) {
    return "The remote album answered " + std::to_string(status) +
           ", a redirect to another address; the relay does not follow it";
  }
  if (status < 200 || (status >= 600)) {
    return "The remote album answered with status " + std::to_string(status) +
           ", which the relay does not pass on";
  }
  return "";
}

/// Reads the remote header, writes the relay's own, then streams the body.
void relayReply(Connection& connection, int socket, std::chrono::milliseconds waitLimit) {
  std::string received;
  RemoteReplyHead head;
  std::size_t bodyStart = std::string::npos;
  char buffer[16384];
  try {
    while (bodyStart == std::string::npos) {
      if (!waitForEvents(socket, POLLIN, waitLimit)) throw Timeout();
      ssize_t n = ::recv(socket, buffer, sizeof buffer, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throwSystemError("read", "");
      if (n == 0) {
        throw RelayRefused(502, received.empty()
                                    ? "The remote album closed the connection without a reply"
                                    : "The remote album's reply ended inside its header");
      }
      received.append(buffer, static_cast<std::size_t>(n));
      bodyStart = readRemoteHead(received, head);
    }
    if (std::string refusal = statusRefusal(head.status); !refusal.empty()) {
      throw RelayRefused(502, refusal);
    }
    writeRelayHeader(connection, head.status, relayedContentType(head.contentType),
                     head.contentLength, std::string_view(received).substr(bodyStart));
  } catch (const SystemError& error) {
    if (!isReset(error.code())) throw;
    if (debugAt(1)) log("Client has reset the connection\n");
    return;
  }
  copyStream(socket, connection.output, proxyBlockedRetries, waitLimit);
}

/// Loopback, the "any" address, or an address of one of the machine's interfaces.
bool isLocalAddress(const sockaddr_storage& address,
                    const std::vector<sockaddr_storage>& interfaces) {
  if (address.ss_family == AF_INET) {
    auto ip = ntohl(reinterpret_cast<const sockaddr_in&>(address).sin_addr.s_addr);
    if ((ip >> 24) == 127 || (ip >> 24) == 0) return true;
  } else if (address.ss_family == AF_INET6) {
    const auto& ip = reinterpret_cast<const sockaddr_in6&>(address).sin6_addr;
    if (IN6_IS_ADDR_LOOPBACK(&ip) || IN6_IS_ADDR_UNSPECIFIED(&ip)) return true;
    if (IN6_IS_ADDR_V4MAPPED(&ip)) {
      sockaddr_storage four{};
      auto& inner = reinterpret_cast<sockaddr_in&>(four);
      inner.sin_family = AF_INET;
      std::memcpy(&inner.sin_addr, ip.s6_addr + 12, 4);
      return isLocalAddress(four, interfaces);
    }
  }
  for (const auto& local : interfaces) {
    if (local.ss_family != address.ss_family) continue;
    if (address.ss_family == AF_INET &&
        reinterpret_cast<const sockaddr_in&>(local).sin_addr.s_addr ==
            reinterpret_cast<const sockaddr_in&>(address).sin_addr.s_addr) {
      return true;
    }
    if (address.ss_family == AF_INET6 &&
        std::memcmp(&reinterpret_cast<const sockaddr_in6&>(local).sin6_addr,
                    &reinterpret_cast<const sockaddr_in6&>(address).sin6_addr, 16) == 0) {
      return true;
    }
  }
  return false;
}

struct AddressListRelease {
  void operator()(addrinfo* list) const noexcept { ::freeaddrinfo(list); }
};
using OwnedAddressList = std::unique_ptr<addrinfo, AddressListRelease>;

struct InterfaceListRelease {
  void operator()(ifaddrs* list) const noexcept { ::freeifaddrs(list); }
};
using OwnedInterfaceList = std::unique_ptr<ifaddrs, InterfaceListRelease>;

std::vector<sockaddr_storage> interfaceAddresses() {
  std::vector<sockaddr_storage> found;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return found;
  const OwnedInterfaceList interfaces(list);
  for (const ifaddrs* entry = interfaces.get(); entry; entry = entry->ifa_next) {
    if (!entry->ifa_addr) continue;
    auto family = entry->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    sockaddr_storage address{};
    std::memcpy(&address, entry->ifa_addr,
                family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
    found.push_back(address);
  }
  return found;
}

/// Connecting to any of these would reach this very server: a local address with its port.
bool reachesThisServer(const std::vector<SocketAddress>& addresses, int port) {
  std::vector<sockaddr_storage> interfaces;
  bool interfacesRead = false;
  for (const auto& address : addresses) {
    int addressPort = ntohs(address.address.ss_family == AF_INET6
                                ? reinterpret_cast<const sockaddr_in6&>(address.address).sin6_port
                                : reinterpret_cast<const sockaddr_in&>(address.address).sin_port);
    if (addressPort != port) continue;
    if (!interfacesRead) {
      interfaces = interfaceAddresses();
      interfacesRead = true;
    }
    if (isLocalAddress(address.address, interfaces)) return true;
  }
  return false;
}

// Waiting relays are not served in the order they came: a strict queue hands every freed
// slot to a thread that must first wake up, which cost the relay most of its speed under
// load, so beyond the bound the ones that wait longest get the refusal.
std::counting_semaphore<maxRelaysAtOnce> relaySlots{maxRelaysAtOnce};

/// One of the relay slots, taken for the life of the object.
class RelaySlot {
 public:
  RelaySlot() {
    if (!relaySlots.try_acquire_for(relaySlotWait)) {
      throw RelayRefused(503, "Too many remote album requests at once; try again in a moment");
    }
  }
  ~RelaySlot() { relaySlots.release(); }
  RelaySlot(const RelaySlot&) = delete;
  RelaySlot& operator=(const RelaySlot&) = delete;
};

bool endsWithCaseless(std::string_view text, std::string_view end) {
  return text.size() >= end.size() && lowerCase(text.substr(text.size() - end.size())) == end;
}

bool isAlbumImage(std::string_view name) {
  for (std::string_view extension : {".jpg", ".jpeg", ".jpe", ".gif", ".png", ".webp"}) {
    if (name.size() > extension.size() && endsWithCaseless(name, extension)) return true;
  }
  return false;
}

/// The decoded text, or a refusal for an address whose escapes are broken.
std::string decodedPart(std::string_view text) {
  try {
    return unescapeUri(text);
  } catch (const ProgramError&) {
    throw RelayRefused(400, "The remote album address has a broken %-escape");
  }
}

/// Only actions the album page relays, and at least one: the remote script takes one of
/// the ACTION bindings, so every one must be harmless.
bool asksOnlyRelayedActions(std::string_view query) {
  bool any = false;
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view item = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    auto equals = item.find('=');
    if (lowerCase(decodedPart(item.substr(0, equals))) != "action") continue;
    std::string value =
        equals == std::string_view::npos ? "" : decodedPart(item.substr(equals + 1));
    if (!isRelayedAction(value)) return false;
    any = true;
  }
  return any;
}

}  // namespace

std::string requestText(const ParsedUrl& url) {
  // The request line has the absolute form, whose authority a server compares with the Host
  // line (lighttpd refuses the request when they differ), so Host names a port other than 80.
  std::string host = url.host;
  if (url.port != 80) host += ":" + std::to_string(url.port);
  return "GET " + url.text + " HTTP/1.0\r\nUser-Agent: Skiffer\r\nHost: " + host +
         "\r\nConnection: close\r\n\r\n";
}

std::vector<SocketAddress> resolveHost(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  int status = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
  const OwnedAddressList found(status == 0 ? list : nullptr);
  if (status == EAI_NODATA || status == EAI_ADDRFAMILY) {
    fail("The named host (%s) does not have an address\n", host);
  }
  if (status != 0) fail("Cannot find server %s\n", host);
  std::vector<SocketAddress> addresses;
  for (const addrinfo* entry = found.get(); entry; entry = entry->ai_next) {
    SocketAddress address;
    if (entry->ai_addrlen > sizeof address.address) continue;
    std::memcpy(&address.address, entry->ai_addr, entry->ai_addrlen);
    address.length = entry->ai_addrlen;
    auto networkPort = htons(static_cast<std::uint16_t>(port));
    if (entry->ai_family == AF_INET) {
      reinterpret_cast<sockaddr_in*>(&address.address)->sin_port = networkPort;
    } else if (entry->ai_family == AF_INET6) {
      reinterpret_cast<sockaddr_in6*>(&address.address)->sin6_port = networkPort;
    } else {
      continue;
    }
    addresses.push_back(address);
  }
  if (addresses.empty()) fail("The named host (%s) does not have an address\n", host);
  return addresses;
}

std::shared_ptr<RegisteredDescriptor> connectToFirst(Connection& connection,
                                                     const std::vector<SocketAddress>& addresses,
                                                     std::chrono::milliseconds timeLimit) {
  for (const auto& address : addresses) {
    int fd = ::socket(address.address.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK,
                      IPPROTO_TCP);
    if (fd < 0) {
      if (debugAt(1)) log("connect failed with %a\n", SystemError(errno, "socket", ""));
      continue;
    }
    auto registered = registerDescriptor(connection, fd);
    try {
      connectWithin(fd, address, timeLimit);
      setTimeouts(fd, timeLimit);
      return registered;
    } catch (const SystemError& error) {
      if (debugAt(1)) log("connect failed with %a\n", error);
      closeOnce(*registered);
    }
  }
  return nullptr;
}

void sendRequest(Connection& connection, std::string_view url, std::chrono::milliseconds timeLimit,
                 const ReplyHandler& replyHandler) {
  // The request line and the Host line are made of the address: a line break in it would
  // write lines of the address's choosing.
  if (std::any_of(url.begin(), url.end(), isControl)) fail("Invalid url %s", url);
  ParsedUrl parsed = newUrl();
  parseFullUrl(url, parsed);
  if (debugAt(4)) log("Sending request url: %a\n", parsed);
  auto addresses = resolveHost(parsed.host, parsed.port);
  if (reachesThisServer(addresses, settings().serverPort)) {
    throw RelayRefused(403, "A remote album address cannot name this server itself");
  }
  try {
    auto socket = connectToFirst(connection, addresses, timeLimit);
    if (!socket) {
      if (settings().privateMode) {
        fail("Cannot connect to server %s on port %d", parsed.host, parsed.port);
      }
      fail("Cannot connect to server");
    }
    if (debugAt(4)) log("Sending GET %s\n", parsed.text);
    // One write: the same bytes as a write a line, without a packet for each.
    writeRaw(socket->fd.get(), requestText(parsed));
    if (debugAt(4)) log("Now processing the request\n");
    try {
      replyHandler(connection, socket->fd.get());
    } catch (const Timeout&) {
      if (debugAt(1)) log("Proxy forward timed out\n");
      fail("Timeout fetching %s\n", parsed.text);
    } catch (const SystemError& error) {
      if (error.code() == EAGAIN || error.code() == EWOULDBLOCK) {
        if (debugAt(1)) log("Proxy forward timed out\n");
        fail("Timeout fetching %s\n", parsed.text);
      }
      if (debugAt(1)) log("Request forward failed\n");
      throw;
    } catch (...) {
      if (debugAt(1)) log("Request forward failed\n");
      throw;
    }
    if (debugAt(1)) log("Proxy finished\n");
    closeOnce(*socket);
  } catch (const std::exception& error) {
    if (debugAt(1)) log("Request failed with %a\n", error);
    throw;
  }
}

namespace {
std::atomic<std::chrono::milliseconds::rep> proxyTimeLimitMs{5000};
}  // namespace

std::chrono::milliseconds proxyTimeLimit() {
  return std::chrono::milliseconds(proxyTimeLimitMs.load());
}

void setProxyTimeLimit(std::chrono::milliseconds limit) {
  proxyTimeLimitMs.store(limit.count());
}

void proxyUrl(Connection& connection, std::string_view url) {
  try {
    checkRelayAddress(url);
    RelaySlot slot;
    sendRequest(connection, url, proxyTimeLimit(), [](Connection& relayed, int socket) {
      relayReply(relayed, socket, proxyTimeLimit());
    });
  } catch (const RelayRefused& refusal) {
    // Quoted: the address may hold the very line breaks it was refused for.
    log("Relay of %s refused: %s\n", quoteErrorValue(url), refusal.message());
    writeRefusal(connection, refusal);
  }
}

void checkRelayAddress(std::string_view url) {
  if (std::any_of(url.begin(), url.end(), isControl)) {
    throw RelayRefused(400, "A remote album address cannot hold control characters");
  }
  ParsedUrl parsed = newUrl();
  parseFullUrl(url, parsed);
  if (parsed.protocol != "http" || parsed.port < 1 || parsed.port > 65535) {
    throw RelayRefused(403, "Only http addresses of remote albums are relayed");
  }
  std::string_view path = parsed.path;
  std::string_view last;
  for (std::size_t at = 0; at < path.size();) {
    auto next = std::min(path.find('/', at + 1), path.size());
    std::string segment = lowerCase(decodedPart(path.substr(at + 1, next - at - 1)));
    if (segment == "." || segment == "..") {
      throw RelayRefused(403, "A remote album address cannot hold a . or .. segment");
    }
    // A relayed address inside a relayed address: the next server, perhaps this one again,
    // would relay it once more.
    if (segment.starts_with("http:") || segment.starts_with("https:")) {
      throw RelayRefused(403, "A remote album address cannot itself be a relayed address");
    }
    last = path.substr(at + 1, next - at - 1);
    at = next;
  }
  std::string name = decodedPart(last);
  bool asked = parsed.query.empty()
                   ? name == "photocatalogue.js" || isAlbumImage(name)
                   : name == "vlserver.cgi" && asksOnlyRelayedActions(parsed.query);
  if (!asked) {
    throw RelayRefused(403,
                       "The relay fetches only a remote album's catalogue, previews, photos "
                       "and actions");
  }
}

std::string_view relayedContentType(std::string_view mediaType) {
  for (std::string_view image : {"image/jpeg", "image/gif", "image/png", "image/webp"}) {
    if (mediaType == image) return image;
  }
  return "text/plain";
}

std::size_t readRemoteHead(std::string_view bytes, RemoteReplyHead& head) {
  // A reply that is not HTTP at all is told at its first bytes, not at its end.
  if (!std::string_view("HTTP/").starts_with(bytes.substr(0, 5))) {
    refuseRemoteReply("no HTTP status line");
  }
  bool lengthSeen = false;
  std::size_t headerLines = 0;
  for (std::size_t at = 0;;) {
    auto end = bytes.find('\n', at);
    std::size_t lineSize = (end == std::string_view::npos ? bytes.size() : end) - at;
    // The CR of a CR LF may still be on its way.
    if (lineSize > maxRemoteHeaderLine + 1) refuseRemoteReply("a header line too long");
    if (end == std::string_view::npos) {
      if (bytes.size() >= maxRemoteHeaderSize) refuseRemoteReply("a header too large");
      return std::string_view::npos;
    }
    if (end + 1 > maxRemoteHeaderSize) refuseRemoteReply("a header too large");
    std::string_view line = bytes.substr(at, lineSize);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.size() > maxRemoteHeaderLine) refuseRemoteReply("a header line too long");
    if (std::any_of(line.begin(), line.end(), [](char c) { return isControl(c) && c != '\t'; })) {
      refuseRemoteReply(line.find('\r') != std::string_view::npos ? "a bare CR"
                                                                  : "a control character");
    }
    bool statusLine = at == 0;
    at = end + 1;
    if (statusLine) {
      head.status = statusOf(line);
    } else if (line.empty()) {
      return at;
    } else {
      if (++headerLines > maxRemoteHeaderLines) refuseRemoteReply("too many header lines");
      readHeaderLine(line, head, lengthSeen);
    }
  }
}

}  // namespace vl
