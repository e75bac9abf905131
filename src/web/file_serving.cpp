#include "web/file_serving.h"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <ctime>
#include <utility>
#include <vector>

#include "base/errors.h"
#include "base/format.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/settings.h"
#include "base/streams.h"
#include "base/text.h"
#include "web/client.h"
#include "web/page_reply.h"
#include "web/url.h"

namespace vl {
namespace {

constexpr int fileCopyRetries = 10;

// A file whose size the kernel does not report is read whole up to this much, so that it
// still goes out with its length.
constexpr std::size_t unsizedReadLimit = std::size_t{256} * 1024;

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
    {"kml", kmlContentType},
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
    if (code == EAGAIN) throw Timeout();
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
      log("Closing %s failed too: %a\n", name, describeCurrentError());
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

/// What a folder's file says about itself, so that the browser takes it as an inert
/// document of no origin: no script runs in it, and no type is guessed from its bytes.
void addFolderProtection(std::vector<std::string>& lines, FileSource source) {
  if (source != FileSource::Folder) return;
  lines.emplace_back("Content-Security-Policy: sandbox");
  lines.emplace_back("X-Content-Type-Options: nosniff");
}

/// Reads from the file's current offset until its end or `limit` bytes; false when the file
/// went on beyond them.
bool readUpTo(int fd, std::size_t limit, std::string& bytes, const std::string& name) {
  bytes.resize(limit);
  std::size_t have = 0;
  while (have < limit) {
    ssize_t n = ::read(fd, bytes.data() + have, limit - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throwSystemError("read", name);
    if (n == 0) {
      bytes.resize(have);
      return true;
    }
    have += static_cast<std::size_t>(n);
  }
  char probe;
  ssize_t n;
  do {
    n = ::read(fd, &probe, 1);
  } while (n < 0 && errno == EINTR);
  if (n < 0) throwSystemError("read", name);
  if (n == 0) return true;
  bytes.push_back(probe);
  return false;
}

/// A file whose reported size may not be its length (one of /proc or /sys, whose bytes are
/// made as they are read): a "Content-length: 0" before a body would make the client drop
/// it, a larger one make it wait for bytes that never come.
void sendUnsizedFile(Connection& connection, ReplyFile& file, const std::string& name,
                     std::string_view type, std::vector<std::string> lines) {
  std::string start;
  bool whole = readUpTo(file.descriptor->fd.get(), unsizedReadLimit, start, name);
  if (whole) lines.insert(lines.begin(), "Content-length: " + std::to_string(start.size()));
  writeReplyHeader(connection, ReplyStatus::Ok, type, lines);
  writeRaw(connection.output, start);
  if (whole) {
    closeOnce(*file.descriptor);
  } else {
    // No length: the reply ends when the connection closes.
    copyOpenFile(connection, file, name);
  }
}

/// Refuses a path the server never serves, saying why.
void refusePath(Connection& connection, std::string_view name, std::string_view what) {
  std::string shown(name);
  for (auto at = shown.find('\0'); at != std::string::npos; at = shown.find('\0', at)) {
    shown.replace(at, 1, "\\0");
  }
  log("Requested file %s contains %s\n", shown, what);
  writeReplyHeader(connection, ReplyStatus::BadRequest);
  writeLine(connection.output, "The path contains " + std::string(what));
}

/// True when the path was refused for a NUL (which would cut the name the system sees
/// short of the one whose extension chose the content type) or a ".." segment.
bool refusedPath(Connection& connection, std::string_view name) {
  if (name.find('\0') != std::string_view::npos) {
    refusePath(connection, name, "a NUL byte");
    return true;
  }
  if (hasParentSegment(name)) {
    refusePath(connection, name, "..");
    return true;
  }
  return false;
}

bool isDirectory(const std::string& path) {
  struct stat facts {};
  return ::stat(path.c_str(), &facts) == 0 && S_ISDIR(facts.st_mode);
}

bool isRegularFile(const std::string& path) {
  struct stat facts {};
  return ::stat(path.c_str(), &facts) == 0 && S_ISREG(facts.st_mode);
}

/// The library's file that answers for a folder's album page: the page itself for the
/// folder's "gallery.html", and a library file for the same name under the folder's "lib/"
/// (whatever the folder holds there, a copy of an older or changed library included). ""
/// when the name is none of these.
std::string libraryStandIn(const std::string& name) {
  auto slash = name.rfind('/');
  if (slash != std::string::npos &&
      name.compare(slash + 1, std::string::npos, "gallery.html") == 0 &&
      isDirectory(slash == 0 ? "/" : name.substr(0, slash))) {
    return libraryFile("gallery_src.html");
  }
  auto lib = name.rfind("/lib/");
  if (lib != std::string::npos && lib + 5 < name.size()) {
    std::string file = libraryFile(name.substr(lib + 5));
    if (isRegularFile(file)) return file;
  }
  return "";
}

}  // namespace

std::string libraryFile(const std::string& name) {
  const ProgramSettings& current = settings();
  if (!current.kmlDirectory.empty() && name == current.kmlFileName) {
    return joinPath(current.kmlDirectory, name);
  }
  return joinPath(current.libraryDir, name);
}

bool hasParentSegment(std::string_view path) {
  for (std::size_t start = 0;;) {
    std::size_t end = path.find('/', start);
    if (path.substr(start, end == std::string_view::npos ? end : end - start) == "..") return true;
    if (end == std::string_view::npos) return false;
    start = end + 1;
  }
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

void sendFile(Connection& connection, const std::string& name, FileSource source) {
  std::string extension = fileExtension(name);
  if (debugAt(1)) log("Sending file %s with extension %s\n", name, extension);
  ReplyFile file = openForReply(connection, name);
  std::string_view type = contentTypeFor(extension);
  std::string lastModified = "Last-Modified: " + httpDate(file.facts.st_mtim.tv_sec);
  std::vector<std::string> lines{lastModified};
  addFolderProtection(lines, source);
  // A browser asks again with the time it was given; the same time means the same file
  // (a remade preview has a new one).
  if (const std::string* since = requestHeaderValue(connection, "if-modified-since");
      since && "Last-Modified: " + *since == lastModified) {
    writeReplyHeader(connection, ReplyStatus::NotModified, type, lines);
    closeOnce(*file.descriptor);
    return;
  }
  // Files of /proc say they are empty and those of /sys that they fill a page; neither
  // keeps a block on disk.
  if (file.facts.st_size == 0 || file.facts.st_blocks == 0) {
    sendUnsizedFile(connection, file, name, type, std::move(lines));
    return;
  }
  lines.insert(lines.begin(), "Content-length: " + std::to_string(file.facts.st_size));
  writeReplyHeader(connection, ReplyStatus::Ok, type, lines);
  copyOpenFile(connection, file, name);
}

void sendLibraryFile(Connection& connection, const std::string& name) {
  if (refusedPath(connection, name)) return;
  sendFile(connection, libraryFile(name), FileSource::Library);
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
  if (refusedPath(connection, name)) return;
  if (std::string standIn = libraryStandIn(name); !standIn.empty()) {
    sendFile(connection, standIn, FileSource::Library);
    return;
  }
  if (!fileExists(name)) {
    log("Do not understand request %s\n", name);
    writeReplyHeader(connection, ReplyStatus::NotFound);
    writeLine(connection.output, "File not found");
    return;
  }
  sendFile(connection, name);
}

}  // namespace vl
