#include "web/file_serving.h"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <ctime>
#include <utility>

#include "control/errors.h"
#include "control/format.h"
#include "control/log.h"
#include "control/paths.h"
#include "control/settings.h"
#include "control/streams.h"
#include "control/text.h"
#include "web/client.h"
#include "web/page_reply.h"
#include "web/url.h"

namespace vl {
namespace {

constexpr int fileCopyRetries = 10;

struct ContentType {
  std::string_view extension;
  std::string_view type;
};

constexpr std::array<ContentType, 18> contentTypes{{
    {"css", "text/css"},
    {"gif", "image/gif"},
    {"htm", "text/html"},
    {"html", "text/html"},
    {"jpe", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"jpg", "image/jpeg"},
    {"js", "application/x-javascript"},
    {"kml", "application/vnd.google-earth.kml+xml kml"},
    {"png", "image/png"},
    {"svg", "image/svg+xml"},
    {"json", "application/json"},
    {"mjs", "text/javascript"},
    {"webp", "image/webp"},
    {"ico", "image/x-icon"},
    {"woff2", "font/woff2"},
    {"txt", "text/plain"},
    {"", "text/plain"},
}};

/// A file opened for a reply and registered with the connection, with its facts.
struct ReplyFile {
  std::shared_ptr<RegisteredDescriptor> descriptor;
  struct stat facts {};
};

/// Opens `name` as a regular file, or answers "404 Not Found", logs why and raises
/// "Cannot open %s file". O_NONBLOCK keeps a FIFO named in a request from holding the
/// thread in open(); it changes nothing for regular files.
ReplyFile openForReply(Connection& connection, const std::string& name) {
  ReplyFile file;
  int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  int problem = fd < 0 ? errno : 0;
  if (fd >= 0) {
    file.descriptor = registerDescriptor(connection, fd);
    if (::fstat(fd, &file.facts) != 0) {
      problem = errno;
    } else if (S_ISDIR(file.facts.st_mode)) {
      problem = EISDIR;
    } else if (!S_ISREG(file.facts.st_mode)) {
      problem = EINVAL;
    }
  }
  if (problem != 0) {
    if (file.descriptor) closeOnce(*file.descriptor);
    log("Cannot send %s: %s\n", name,
        problem == EINVAL && fd >= 0 ? std::string("not a file") : systemErrorText(problem));
    writeReplyHeader(connection, ReplyStatus::NotFound);
    fail("Cannot open %s file", name);
  }
  return file;
}

/// Copies the file from its current offset to its end. The kernel moves the bytes
/// (sendfile): no buffer to fill, and no copy through this process. Where it cannot, the
/// stream copier takes over from where it stopped.
void copyToEnd(int input, int output, const std::string& name) {
  off_t offset = ::lseek(input, 0, SEEK_CUR);
  if (offset < 0) offset = 0;
  int blockedRetries = fileCopyRetries;
  for (;;) {
    ssize_t sent = ::sendfile(output, input, &offset, std::size_t{1} << 30);
    if (sent > 0) continue;
    if (sent == 0) return;
    int code = errno;
    if (code == EINTR) continue;
    if (code == EINVAL || code == ENOSYS) {
      if (::lseek(input, offset, SEEK_SET) < 0) throwSystemError("lseek", name);
      copyStream(input, output, blockedRetries);
      return;
    }
    if (code == ECONNABORTED || code == ECONNRESET || code == EPIPE) {
      if (debugAt(1)) log("Client has reset the connection\n");
      return;
    }
    if (code == EAGAIN && blockedRetries-- > 0) {
      if (debugAt(2)) log("copyStream blocked...\n");
      continue;
    }
    if (code == EAGAIN) throw NotFound();
    SystemError error(code, "sendfile", name);
    log("copyStream: copying raises %a\n", error);
    throw error;
  }
}

/// Streams the open file to the output and closes it.
void copyOpenFile(Connection& connection, ReplyFile& file, const std::string& name) {
  try {
    copyToEnd(file.descriptor->fd.get(), connection.output, name);
  } catch (...) {
    log("File transfer of %s aborted: %a\n", name, describeCurrentError());
    try {
      closeOnce(*file.descriptor);
    } catch (...) {
    }
    throw;
  }
  closeOnce(*file.descriptor);
}

/// The most recent binding of a header name, compared without regard to case.
const std::string* requestHeaderValue(const Connection& connection, std::string_view name) {
  const std::string* found = nullptr;
  for (const auto& [key, value] : connection.requestHeader) {
    if (lowerCase(key) == name) found = &value;
  }
  return found;
}

/// The %-decoded text; a bad escape is the client's fault and gets "400 Bad Request".
std::string decodedForRequest(Connection& connection, std::string_view text) {
  try {
    return unescapeUri(text);
  } catch (...) {
    writeReplyHeader(connection, ReplyStatus::BadRequest);
    throw;
  }
}

}  // namespace

std::string fileExtension(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return {};
  if (name.substr(0, dot).find('\n') != std::string_view::npos) return {};
  std::string_view extension = name.substr(dot + 1);
  if (extension.find_first_of("/\\") != std::string_view::npos) return {};
  return std::string(extension);
}

std::string_view contentTypeFor(std::string_view extension) {
  std::string lower = lowerCase(extension);
  for (const auto& entry : contentTypes) {
    if (entry.extension == lower) return entry.type;
  }
  return "text/plain";
}

std::string httpDate(long long secondsSince1970) {
  static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t time = static_cast<std::time_t>(secondsSince1970);
  std::tm utc{};
  gmtime_r(&time, &utc);
  // Formatted by hand: the names must not follow a locale.
  char text[64];
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[utc.tm_wday],
                utc.tm_mday, months[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour, utc.tm_min,
                utc.tm_sec);
  return text;
}

void sendFile(Connection& connection, const std::string& name) {
  std::string extension = fileExtension(name);
  if (debugAt(1)) log("Sending file %s with extension %s\n", name, extension);
  ReplyFile file = openForReply(connection, name);
  std::string_view type = contentTypeFor(extension);
  std::string lastModified = "Last-Modified: " + httpDate(file.facts.st_mtim.tv_sec);
  // A browser asks again with the time it was given; the same time means the same file
  // (a remade preview has a new one).
  if (const std::string* since = requestHeaderValue(connection, "if-modified-since");
      since && "Last-Modified: " + *since == lastModified) {
    writeReplyHeader(connection, ReplyStatus::NotModified, type, {lastModified});
    closeOnce(*file.descriptor);
    return;
  }
  writeReplyHeader(connection, ReplyStatus::Ok, type,
                   {"Content-length: " + std::to_string(file.facts.st_size), lastModified});
  copyOpenFile(connection, file, name);
}

void copyFileBody(Connection& connection, const std::string& name) {
  ReplyFile file = openForReply(connection, name);
  copyOpenFile(connection, file, name);
}

void sendCatalogueScript(Connection& connection, const std::string& directory) {
  std::string path = joinPath(directory, "photocatalogue.js");
  ReplyFile file = openForReply(connection, path);
  writeStoredValuesHeader(connection);
  writeLine(connection.output, "<script>");
  copyOpenFile(connection, file, path);
  writeLine(connection.output, "</script>");
}

void serveFileRequest(Connection& connection) {
  const std::string& target = connection.url.target;
  // "/http.../rest": a remote album's address, %-encoded, as the first segment.
  if (target.starts_with("/http")) {
    auto slash = target.find('/', 1);
    if (slash != std::string::npos && slash > 5 && target.find('\n') == std::string::npos) {
      std::string remote =
          decodedForRequest(connection, std::string_view(target).substr(1, slash - 1));
      proxyUrl(connection, remote + target.substr(slash));
      return;
    }
  }
  // The absolute path as the request names it, its leading "/" kept.
  std::string name = decodedForRequest(connection, connection.url.path);
  if (!fileExists(name)) {
    log("Do not understand request %s\n", name);
    writeReplyHeader(connection, ReplyStatus::NotFound);
    writeLine(connection.output, "File not found");
    return;
  }
  if (name.find("..") != std::string::npos) fail("Requested file %s contains %s\n", name, "..");
  sendFile(connection, name);
}

}  // namespace vl
