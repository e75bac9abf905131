// The folder browser of the album page: the sub-folders of a folder and, for each, whether
// it holds JPEG photos and an album catalogue. Only reads the file system.
#pragma once

#include <string>
#include <vector>

namespace vl {

struct FolderEntry {
  std::string name;
  bool hasPhotos = false;
  bool hasCatalogue = false;
};

struct FolderListing {
  /// The folder, resolved to an absolute path without links.
  std::string folder;
  /// Its parent folder; "" for the root.
  std::string parent;
  bool hasPhotos = false;
  bool hasCatalogue = false;
  /// The sub-folders (links to folders included, hidden ones left out), in name order.
  std::vector<FolderEntry> folders;
  /// The plain files (hidden ones left out) whose extension was asked for, in name order.
  std::vector<std::string> files;
};

/// Lists `directory`; "" lists the user's home folder. The files whose extension (in small
/// letters, without the dot) is one of `fileExtensions` are listed too. Raises ProgramError
/// "Cannot open local directory %s" for a folder that cannot be listed.
FolderListing listFolders(const std::string& directory,
                          const std::vector<std::string>& fileExtensions = {});

}  // namespace vl
