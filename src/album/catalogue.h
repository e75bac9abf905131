// The catalogue file "photocatalogue.js": at once the script the album page loads and the
// album's store between runs.
//
// Values (of photos and of header variables) are written inside double quotes with the
// escapes of a script string literal, and read back through the same escapes, so that the
// program and the page's script both see exactly the stored text. Besides the quote, the
// backslash and the control characters, "<", ">" and "&" are escaped ("\x3C", "\x3E",
// "\x26"), and U+2028 and U+2029 ("\u2028", "\u2029"): the file is also sent inside a
// script element, and no stored text may end that element, open a comment or end a line of
// the script there. Files of earlier versions, which wrote these as they stood, read alike.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "album/album.h"
#include "base/cleanup_scope.h"

namespace vl {

/// The format version this program writes.
inline constexpr int catalogueVersion = 6;

/// Brings the directory's support files up to date, then replaces its catalogue file by one
/// written from `album`. The new file is written beside the old one and renamed over it, so
/// that a reader never sees a partial file and a failed write leaves the old one. Holds the
/// directory's CatalogueWriteLock while it writes.
void writeCatalogue(CleanupScope& cleanups, const std::string& directory, const Album& album);

/// The catalogue file's bytes for `album`. Keeps each record's text in the album, so that
/// the next call formats only the records changed since: one album is formatted by one
/// thread at a time (writeCatalogue does it under the album lock).
std::string formatCatalogue(const Album& album);

/// The largest catalogue file and the longest line the reader takes: far beyond any real
/// album, small enough that a file that is no catalogue cannot exhaust memory.
inline constexpr std::uint64_t catalogueFileLimit = std::uint64_t{1} << 30;
inline constexpr std::size_t catalogueLineLimit = std::size_t{16} << 20;

/// Reads a catalogue file's text. Raises ProgramError ("Expecting [" ...) when it does not
/// follow the format, and "Catalogue line longer than 16 MiB" for such a line.
Album readCatalogue(std::string_view text);

/// Reads the catalogue file at `path` (logging "Loading existing %s\n"). Only a regular file
/// is read: anything else (a FIFO, a device, also through a link) is refused before a byte
/// is read, so nothing blocks. Raises ProgramError "Cannot open %s\n" when it cannot be
/// opened, "Catalogue %s is not a regular file\n", "Catalogue %s is larger than 1 GiB\n",
/// SystemError when reading fails, and what readCatalogue raises. The file is registered
/// with the work's clean-ups while it is open.
Album readCatalogueFile(CleanupScope& cleanups, const std::string& path);

/// The album's photo names in the file's order: by capture date, then by name; photos
/// without a date come before the dated ones.
std::vector<std::string> catalogueOrder(const Album& album);

/// Whether `name` can stand bare as an attribute name in the file: a script identifier of
/// ASCII letters, digits, "_" and "$". The writer leaves out the attributes of other names.
bool isCatalogueName(std::string_view name);

}  // namespace vl
