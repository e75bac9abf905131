// Copies of the real program under names of the tests' own, so that the copies a test ends
// or starts can be nothing else on the machine, each with a scratch folder of its own.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace vl::testing {

/// A copy of the program in a scratch folder (readable by every user) with its library
/// beside it ("lib" with the shipped library files, an empty "cgi"), and an environment that keeps
/// it away from the user's things: its state folder inside the scratch folder, and stand-ins first
/// on PATH. The browser opener on PATH is a stand-in that records each address it is given and
/// exits with $OPENER_STATUS (0 unless set). Every process still running the copy's file is ended
/// when the copy goes.
class ProgramCopy {
 public:
  /// `relativePath` inside the scratch folder, such as "bin/vistrelo-123".
  explicit ProgramCopy(const std::string& relativePath);
  ~ProgramCopy();
  ProgramCopy(const ProgramCopy&) = delete;
  ProgramCopy& operator=(const ProgramCopy&) = delete;

  /// Runs the copy with `arguments` and waits for it.
  RunResult operator()(std::vector<std::string> arguments,
                       std::vector<std::string> environment = {}) const;
  /// The command that runs the copy with `arguments`, for asUser and friends.
  std::vector<std::string> command(std::vector<std::string> arguments) const;
  /// The environment runs of the copy get, with `extra` ("NAME=value") added.
  std::vector<std::string> environment(std::vector<std::string> extra = {}) const;

  /// Puts an executable stand-in named `name` first on PATH.
  void addStandIn(const std::string& name, const std::string& script) const;
  /// Each address the browser opener was given, one a line.
  std::string opened() const;
  /// The processes that run the copy's file now.
  std::vector<pid_t> runningCopies() const;

  const TempDir& dir() const { return dir_; }
  const std::string& path() const { return path_; }
  std::string name() const;
  std::string libraryDir() const { return dir_ / "lib"; }
  std::string stateFolder() const { return dir_ / "state/vistrelo"; }

 private:
  TempDir dir_;
  std::string path_;
};

/// One run of a program copy that goes on in the background (a server, long work), with
/// its standard error in a file. Ended (SIGKILL) when it goes, unless it ended before.
class BackgroundRun {
 public:
  /// Runs `command` (such as copy.command(...), or that run as another user) with
  /// `environment` (such as copy.environment()).
  BackgroundRun(const std::vector<std::string>& command,
                const std::vector<std::string>& environment);
  /// Runs the copy with `arguments` in its environment.
  BackgroundRun(const ProgramCopy& copy, const std::vector<std::string>& arguments)
      : BackgroundRun(copy.command(arguments), copy.environment()) {}
  ~BackgroundRun();
  BackgroundRun(const BackgroundRun&) = delete;
  BackgroundRun& operator=(const BackgroundRun&) = delete;

  pid_t pid() const { return pid_; }
  std::string log() const;
  /// Waits (up to 20 s) until the log shows `text`; false when it does not or the run ends.
  bool waitForLog(const std::string& text) const;
  /// Waits (up to 20 s) for the run to end; true when it has, with its status in `status`.
  bool waitForEnd(int& status);
  /// True while the run goes on (it has not ended).
  bool running();
  /// Sends `signal` and waits for the end; the exit status, or 128 + signal (-1 when the
  /// end was seen before).
  int stop(int signal);

 private:
  std::string logPath_;
  pid_t pid_ = -1;
  bool ended_ = false;
  int status_ = 0;
};

/// The first line of the reply of whatever serves `port` to a request it must refuse, or ""
/// when nothing answers there.
std::string statusLineOn(int port);

/// Waits (up to 20 s) for `condition`.
bool waitUntil(const std::function<bool()>& condition);

}  // namespace vl::testing
