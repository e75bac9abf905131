// The read-only actions of the album page: the folder browser's listing, the progress of an
// album's preview work, and whether the album may be written. Both answer JSON objects whose
// "msg_result" is "OK" or the failure's message, so that the page reads them like every other
// reply.
#pragma once

#include <string>
#include <string_view>

#include "web/connection.h"

namespace vl {

/// `folders` (DIRECTORY optional, the user's home folder without it): {"msg_result":"OK",
/// "folder", "parent", "photos", "catalogue", "folders":[{"name","photos","catalogue"}]}.
/// Refused for remote albums. Folder names that are not UTF-8 are left out. With FILES=tracks
/// the reply also lists the folder's track files (.gpx, .kml, .nmea) as "files":[name].
void foldersAction(Connection& connection);

/// `progress` (DIRECTORY): {"msg_result":"OK","running":bool,"stage":text,"done":n,
/// "total":n}, the stage "reading" (a rebuild reading its photos) or "previews".
void progressAction(Connection& connection);

/// `access` (DIRECTORY): whether this server may write the album, so that the page opens a
/// read-only album read-only instead of offering edits that all fail:
/// {"msg_result":"OK","writable":bool,"reason":text,"folder":bool,"catalogue":bool,
/// "photos":n,"readonly":[{"name","reason"}]}. "reason" says why the album cannot be written
/// (empty when it can); "readonly" lists the photos that cannot be written, each with why.
void accessAction(Connection& connection);

/// `placenames` (DIRECTORY; PHOTO any number of times, else every placed photo of the
/// album): the names of the photos' places, {"msg_result":"OK","places":[{"text","city",
/// "region","country","code"}],"photos":{photo name: index into places}}; a photo without a
/// place is left out. "text" is "Chamonix-Mont-Blanc, France", the country alone, or "At sea".
void placeNamesAction(Connection& connection);

}  // namespace vl
