// A photo's four tags in its album record.
#pragma once

#include <string>

#include "album/photo_record.h"
#include "control/cleanup_scope.h"

namespace vl {

/// Replaces the record's four tags with the photo's (absent tags are left out). The photo
/// is closed when its tags are read, or by the scope's clean-ups when reading fails.
/// Raises "File does not exist" for a missing file.
void loadTagsIntoRecord(CleanupScope& scope, const std::string& path, PhotoRecord& record);

}  // namespace vl
