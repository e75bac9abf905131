// The one entry point of every request the server or a -query run answers: library files,
// album files, remote relays and the actions of the album's action script.
#pragma once

#include <string_view>

#include "web/connection.h"

namespace vl {

/// Answers the request in `connection.url` on `connection.output`. No header has been sent
/// yet; on connections that send headers the router writes its own. An action that fails
/// before its reply (a missing or unknown ACTION among them) is answered with the page of
/// its failure, whose status `connection.status` holds. Other errors it raises end the
/// request (the server logs them; a -query run ends with status 2): a failure after part of
/// a reply went out, and those of files and relays.
void routeRequest(Connection& connection);

/// Whether a request for the named action under a remote album's path goes to that album's
/// own action script (the router's table says so); the relay fetches no other action.
bool isRelayedAction(std::string_view name);

/// A handler of the action script; it reads its keys from `connection.url.queries`.
using ActionHandler = void (*)(Connection&);

/// Puts `handler` in the place of the named action (for the layers above this one, such as
/// the Google Earth actions). Only before the server starts. False for an unknown name.
bool replaceActionHandler(std::string_view name, ActionHandler handler);

}  // namespace vl
