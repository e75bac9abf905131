// The command line's tag driver: shows and sets the tags of each photo named.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vl {

/// What the command line asks of each photo: the four show flags and the six values.
struct TagCommand {
  bool showLatitude = false;
  bool showLongitude = false;
  bool showDescription = false;
  bool showDate = false;
  /// Before a latitude or longitude is set (see jpegRemoveGPS).
  bool removePlace = false;
  std::optional<double> setLatitude;
  std::optional<double> setLongitude;
  std::optional<std::string> setDescription;
  std::optional<std::string> setDate;
  /// An amount in the date form, "-" in front to move back (see jpegShiftDate).
  std::optional<std::string> incrementDate;
  /// "+HH:MM" for all three dates' zones; empty removes them.
  std::optional<std::string> setZone;
  /// The names of the photo's place (as it is once the run has set it) go into its XMP.
  bool writePlaceNames = false;

  /// Whether the command changes photos (and not only shows their tags).
  bool sets() const {
    return setLatitude || setLongitude || setDescription || setDate || incrementDate || setZone ||
           removePlace || writePlaceNames;
  }
};

/// What one photo's work writes, in the order it was written: (descriptor, text) pieces for
/// standard output and the log.
using TagOutput = std::vector<std::pair<int, std::string>>;

/// Shows and sets the tags of one photo; saves it once when something was set. The lines it
/// shows (and what it logs meanwhile) go to `output`, also when it fails part-way. A photo
/// without a date to increment fails and is left as it was.
void runTagCommand(const std::string& path, const TagCommand& command, TagOutput& output);

/// Runs the command on every photo, in that order, saving up to one photo a processor at
/// once; each photo's output is written whole and in the given order. Every photo is
/// attempted; each that fails is reported with its name. Gives how many failed.
std::size_t runTagCommands(const std::vector<std::string>& photos, const TagCommand& command);

}  // namespace vl
