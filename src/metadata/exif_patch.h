// Writing a few edited EXIF entries into an EXIF block without moving anything else.
#pragma once

#include <cstdint>
#include <vector>

namespace vl {

/// One entry to write: in the GPS IFD or the Exif IFD, with its TIFF type, count and value
/// bytes already in the block's byte order.
struct ExifEdit {
  bool inGps;
  std::uint16_t tag;
  std::uint16_t type;
  std::uint32_t count;
  std::vector<std::uint8_t> value;
  /// Written only into an IFD that the patch creates (the entries a new IFD must have).
  bool onlyInNewIfd = false;
  /// In IFD 0 instead (overwritten in place only: such an entry is never added).
  bool inIfd0 = false;
  /// Every entry of the tag goes (the value is not used); a tag that is absent is no change.
  bool removes = false;
};

/// `payload` is an APP1 EXIF payload ("Exif\0\0" and the TIFF structure). Gives in `out` the
/// payload with the edits written in: existing entries of the same type and count are
/// overwritten in place; IFDs that gain entries, or whose entries of the tag have another type
/// or count (and are replaced), are written again at the end; an IFD that loses entries is
/// written again where it was (it only shrinks); an Interop pointer that refers back to such
/// a directory (no directory of its own) follows it there, and the log says so. False when
/// the structure is not one this can edit safely (the caller then encodes the block anew).
bool patchExifBlock(const std::uint8_t* payload, std::size_t length, bool littleEndian,
                    const std::vector<ExifEdit>& edits, std::vector<std::uint8_t>& out);

/// Whether the APP1 EXIF payload holds every edit where readers other than libexif look
/// for it: behind the first pointer to its IFD, which must have a pointer's shape, as the
/// first entry of its tag (and no entry of a removed tag).
bool exifBlockHolds(const std::uint8_t* payload, std::size_t length, bool littleEndian,
                    const std::vector<ExifEdit>& edits);
/// Takes the GPS IFD out of `payload` (as patchExifBlock takes it) in place: IFD 0 loses its
/// GPS pointer, and the IFD and the values it points to are zeroed, so that the place cannot
/// be read from the file by any means. Nothing else moves. A block without a GPS IFD stays
/// as it is. False when the structure is not one this can edit safely.
bool dropGpsIfd(std::vector<std::uint8_t>& payload, bool littleEndian);

}  // namespace vl
