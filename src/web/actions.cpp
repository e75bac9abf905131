#include "web/actions.h"

#include <map>
#include <utility>
#include <vector>

#include "album/album.h"
#include "album/photo_record.h"
#include "album/photo_tags.h"
#include "album/place_names.h"
#include "album/previews.h"
#include "album/support_files.h"
#include "base/errors.h"
#include "base/format.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/settings.h"
#include "base/text.h"
#include "metadata/jpeg.h"
#include "metadata/photo_file.h"
#include "metadata/tags.h"
#include "web/client.h"
#include "web/file_serving.h"
#include "web/page_reply.h"

namespace vl {
namespace {

const std::string& requiredQuery(const Connection& connection, std::string_view key,
                                 std::string_view missing) {
  const std::string* value = connection.url.queries.find(key);
  if (!value) throw InvalidArgument(std::string(missing));
  return *value;
}

std::string directoryOf(const Connection& connection) {
  return toNativePath(requiredQuery(connection, "DIRECTORY", "Cannot find DIRECTORY"));
}

/// PHOTO names a file of the directory; a path in it would reach photos of other folders.
std::string photoOf(const Connection& connection) {
  const std::string& photo = requiredQuery(connection, "PHOTO", "Cannot find PHOTO");
  if (photo.empty() || photo == "." || photo == ".." || photo.find('/') != std::string::npos) {
    throw InvalidArgument(format("Invalid PHOTO %s", photo));
  }
  return photo;
}

/// A missing photo, named as the page sent it (the tag reader's own "File does not exist"
/// says neither which file nor whose fault).
void requirePhoto(const std::string& directory, const std::string& photo) {
  if (!fileExists(joinPath(directory, photo))) throw NoSuchFile("No such photo: " + photo);
}

/// The photos of the album whose previews (or tags) could not be made, in words the page
/// shows; empty when every photo has them.
std::string photosLeftWithoutPreviews(const Album& album) {
  constexpr std::size_t kNamed = 20;
  std::vector<std::string> names;
  for (const auto& [photo, record] : album.photos) {
    if (record.has("tagerror") || !record.has("thumb") || !record.has("lores")) {
      names.push_back(photo);
    }
  }
  if (names.empty()) return {};
  std::string text = names.size() == 1 ? "The previews of 1 photo could not be made: "
                                       : "The previews of " + std::to_string(names.size()) +
                                             " photos could not be made: ";
  for (std::size_t i = 0; i < names.size() && i < kNamed; ++i) {
    if (i > 0) text += ", ";
    text += names[i];
  }
  if (names.size() > kNamed) text += " and " + std::to_string(names.size() - kNamed) + " more";
  return text + " (the log says why)";
}

/// The key that moves every date of the photo by an amount (as the command line's date
/// increment takes it), each from its own value: the page's shift for a camera clock that
/// was off, which a new DateTimeOriginal alone would not do.
constexpr const char* kDateShiftKey = "DateTimeShift";

/// Gives the photo's DateTimeOriginal after the shift, as a later read of its tags gives it.
std::string shiftPhotoDates(JpegImage& photo, const std::string& amount) {
  if (!jpegShiftDate(photo, amount)) throw InvalidArgument("The photo has no date to shift");
  return jpegFindDate(photo).value_or(std::string());
}

/// The key that writes the names of the photo's place (as it is once the request's other
/// keys are set) into its XMP; its value is not looked at, and the record does not keep it.
constexpr const char* kPlaceNamesKey = "PlaceNames";

/// Nothing is saved for a photo whose place has no name: the whole request fails, saying
/// why.
void storePhotoPlaceNames(JpegImage& photo) {
  const std::optional<PlaceName> name = storePlaceNames(photo);
  if (!name) throw InvalidArgument("The photo has no place to name");
  if (name->atSea()) {
    throw InvalidArgument("The photo's place is at sea: no place names were written");
  }
}

/// Opens, edits and saves the photo; it is closed when this returns, also after a failure.
/// Gives the record's attributes for the edit: each tag as the photo now holds it (never the
/// text as it came), and any other key's value as given. A shift is recorded as the date it
/// gave, never as the amount.
///
/// The receiver's parts of a place (altitude, GPS stamps: what Undo of a placing from a track
/// gives back) are set after the position, which a removal takes whole with them, and are
/// no attributes of the record.
std::map<std::string, std::string> editPhoto(const std::string& path, const QueryTable& tags) {
  JpegHandle photo = jpegOpen(path);
  std::map<std::string, std::string> attributes;
  bool namePlace = false;
  for (const auto& [key, value] : tags) {
    if (gpsPartNamed(key)) continue;
    if (key == kDateShiftKey) {
      attributes["DateTimeOriginal"] = shiftPhotoDates(*photo, value);
      continue;
    }
    if (key == kPlaceNamesKey) {
      namePlace = true;
      continue;
    }
    attributes[key] = setTagByName(*photo, key, value).value_or(value);
  }
  // After the other tags, so that a place set by the same request is the one named.
  if (namePlace) storePhotoPlaceNames(*photo);
  // A place removed goes whole, also when only one coordinate was emptied: the record
  // then lists neither.
  if (attributes.contains("Latitude") || attributes.contains("Longitude")) {
    for (bool isLongitude : {false, true}) {
      const auto degrees = jpegFindGPS(*photo, isLongitude);
      attributes[isLongitude ? "Longitude" : "Latitude"] =
          degrees ? format("%.5f", *degrees) : std::string();
    }
  }
  for (const auto& [key, value] : tags) {
    if (auto part = gpsPartNamed(key)) jpegSetGPSPart(*photo, *part, value);
  }
  jpegSave(*photo, path);
  return attributes;
}

/// Why a record could not be stored, in words for the page.
}  // namespace

void runWithPageReply(const std::function<std::optional<std::string>(Connection&)>& action,
                      Connection& connection) {
  std::optional<std::string> result;
  answerFailures(connection, [&] { result = action(connection); });
  if (!result) return;
  if (debugAt(1)) log("** Server sending msg_result = %s\n", *result);
  sendPageReply(connection, *result);
}

void dieAction(Connection&) {
  ::_exit(2);
}

void ensureCatalogueAction(Connection& connection) {
  runWithPageReply(
      [](Connection& work) -> std::optional<std::string> {
        std::string directory = directoryOf(work);
        if (debugAt(1)) log("Ensure catalogue exists in %s\n", directory);
        getAlbum(work, false, directory);
        // The album page in that folder needs our files: say which of the user's stand in
        // their way.
        std::vector<std::string> kept = usersOwnSupportFiles(directory);
        if (kept.empty()) return "OK";
        std::string names;
        for (const auto& name : kept) names += (names.empty() ? "" : ", ") + name;
        return "The album is ready, but these files in it are not ones this program wrote "
               "and were left as they are, so the album page there may not work: " +
               names;
      },
      connection);
}

void photoListAction(Connection& connection) {
  runWithPageReply(
      [](Connection& work) -> std::optional<std::string> {
        const std::string& value = requiredQuery(work, "DIRECTORY", "Cannot find DIRECTORY");
        if (debugAt(1)) log("Photolist in %s\n", value);
        if (value.starts_with("http://")) {
          if (debugAt(1)) log("Proxying photolist from %s\n", value);
          proxyUrl(work, value + "/photocatalogue.js");
          return std::nullopt;
        }
        std::string directory = toNativePath(value);
        getAlbum(work, false, directory);
        sendCatalogueScript(work, directory);
        return std::nullopt;
      },
      connection);
}

void remakeCatalogueAction(Connection& connection) {
  std::string directory = directoryOf(connection);
  if (debugAt(1)) log("Remake catalogue in %s\n", directory);
  {
    // No other request may take the old album between its removal and the rebuild.
    AlbumLock lock(directory);
    forgetAlbum(directory);
    getAlbum(connection, true, directory);
  }
  sendCatalogueScript(connection, directory);
}

void makeThumbnailsAction(Connection& connection) {
  std::string directory = directoryOf(connection);
  if (debugAt(1)) log("Make thumbnails for album %s\n", directory);
  if (!imageMagickFound()) {
    sendImageMagickPage(connection);
    return;
  }
  std::string missing;
  {
    // Held until the report is read, so that the records it names are those just written.
    AlbumLock lock(directory);
    makeAlbumThumbnails(connection, directory);
    missing = photosLeftWithoutPreviews(*getAlbum(connection, false, directory));
  }
  sendCatalogueScript(connection, directory);
  if (!missing.empty()) {
    writeLine(connection.output,
              "<script>var msg_result = \"" + escapeScriptString(missing) + "\";</script>");
  }
}

void readPhotoTagsAction(Connection& connection) {
  std::string directory = directoryOf(connection);
  std::string photo = photoOf(connection);
  requirePhoto(directory, photo);
  PhotoRecord tags;
  loadTagsIntoRecord(joinPath(directory, photo), tags);
  updatePhotoRecord(connection, directory, photo, tags.attributes());
  writeStoredValuesHeader(connection);
  writeRaw(connection.output, tagsPageBody(tags));
}

void writePhotoTagsAction(Connection& connection) {
  QueryTable& queries = connection.url.queries;
  queries.remove("ACTION");
  std::string photo = photoOf(connection);
  queries.remove("PHOTO");
  std::string directory = directoryOf(connection);
  queries.remove("DIRECTORY");
  std::string path = joinPath(directory, photo);
  if (debugAt(1)) log("Write photo tags for %s\n", path);

  PhotoEditLock edit(path);
  // Other writes of the album may be about to rewrite its catalogue: they wait a moment
  // for this one, and one rewrite stores them all.
  ComingUpdate coming(directory);
  std::map<std::string, std::string> attributes = editPhoto(path, queries);

  // "OK" only once the record is stored too: the page takes it for both.
  try {
    attributes["largemodtime"] = modificationTimeText(modificationTime(path));
    touchPreviews(directory, photo);
    updatePhotoRecord(connection, directory, photo, attributes, &coming);
  } catch (const std::exception& error) {
    log("The tags of %s are saved, but its album record is not: %a\n", path, error);
    sendPageReply(
        connection,
        "The photo is saved, but the album could not store its new tags: " + failureMessage(error),
        failureStatus(error));
    return;
  }
  sendPageReply(connection, "OK");
}

void pingAction(Connection& connection) {
  sendPingPage(connection);
}

}  // namespace vl
