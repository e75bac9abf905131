/*
 * Splits and joins paths purely as text, and reads file facts through stat. The text functions
 * never touch the disk, and the two that split off a component first drop trailing slashes, so
 * "a/b/" and "a/b" give the same parts. Failed queries raise errors, except in fileExists, which
 * answers false.
 */
#include "base/paths.h"

#include <sys/stat.h>

#include <cstring>

#include "base/errors.h"
#include "base/log.h"

namespace vl {
namespace {

// Stops at one character, so that the root "/" survives.
std::string_view withoutTrailingSlashes(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return path;
}

bool statFollowing(const std::string& path, struct stat& status) {
  return ::stat(path.c_str(), &status) == 0;
}

}  // namespace

std::string toNativePath(std::string_view path) {
  return std::string(path);
}

std::string joinPath(std::string_view directory, std::string_view name) {
  std::string joined(directory);
  if (!directory.empty() && directory.back() != '/') joined += '/';
  joined += name;
  return joined;
}

std::string directoryPart(std::string_view path) {
  path = withoutTrailingSlashes(path);
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // A slash at index 0 is kept, so "/a" gives "/". Stripping again handles doubled slashes:
  // "/a//b" is cut to "/a/" and then to "/a".
  return std::string(withoutTrailingSlashes(path.substr(0, slash == 0 ? 1 : slash)));
}

std::string baseName(std::string_view path) {
  path = withoutTrailingSlashes(path);
  // Without this case the root would yield an empty name, since nothing follows its slash.
  if (path == "/") return "/";
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

bool fileExists(const std::string& path) {
  struct stat status;
  // Any stat failure counts as absent, including a dangling link or a folder that may not be
  // searched.
  return statFollowing(path, status);
}

std::string fileExtension(std::string_view name) {
  auto dot = name.rfind('.');
  // Both ".profile" and "name." have no extension, while "a.tar.gz" gives "gz".
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return {};
  if (name.substr(0, dot).find('\n') != std::string_view::npos) return {};
  std::string_view extension = name.substr(dot + 1);
  // A separator after the dot means the dot belongs to a folder, as in "a.d/file".
  if (extension.find_first_of("/\\") != std::string_view::npos) return {};
  return std::string(extension);
}

std::vector<std::string> searchPath(std::string_view text) {
  std::vector<std::string> parts;
  while (true) {
    auto colon = text.find(':');
    // With no colon left, the length is npos and the whole rest is taken. "a::b" gives "a", "" and
    // "b"; an empty text gives one empty part.
    parts.emplace_back(text.substr(0, colon));
    if (colon == std::string_view::npos) return parts;
    text.remove_prefix(colon + 1);
  }
}

double modificationTimeOf(const struct stat& status) {
  return static_cast<double>(status.st_mtim.tv_sec) +
         static_cast<double>(status.st_mtim.tv_nsec) * 1e-9;
}

double modificationTime(const std::string& path) {
  struct stat status;
  if (!statFollowing(path, status)) fail("Cannot get the modification time of %s\n", path);
  return modificationTimeOf(status);
}

std::int64_t fileSize(const std::string& path) {
  struct stat status;
  if (!statFollowing(path, status)) fail("Cannot get the file size of %s", path);
  return status.st_size;
}

void closeDirectoryQuietly(DIR* directory) noexcept {
  if (directory) ::closedir(directory);
}

DirectoryListing::DirectoryListing(const std::string& path) : dir_(::opendir(path.c_str())) {
  if (!dir_) throwSystemError("opendir", path);
}

bool DirectoryListing::next(std::string& name) {
  while (dirent* entry = ::readdir(dir_)) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    // Copied, because a later readdir on this listing may overwrite the entry.
    name = entry->d_name;
    return true;
  }
  return false;
}

}  // namespace vl
