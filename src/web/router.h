// The one entry point of every request the server or a -query run answers: library files,
// album files, remote relays and the actions of the album's action script.
#pragma once

#include "web/connection.h"

namespace vl {

/// Answers the request in `connection.url` on `connection.output`. No header has been sent
/// yet; on connections that send headers the router writes its own. Errors it raises end
/// the request (the server logs them; a -query run ends with status 2).
void routeRequest(Connection& connection);

}  // namespace vl
