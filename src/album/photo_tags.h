// A photo's tags in its album record.
#pragma once

#include <string>

#include "album/photo_record.h"

namespace vl {

/// Replaces the record's tags with the photo's (absent tags are left out). The photo
/// is closed before this returns, also when reading fails. Raises "File does not exist"
/// for a missing file.
void loadTagsIntoRecord(const std::string& path, PhotoRecord& record);

}  // namespace vl
