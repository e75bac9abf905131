// The two smaller copies of every photo, "thumb_<photo>" 100 pixels wide and
// "lores_<photo>" 800 pixels wide, made with ImageMagick's convert next to the photo.
//
// A copy is fresh when it exists and the photo is not newer than it. The converter is run
// with the album directory as its own working directory; the program's never changes.
#pragma once

#include <string>

#include "album/photo_record.h"
#include "control/cleanup_scope.h"

namespace vl {

/// Looks for a working convert command (itself, then through PATH) once per process; later
/// calls do nothing. Runs before the command line is read.
void findImageMagick();
/// The converter to run ("convert", or its full path when found through PATH).
const std::string& convertCommand();
/// Whether a working converter was found.
bool imageMagickFound();

/// Brings the record's "thumb", "thumbsize", "lores" and "loressize" up to date for the
/// photo `photo` of `directory`; with `make` it also makes missing or stale copies. Raises
/// ProgramError when a copy must be made and cannot be.
void makePreviews(PhotoRecord& record, const std::string& directory, const std::string& photo,
                  bool make);

/// Rebuilds the directory's album with its tags, makes every missing or stale copy (the
/// photos in parallel, up to the number of processors) and rewrites the catalogue.
void makeAlbumThumbnails(CleanupScope& connection, const std::string& directory);

/// Sets the modification time of the photo's existing copies to now, after the program
/// itself rewrote the photo, so that they stay fresh.
void touchPreviews(const std::string& directory, const std::string& photo);

/// The processors this process may run on.
unsigned processorCount();

}  // namespace vl
