// The files an album directory needs next to its photos to be viewable: "lib" (a link to the
// installation's library, or a copy), "cgi" with "vistrelo.dir" holding the installation
// directory, and the start page "gallery.html". Files are copied only when the
// installation's copy is newer.
//
// Nothing outside the album is ever written through them: every file is written under a
// temporary name beside it and renamed into place with its permissions already set.
//
// A user's own files are never replaced. A file under a support file's name is the
// program's to replace only when the program wrote it: it carries the marker line of the
// library's copies ("Vistrelo writes this file from its library"), equals the library's file
// byte for byte, or is a copy from before the marker (an album page that loads
// "lib/vl_app.js", an action script that runs the installation named in its
// "vistrelo.dir" with -query). "lib" is the program's when it is a link to a library of
// this program (this installation's, the one "cgi/vistrelo.dir" names, or any folder that
// holds the page template) or a copy the program made. Everything else under those names (a
// file, a folder, a link of the user's) is left as it is, with a log line that names it and
// says that the album page there may not work (at the default level once a process for each
// path, at debug level 1 every time).
#pragma once

#include <string>
#include <vector>

#include "base/cleanup_scope.h"

namespace vl {

/// Brings the album directory's support files up to date (run before every catalogue write).
/// Raises what the three below raise, and SystemError when "cgi/vistrelo.dir" cannot be
/// written; a failed copy of a single file is only logged. Each file of the user's is left
/// as it is, logged "Leaving %s alone: it is not a file this program wrote, so the album
/// page there may not work\n" (a "cgi" that is no folder of its own keeps "vistrelo.dir"
/// out too).
void refreshSupportFiles(CleanupScope& cleanups, const std::string& directory);

/// The support files of the album directory that are the user's own and that a refresh
/// leaves as they are, by their names in the album ("lib", "cgi" or "cgi/<file>",
/// "gallery.html"), in that order. Writes nothing. Raises SystemError when the
/// installation's "cgi" cannot be listed.
std::vector<std::string> usersOwnSupportFiles(const std::string& directory);

/// Replaces the album's `name` by a symbolic link to the installation's `name` when it is
/// missing or a link of ours to another library; a directory the program copied earlier (it
/// holds "gallery_src.html") is freshened instead. When the link cannot be made and
/// `copyIfLinkFails`, freshens a copy; otherwise logs "Aborted freshening directory %s
/// because cannot make symlink\n". A file, folder or link of the user's own under that name
/// is left alone, with the log line "Leaving %s alone: it is not a library this program
/// made, so the album page there may not work\n".
void linkOrCopyDirectory(CleanupScope& cleanups, const std::string& directory, bool copyIfLinkFails,
                         const std::string& name);

/// Makes the album's subdirectory `name` and freshens into it the support files (by
/// extension) of the installation's `name`. Raises ProgramError "Cannot write the support
/// files into %s: it is a symbolic link\n" (or "...: it is not a directory\n") when the
/// album's `name` is no directory of its own, and SystemError when the installation's
/// directory cannot be listed.
void freshenDirectory(CleanupScope& cleanups, const std::string& directory,
                      const std::string& name);

/// Copies `source` over `destination` when the source is newer (a destination that is not
/// a file of its own, such as a link, counts as oldest), then gives the destination the
/// source's permission bits. A failed copy is only logged ("Aborted freshening of %s
/// because %a\n"); failing to set the permissions raises SystemError.
void freshen(CleanupScope& cleanups, const std::string& source, const std::string& destination);

/// True when a file of this name is a support file (its extension, lower-cased, is one of
/// jpg, css, html, kml, js, gif, cgi, pm).
bool isSupportFileName(const std::string& name);

}  // namespace vl
