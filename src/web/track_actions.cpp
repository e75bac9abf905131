#include "web/track_actions.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "album/album.h"
#include "album/previews.h"
#include "base/errors.h"
#include "base/format.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/process.h"
#include "base/replacement_file.h"
#include "base/settings.h"
#include "base/streams.h"
#include "base/text.h"
#include "metadata/jpeg.h"
#include "metadata/photo_file.h"
#include "tracks/photo_clocks.h"
#include "tracks/track.h"
#include "web/json_text.h"
#include "web/page_reply.h"

namespace vl {
namespace {

// What the page draws of a track: enough for its shape at any zoom, little enough to send
// at every change of the zone or the offset.
constexpr std::size_t kDrawnPoints = 5000;

// The first line of the files savetrack writes, by which it knows them again.
constexpr std::string_view kSavedMarker = "<!-- Written by Vistrelo from the album's places";

void refuseRemoteAlbum(const Connection& connection) {
  if (connection.url.path.starts_with("/http%3")) {
    throw InvalidArgument("Tracks are used only with albums on this computer");
  }
}

std::string directoryOf(const Connection& connection) {
  const std::string* value = connection.url.queries.find("DIRECTORY");
  if (!value) throw InvalidArgument("Cannot find DIRECTORY");
  return toNativePath(*value);
}

/// Every value of a repeated key, in the order given.
std::vector<std::string> valuesOf(const Connection& connection, std::string_view key) {
  std::vector<std::string> values;
  for (const auto& [name, value] : connection.url.queries) {
    if (name == key) values.push_back(value);
  }
  return values;
}

std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

/// The track, the zone and the offset a request asks about. The keys are read before the
/// files, so that a mistyped zone is told at once.
struct TrackQuestion {
  Track track;
  std::optional<int> zone;
  double offset = 0;
};

TrackQuestion trackQuestionOf(const Connection& connection) {
  std::vector<std::string> paths;
  for (const std::string& value : valuesOf(connection, "TRACK")) {
    if (!trimmed(value).empty()) paths.push_back(toNativePath(value));
  }
  if (paths.empty()) throw InvalidArgument("Cannot find TRACK: choose a track file");
  TrackQuestion question;
  const std::string* zone = connection.url.queries.find("TIMEZONE");
  if (zone && !trimmed(*zone).empty()) question.zone = parseTimeZone(*zone);
  const std::string* offset = connection.url.queries.find("OFFSET");
  if (offset) question.offset = parseTrackOffset(std::string(trimmed(*offset)));
  question.track = readTrackFiles(paths);
  return question;
}

// The photos whose clock tags are kept between questions: every photo of the albums a
// user works on in one sitting, and a bound on what a server that runs for months holds
// (about 200 bytes a photo).
constexpr std::size_t kKeptClocks = 50000;

/// The photo's clock tags; nothing when it has no date. Raises why it cannot be read.
std::optional<PhotoClock> photoClockOf(const std::string& directory, const std::string& name) {
  static auto* clocks = new PhotoClockCache(kKeptClocks);
  return clocks->clockOf(joinPath(directory, name));
}

/// A number to `scale`ths (the nearest double to the decimal): coordinates as the page
/// needs them, to a micro-degree (about 10 cm).
double rounded(double value, double scale = 1e6) {
  return std::round(value * scale) / scale;
}

/// A time apart in words: "3 min 20 s", "2 h 5 min", "4 days".
std::string durationText(double seconds) {
  const auto whole = static_cast<long long>(std::llround(std::fabs(seconds)));
  if (whole < 60) return format("%d s", whole);
  if (whole < 3600) return format("%d min %d s", whole / 60, whole % 60);
  if (whole < 86400) return format("%d h %d min", whole / 3600, whole % 3600 / 60);
  return format("%d days %d h", whole / 86400, whole % 86400 / 3600);
}

/// The album's photo names (each once) in name order; for a folder that is no album yet,
/// its photos. Nothing is written: a question about a track changes no folder.
std::vector<std::string> albumPhotoNames(Connection& connection, const std::string& directory) {
  AlbumLock lock(directory);
  auto album = existingAlbum(connection, directory);
  if (!album) return listPhotos(directory);
  std::vector<std::string> names;
  for (const auto& [name, record] : album->photos) {
    if (names.empty() || names.back() != name) names.push_back(name);
  }
  return names;
}

JsonObject drawnTrack(const Track& track) {
  JsonObject line = JsonObject::array();
  bool first = true;
  for (const auto& segment : simplifyTrack(track, kDrawnPoints)) {
    if (!first) line.push_back(nullptr);
    first = false;
    for (const auto& [latitude, longitude] : segment) {
      line.push_back(JsonObject::array({rounded(latitude), rounded(longitude)}));
    }
  }
  return line;
}

JsonObject photoMatch(const std::string& directory, const std::string& name,
                      const TrackQuestion& question) {
  JsonObject entry = {{"name", name},   {"time", nullptr}, {"how", "notime"}, {"lat", nullptr},
                      {"lon", nullptr}, {"alt", nullptr},  {"gap", nullptr}};
  std::optional<double> time;
  try {
    if (auto clock = photoClockOf(directory, name)) {
      time = photoUtcTime(*clock, question.zone, question.offset);
    }
  } catch (const MessageError& error) {
    // Shown as a photo without a time; placing it says why.
    if (debugAt(1)) log("No time for %s from its tags: %a\n", name, error);
  }
  if (!time) return entry;
  const TrackMatch match = matchTrackTime(question.track, *time);
  entry["time"] = isoUtcText(*time);
  entry["how"] = trackMatchName(match.how);
  if (match.how != TrackMatch::How::unplaced) {
    entry["lat"] = rounded(match.latitude);
    entry["lon"] = rounded(match.longitude);
    if (match.altitude) entry["alt"] = rounded(*match.altitude, 100);
  }
  if (std::isfinite(match.gap)) entry["gap"] = rounded(match.gap, 1000);
  return entry;
}

void sendJsonReply(Connection& connection, const JsonObject& body) {
  writeReplyHeader(connection, ReplyStatus::Ok, "application/json", {"Cache-Control: no-store"});
  writeLine(connection.output, jsonText(body));
}

/// The PHOTO values, each once, checked as every action checks PHOTO: a file name of the
/// folder, never a path.
std::vector<std::string> photosToPlace(const Connection& connection) {
  std::vector<std::string> photos;
  std::set<std::string> seen;
  for (const std::string& photo : valuesOf(connection, "PHOTO")) {
    if (photo.empty() || photo == "." || photo == ".." || photo.find('/') != std::string::npos) {
      throw InvalidArgument(format("Invalid PHOTO %s", photo));
    }
    if (seen.insert(photo).second) photos.push_back(photo);
  }
  if (photos.empty()) throw InvalidArgument("Cannot find PHOTO");
  return photos;
}

// The GPS parts placing from a track replaces besides the position, by their tag names.
constexpr std::pair<const char*, GpsPart> kReplacedParts[] = {{"GPSAltitude", GpsPart::altitude},
                                                              {"GPSDateStamp", GpsPart::dateStamp},
                                                              {"GPSTimeStamp", GpsPart::timeStamp}};

/// A coordinate of the photo as writephototags takes it back: "" for none, else to a
/// hundred-millionth of a degree (about a millimetre), finer than any receiver.
std::string coordinateText(JpegImage& photo, bool isLongitude) {
  const auto degrees = jpegFindGPS(photo, isLongitude);
  return degrees ? format("%.8f", *degrees) : std::string();
}

/// What placing replaces in the photo, as the tags writephototags takes to give it back:
/// the position ("" for none, which removes the place whole) and each GPS part ("" for
/// none).
std::map<std::string, std::string> replacedTags(JpegImage& photo) {
  std::map<std::string, std::string> tags{{"Latitude", coordinateText(photo, false)},
                                          {"Longitude", coordinateText(photo, true)}};
  for (const auto& [name, part] : kReplacedParts) {
    tags[name] = jpegFindGPSPart(photo, part).value_or(std::string());
  }
  return tags;
}

/// A photo placed: its record's attributes, and what it held before.
struct PlacedPhoto {
  std::map<std::string, std::string> attributes;
  std::map<std::string, std::string> before;
};

/// Writes the place the track gives the photo as the command line's -Track= writes it (the
/// position, the altitude where the track has one, else none, and the GPS date and time of
/// the moment), and adds its record's update to `records` before the photo's edit lock goes:
/// an edit of the same photo right after it is stored after it. Raises why the photo is not
/// placed.
PlacedPhoto placePhoto(const std::string& directory, const std::string& name,
                       const TrackQuestion& question, RecordUpdateBatch& records) {
  const std::string path = joinPath(directory, name);
  PhotoEditLock edit(path);
  const std::optional<PhotoClock> clock = photoClockOf(directory, name);
  if (!clock) throw InvalidArgument("It has no date to find its place by");
  const double time = photoUtcTime(*clock, question.zone, question.offset);
  const TrackMatch match = matchTrackTime(question.track, time);
  if (match.how == TrackMatch::How::unplaced) {
    throw InvalidArgument(std::isfinite(match.gap) ? format("It was taken %s away from the track",
                                                            durationText(match.gap))
                                                   : std::string("The track has no fixes"));
  }
  JpegHandle photo = jpegOpen(path);
  PlacedPhoto placed;
  placed.before = replacedTags(*photo);
  writeTrackPlace(*photo, match, time);
  jpegSave(*photo, path);
  for (bool isLongitude : {false, true}) {
    const auto degrees = jpegFindGPS(*photo, isLongitude);
    placed.attributes[isLongitude ? "Longitude" : "Latitude"] =
        degrees ? format("%.5f", *degrees) : std::string();
  }
  placed.attributes["largemodtime"] = modificationTimeText(modificationTime(path));
  touchPreviews(directory, name);
  records.add(name, placed.attributes);
  return placed;
}

std::string reasonOf(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    return failureMessage(error);
  }
}

// --- The album's places as a track.

struct SavedPlace {
  std::string name;
  std::string latitude;
  std::string longitude;
  std::optional<double> time;
};

/// The placed photos of the album, the dated ones in time order, then the undated by name;
/// a photo's time is its date in its own zone, else in this computer's.
std::vector<SavedPlace> albumPlaces(Connection& connection, const std::string& directory) {
  std::vector<SavedPlace> places;
  {
    AlbumLock lock(directory);
    auto album = getAlbum(connection, false, directory);
    for (const auto& [name, record] : album->photos) {
      const auto latitude = record.get("Latitude");
      const auto longitude = record.get("Longitude");
      if (!latitude || !longitude || latitude->empty() || longitude->empty()) continue;
      if (!places.empty() && places.back().name == name) places.pop_back();  // the later entry
      SavedPlace place{name, *latitude, *longitude, std::nullopt};
      places.push_back(std::move(place));
    }
  }
  // The time from the photo's own tags, as placing took it (a record may hold no date).
  for (SavedPlace& place : places) {
    try {
      if (auto clock = photoClockOf(directory, place.name)) {
        place.time = photoUtcTime(*clock, std::nullopt, 0);
      }
    } catch (const MessageError& error) {
      if (debugAt(1)) log("Saving %s without a time: %a\n", place.name, error);
    }
  }
  std::stable_sort(places.begin(), places.end(), [](const SavedPlace& a, const SavedPlace& b) {
    if (a.time && b.time) return *a.time < *b.time;
    return a.time.has_value() && !b.time.has_value();
  });
  return places;
}

/// Text for XML character data and attribute values; bytes that are not UTF-8, and control
/// characters XML cannot hold, become U+FFFD.
std::string xmlText(std::string_view text) {
  std::string out;
  while (!text.empty()) {
    const auto point = utf8CodePointAt(text);
    if (!point) {
      out += "\xEF\xBF\xBD";
      text.remove_prefix(1);
      continue;
    }
    const auto [code, length] = *point;
    switch (code) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        if (code < 0x20 && code != '\t' && code != '\n' && code != '\r') {
          out += "\xEF\xBF\xBD";
        } else {
          out.append(text.substr(0, length));
        }
    }
    text.remove_prefix(length);
  }
  return out;
}

