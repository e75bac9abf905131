// The real program as the tests drive it: a copy under a name of its own in a scratch
// installation (a ProgramCopy with the shipped cgi folder), run as a server on a free port or
// in -query mode.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "support/program_copy.h"
#include "support/test_support.h"

namespace vl::testing {

/// A program copy at ROOT/obj/x86_test/<unique name>, whose ROOT/lib also holds a
/// network-link template and ROOT/cgi the repository's cgi files.
class Installation : public ProgramCopy {
 public:
  Installation();

  const std::string& program() const { return path(); }
  std::string root() const { return dir().path().string(); }
  /// PATH with the stand-ins (the recording browser opener) first.
  std::string searchPath() const;
  /// Makes the whole installation readable (and its library writable) by every user.
  void openToEveryone() const;

  /// `-query text` (and any further arguments); standard output is the reply.
  RunResult query(const std::string& text, std::vector<std::string> extraEnvironment = {}) const;
};

/// The installation's program serving on a free port until the object goes (SIGKILL).
class ProgramServer {
 public:
  /// `arguments` are added to "-port <port> -nobrowser"; a `uid` other than -1 runs it as
  /// that user; `environment` ("NAME=value") is added to its environment.
  explicit ProgramServer(const Installation& installation, std::vector<std::string> arguments = {},
                         uid_t uid = static_cast<uid_t>(-1),
                         std::vector<std::string> environment = {});
  ProgramServer(const ProgramServer&) = delete;
  ProgramServer& operator=(const ProgramServer&) = delete;

  int port() const { return port_; }
  pid_t pid() const { return run_.pid(); }
  std::string log() const;
  /// Waits (a few seconds at most) until the log shows `text`.
  bool logShows(const std::string& text) const;
  /// "GET <target> HTTP/1.0", the extra header lines (each ending "\r\n"), a blank line;
  /// the whole reply.
  std::string get(const std::string& target, const std::string& headerLines = "") const;
  /// The same request sent by a process running as `uid`.
  std::string getAs(uid_t uid, const std::string& target) const;
  /// Sends `signal` and waits for the end; the exit status, or 128 + signal.
  int stop(int signal);

 private:
  int port_;
  BackgroundRun run_;
};

/// The parts of an HTTP reply.
struct Reply {
  std::string header;  // up to and including the blank line
  std::string body;
};
Reply splitReply(const std::string& reply);

/// The header the server writes: status, its three fixed lines, then `extraLines` (each
/// without its line end).
std::string replyHeader(const std::string& status, const std::string& contentType,
                        const std::vector<std::string>& extraLines = {});

/// The uid of the unprivileged account "nobody", when the tests run as root; -1 otherwise.
uid_t nobodyWhenRoot();

}  // namespace vl::testing
