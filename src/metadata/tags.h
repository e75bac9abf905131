// The photo tags as the rest of the program sees them: Latitude, Longitude,
// DateTimeOriginal, OffsetTimeOriginal and Description, with their text forms outside the
// photo, and the receiver's parts of a place that only writes take.
#pragma once

#include <optional>
#include <string>

#include "metadata/jpeg.h"

namespace vl {

/// The stored form of a description: "&", line breaks (any form, one "&#xD;" each), the
/// double quote, "<" and ">" replaced by references.
std::string xmlEscape(const std::string& text);

/// The receiver's parts of a place by their tag names, "GPSAltitude", "GPSDateStamp" and
/// "GPSTimeStamp"; nothing for another name.
std::optional<GpsPart> gpsPartNamed(const std::string& name);

/// Sets one tag by name ("Latitude", "Longitude", "Description", "DateTimeOriginal",
/// "OffsetTimeOriginal", and the GPS parts in the texts of jpegFindGPSPart, which give back
/// what a photo had: blank removes the part); other names are logged and ignored. An empty date
/// removes the photo's dates, an empty zone its zones. A position that is not a number, or off the
/// globe, raises InvalidArgument "Latitude must be a number between -90 and 90" (or the
/// longitude's). An empty Latitude or Longitude (blanks aside) removes the photo's place, both
/// coordinates (see jpegRemoveGPS); its value is then "". The caller saves the photo.
///
/// Gives the tag's value as the photo now holds it, in the form a record keeps, which is
/// what reading the saved photo's tags gives: a position with five decimals, the date as
/// normalised, the description as the packet's reader will deliver it, escaped with
/// xmlEscape ("" when the photo holds none). Nothing for a name that is no tag.
std::optional<std::string> setTagByName(JpegImage& image, const std::string& name,
                                        const std::string& value);

}  // namespace vl
