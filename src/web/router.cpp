#include "web/router.h"

#include <algorithm>

#include "base/errors.h"
#include "base/format.h"
#include "base/log.h"
#include "base/settings.h"
#include "web/actions.h"
#include "web/file_serving.h"
#include "web/page_actions.h"
#include "web/page_reply.h"
#include "web/track_actions.h"

namespace vl {
namespace {

/// Where "/vlserver" followed by any character and "cgi" first stands in the path, before
/// any line break; npos when it does not.
std::size_t actionScriptAt(std::string_view path) {
  std::string_view firstLine = path.substr(0, path.find('\n'));
  for (auto at = firstLine.find("/vlserver"); at != std::string_view::npos;
       at = firstLine.find("/vlserver", at + 1)) {
    if (at + 13 <= path.size() && path[at + 9] != '\n' && path.substr(at + 10, 3) == "cgi") {
      return at;
    }
  }
  return std::string_view::npos;
}

void routeAction(const ActionTable& actions, Connection& connection, bool remoteAlbum) {
  if (debugAt(2)) {
    log("Intercepted call to vlserver.cgi (%a). Remote album=%b\n", connection.url, remoteAlbum);
  }
  const std::string* name = connection.url.queries.find("ACTION");
  const ServerAction* found = nullptr;
  for (const auto& action : actions) {
    if (name && action.name == *name) {
      found = &action;
      break;
    }
  }
  // A relayed reply is the remote album's: its failures are not ours to answer.
  if (found && found->relayed && remoteAlbum) {
    serveFileRequest(connection);
    return;
  }
  answerFailures(connection, [&] {
    if (!name) throw InvalidArgument("Missing ACTION for vlserver.cgi");
    if (!found) throw InvalidArgument(format("Invalid ACTION=%s for vlserver.cgi", *name));
    found->handler(connection);
  });
}

}  // namespace

const ActionTable& albumActions() {
  // Never destroyed: connection threads may still route while the process ends.
  static const auto* actions = new ActionTable{
      {"access", accessAction, true},
      {"die", dieAction, false},
      {"ensurecatalogue", ensureCatalogueAction, true},
      // The album page's folder browser: local folders only, never relayed.
      {"folders", foldersAction, false},
      {"makethumbnails", makeThumbnailsAction, true},
      {"photolist", photoListAction, true},
      {"ping", pingAction, true},
      {"placenames", placeNamesAction, true},
      {"progress", progressAction, true},
      {"readphototags", readPhotoTagsAction, true},
      {"remakecatalogue", remakeCatalogueAction, true},
      // The track actions read files of this computer: a remote album's are refused.
      {"savetrack", saveTrackAction, false},
      {"trackmatch", trackMatchAction, false},
      {"trackplace", trackPlaceAction, false},
      {"writephototags", writePhotoTagsAction, true},
  };
  return *actions;
}

bool isRelayedAction(std::string_view name) {
  const ActionTable& actions = albumActions();
  return std::any_of(actions.begin(), actions.end(), [&](const ServerAction& action) {
    return action.relayed && action.name == name;
  });
}

void routeRequest(const ActionTable& actions, Connection& connection) {
  const std::string& path = connection.url.path;
  if (path == "/") {
    sendFile(connection, libraryFile("gallery_src.html"), FileSource::Library);
  } else if (std::string name = path.substr(0, path.find('\n'));
             name.starts_with("/lib/") && name.size() > 5) {
    sendLibraryFile(connection, name.substr(5));
  } else if (actionScriptAt(path) != std::string::npos) {
    routeAction(actions, connection, path.starts_with("/http%3"));
  } else if (connection.url.target.starts_with("/http")) {
    serveFileRequest(connection);  // a relay: its failures are not ours to answer
  } else {
    // A file refused before its reply (a path with "..") says why, as an action does.
    answerFailures(connection, [&] { serveFileRequest(connection); });
  }
}

}  // namespace vl
