#include "album/support_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "album/album.h"
#include "album/catalogue.h"
#include "album/previews.h"
#include "base/descriptor.h"
#include "base/errors.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/replacement_file.h"
#include "base/settings.h"
#include "base/streams.h"
#include "base/text.h"

namespace vl {
namespace {

// The extension that decides whether a support folder's copy takes a file: the text after
// the last "." that has at least one character after it, within the first line of the
// name; empty when there is none.
std::string supportCopyExtension(const std::string& name) {
  std::string_view line(name);
  line = line.substr(0, line.find('\n'));
  if (line.size() < 2) return {};
  auto dot = line.rfind('.', line.size() - 2);
  if (dot == std::string_view::npos) return {};
  return lowerCase(line.substr(dot + 1));
}

// Writes a new file beside `destination` with `write`, gives it `mode` and renames it over
// the destination.
void replaceFile(const std::string& destination, mode_t mode,
                 const std::function<void(int)>& write) {
  ReplacementFile file(destination, 0600);
  write(file.fd());
  file.setMode(mode);
  file.place();
}

void copyFile(CleanupScope& cleanups, const std::string& source, const std::string& destination) {
  int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) throwSystemError("open", source);
  auto input = registerDescriptor(cleanups, in);
  struct stat status;
  if (::fstat(in, &status) != 0) throwSystemError("fstat", source);
  replaceFile(destination, status.st_mode & 07777, [&](int out) { copyStream(in, out, 10); });
  closeOnce(*input);
}

// The modification time of the album's own file `path`; 0 for anything else (missing, or a
// link, which is then replaced by a copy).
double ownFileTime(const std::string& path) {
  struct stat status;
  if (::lstat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return 0;
  return modificationTimeOf(status);
}

// Gives the album's own file `path` the permission bits `mode`, through a descriptor, so
// that a link swapped in meanwhile is never followed.
void setOwnFileMode(const std::string& path, mode_t mode) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) throwSystemError("chmod", path);
  struct stat status;
  if (::fstat(fd.get(), &status) != 0) throwSystemError("fstat", path);
  if (!S_ISREG(status.st_mode)) throw SystemError(EINVAL, "chmod", path);
  if (::fchmod(fd.get(), mode) != 0) throwSystemError("chmod", path);
}

// The album's subdirectory `path`, refused when it is anything but a directory of its own:
// support files are never written through a link into another folder.
void requireOwnDirectory(const std::string& path) {
  struct stat status;
  if (::lstat(path.c_str(), &status) != 0) throwSystemError("lstat", path);
  if (S_ISLNK(status.st_mode)) {
    fail("Cannot write the support files into %s: it is a symbolic link\n", path);
  }
  if (!S_ISDIR(status.st_mode)) {
    fail("Cannot write the support files into %s: it is not a directory\n", path);
  }
}

// Whether the album's `path` is a copy of the library the program made (it always holds
// the page template), as opposed to a file or folder of the user's that happens to have
// the name.
bool isLibraryCopy(const std::string& path) {
  struct stat status;
  std::string page = joinPath(path, "gallery_src.html");
  return ::lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode) &&
         ::lstat(page.c_str(), &status) == 0;
}

// The phrase of the line every support file of the library carries (the album page and the
// action script), so that a copy the program wrote is known again as the program's own.
constexpr std::string_view ownMarker = "Vistrelo writes this file from its library";

// What is read of a file under a support file's name to tell whose it is: the marker stands
// near the top, and a file larger than the library's own could not equal it anyway.
constexpr std::size_t ownershipReadLimit = 1 << 20;

