// Paths and file facts. Paths use "/" only; file facts follow symbolic links.
#pragma once

#include <dirent.h>
#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vl {

/// The platform's form of a path (unchanged on Unix).
std::string toNativePath(std::string_view path);
/// `directory` and `name` with one "/" between them, unless the directory is empty or
/// already ends with one.
std::string joinPath(std::string_view directory, std::string_view name);
/// The text before the last component: "." when there is no "/", "/" for a path at the root.
std::string directoryPart(std::string_view path);
/// The last component.
std::string baseName(std::string_view path);

/// True when the path names an existing file or directory.
bool fileExists(const std::string& path);
/// The text after the last "." of the name, when at least one character stands before the
/// dot (no line break among them) and the text holds no "/" or "\"; "" otherwise.
std::string fileExtension(std::string_view name);

/// The texts between the colons of a search path such as PATH (an empty one kept as "").
std::vector<std::string> searchPath(std::string_view text);

/// The modification time in `status`, in seconds since 1970, fraction kept.
double modificationTimeOf(const struct stat& status);
/// Seconds since 1970, fraction kept. Raises ProgramError
/// "Cannot get the modification time of %s\n".
double modificationTime(const std::string& path);
/// Raises ProgramError "Cannot get the file size of %s".
std::int64_t fileSize(const std::string& path);

/// Closes a directory listing, ignoring any error.
void closeDirectoryQuietly(DIR* directory) noexcept;

/// An open directory listing, closed quietly when it goes.
class DirectoryListing {
 public:
  /// Raises SystemError("opendir", path).
  explicit DirectoryListing(const std::string& path);
  DirectoryListing(const DirectoryListing&) = delete;
  DirectoryListing& operator=(const DirectoryListing&) = delete;
  ~DirectoryListing() { closeDirectoryQuietly(dir_); }
  /// The next entry's name (never "." or ".."), or false at the end.
  bool next(std::string& name);

 private:
  DIR* dir_;
};

}  // namespace vl
