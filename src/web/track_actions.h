// The album page's GPS track actions: where a track puts the album's photos, placing them
// from it, and saving the album's own places as a track.
//
// The track keys, shared by trackmatch and trackplace: TRACK (a track file's path; the key
// repeated for several files, read as one track), TIMEZONE ("+HH:MM", or empty: each photo's
// own zone, else this computer's) and OFFSET (added to each photo's time,
// "[+|-][[DD ]HH:]MM:SS", or empty). A bad key, a track that cannot be read or a remote
// album fails before anything is written, answered as every action's failure is (a page
// reply with the reason and a status that tells it from success).
#pragma once

#include "web/connection.h"

namespace vl {

/// `trackmatch` (DIRECTORY and the track keys; reads only): "application/json"
/// {"msg_result":"OK","track":[[lat,lon],...] (at most 5000 points, null between
/// segments),"fixes":n,"start":iso,"end":iso,"photos":[{"name","time":iso|null,
/// "how":"interpolated"|"nearest"|"unplaced"|"notime","lat","lon","alt","gap"}]}, the photos
/// in the album's name order; lat, lon and alt null where the track gives none, gap (seconds
/// to the track) null without a time.
void trackMatchAction(Connection& connection);

/// `trackplace` (DIRECTORY, the track keys and PHOTO, repeated: the photos to place): writes
/// each photo's place as the track gives it (GPS latitude, longitude, the altitude where the
/// track has one, else none, and the GPS date and time stamps) as album work (its progress
/// stage "placing"), stores the records with one catalogue rewrite, and answers
/// {"msg_result":"OK","placed":[{"name","Latitude","Longitude" (as the records now hold
/// them),"before":{tag:value}}],"failed":[{"name","reason"}]}. "before" holds what the
/// placing replaced, as the writephototags keys that give it back: Latitude and Longitude
/// ("" for no place), GPSAltitude, GPSDateStamp and GPSTimeStamp ("" for none). A photo the
/// track does not place, without a date, or that cannot be written is a failure of its
/// own; the others are written all the same.
void trackPlaceAction(Connection& connection);

/// `savetrack` (DIRECTORY): the album's placed photos in time order as "places.gpx" (a GPX
/// 1.1 track of the dated ones) and "places.kml" (KML 2.2, a Placemark each with its name
/// and, when dated, its time) in the album folder: {"msg_result":"OK","gpx":path,
/// "kml":path,"photos":n,"undated":n}. A file under either name that this program did not
/// write is never replaced: WriteRefused, and neither file is written.
void saveTrackAction(Connection& connection);

}  // namespace vl
