// The real accept loop with a router that relays "/<escaped address>/<path>" targets with
// proxyUrl, as the server's file serving does for a remote album.
//   relay_server <port>
#include <signal.h>

#include <cstdlib>
#include <regex>
#include <string>

#include "control/log.h"
#include "control/settings.h"
#include "web/client.h"
#include "web/server.h"

namespace {

void relay(vl::Connection& connection) {
  static const std::regex remote("^/(http[^/]+)(/.*)$");
  std::smatch match;
  const std::string& target = connection.url.target;
  if (!std::regex_match(target, match, remote)) vl::fail("Not a remote address: %s", target);
  vl::proxyUrl(connection, vl::unescapeUri(match.str(1)) + match.str(2));
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  if (argc != 2) return 2;
  vl::settings().serverPort = std::atoi(argv[1]);
  try {
    vl::serveForever(relay);
  } catch (const std::exception& error) {
    vl::log("Caught exception %a", error);
  }
  return 2;
}
