// Runs the real accept loop with a router of its own, for the tests that drive it through
// sockets: web_test_server <port> [-d <level>] [-nothreads] [-header-time <milliseconds>]
// [-connections <limit>]
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "base/log.h"
#include "base/settings.h"
#include "web/server.h"

namespace {

void route(vl::Connection& connection) {
  const std::string& path = connection.url.path;
  if (path == "/fail-before") vl::fail("router failed before the header");
  if (path == "/fail-after") {
    vl::writeReplyHeader(connection);
    vl::writeRaw(connection.output, "partial");
    vl::fail("router failed after the header");
  }
  if (path == "/header-twice") {
    vl::writeReplyHeader(connection);
    vl::writeReplyHeader(connection);
  }
  // Anything else: the parsed request, as the log prints it.
  std::string body = vl::printUrl(connection.url);
  vl::writeReplyHeader(connection, vl::ReplyStatus::Ok, "text/plain",
                       {"Content-length: " + std::to_string(body.size())});
  vl::writeRaw(connection.output, body);
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  if (argc < 2) return 2;
  vl::settings().serverPort = std::atoi(argv[1]);
  for (int i = 2; i < argc; ++i) {
    std::string option = argv[i];
    if (option == "-d" && i + 1 < argc) {
      vl::settings().debugLevel = std::atoi(argv[++i]);
    } else if (option == "-nothreads") {
      vl::settings().singleThreaded = true;
    } else if (option == "-header-time" && i + 1 < argc) {
      vl::setHeaderTimeout(std::chrono::milliseconds(std::atoi(argv[++i])));
    } else if (option == "-connections" && i + 1 < argc) {
      vl::setConnectionLimit(std::atoi(argv[++i]));
    }
  }
  try {
    vl::serveForever(route);
  } catch (const std::exception& error) {
    vl::log("Caught exception %a", error);
  }
  return 2;
}
