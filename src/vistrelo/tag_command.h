// The command line's tag driver: shows and sets the tags of each photo named.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tracks/track.h"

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
  /// The track that places each photo at its time (after its dates and zones are set, so
  /// that the time is the one the photo ends up with), and the seconds added to that time
  /// (the GPS clock minus the camera's).
  std::shared_ptr<const Track> track;
  double trackOffset = 0;
  /// The names of the photo's place (as it is once the run has set it) go into its XMP.
  bool writePlaceNames = false;
};

/// Whether the command changes photos (and not only shows their tags).
bool setsTags(const TagCommand& command);

/// What one photo's work writes, in the order it was written: (descriptor, text) pieces for
/// standard output and the log.
using TagOutput = std::vector<std::pair<int, std::string>>;

/// Where the track put a photo; nothing for a command without a track (or a photo that
/// failed before it was placed). A photo without a date is unplaced.
using Placement = std::optional<TrackMatch::How>;

/// Shows and sets the tags of one photo; saves it once when something was set. The lines it
/// shows (and what it logs meanwhile) go to `output`, also when it fails part-way. A photo
/// without a date to increment fails and is left as it was. With a track, one line says
/// where the photo was placed ("<path>: placed at 45.50231, 6.81200 (interpolated)") or how
/// far from the track it was left ("<path>: left unplaced: 2 h 12 min from the track"); an
/// unplaced photo is saved only when the command sets something else.
void runTagCommand(const std::string& path, const TagCommand& command, TagOutput& output,
                   Placement* placement = nullptr);

/// What a run over many photos came to.
struct TagRunSummary {
  std::size_t failed = 0;
  std::size_t interpolated = 0;  // placed between two fixes
  std::size_t nearest = 0;       // placed at the nearest fix
  std::size_t unplaced = 0;      // too far from the track, or without a date
  /// Folders whose renamed photos could not be flushed to the disk (each reported).
  std::size_t unstoredFolders = 0;
};

/// Runs the command on every photo, in that order, saving several photos at once (at least
/// one a processor); each photo's output is written whole and in the given order. At the end
/// the folders of the saved photos are flushed, once each, so that the saves survive a crash. Every
/// photo is attempted; each that fails is reported with its name. With a track, a summary line
/// follows ("Placed 3 of 4 photos from the track (2 interpolated, 1 at the nearest fix); 1
/// left unplaced").
TagRunSummary runTagCommands(const std::vector<std::string>& photos, const TagCommand& command);

}  // namespace vl