// The bytes of the regular file `path` (up to the limit, plus one byte to tell a larger
// file), never through a link; none when it is anything else or cannot be read.
std::optional<std::string> regularFileHead(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return std::nullopt;
  struct stat status;
  if (::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
  std::string bytes;
  char buffer[65536];
  while (bytes.size() <= ownershipReadLimit) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  return bytes;
}

// The support files the program wrote before they carried the marker, recognised by what
// only the program's own copies held: the album page that loads the page's application
// script from the album's library, and the action script that runs the installation named
// in "vistrelo.dir" beside it with -query. A page or script of the user's shape that merely
// shares a name matches neither.
bool isEarlierOwnFile(const std::string& destination, std::string_view bytes) {
  std::string name = baseName(destination);
  if (name == "gallery.html") {
    return bytes.find("<script src=\"lib/vl_app.js\"></script>") != std::string_view::npos;
  }
  if (name == "vlserver.cgi") {
    return bytes.starts_with("#!/bin/sh\n") &&
           bytes.find("$here/vistrelo.dir") != std::string_view::npos &&
           bytes.find("-query") != std::string_view::npos;
  }
  return false;
}

// Whether the album's `destination` may be replaced by the library's `source`: nothing
// stands there, or a file the program wrote stands there (it carries the marker, equals the
// library's file byte for byte, or is an earlier copy of ours). Anything else under that
// name (the user's own file, a link, a folder, a file that cannot be read) is the user's.
bool isOursToReplace(const std::string& source, const std::string& destination) {
  struct stat status;
  if (::lstat(destination.c_str(), &status) != 0) return errno == ENOENT;
  std::optional<std::string> bytes = regularFileHead(destination);
  if (!bytes) return false;
  std::string_view head = std::string_view(*bytes).substr(0, 1024);
  if (head.find(ownMarker) != std::string_view::npos) return true;
  if (bytes->size() <= ownershipReadLimit && bytes == regularFileHead(source)) return true;
  return bytes->size() <= ownershipReadLimit && isEarlierOwnFile(destination, *bytes);
}

// The album's "lib" when it is a link the program made: to this installation's library,
// to the installation the album's "vistrelo.dir" names (an earlier or moved installation),
// or to any folder that is a library of this program (it holds the page template).
bool isOurLibraryLink(const std::string& directory, const std::string& destination) {
  char target[4096];
  ssize_t length = ::readlink(destination.c_str(), target, sizeof target);
  if (length < 0 || static_cast<std::size_t>(length) >= sizeof target) return false;
  std::string linked(target, static_cast<std::size_t>(length));
  if (linked == joinPath(settings().installDir, "lib")) return true;
  std::optional<std::string> recorded =
      regularFileHead(joinPath(joinPath(directory, "cgi"), "vistrelo.dir"));
  if (recorded && !recorded->empty() && linked == joinPath(*recorded, "lib")) return true;
  struct stat status;
  std::string page =
      joinPath(linked.starts_with('/') ? linked : joinPath(directory, linked), "gallery_src.html");
  return ::stat(page.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

// Whether the album's "lib" is the user's: anything there that is neither a link nor a copy
// of the library the program made.
bool isUsersLibrary(const std::string& directory, const std::string& destination) {
  struct stat status;
  if (::lstat(destination.c_str(), &status) != 0) return false;
  if (S_ISLNK(status.st_mode)) return !isOurLibraryLink(directory, destination);
  return !isLibraryCopy(destination);
}

// Whether the album's "cgi" is a folder the support files may go into (missing, or a
// directory of its own); a link or a file of that name is the user's.
bool isUsersCgiFolder(const std::string& path) {
  struct stat status;
  if (::lstat(path.c_str(), &status) != 0) return false;
  return !S_ISDIR(status.st_mode);
}

// Whether a file left alone is worth a line at the default level: the first time in this
// process (every catalogue write refreshes the support files, and a server session of many
// edits would repeat the same line for each), and always at debug level 1.
bool firstReportOf(const std::string& path) {
  static std::mutex lock;
  static std::set<std::string> reported;
  std::lock_guard guard(lock);
  return reported.insert(path).second || debugAt(1);
}

void logLeftAlone(const std::string& path) {
  if (!firstReportOf(path)) return;
  log("Leaving %s alone: it is not a file this program wrote, so the album page there may not "
      "work\n",
      path);
}

// The support files of the installation's folder `name` (file names, the listed kinds).
std::vector<std::string> supportFilesOf(const std::string& name) {
  std::string source = joinPath(settings().installDir, name);
  std::vector<std::string> files;
  DirectoryListing listing(source);
  std::string entry;
  while (listing.next(entry)) {
    if (!isSupportFileName(entry)) continue;
    struct stat status;
    std::string path = joinPath(source, entry);
    if (::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) continue;
    files.push_back(entry);
  }
  std::sort(files.begin(), files.end());
  return files;
}

// Freshens the installation's "cgi" files into the album's own "cgi" folder, each only where
// it is the program's to replace.
void freshenActionScripts(CleanupScope& cleanups, const std::string& directory) {
  std::string destination = joinPath(directory, "cgi");
  ::mkdir(destination.c_str(), 0775);
  requireOwnDirectory(destination);
  std::string source = joinPath(settings().installDir, "cgi");
  for (const auto& entry : supportFilesOf("cgi")) {
    std::string from = joinPath(source, entry);
    std::string to = joinPath(destination, entry);
    if (isOursToReplace(from, to)) {
      freshen(cleanups, from, to);
    } else {
      logLeftAlone(to);
    }
  }
}

}  // namespace

std::vector<std::string> usersOwnSupportFiles(const std::string& directory) {
  std::vector<std::string> kept;
  if (isUsersLibrary(directory, joinPath(directory, "lib"))) kept.emplace_back("lib");
  std::string cgi = joinPath(directory, "cgi");
  if (isUsersCgiFolder(cgi)) {
    kept.emplace_back("cgi");
  } else {
    std::string source = joinPath(settings().installDir, "cgi");
    for (const auto& entry : supportFilesOf("cgi")) {
      if (!isOursToReplace(joinPath(source, entry), joinPath(cgi, entry))) {
        kept.push_back("cgi/" + entry);
      }
    }
  }
  if (!isOursToReplace(joinPath(settings().libraryDir, "gallery_src.html"),
                       joinPath(directory, "gallery.html"))) {
    kept.emplace_back("gallery.html");
  }
  return kept;
}

bool isSupportFileName(const std::string& name) {
  static const std::array<std::string_view, 8> kinds{"jpg", "css", "html", "kml",
                                                     "js",  "gif", "cgi",  "pm"};
  std::string extension = supportCopyExtension(name);
  for (auto kind : kinds) {
    if (extension == kind) return true;
  }
  return false;
}

void freshen(CleanupScope& cleanups, const std::string& source, const std::string& destination) {
  struct stat status;
  bool sourceNewer =
      ::stat(source.c_str(), &status) == 0 && modificationTimeOf(status) > ownFileTime(destination);
  bool copied = false;
  if (sourceNewer) {
    if (debugAt(1)) log("Freshening %s\n", destination);
    if (::unlink(destination.c_str()) != 0 && debugAt(1)) {
      log("Unlink error for %s. Error = %d\n", destination, errno);
    }
    try {
      copyFile(cleanups, source, destination);
      copied = true;
    } catch (const std::exception& error) {
      if (debugAt(1)) log("Aborted freshening of %s because %a\n", destination, error);
    }
  } else if (debugAt(1)) {
    log("No need to freshen %s\n", destination);
  }
  if (::stat(source.c_str(), &status) != 0) throwSystemError("stat", source);
  // A copy just made has the source's permissions already.
  if (!copied) setOwnFileMode(destination, status.st_mode & 07777);
}

void freshenDirectory(CleanupScope& cleanups, const std::string& directory,
                      const std::string& name) {
  std::string destination = joinPath(directory, name);
  std::string source = joinPath(settings().installDir, name);
  ::mkdir(destination.c_str(), 0775);
  requireOwnDirectory(destination);
  for (const auto& entry : supportFilesOf(name)) {
    freshen(cleanups, joinPath(source, entry), joinPath(destination, entry));
  }
}

void linkOrCopyDirectory(CleanupScope& cleanups, const std::string& directory, bool copyIfLinkFails,
                         const std::string& name) {
  std::string destination = joinPath(directory, name);
  std::string source = joinPath(settings().installDir, name);
  struct stat status;
  bool exists = ::lstat(destination.c_str(), &status) == 0;
  if (exists && isUsersLibrary(directory, destination)) {
    if (!firstReportOf(destination)) return;
    log("Leaving %s alone: it is not a library this program made, so the album page there may "
        "not work\n",
        destination);
    return;
  }
  if (exists && S_ISLNK(status.st_mode)) {
    // A link that already points at the installation stays: replacing it at every
    // catalogue write would leave a moment in which the album page finds no library.
    char target[4096];
    ssize_t length = ::readlink(destination.c_str(), target, sizeof target);
    if (length >= 0 && std::string_view(target, static_cast<std::size_t>(length)) == source) {
      return;
    }
    // A link of ours to another library is replaced in one step.
    std::string temporary = temporaryNameBeside(destination);
    if (::symlink(source.c_str(), temporary.c_str()) == 0) {
      if (::rename(temporary.c_str(), destination.c_str()) == 0) return;
      ::unlink(temporary.c_str());
    }
    ::unlink(destination.c_str());
  } else if (!exists && ::symlink(source.c_str(), destination.c_str()) == 0) {
    return;
  }
  if (copyIfLinkFails) {
    freshenDirectory(cleanups, directory, name);
  } else if (debugAt(1)) {
    log("Aborted freshening directory %s because cannot make symlink\n", name);
  }
}

void refreshSupportFiles(CleanupScope& cleanups, const std::string& directory) {
  linkOrCopyDirectory(cleanups, directory, true, "lib");
  std::string cgi = joinPath(directory, "cgi");
  if (isUsersCgiFolder(cgi)) {
    logLeftAlone(cgi);
  } else {
    freshenActionScripts(cleanups, directory);
    replaceFile(joinPath(cgi, "vistrelo.dir"), 0644,
                [](int fd) { writeRaw(fd, settings().installDir); });
  }
  std::string source = joinPath(settings().libraryDir, "gallery_src.html");
  std::string page = joinPath(directory, "gallery.html");
  if (isOursToReplace(source, page)) {
    freshen(cleanups, source, page);
  } else {
    logLeftAlone(page);
  }
}

}  // namespace vl
