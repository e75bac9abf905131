#include "web/page_actions.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <map>
#include <set>

#include "album/album.h"
#include "album/folders.h"
#include "album/place_names.h"
#include "base/errors.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/settings.h"
#include "base/text.h"
#include "metadata/photo_file.h"
#include "web/json_text.h"

namespace vl {
namespace {

/// Runs `answer` for the JSON body; a failure becomes {"msg_result": its message}.
void sendJson(Connection& connection, const std::function<std::string()>& answer) {
  std::string body;
  try {
    body = answer();
  } catch (const MessageError& error) {
    std::string message = error.message();
    while (!message.empty() && message.back() == '\n') message.pop_back();
    if (debugAt(1)) log("** Server sending msg_result = %s\n", message);
    body = jsonText({{"msg_result", message}});
  }
  writeReplyHeader(connection, ReplyStatus::Ok, "application/json", {"Cache-Control: no-store"});
  writeLine(connection.output, body);
}

std::string foldersBody(const Connection& connection) {
  if (connection.url.path.starts_with("/http%3")) {
    fail("The folders of a remote album cannot be listed");
  }
  const std::string* given = connection.url.queries.find("DIRECTORY");
  const std::string* files = connection.url.queries.find("FILES");
  if (files && *files != "tracks") fail("Invalid FILES=%s: only tracks are listed", *files);
  FolderListing listing = listFolders(
      given ? toNativePath(*given) : std::string(),
      files ? std::vector<std::string>{"gpx", "kml", "nmea"} : std::vector<std::string>{});
  JsonObject body = {{"msg_result", "OK"},
                     {"folder", listing.folder},
                     {"parent", listing.parent},
                     {"photos", listing.hasPhotos},
                     {"catalogue", listing.hasCatalogue},
                     {"folders", JsonObject::array()}};
  for (const FolderEntry& entry : listing.folders) {
    if (!isUtf8(entry.name)) {
      if (debugAt(1)) log("Leaving out folder %s: its name is not UTF-8\n", entry.name);
      continue;
    }
    body["folders"].push_back(
        {{"name", entry.name}, {"photos", entry.hasPhotos}, {"catalogue", entry.hasCatalogue}});
  }
  if (files) {
    body["files"] = JsonObject::array();
    for (const std::string& name : listing.files) {
      if (isUtf8(name)) body["files"].push_back(name);
    }
  }
  return jsonText(body);
}

std::string progressBody(const Connection& connection) {
  const std::string* given = connection.url.queries.find("DIRECTORY");
  if (!given) fail("Cannot find DIRECTORY");
  auto progress = albumProgress(toNativePath(*given));
  return jsonText({{"msg_result", "OK"},
                   {"running", progress.has_value()},
                   {"stage", progress ? progress->stage : ""},
                   {"done", progress ? progress->done : std::size_t{0}},
                   {"total", progress ? progress->total : std::size_t{0}}});
}

/// Why this process cannot make and rename files in `path`, or "" when it can. Root passes
/// the permission check, as it passes the writes themselves; a read-only mount stops both.
std::string folderRefusal(const std::string& path) {
  if (::faccessat(AT_FDCWD, path.c_str(), W_OK | X_OK, AT_EACCESS) == 0) return "";
  return errno == EROFS ? "is on a read-only file system" : "may not be written by this user";
}

std::string accessBody(const Connection& connection) {
  const std::string* given = connection.url.queries.find("DIRECTORY");
  if (!given) fail("Cannot find DIRECTORY");
  const std::string directory = toNativePath(*given);
  const std::vector<std::string> photos = listPhotos(directory);
  const std::string folderWhy = folderRefusal(directory);
  // The catalogue is replaced by a rename, so the folder decides; a catalogue the folder
  // holds that this user may not open for writing is refused by the writer all the same.
  const std::string cataloguePath = joinPath(directory, "photocatalogue.js");
  const bool catalogueWritable =
      folderWhy.empty() && (::access(cataloguePath.c_str(), F_OK) != 0 ||
                            ::faccessat(AT_FDCWD, cataloguePath.c_str(), W_OK, AT_EACCESS) == 0);
  JsonObject readOnlyList = JsonObject::array();
  std::size_t readOnlyCount = 0;
  std::string firstRefusal;
  for (const std::string& name : photos) {
    const std::string why = writeRefusal(joinPath(directory, name));
    if (why.empty() || !isUtf8(name)) continue;
    if (readOnlyCount++ == 0) firstRefusal = name + " " + why;
    readOnlyList.push_back({{"name", name}, {"reason", "The photo " + why}});
  }
  std::string reason;
  if (settings().readOnly) {
    reason = "This album is read-only";
  } else if (!folderWhy.empty()) {
    reason = "The album's folder " + folderWhy;
  } else if (!catalogueWritable) {
    reason = "The album's catalogue may not be written by this user";
  } else if (!photos.empty() && readOnlyCount == photos.size()) {
    reason = "None of the photos may be written (" + firstRefusal + ")";
  }
  return jsonText({{"msg_result", "OK"},
                   {"writable", reason.empty()},
                   {"reason", reason},
                   {"folder", folderWhy.empty()},
                   {"catalogue", catalogueWritable},
                   {"photos", photos.size()},
                   {"readonly", std::move(readOnlyList)}});
}

/// The positions of the album's placed photos (only those named by PHOTO keys, when there
/// are any), read under the album lock.
std::vector<std::pair<std::string, std::pair<double, double>>> placedPhotos(
    Connection& connection, const std::string& directory) {
  std::set<std::string> wanted;
  for (const auto& [key, value] : connection.url.queries) {
    if (key == "PHOTO") wanted.insert(value);
  }
  std::vector<std::pair<std::string, std::pair<double, double>>> placed;
  AlbumLock lock(directory);
  const auto album = getAlbum(connection, false, directory);
  for (const auto& [name, record] : album->photos) {
    if (!wanted.empty() && !wanted.contains(name)) continue;
    const auto latitude = parseDecimal(record.get("Latitude").value_or(""));
    const auto longitude = parseDecimal(record.get("Longitude").value_or(""));
    if (latitude && longitude) placed.push_back({name, {*latitude, *longitude}});
  }
  return placed;
}

std::string placeNamesBody(Connection& connection) {
  const std::string* given = connection.url.queries.find("DIRECTORY");
  if (!given) fail("Cannot find DIRECTORY");
  const auto placed = placedPhotos(connection, toNativePath(*given));
  // Photos of one place share its entry: an album holds far fewer places than photos.
  JsonObject places = JsonObject::array();
  // A plain map first: the ordered JSON object looks a key up by walking its keys.
  std::map<std::string, std::size_t> photos;
  std::map<std::string, std::size_t> known;
  for (const auto& [name, position] : placed) {
    const PlaceName place = placeNameAt(position.first, position.second);
    const std::string key =
        place.city + '\t' + place.region + '\t' + place.country + '\t' + place.countryCode;
    auto [entry, added] = known.emplace(key, places.size());
    if (added) {
      places.push_back({{"text", place.text()},
                        {"city", place.city},
                        {"region", place.region},
                        {"country", place.country},
                        {"code", place.countryCode}});
    }
    photos[name] = entry->second;
  }
  return jsonText({{"msg_result", "OK"}, {"places", std::move(places)}, {"photos", photos}});
}

}  // namespace

void foldersAction(Connection& connection) {
  sendJson(connection, [&] { return foldersBody(connection); });
}

void progressAction(Connection& connection) {
  sendJson(connection, [&] { return progressBody(connection); });
}

void accessAction(Connection& connection) {
  sendJson(connection, [&] { return accessBody(connection); });
}

void placeNamesAction(Connection& connection) {
  sendJson(connection, [&] { return placeNamesBody(connection); });
}

}  // namespace vl
