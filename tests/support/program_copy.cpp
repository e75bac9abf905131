/*
 * Puts the real program into a scratch folder, runs it there and finds its processes again by the
 * file they execute. command() and environment() supply both kinds of run: the call operator waits
 * for the result, while BackgroundRun spawns a process and keeps its standard error in a temporary
 * file. Waiting on a background run goes through waitUntil, and ended_ records that the process
 * was reaped, after which its pid must not be used again.
 */
#include "support/program_copy.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "web/web_test_support.h"

extern char** environ;

namespace vl::testing {

namespace fs = std::filesystem;

// path_ is built from dir_, so dir_ has to stay declared before it. The binary is copied, not
// linked, because runningCopies() recognises a process by the resolved path of its executable.
ProgramCopy::ProgramCopy(const std::string& relativePath) : path_(dir_ / relativePath) {
  // Readable by every user, so that a test may run the copy as another one.
  fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_read |
                                   fs::perms::group_exec | fs::perms::others_read |
                                   fs::perms::others_exec);
  fs::create_directories(fs::path(path_).parent_path());
  fs::copy_file(programPath(), path_);
  fs::create_directories(libraryDir());
  fs::create_directories(dir_ / "cgi");
  for (const auto& entry : fs::directory_iterator(fs::path(VISTRELO_SOURCE_DIR) / "lib")) {
    std::string name = entry.path().filename().string();
    // Not what a server run of the checkout wrote there.
    if (!entry.is_regular_file() || name == "vistrelo.kml" || name == "vistrelo.log") continue;
    fs::copy_file(entry.path(), fs::path(libraryDir()) / name);
  }
  fs::create_directories(dir_ / "stand-ins");
  addStandIn("xdg-open",
             "#!/bin/sh\n"
             "echo \"$1\" >> \"$(dirname \"$0\")/opened\"\n"
             "exit ${OPENER_STATUS:-0}\n");
}

// Scans again after each round of kills, since a process may have started another after the scan
// and a killed one takes a moment to vanish. Fifty rounds of 20 ms limit the sleeping to about a
// second.
ProgramCopy::~ProgramCopy() {
  for (int round = 0; round < 50; ++round) {
    auto pids = runningCopies();
    if (pids.empty()) return;
    for (pid_t pid : pids) ::kill(pid, SIGKILL);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::string ProgramCopy::name() const {
  return fs::path(path_).filename().string();
}

std::vector<std::string> ProgramCopy::command(std::vector<std::string> arguments) const {
  arguments.insert(arguments.begin(), path_);
  return arguments;
}

// Entries in `extra` come last, so in a BackgroundRun, where a later entry replaces an earlier one
// of the same name, they override these defaults.
std::vector<std::string> ProgramCopy::environment(std::vector<std::string> extra) const {
  const char* path = std::getenv("PATH");
  std::vector<std::string> environment{
      "PATH=" + (dir_ / "stand-ins") + ":" + (path ? path : "/usr/bin:/bin"),
      "XDG_STATE_HOME=" + (dir_ / "state"),
      // A leak check at exit runs in a clone of the process, which carries the program's
      // name, so that a copy looking for the other copy may end it and leave the checked
      // process waiting for ever; the sanitizer builds check leaks in the test binaries.
      "ASAN_OPTIONS=detect_leaks=0",
  };
  environment.insert(environment.end(), extra.begin(), extra.end());
  return environment;
}

RunResult ProgramCopy::operator()(std::vector<std::string> arguments,
                                  std::vector<std::string> extra) const {
  RunOptions options;
  options.extraEnvironment = environment(std::move(extra));
  return run(command(std::move(arguments)), options);
}

void ProgramCopy::addStandIn(const std::string& name, const std::string& script) const {
  std::string path = dir_ / ("stand-ins/" + name);
  writeFile(path, script);
  ::chmod(path.c_str(), 0755);
}

std::string ProgramCopy::opened() const {
  return readFile(dir_ / "stand-ins/opened");
}

std::vector<pid_t> ProgramCopy::runningCopies() const {
  std::vector<pid_t> pids;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc", error)) {
    std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ignored;
    // The link cannot be read when the process has gone or access is denied; the path is then
    // empty and matches nothing. Linux appends " (deleted)" once the file is unlinked, and such a
    // process still counts.
    std::string exe = fs::read_symlink(entry.path() / "exe", ignored).string();
    if (exe == path_ || exe == path_ + " (deleted)") pids.push_back(std::stoi(name));
  }
  return pids;
}

BackgroundRun::BackgroundRun(const std::vector<std::string>& command,
                             const std::vector<std::string>& environment) {
  char pattern[] = "/tmp/vistrelo-test-log-XXXXXX";
  int log = ::mkstemp(pattern);
  if (log < 0) throw std::runtime_error("mkstemp failed");
  logPath_ = pattern;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  // File actions run in this order in the child: the log must become descriptor 2 before its first
  // descriptor is closed.
  posix_spawn_file_actions_adddup2(&actions, log, 2);
  posix_spawn_file_actions_addclose(&actions, log);
  std::vector<std::string> all;
  for (char** e = environ; *e; ++e) all.emplace_back(*e);
  for (const auto& extra : environment) {
    // The '=' stays in the name: "PATH=/x" gives "PATH=", which leaves a variable such as PATHEXT
    // alone. Each entry therefore needs an '='.
    auto name = extra.substr(0, extra.find('=') + 1);
    std::erase_if(all, [&](const std::string& e) { return e.starts_with(name); });
    all.push_back(extra);
  }
  std::vector<char*> argv, envp;
  for (const auto& a : command) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // These pointers lead into the strings of `all`, which must be complete by now and unchanged
  // until the spawn.
  for (auto& e : all) envp.push_back(e.data());
  envp.push_back(nullptr);
  int error = posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(log);
  if (error != 0) throw std::runtime_error("cannot start " + command[0]);
}

BackgroundRun::~BackgroundRun() {
  // Once reaped, the pid may pass to an unrelated process, so a run already seen to end is not
  // signalled.
  if (!ended_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  ::unlink(logPath_.c_str());
}

std::string BackgroundRun::log() const {
  return readFile(logPath_);
}

bool BackgroundRun::waitForLog(const std::string& text) const {
  return waitUntil([&] { return log().find(text) != std::string::npos; });
}

bool BackgroundRun::running() {
  // With WNOHANG waitpid returns 0 while the process runs. It hands over the pid and status just
  // once, so status_ keeps the result for waitForEnd().
  if (!ended_ && ::waitpid(pid_, &status_, WNOHANG) == pid_) ended_ = true;
  return !ended_;
}

int BackgroundRun::stop(int signal) {
  if (ended_) return -1;
  ::kill(pid_, signal);  // a run that ended already is reaped with its own status
  ::waitpid(pid_, &status_, 0);
  ended_ = true;
  // Exit code 3 gives 3; death by SIGKILL (9) gives 128 + 9 = 137.
  return WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
}

bool BackgroundRun::waitForEnd(int& status) {
  if (!waitUntil([&] { return !running(); })) return false;
  status = WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
  return true;
}

// The first connection only tells whether anyone listens; the request follows through exchange().
// A reply without a line break is returned whole.
std::string statusLineOn(int port) {
  if (int fd = connectTo(port); fd >= 0) {
    ::close(fd);
  } else {
    return {};
  }
  // A request with no GET line is refused by the connection layer itself, whatever the
  // router does.
  std::string reply = exchange(port, "HEAD / HTTP/1.0\r\n\r\n");
  return reply.substr(0, reply.find("\r\n"));
}

bool waitUntil(const std::function<bool()>& condition) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace vl::testing
