// The album actions of the action script "vlserver.cgi", each a handler that reads its keys
// from the connection's query and writes its own reply.
//
// DIRECTORY is a folder path; PHOTO is a file name inside it, never a path: a PHOTO with a
// "/" in it, or "." or "..", is refused before any file is touched. Edits of one photo are
// serialised within the process (keyed by the photo's resolved path), so that two at once
// never lose one of them; different photos are edited in parallel.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "web/connection.h"

namespace vl {

/// Runs `action`; a message it gives is sent as a PageReply, a failure before its reply as
/// the failure's page (answerFailures). Nothing more is written when the action completes
/// without a message.
void runWithPageReply(const std::function<std::optional<std::string>(Connection&)>& action,
                      Connection& connection);

/// Ends the process at once with status 2, writing nothing.
[[noreturn]] void dieAction(Connection& connection);
/// Makes sure the directory's album and catalogue exist; PageReply "OK" or the failure.
void ensureCatalogueAction(Connection& connection);
/// The album's catalogue script; failures as a PageReply. An "http://" DIRECTORY is relayed.
void photoListAction(Connection& connection);
/// Rebuilds the album from its folder (every photo's tags read), then its catalogue script.
void remakeCatalogueAction(Connection& connection);
/// Makes the album's missing or stale previews, then its catalogue script, followed by a
/// script that sets `msg_result` to the photos left without previews when there are any;
/// without ImageMagick the page that says so.
void makeThumbnailsAction(Connection& connection);
/// Reads one photo's tags into its album record and answers them as the tags page; a
/// missing photo is NoSuchFile "No such photo: <name>".
void readPhotoTagsAction(Connection& connection);
/// Writes the query's tags into one photo, answers "OK", then brings its record up to date
/// (every key that is not the action's own is stored in the record).
void writePhotoTagsAction(Connection& connection);
/// The ping page.
void pingAction(Connection& connection);

}  // namespace vl
