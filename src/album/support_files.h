// The files an album directory needs next to its photos to be viewable: "lib" (a link to the
// installation's library, or a copy), "cgi" with "vistrelo.dir" holding the installation
// directory, and the start page "gallery.html". Files are copied only when the
// installation's copy is newer.
#pragma once

#include <string>

#include "control/cleanup_scope.h"

namespace vl {

/// Brings the album directory's support files up to date (run before every catalogue write).
void refreshSupportFiles(CleanupScope& connection, const std::string& directory);

/// Replaces the album's `name` by a symbolic link to the installation's `name`; when that
/// cannot be done and `copyIfLinkFails`, freshens a copy instead.
void linkOrCopyDirectory(CleanupScope& connection, const std::string& directory,
                         bool copyIfLinkFails, const std::string& name);

/// Makes the album's subdirectory `name` and freshens into it the support files (by
/// extension) of the installation's `name`. Raises SystemError when the installation's
/// directory cannot be listed.
void freshenDirectory(CleanupScope& connection, const std::string& directory,
                      const std::string& name);

/// Copies `source` over `destination` when the source is newer, then gives the destination
/// the source's permission bits. A failed copy is only logged; failing to set the
/// permissions raises SystemError.
void freshen(CleanupScope& connection, const std::string& source, const std::string& destination);

/// True when a file of this name is a support file (its extension, lower-cased, is one of
/// jpg, css, html, kml, js, gif, cgi, pm).
bool isSupportFileName(const std::string& name);

}  // namespace vl
