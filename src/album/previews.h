// The two smaller copies of every photo, "thumb_<photo>" 100 pixels wide and
// "lores_<photo>" 800 pixels wide, made with ImageMagick's convert next to the photo.
//
// A copy is fresh when it is a file of its own (not a link) and the photo is not newer
// than it. A copy is whole or absent: it is written under a temporary name beside it and
// renamed into place only when the converter succeeded and wrote something, so a failed or
// interrupted run never leaves an empty or partial copy, and a planted link is replaced,
// never written through. ImageMagick gets the photo on its standard input and writes the
// copies to descriptors (no file name reaches it); both copies come from one decode when
// both are missing. Any other converter gets the plain arguments, with bare names, in the
// album directory. The converters run side by side within about half of the machine's
// memory, estimated from each photo's frame header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "album/photo_record.h"
#include "base/cleanup_scope.h"

namespace vl {

/// Looks for a working convert command (itself, then through PATH) once per process; later
/// calls do nothing. Runs before the command line is read.
void findImageMagick();
/// The converter to run ("convert", or its full path when found through PATH).
const std::string& convertCommand();
/// Whether a working converter was found.
bool imageMagickFound();

/// Brings the record's "thumb", "thumbsize", "lores" and "loressize" up to date for the
/// photo `photo` of `directory`; with `make` it also makes missing or stale copies. A copy
/// that cannot be made is left out of the record; then ProgramError is raised ("You cannot
/// create thumbnails because we cannot run ImageMagick from the command line", or "Cannot
/// create thumbnail. (%s)" with the converter's result), after the other copy was made.
void makePreviews(PhotoRecord& record, const std::string& directory, const std::string& photo,
                  bool make);

/// Rebuilds the directory's album with its tags (getAlbum with rescan), makes every missing
/// or stale copy (the photos in parallel) and rewrites the catalogue. A photo whose copies
/// cannot be made is logged by name ("Cannot make the previews of %s: %a\n") and left
/// without them; the rest goes on. Gives the number of photos left without tags (their
/// record holds "tagerror") or without a preview. Raises what getAlbum and writeCatalogue
/// raise.
std::size_t makeAlbumThumbnails(CleanupScope& cleanups, const std::string& directory);

/// Sets the modification time of the photo's existing copies to now, after the program
/// itself rewrote the photo, so that they stay fresh.
void touchPreviews(const std::string& directory, const std::string& photo);

/// What a JPEG's frame header says: its size in pixels, whether it is progressive (its
/// decoder then holds every coefficient of the photo at once), and the coefficients a
/// pixel holds (8ths: 24 for three full-size components, 12 for 4:2:0).
struct JpegFrame {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool progressive = false;
  std::uint32_t coefficientEighths = 0;
};

/// The frame header of the JPEG whose first bytes are `head`, or nothing when `head` is no
/// JPEG or ends before its frame header.
std::optional<JpegFrame> readJpegFrame(std::string_view head);

/// The memory, in bytes, that ImageMagick takes to make a copy `width` pixels wide of a
/// photo with this frame (decoding at the reduced size the width allows).
std::uint64_t previewMemoryNeed(const JpegFrame& frame, int width);

}  // namespace vl