std::string savedHeader() {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + std::string(kSavedMarker) +
         "; saving them again replaces it. -->\n";
}

std::string gpxDocument(const std::string& albumName, const std::vector<SavedPlace>& places) {
  std::string text = savedHeader();
  text +=
      "<gpx version=\"1.1\" creator=\"Vistrelo\" xmlns=\"http://www.topografix.com/GPX/1/1\">\n";
  text += " <trk>\n  <name>" + xmlText(albumName) + "</name>\n  <trkseg>\n";
  for (const SavedPlace& place : places) {
    if (!place.time) continue;
    text += "   <trkpt lat=\"" + place.latitude + "\" lon=\"" + place.longitude + "\"><time>" +
            isoUtcText(*place.time) + "</time><name>" + xmlText(place.name) + "</name></trkpt>\n";
  }
  return text + "  </trkseg>\n </trk>\n</gpx>\n";
}

std::string kmlDocument(const std::string& albumName, const std::vector<SavedPlace>& places) {
  std::string text = savedHeader();
  text += "<kml xmlns=\"http://www.opengis.net/kml/2.2\">\n<Document>\n <name>" +
          xmlText(albumName) + "</name>\n";
  for (const SavedPlace& place : places) {
    text += " <Placemark><name>" + xmlText(place.name) + "</name>";
    if (place.time) text += "<TimeStamp><when>" + isoUtcText(*place.time) + "</when></TimeStamp>";
    text += "<Point><coordinates>" + place.longitude + "," + place.latitude +
            "</coordinates></Point></Placemark>\n";
  }
  return text + "</Document>\n</kml>\n";
}

