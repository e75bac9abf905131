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
};

/// Lists `directory`; "" lists the user's home folder. Raises ProgramError "Cannot open
/// local directory %s" for a folder that cannot be listed.
FolderListing listFolders(const std::string& directory);

}  // namespace vl
