// The photo tags as the rest of the program sees them: Latitude, Longitude,
// DateTimeOriginal and Description, with their text forms outside the photo.
#pragma once

#include <optional>
#include <string>

#include "album/photo_record.h"
#include "metadata/jpeg.h"
#include "web/connection.h"

namespace vl {

/// The stored form of a description: "&", line breaks (any form, one "&#xD;" each), the
/// double quote, "<" and ">" replaced by references.
std::string xmlEscape(const std::string& text);

/// The readers of jpeg.h with an absent tag ("None") as an absent value; every other
/// failure passes on.
std::optional<double> optionalGPS(JpegImage* image, bool isLongitude);
std::optional<std::string> optionalDate(JpegImage* image);
std::optional<std::string> optionalXMP(JpegImage* image, const std::string& key);

/// Replaces the record's four tags with the photo's (absent tags are left out). The photo
/// is closed when its tags are read, or by the connection's clean-ups when reading fails.
/// Raises "File does not exist" for a missing file.
void loadTagsIntoRecord(Connection& connection, const std::string& path, PhotoRecord& record);

/// Sets one tag by name ("Latitude", "Longitude", "Description", "DateTimeOriginal"); other
/// names are logged and ignored. A position that is not a number raises "float_of_string".
/// The caller saves the photo.
void setTagByName(JpegImage* image, const std::string& name, const std::string& value);

/// What the command line asks of each photo: the four show flags and the five values.
struct TagCommand {
  bool showLatitude = false;
  bool showLongitude = false;
  bool showDescription = false;
  bool showDate = false;
  std::optional<double> setLatitude;
  std::optional<double> setLongitude;
  std::optional<std::string> setDescription;
  std::optional<std::string> setDate;
  std::optional<std::string> incrementDate;
};

/// Shows and sets the tags of one photo on standard output; saves it once when something
/// was set.
void runTagCommand(Connection& connection, const std::string& path, const TagCommand& command);

}  // namespace vl
