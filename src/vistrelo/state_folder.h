// Where a server run keeps the files it writes beside its library: the Google Earth start
// file "vistrelo.kml" and the background copy's default log "vistrelo.log".
//
// A built checkout writes them into its own lib/. An installed program's library belongs
// to whoever installed it, often root, so a user who cannot write there gets the user's
// state folder instead: $XDG_STATE_HOME/vistrelo, by default ~/.local/state/vistrelo.
#pragma once

#include <string>

namespace vl {

/// True when a new file can be made in `directory`: access() allows it and a file made
/// there for a moment proves it (root passes access() even where nobody can write).
bool directoryIsWritable(const std::string& directory);

/// $XDG_STATE_HOME/vistrelo when XDG_STATE_HOME is an absolute path, otherwise
/// ~/.local/state/vistrelo (the home from $HOME, else from the user database). Empty when
/// no home can be found.
std::string userStateFolder();

/// libraryDir when it can be written; otherwise the user's state folder, made (mode 0700)
/// when it does not exist yet, and logged. libraryDir again when neither can be used, so
/// that writing there reports the failure.
std::string folderForWrittenFiles();

}  // namespace vl
