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
};

/// `payload` is an APP1 EXIF payload ("Exif\0\0" and the TIFF structure). Gives in `out` the
/// payload with the edits written in: existing entries of the same type and count are
/// overwritten in place; IFDs that gain entries, or whose entries of the tag have another type
/// or count (and are replaced), are written again at the end; an Interop pointer that refers
/// back to such a directory (no directory of its own) follows it there, and the log says so.
/// False when the structure is not one this can edit safely (the caller then encodes the
/// block anew).
bool patchExifBlock(const std::uint8_t* payload, std::size_t length, bool littleEndian,
                    const std::vector<ExifEdit>& edits, std::vector<std::uint8_t>& out);

}  // namespace vl
