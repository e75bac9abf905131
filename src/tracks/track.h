// GPS tracks: reading the files a receiver or a phone writes, finding where a photo was
// taken from its time, and thinning a track for drawing.
//
// Contract:
// - A track file is GPX 1.0 or 1.1 (trkpt in trkseg, rtept; ele, time), KML 2.2 (gx:Track
//   with when and gx:coord; Placemarks with a TimeStamp and a Point) or NMEA 0183 (RMC, and
//   GGA on the date of the last RMC). The format is found from the content; the name's
//   extension only breaks a tie. Files are read in one streaming pass, never held whole.
// - Fixes without a time are ignored; each segment's fixes are sorted by time. Several files
//   read into one track keep their segments side by side.
// - A file whose content cannot be read raises InvalidArgument "Cannot read track file
//   <path>: line <n>: <why>"; a file with no timed fix is such a failure too. A file that
//   cannot be opened or read at all, or is in none of the formats, raises "Cannot read track
//   file <path>: <why>" (NoSuchFile for a missing file, WriteRefused for one this user may
//   not read, InvalidArgument otherwise).
// - Times are seconds since 1970-01-01 00:00 UTC, with fractions.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vl {

struct JpegImage;

/// One timed position of the receiver.
struct TrackFix {
  double time = 0;  // UTC seconds
  double latitude = 0;
  double longitude = 0;
  std::optional<double> altitude;  // metres above sea level
};

/// A stretch recorded without a break: its fixes in time order.
struct TrackSegment {
  std::vector<TrackFix> fixes;
};

/// Every segment of the files read, each sorted by time.
struct Track {
  std::vector<TrackSegment> segments;

  std::size_t fixCount() const noexcept;
  /// The earliest and latest fix time; nothing for a track without fixes.
  std::optional<double> start() const noexcept;
  std::optional<double> end() const noexcept;
};

enum class TrackFormat { gpx, kml, nmea };

/// The format of a file from its first bytes (and, when they say nothing, its name's
/// extension). Nothing when neither tells.
std::optional<TrackFormat> detectTrackFormat(std::string_view head, std::string_view name);

/// Reads one track file (see the contract).
Track readTrackFile(const std::string& path);
/// Reads the files one by one into one track; the first that fails raises.
Track readTrackFiles(const std::vector<std::string>& paths);
/// Reads a track held in memory as if it were the file `name` (`format` found as
/// readTrackFile finds it when not given). For tests and fuzzing.
Track parseTrack(std::string_view content, const std::string& name,
                 std::optional<TrackFormat> format = std::nullopt);

/// The longest time between two fixes of a segment across which a position is interpolated,
/// and the longest time from the nearest fix at which that fix is still taken.
constexpr double kTrackMaxInterpolationSeconds = 1800;
constexpr double kTrackMaxNearestSeconds = 1800;

/// Where the track puts a moment.
struct TrackMatch {
  enum class How { interpolated, nearest, unplaced };
  How how = How::unplaced;
  double latitude = 0;
  double longitude = 0;
  std::optional<double> altitude;
  /// Seconds from the moment to the nearest fix of the track (0 on a fix); for an
  /// interpolated place, to the nearer of the two fixes around it. Infinite for a track
  /// without fixes.
  double gap = 0;
};

/// Places `time` on the track: between two fixes of one segment at most
/// kTrackMaxInterpolationSeconds apart, linearly (latitude, longitude and, when both have it,
/// altitude); else at the nearest fix when it is at most kTrackMaxNearestSeconds away; else
/// unplaced.
TrackMatch matchTrackTime(const Track& track, double time);

/// The word for a match's kind: "interpolated", "nearest" or "unplaced".
const char* trackMatchName(TrackMatch::How how);

/// "+HH:MM" or "-HH:MM" (blanks ignored) as seconds east of UTC. Raises InvalidArgument
/// "Bad time zone <text>: write it as +HH:MM or -HH:MM, as +02:00".
int parseTimeZone(const std::string& text);

/// "[+|-][[DD ]HH:]MM:SS" (seconds may have a fraction) as signed seconds; empty is 0.
/// Raises InvalidArgument "Bad track offset <text>: write it as [+|-][[DD ]HH:]MM:SS".
double parseTrackOffset(const std::string& text);

/// What a photo's tags say of when it was taken.
struct PhotoClock {
  std::string dateTimeOriginal;                   // "YYYY:MM:DD HH:MM:SS"
  std::string subSecTimeOriginal;                 // digits of a second's fraction, or ""
  std::optional<std::string> offsetTimeOriginal;  // "+HH:MM"
};

/// The UTC time of the photo: its date in the zone of its OffsetTimeOriginal, else in
/// `givenZone` (seconds east of UTC), else in this computer's zone at that date (its TZ
/// rules, summer time included); then `offset` seconds added. Raises InvalidArgument
/// "Bad date <text>: ..." for a date that cannot be read and the zone's error for a stored
/// zone that cannot.
double photoUtcTime(const PhotoClock& clock, std::optional<int> givenZone, double offset);

/// The photo's clock tags; nothing when it has no date.
std::optional<PhotoClock> readPhotoClock(JpegImage& image);

/// Where the track puts a photo: its UTC time (nothing for a photo without a date, which is
/// then unplaced) and the match at that time.
struct PhotoPlacement {
  std::optional<double> time;
  TrackMatch match;
};

/// Reads the photo's clock (readPhotoClock), gives its UTC time (photoUtcTime with
/// `givenZone` and `offset`) and matches it on the track. Raises photoUtcTime's errors.
PhotoPlacement placePhotoOnTrack(JpegImage& image, const Track& track, std::optional<int> givenZone,
                                 double offset);

/// Writes a placed match into the photo, in memory (the caller saves it once): the position
/// (as jpegSetGPS writes it), the altitude where the match has one (else a height the photo
/// had goes, since it belonged to the old place), and the GPS date and time stamps of `time`.
/// Does nothing for an unplaced match.
void writeTrackPlace(JpegImage& image, const TrackMatch& match, double time);

/// The track as at most `maxPoints` (latitude, longitude) points for drawing, segment by
/// segment (Douglas-Peucker: the points that keep the shape closest are kept). Each
/// segment of the result has at least one point; with more segments than points, only the
/// first `maxPoints` segments' first points remain.
std::vector<std::vector<std::pair<double, double>>> simplifyTrack(const Track& track,
                                                                  std::size_t maxPoints);

/// An ISO 8601 UTC text of a time: "2024-06-01T10:00:00Z", with milliseconds when it has a
/// fraction ("...00.250Z").
std::string isoUtcText(double time);

}  // namespace vl
