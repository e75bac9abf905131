// The one entry point of every request the server or a -query run answers: library files,
// album files, remote relays and the actions of the album's action script.
#pragma once

#include <string_view>
#include <vector>

#include "web/connection.h"

namespace vl {

/// A handler of the action script; it reads its keys from `connection.url.queries`.
using ActionHandler = void (*)(Connection&);

/// One action of the action script "vlserver.cgi".
struct ServerAction {
  std::string_view name;
  ActionHandler handler;
  /// A request through a remote album's path goes to that album's own action script.
  bool relayed;
};

/// The actions a router answers, in the order the ACTION value is compared. The program
/// assembles it at start from this layer's actions and those of the layers above.
using ActionTable = std::vector<ServerAction>;

/// This layer's actions: the album's, the album page's folder browser and progress, ping
/// and die. The relayed among them are the only actions ever relayed.
const ActionTable& albumActions();

/// Answers the request in `connection.url` on `connection.output`, an action of the action
/// script with the handler `actions` has for it. No header has been sent
/// yet; on connections that send headers the router writes its own. An action that fails
/// before its reply (a missing or unknown ACTION among them) is answered with the page of
/// its failure, whose status `connection.status` holds; an action the table lacks is an
/// unknown ACTION. Other errors it raises end the
/// request (the server logs them; a -query run ends with status 2): a failure after part of
/// a reply went out, and those of files and relays.
void routeRequest(const ActionTable& actions, Connection& connection);

/// Whether a request for the named action under a remote album's path goes to that album's
/// own action script (albumActions() says so); the relay fetches no other action.
bool isRelayedAction(std::string_view name);

}  // namespace vl
