// The catalogue file "photocatalogue.js": at once the script the album page loads and the
// album's store between runs.
//
// Values are written inside double quotes with the double quote, the backslash, CR and LF
// escaped as a script string literal escapes them, and read back through the same escapes,
// so that the program and the page's script both see exactly the stored text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "album/album.h"
#include "control/cleanup_scope.h"

namespace vl {

/// The format version this program writes.
inline constexpr int catalogueVersion = 6;

/// Brings the directory's support files up to date, then replaces its catalogue file by one
/// written from `album`. The new file is written beside the old one and renamed over it, so
/// that a reader never sees a partial file and a failed write leaves the old one.
void writeCatalogue(CleanupScope& connection, const std::string& directory, const Album& album);

/// The catalogue file's bytes for `album`.
std::string formatCatalogue(const Album& album);

/// Reads a catalogue file's text. Raises ProgramError ("Expecting [" ...) when it does not
/// follow the format.
Album readCatalogue(std::string_view text);

/// The album's photo names in the file's order: by capture date, then by name; photos
/// without a date come before the dated ones.
std::vector<std::string> catalogueOrder(const Album& album);

/// A value as it stands between the double quotes of the file, and back.
std::string escapeCatalogueValue(std::string_view value);
std::string unescapeCatalogueValue(std::string_view written);

}  // namespace vl
