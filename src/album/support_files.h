// The files an album directory needs next to its photos to be viewable: "lib" (a link to the
// installation's library, or a copy), "cgi" with "vistrelo.dir" holding the installation
// directory, and the start page "gallery.html". Files are copied only when the
// installation's copy is newer.
//
// Nothing outside the album is ever written through them: every file is written under a
// temporary name beside it and renamed into place with its permissions already set, so a
// link planted under a support file's name is replaced, not followed.
#pragma once

#include <string>

#include "control/cleanup_scope.h"

namespace vl {

/// Brings the album directory's support files up to date (run before every catalogue write).
/// Raises what the three below raise, and SystemError when "cgi/vistrelo.dir" cannot be
/// written; a failed copy of a single file is only logged.
void refreshSupportFiles(CleanupScope& connection, const std::string& directory);

/// Replaces the album's `name` by a symbolic link to the installation's `name` when it is
/// missing or another link; a directory the program copied earlier (it holds
/// "gallery_src.html") is freshened instead. When the link cannot be made and
/// `copyIfLinkFails`, freshens a copy; otherwise logs "Aborted freshening directory %s
/// because cannot make symlink\n". A file or folder of the user's own under that name is
/// left alone, with the log line "Leaving %s alone: it is not a library this program made\n".
void linkOrCopyDirectory(CleanupScope& connection, const std::string& directory,
                         bool copyIfLinkFails, const std::string& name);

/// Makes the album's subdirectory `name` and freshens into it the support files (by
/// extension) of the installation's `name`. Raises ProgramError "Cannot write the support
/// files into %s: it is a symbolic link\n" (or "...: it is not a directory\n") when the
/// album's `name` is no directory of its own, and SystemError when the installation's
/// directory cannot be listed.
void freshenDirectory(CleanupScope& connection, const std::string& directory,
                      const std::string& name);

/// Copies `source` over `destination` when the source is newer (a destination that is not
/// a file of its own, such as a link, counts as oldest), then gives the destination the
/// source's permission bits. A failed copy is only logged ("Aborted freshening of %s
/// because %a\n"); failing to set the permissions raises SystemError.
void freshen(CleanupScope& connection, const std::string& source, const std::string& destination);

/// True when a file of this name is a support file (its extension, lower-cased, is one of
/// jpg, css, html, kml, js, gif, cgi, pm).
bool isSupportFileName(const std::string& name);

}  // namespace vl