/// Raises WriteRefused when `path` holds something this program did not write: a file
/// without the marker, a folder, a link.
void refuseUsersOwnFile(const std::string& path) {
  struct stat facts {};
  if (::lstat(path.c_str(), &facts) != 0) return;
  bool ours = false;
  if (S_ISREG(facts.st_mode)) {
    std::ifstream file(path, std::ios::binary);
    std::string head(512, '\0');
    file.read(head.data(), static_cast<std::streamsize>(head.size()));
    head.resize(static_cast<std::size_t>(file.gcount()));
    ours = head.find(kSavedMarker) != std::string::npos;
  }
  if (!ours) {
    throw WriteRefused(
        format("%s is not a file this program wrote, so it was left as it is: move "
               "it away to save the album's places",
               path));
  }
}

void writeWhole(const std::string& path, const std::string& text) {
  ReplacementFile file(path, 0644);
  writeRaw(file.fd(), text, file.temporaryPath());
  file.flush();
  file.place();
}

}  // namespace

void trackMatchAction(Connection& connection) {
  refuseRemoteAlbum(connection);
  const std::string directory = directoryOf(connection);
  const TrackQuestion question = trackQuestionOf(connection);
  const std::vector<std::string> names = albumPhotoNames(connection, directory);
  JsonObject photos = JsonObject::array();
  for (const std::string& name : names) photos.push_back(photoMatch(directory, name, question));
  const auto start = question.track.start();
  const auto end = question.track.end();
  sendJsonReply(connection, {{"msg_result", "OK"},
                             {"track", drawnTrack(question.track)},
                             {"fixes", question.track.fixCount()},
                             {"start", start ? JsonObject(isoUtcText(*start)) : JsonObject()},
                             {"end", end ? JsonObject(isoUtcText(*end)) : JsonObject()},
                             {"photos", std::move(photos)}});
}

