#include "album/support_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <functional>

#include "album/album.h"
#include "album/catalogue.h"
#include "album/previews.h"
#include "control/descriptor.h"
#include "control/errors.h"
#include "control/log.h"
#include "control/paths.h"
#include "control/replacement_file.h"
#include "control/settings.h"
#include "control/streams.h"
#include "control/text.h"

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

void copyFile(CleanupScope& connection, const std::string& source, const std::string& destination) {
  int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) throwSystemError("open", source);
  auto input = registerDescriptor(connection, in);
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
  return static_cast<double>(status.st_mtim.tv_sec) +
         static_cast<double>(status.st_mtim.tv_nsec) * 1e-9;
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

}  // namespace

bool isSupportFileName(const std::string& name) {
  static const std::array<std::string_view, 8> kinds{"jpg", "css", "html", "kml",
                                                     "js",  "gif", "cgi",  "pm"};
  std::string extension = supportCopyExtension(name);
  for (auto kind : kinds) {
    if (extension == kind) return true;
  }
  return false;
}

void freshen(CleanupScope& connection, const std::string& source, const std::string& destination) {
  struct stat status;
  bool sourceNewer = ::stat(source.c_str(), &status) == 0 &&
                     static_cast<double>(status.st_mtim.tv_sec) +
                             static_cast<double>(status.st_mtim.tv_nsec) * 1e-9 >
                         ownFileTime(destination);
  bool copied = false;
  if (sourceNewer) {
    if (debugAt(1)) log("Freshening %s\n", destination);
    if (::unlink(destination.c_str()) != 0 && debugAt(1)) {
      log("Unlink error for %s. Error = %d\n", destination, errno);
    }
    try {
      copyFile(connection, source, destination);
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

void freshenDirectory(CleanupScope& connection, const std::string& directory,
                      const std::string& name) {
  std::string destination = joinPath(directory, name);
  std::string source = joinPath(settings().installDir, name);
  ::mkdir(destination.c_str(), 0775);
  requireOwnDirectory(destination);
  DirectoryListing listing(source);
  std::string entry;
  while (listing.next(entry)) {
    if (!isSupportFileName(entry)) continue;
    std::string path = joinPath(source, entry);
    struct stat status;
    if (::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) continue;
    freshen(connection, path, joinPath(destination, entry));
  }
}

void linkOrCopyDirectory(CleanupScope& connection, const std::string& directory,
                         bool copyIfLinkFails, const std::string& name) {
  std::string destination = joinPath(directory, name);
  std::string source = joinPath(settings().installDir, name);
  struct stat status;
  bool exists = ::lstat(destination.c_str(), &status) == 0;
  if (exists && S_ISLNK(status.st_mode)) {
    // A link that already points at the installation stays: replacing it at every
    // catalogue write would leave a moment in which the album page finds no library.
    char target[4096];
    ssize_t length = ::readlink(destination.c_str(), target, sizeof target);
    if (length >= 0 && std::string_view(target, static_cast<std::size_t>(length)) == source) {
      return;
    }
    // Another link is replaced in one step.
    std::string temporary = temporaryNameBeside(destination);
    if (::symlink(source.c_str(), temporary.c_str()) == 0) {
      if (::rename(temporary.c_str(), destination.c_str()) == 0) return;
      ::unlink(temporary.c_str());
    }
    ::unlink(destination.c_str());
  } else if (exists && !isLibraryCopy(destination)) {
    log("Leaving %s alone: it is not a library this program made\n", destination);
    return;
  } else if (!exists && ::symlink(source.c_str(), destination.c_str()) == 0) {
    return;
  }
  if (copyIfLinkFails) {
    freshenDirectory(connection, directory, name);
  } else if (debugAt(1)) {
    log("Aborted freshening directory %s because cannot make symlink\n", name);
  }
}

void refreshSupportFiles(CleanupScope& connection, const std::string& directory) {
  linkOrCopyDirectory(connection, directory, true, "lib");
  freshenDirectory(connection, directory, "cgi");
  std::string pathFile = joinPath(joinPath(directory, "cgi"), "vistrelo.dir");
  replaceFile(pathFile, 0644, [](int fd) { writeRaw(fd, settings().installDir); });
  freshen(connection, joinPath(settings().libraryDir, "gallery_src.html"),
          joinPath(directory, "gallery.html"));
}

}  // namespace vl
