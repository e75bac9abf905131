#include "album/support_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "album/album.h"
#include "album/catalogue.h"
#include "album/previews.h"
#include "control/errors.h"
#include "control/log.h"
#include "control/paths.h"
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

void copyFile(CleanupScope& connection, const std::string& source, const std::string& destination) {
  int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) throwSystemError("open", source);
  auto input = registerDescriptor(connection, in);
  int out = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) throwSystemError("open", destination);
  auto output = registerDescriptor(connection, out);
  copyStream(in, out, 10);
  closeOnce(*input);
  closeOnce(*output);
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
  if (isNewer(source, destination)) {
    if (debugAt(1)) log("Freshening %s\n", destination);
    if (::unlink(destination.c_str()) != 0 && debugAt(1)) {
      log("Unlink error for %s. Error = %d\n", destination, errno);
    }
    try {
      copyFile(connection, source, destination);
    } catch (const std::exception& error) {
      if (debugAt(1)) log("Aborted freshening of %s because %a\n", destination, error);
    }
  } else if (debugAt(1)) {
    log("No need to freshen %s\n", destination);
  }
  struct stat status;
  if (::stat(source.c_str(), &status) != 0) throwSystemError("stat", source);
  if (::chmod(destination.c_str(), status.st_mode & 07777) != 0) {
    throwSystemError("chmod", destination);
  }
}

void freshenDirectory(CleanupScope& connection, const std::string& directory,
                      const std::string& name) {
  std::string destination = joinPath(directory, name);
  std::string source = joinPath(settings().installDir, name);
  ::mkdir(destination.c_str(), 0775);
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
  // A link that already points at the installation stays: replacing it at every catalogue
  // write would leave a moment in which the album page finds no library.
  char target[4096];
  ssize_t length = ::readlink(destination.c_str(), target, sizeof target);
  if (length >= 0 && std::string_view(target, static_cast<std::size_t>(length)) == source) {
    return;
  }
  ::unlink(destination.c_str());
  if (::symlink(source.c_str(), destination.c_str()) == 0) return;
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
  int fd = ::open(pathFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throwSystemError("open", pathFile);
  auto registered = registerDescriptor(connection, fd);
  writeRaw(fd, settings().installDir);
  closeOnce(*registered);
  freshen(connection, joinPath(settings().libraryDir, "gallery_src.html"),
          joinPath(directory, "gallery.html"));
}

}  // namespace vl