void trackPlaceAction(Connection& connection) {
  refuseRemoteAlbum(connection);
  const std::string directory = directoryOf(connection);
  const std::vector<std::string> photos = photosToPlace(connection);
  if (settings().readOnly) throw WriteRefused("This album is read-only");
  const TrackQuestion question = trackQuestionOf(connection);
  if (debugAt(1)) log("Placing %d photos of %s from a track\n", photos.size(), directory);

  // The photos are independent of each other: they are written side by side, each worker
  // taking the next one, and their records stored together afterwards.
  std::vector<std::optional<PlacedPhoto>> written(photos.size());
  std::vector<std::string> reasons(photos.size());
  RecordUpdateBatch records(directory);
  {
    AlbumWork work(directory);
    work.report("placing", 0, photos.size());
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> done{0};
    auto placeNext = [&] {
      for (std::size_t i = next++; i < photos.size(); i = next++) {
        try {
          written[i] = placePhoto(directory, photos[i], question, records);
        } catch (const std::exception& error) {
          if (debugAt(1)) log("Not placing %s: %a\n", photos[i], error);
          reasons[i] = failureMessage(error);
        }
        work.report("placing", ++done, photos.size());
      }
    };
    const auto workers = std::min<std::size_t>(processorCount(), photos.size());
    if (workers > 1) {
      std::vector<std::jthread> threads;
      for (std::size_t i = 0; i < workers; ++i) threads.emplace_back(placeNext);
    } else {
      placeNext();
    }
  }
  JsonObject failed = JsonObject::array();
  for (std::size_t i = 0; i < photos.size(); ++i) {
    if (!written[i]) failed.push_back({{"name", photos[i]}, {"reason", reasons[i]}});
  }
  const auto notStored = records.store(connection);
  JsonObject placed = JsonObject::array();
  for (std::size_t i = 0; i < photos.size(); ++i) {
    if (!written[i]) continue;
    const std::string& name = photos[i];
    if (auto found = notStored.find(name); found != notStored.end()) {
      log("The place of %s is saved, but its album record is not: %s\n", joinPath(directory, name),
          reasonOf(found->second));
      failed.push_back({{"name", name},
                        {"reason", "The photo is placed, but the album could not store it: " +
                                       reasonOf(found->second)}});
      continue;
    }
    JsonObject before = JsonObject::object();
    for (const auto& [tag, value] : written[i]->before) before[tag] = value;
    placed.push_back({{"name", name},
                      {"Latitude", written[i]->attributes.at("Latitude")},
                      {"Longitude", written[i]->attributes.at("Longitude")},
                      {"before", std::move(before)}});
  }
  sendJsonReply(
      connection,
      {{"msg_result", "OK"}, {"placed", std::move(placed)}, {"failed", std::move(failed)}});
}

