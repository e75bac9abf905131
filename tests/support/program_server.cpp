/*
 * Builds an installation around a program copy, runs it as a server in the background and talks
 * HTTP to it. Installation adds the cgi files and a network link template to what ProgramCopy laid
 * out; ProgramServer picks a port, starts the installed program on it and returns from its
 * constructor only once the log reports the start. The remaining functions take replies apart or
 * build the header a test expects.
 */
#include "support/program_server.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "base/streams.h"
#include "web/web_test_support.h"

namespace vl::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::atomic<int> copies{0};

const char* const networkLinkTemplate =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<kml xmlns=\"http://www.opengis.net/kml/2.2\"><NetworkLink>\n"
    "<Link><href>http://127.0.0.1:@serverPort@/vlserver.cgi?ACTION=kmlskiffer</href></Link>\n"
    "</NetworkLink></kml>\n";

// Groups go first and the user last, because after setuid the process may no longer change its
// groups. A uid without an account, say 5000, gets the group of the same number. Any failure ends
// the process, so the caller must be a forked child.
void becomeUser(uid_t uid) {
  passwd* account = ::getpwuid(uid);
  gid_t gid = account ? account->pw_gid : static_cast<gid_t>(uid);
  if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(126);
}

std::string uniqueProgramPath() {
  return "obj/x86_test/" + uniqueName("vistrelo-srv") + "-" + std::to_string(++copies);
}

}  // namespace

Installation::Installation() : ProgramCopy(uniqueProgramPath()) {
  const fs::path source = VISTRELO_SOURCE_DIR;
  fs::copy(source / "cgi", dir().path() / "cgi",
           fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  // The base constructor has already copied the shipped library files, so a template found there
  // is kept.
  if (!fs::exists(fs::path(libraryDir()) / "vistrelo-in.kml")) {
    writeFile(libraryDir() + "/vistrelo-in.kml", networkLinkTemplate);
  }
}

std::string Installation::searchPath() const {
  const char* path = std::getenv("PATH");
  return (dir() / "stand-ins") + ":" + (path ? path : "/usr/bin:/bin");
}

void Installation::openToEveryone() const {
  const auto all = fs::perms::all;
  fs::permissions(root(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
  // The iterator does not visit the root itself, hence the separate call above. Folders become
  // writable by everyone; files only gain read bits, so 0600 becomes 0644 and the program stays
  // executable.
  for (const auto& entry : fs::recursive_directory_iterator(root())) {
    if (entry.is_directory()) {
      fs::permissions(entry.path(), all);
    } else {
      fs::permissions(entry.path(),
                      fs::perms::others_read | fs::perms::group_read | fs::perms::owner_read,
                      fs::perm_options::add);
    }
  }
}

RunResult Installation::query(const std::string& text,
                              std::vector<std::string> extraEnvironment) const {
  RunOptions options;
  options.extraEnvironment = {"ASAN_OPTIONS=detect_leaks=0"};
  options.extraEnvironment.insert(options.extraEnvironment.end(), extraEnvironment.begin(),
                                  extraEnvironment.end());
  return run({program(), "-query", text}, options);
}

namespace {

std::vector<std::string> serverCommand(const Installation& installation, int port,
                                       const std::vector<std::string>& arguments, uid_t uid) {
  std::vector<std::string> command{installation.program(), "-port", std::to_string(port),
                                   "-nobrowser"};
  command.insert(command.end(), arguments.begin(), arguments.end());
  return uid == static_cast<uid_t>(-1) ? command : asUser(uid, command);
}

// BackgroundRun lets the last entry of a name win, so a caller can replace PATH here but not
// ASAN_OPTIONS.
std::vector<std::string> serverEnvironment(const Installation& installation,
                                           const std::vector<std::string>& environment) {
  std::vector<std::string> all{"PATH=" + installation.searchPath()};
  all.insert(all.end(), environment.begin(), environment.end());
  all.push_back("ASAN_OPTIONS=detect_leaks=0");
  return all;
}

}  // namespace

// run_ is started with port_, so port_ must be declared before it. The wait also stops when the
// process ends, which is why running() is asked once more: a server that logged its start and then
// died counts as failed. The log is read before the throw destroys run_ and its file.
ProgramServer::ProgramServer(const Installation& installation, std::vector<std::string> arguments,
                             uid_t uid, std::vector<std::string> environment)
    : port_(freePort()),
      run_(serverCommand(installation, port_, arguments, uid),
           serverEnvironment(installation, environment)) {
  if (!waitUntil([&] {
        return log().find("Started the server on port") != std::string::npos || !run_.running();
      }) ||
      !run_.running()) {
    throw std::runtime_error("the server did not start: " + log());
  }
}

int ProgramServer::stop(int signal) {
  return run_.stop(signal);
}

std::string ProgramServer::log() const {
  return run_.log();
}

bool ProgramServer::logShows(const std::string& text) const {
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (log().find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Each line in `headerLines` must bring its own "\r\n"; the last "\r\n" here is the blank line
// that ends the request.
std::string ProgramServer::get(const std::string& target, const std::string& headerLines) const {
  return exchange(port_, "GET " + target + " HTTP/1.0\r\n" + headerLines + "\r\n");
}

std::string ProgramServer::getAs(uid_t uid, const std::string& target) const {
  Pipe pipe;
  pid_t child = ::fork();
  // Only the child gives up its user. It leaves through _exit, so no destructor runs there, such
  // as the one of BackgroundRun that would kill the server.
  if (child == 0) {
    becomeUser(uid);
    std::string reply = get(target);
    writeEvery(pipe.write, reply);
    ::_exit(0);
  }
  // While the parent holds a write end, read never reports the end of the data. Reading comes
  // before waitpid because a reply larger than the pipe's buffer would block the child.
  pipe.closeWrite();
  std::string reply;
  char buffer[65536];
  for (ssize_t n; (n = ::read(pipe.read, buffer, sizeof buffer)) > 0;) {
    reply.append(buffer, static_cast<std::size_t>(n));
  }
  ::waitpid(child, nullptr, 0);
  return reply;
}

// The blank line stays with the header: "A\r\n\r\nB" splits into "A\r\n\r\n" and "B". Without one,
// the whole reply counts as header.
Reply splitReply(const std::string& reply) {
  auto end = reply.find("\r\n\r\n");
  if (end == std::string::npos) return {reply, ""};
  return {reply.substr(0, end + 4), reply.substr(end + 4)};
}

std::string replyHeader(const std::string& status, const std::string& contentType,
                        const std::vector<std::string>& extraLines) {
  std::string header = "HTTP/1.0 " + status +
                       "\r\nServer: Skiffer\r\nConnection: Close\r\nContent-type: " + contentType +
                       "\r\n";
  for (const auto& line : extraLines) header += line + "\r\n";
  return header + "\r\n";
}

// The value -1 makes serverCommand() run the server as the current user, so the result can be
// passed on unchecked.
uid_t nobodyWhenRoot() {
  if (::geteuid() != 0) return static_cast<uid_t>(-1);
  passwd* account = ::getpwnam("nobody");
  return account ? account->pw_uid : static_cast<uid_t>(-1);
}

}  // namespace vl::testing
