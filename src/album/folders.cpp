/*
 * Turns one path into a listing of its sub-folders and wanted files. The path is first resolved
 * and checked, then a single pass over its entries sorts each into folders or files, and the
 * listing is ordered by name at the end. The photo and catalogue marks are worked out the same way
 * for the folder itself and for each sub-folder.
 */
#include "album/folders.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>

#include "album/album.h"
#include "base/errors.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/text.h"

namespace vl {
namespace {

// Taken from the user database, not the environment; a user without an entry or with an empty home
// gets "/".
std::string homeFolder() {
  const passwd* user = ::getpwuid(::getuid());
  return user && user->pw_dir && *user->pw_dir ? user->pw_dir : "/";
}

// stat follows links, so a link to a folder counts as one and a dangling link does not.
bool isFolder(const std::string& path) {
  struct stat facts {};
  return ::stat(path.c_str(), &facts) == 0 && S_ISDIR(facts.st_mode);
}

bool isPlainFile(const std::string& path) {
  struct stat facts {};
  return ::stat(path.c_str(), &facts) == 0 && S_ISREG(facts.st_mode);
}

// A ProgramError from listPhotos counts as no photos, so one such sub-folder does not end the
// whole listing.
bool holdsPhotos(const std::string& folder) {
  try {
    return !listPhotos(folder).empty();
  } catch (const ProgramError&) {
    return false;
  }
}

}  // namespace

FolderListing listFolders(const std::string& directory,
                          const std::vector<std::string>& fileExtensions) {
  std::string given = directory.empty() ? homeFolder() : directory;
  char resolved[PATH_MAX];
  if (!::realpath(given.c_str(), resolved) || !isFolder(resolved)) {
    fail("Cannot open local directory %s", given);
  }
  FolderListing listing;
  listing.folder = resolved;
  // The resolved path has no links or trailing slash, so cutting at the last slash gives the real
  // parent: "/a/b" gives "/a", and "/a" gives "", which becomes "/".
  if (listing.folder != "/") {
    std::string parent = listing.folder.substr(0, listing.folder.rfind('/'));
    listing.parent = parent.empty() ? "/" : parent;
  }
  try {
    DirectoryListing entries(listing.folder);
    std::string name;
    while (entries.next(name)) {
      if (name.starts_with(".")) continue;
      std::string path = joinPath(listing.folder, name);
      if (!isFolder(path)) {
        const std::string extension = lowerCase(fileExtension(name));
        if (std::find(fileExtensions.begin(), fileExtensions.end(), extension) !=
                fileExtensions.end() &&
            isPlainFile(path)) {
          listing.files.push_back(name);
        }
        continue;
      }
      listing.folders.push_back(
          {name, holdsPhotos(path), fileExists(joinPath(path, "photocatalogue.js"))});
    }
  } catch (const SystemError&) {
    fail("Cannot open local directory %s", listing.folder);
  }
  // Names compare byte by byte, so "Zoo" comes before "art".
  std::sort(listing.folders.begin(), listing.folders.end(),
            [](const FolderEntry& a, const FolderEntry& b) { return a.name < b.name; });
  std::sort(listing.files.begin(), listing.files.end());
  listing.hasPhotos = holdsPhotos(listing.folder);
  listing.hasCatalogue = fileExists(joinPath(listing.folder, "photocatalogue.js"));
  return listing;
}

}  // namespace vl