void saveTrackAction(Connection& connection) {
  refuseRemoteAlbum(connection);
  const std::string directory = directoryOf(connection);
  if (settings().readOnly) throw WriteRefused("This album is read-only");
  const std::string gpxPath = joinPath(directory, "places.gpx");
  const std::string kmlPath = joinPath(directory, "places.kml");
  refuseUsersOwnFile(gpxPath);
  refuseUsersOwnFile(kmlPath);
  const std::vector<SavedPlace> places = albumPlaces(connection, directory);
  if (places.empty()) throw InvalidArgument("No photo of the album has a place yet");
  std::size_t undated = 0;
  for (const SavedPlace& place : places) undated += place.time ? 0 : 1;
  std::string albumName = directory;
  while (albumName.size() > 1 && albumName.back() == '/') albumName.pop_back();
  albumName = baseName(albumName);
  writeWhole(gpxPath, gpxDocument(albumName, places));
  writeWhole(kmlPath, kmlDocument(albumName, places));
  if (debugAt(1)) log("Saved the places of %d photos in %s\n", places.size(), directory);
  sendJsonReply(connection, {{"msg_result", "OK"},
                             {"gpx", gpxPath},
                             {"kml", kmlPath},
                             {"photos", places.size()},
                             {"undated", undated}});
}

}  // namespace vl
