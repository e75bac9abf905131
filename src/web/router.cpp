#include "web/router.h"

#include <array>

#include "control/log.h"
#include "control/settings.h"
#include "web/actions.h"
#include "web/file_serving.h"
#include "web/page_actions.h"

namespace vl {
namespace {

struct ServerAction {
  std::string_view name;
  ActionHandler handler;
  /// A request through a remote album's path goes to that album's own action script.
  bool relayed;
};

// In the order the ACTION value is compared.
std::array<ServerAction, 13> actions{{
    {"die", dieAction, false},
    {"ensurecatalogue", ensureCatalogueAction, true},
    // The album page's folder browser: local folders only, never relayed.
    {"folders", foldersAction, false},
    {"getfromgoogle", earthUnavailableAction, false},
    {"kmlskiffer", earthUnavailableAction, false},
    {"makethumbnails", makeThumbnailsAction, true},
    {"photolist", photoListAction, true},
    {"ping", pingAction, true},
    {"progress", progressAction, true},
    {"readphototags", readPhotoTagsAction, true},
    {"remakecatalogue", remakeCatalogueAction, true},
    {"seeongoogle", earthUnavailableAction, false},
    {"writephototags", writePhotoTagsAction, true},
}};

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

void routeAction(Connection& connection, bool remoteAlbum) {
  if (debugAt(2)) {
    log("Intercepted call to vlserver.cgi (%a). Remote album=%b\n", connection.url, remoteAlbum);
  }
  const std::string* name = connection.url.queries.find("ACTION");
  if (!name) fail("Missing ACTION for vlserver.cgi");
  for (const auto& action : actions) {
    if (action.name != *name) continue;
    if (action.relayed && remoteAlbum) {
      serveFileRequest(connection);
    } else {
      action.handler(connection);
    }
    return;
  }
  fail("Invalid ACTION=%s for vlserver.cgi", *name);
}

}  // namespace

bool replaceActionHandler(std::string_view name, ActionHandler handler) {
  for (auto& action : actions) {
    if (action.name == name) {
      action.handler = handler;
      return true;
    }
  }
  return false;
}

void routeRequest(Connection& connection) {
  const std::string& path = connection.url.path;
  if (path == "/") {
    sendFile(connection, libraryFile("gallery_src.html"), FileSource::Library);
  } else if (std::string name = path.substr(0, path.find('\n'));
             name.starts_with("/lib/") && name.size() > 5) {
    sendLibraryFile(connection, name.substr(5));
  } else if (actionScriptAt(path) != std::string::npos) {
    routeAction(connection, path.starts_with("/http%3"));
  } else {
    serveFileRequest(connection);
  }
}

}  // namespace vl
