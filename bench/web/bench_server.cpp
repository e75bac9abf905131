// The real accept loop with a router that serves files the way file serving does: a header
// with the content length, then the bytes through copyStream.
//   bench_server <port> <directory>
// With VISTRELO_BENCH_SAME_USER_CHECK=off in its environment it serves every user, so that
// the cost of the check can be measured against the same server with it.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "base/errors.h"
#include "base/log.h"
#include "base/settings.h"
#include "web/server.h"

namespace {

std::string root;

void serveFile(vl::Connection& connection) {
  const std::string& path = connection.url.path;
  if (path.find("..") != std::string::npos) vl::fail("Requested file %s contains ..\n", path);
  std::string name = root + vl::unescapeUri(path);
  int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    vl::writeReplyHeader(connection, vl::ReplyStatus::NotFound);
    vl::writeLine(connection.output, "File not found");
    return;
  }
  vl::registerDescriptor(connection, fd);
  struct stat facts {};
  if (::fstat(fd, &facts) != 0) vl::throwSystemError("fstat", name);
  vl::writeReplyHeader(connection, vl::ReplyStatus::Ok, "image/jpeg",
                       {"Content-length: " + std::to_string(facts.st_size)});
  vl::copyStream(fd, connection.output, 10);
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  if (argc != 3) return 2;
  vl::settings().serverPort = std::atoi(argv[1]);
  root = argv[2];
  if (const char* check = std::getenv("VISTRELO_BENCH_SAME_USER_CHECK");
      check && std::string(check) == "off") {
    vl::setSameUserCheck(false);
  }
  try {
    vl::serveForever(serveFile);
  } catch (const std::exception& error) {
    vl::log("Caught exception %a", error);
  }
  return 2;
}
