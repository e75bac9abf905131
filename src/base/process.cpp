#include "base/process.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "base/descriptor.h"
#include "base/errors.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/settings.h"

extern char** environ;

namespace vl {
namespace {

constexpr std::string_view startedByVariable = "VISTRELO_STARTED_BY=";

std::vector<char*> argumentVector(const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  argv.reserve(arguments.size() + 1);
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  return argv;
}

// The first of the descriptor numbers a child's hand-over uses in passing.
constexpr int spareDescriptors = 900;

class SpawnActions {
 public:
  SpawnActions() { posix_spawn_file_actions_init(&actions_); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&actions_); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

}  // namespace

unsigned processorCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) {
    return static_cast<unsigned>(CPU_COUNT(&set));
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

pid_t startedBy() {
  static const pid_t starter = [] {
    const char* value =
        std::getenv(std::string(startedByVariable.substr(0, startedByVariable.size() - 1)).c_str());
    return value ? static_cast<pid_t>(std::atol(value)) : 0;
  }();
  return starter;
}

std::string describeWaitStatus(int status) {
  if (WIFEXITED(status)) {
    int code = WEXITSTATUS(status);
    return code == 0 ? "OK" : "Error " + std::to_string(code);
  }
  if (WIFSIGNALED(status)) return "Error: signaled " + std::to_string(WTERMSIG(status));
  if (WIFSTOPPED(status)) return "Error: stopped " + std::to_string(WSTOPSIG(status));
  return "Error " + std::to_string(status);
}

namespace {

/// Starts the child with each (ours, its) descriptor pair in place and gives its pid.
pid_t spawnChild(const std::string& program, const std::vector<std::string>& arguments,
                 const std::string& workingDirectory,
                 const std::vector<std::pair<int, int>>& descriptors) {
  SpawnActions actions;
  if (!workingDirectory.empty()) {
    posix_spawn_file_actions_addchdir_np(actions.get(), workingDirectory.c_str());
  }
  // Each descriptor goes through a spare number first, so that one pair's target never
  // overwrites another pair's source; dup2 clears close-on-exec on the copies, so exactly
  // the descriptors named here reach the child.
  int spare = spareDescriptors;
  for (const auto& pair : descriptors) {
    posix_spawn_file_actions_adddup2(actions.get(), pair.first, spare++);
  }
  spare = spareDescriptors;
  for (const auto& pair : descriptors) {
    posix_spawn_file_actions_adddup2(actions.get(), spare, pair.second);
    posix_spawn_file_actions_addclose(actions.get(), spare++);
  }
  auto argv = argumentVector(arguments);
  pid_t child = 0;
  // posix_spawnp reports a failed exec (missing program, no permission, bad working
  // directory) as its own result, so that it never shows up as an exit status of 127.
  int error = posix_spawnp(&child, program.c_str(), actions.get(), nullptr, argv.data(), environ);
  if (error != 0) throw SystemError(error, "create_process", program);
  return child;
}

std::string waitForChild(pid_t child, const std::string& program) {
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) throwSystemError("waitpid", program);
  }
  std::string result = describeWaitStatus(status);
  if (debugAt(3)) log("  msg = %s\n", result);
  return result;
}

}  // namespace

std::string execute(const std::string& program, const std::vector<std::string>& arguments,
                    const std::string& workingDirectory) {
  if (debugAt(3)) log("Execute: %s %a\n", program, arguments);
  return waitForChild(spawnChild(program, arguments, workingDirectory, {}), program);
}

std::string executeWithDescriptors(const std::string& program,
                                   const std::vector<std::string>& arguments,
                                   const std::vector<std::pair<int, int>>& descriptors,
                                   const std::string& workingDirectory) {
  if (debugAt(3)) log("Execute: %s %a\n", program, arguments);
  return waitForChild(spawnChild(program, arguments, workingDirectory, descriptors), program);
}

std::string executeCapturingOutput(const std::string& program,
                                   const std::vector<std::string>& arguments, std::string& output,
                                   std::size_t limit) {
  if (debugAt(3)) log("Execute: %s %a\n", program, arguments);
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) throwSystemError("pipe", program);
  UniqueFd reader(ends[0]), writer(ends[1]);
  pid_t child = spawnChild(program, arguments, {}, {{writer.get(), STDOUT_FILENO}});
  writer.reset();
  output.clear();
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(reader.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Read on past the limit, so that the child never blocks on a full pipe.
    if (output.size() < limit) {
      output.append(buffer, std::min(static_cast<std::size_t>(n), limit - output.size()));
    }
  }
  return waitForChild(child, program);
}

std::string quoteArgument(const std::string& argument, bool always) {
  if (!always && !argument.empty() && argument.find_first_of(" \"") == std::string::npos) {
    return argument;
  }
  std::string quoted = "\"";
  for (char c : argument) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  return quoted;
}

std::vector<std::string> splitCommandLine(const std::string& commandLine) {
  std::vector<std::string> arguments;
  std::string current;
  bool inArgument = false;
  bool quoted = false;
  for (std::size_t i = 0; i < commandLine.size(); ++i) {
    char c = commandLine[i];
    if (quoted && c == '\\' && i + 1 < commandLine.size() &&
        (commandLine[i + 1] == '"' || commandLine[i + 1] == '\\')) {
      current += commandLine[++i];
    } else if (c == '"') {
      quoted = !quoted;
      inArgument = true;
    } else if (!quoted && (c == ' ' || c == '\t')) {
      if (inArgument) arguments.push_back(std::move(current));
      current.clear();
      inArgument = false;
    } else {
      current += c;
      inArgument = true;
    }
  }
  if (inArgument) arguments.push_back(std::move(current));
  return arguments;
}

pid_t startProcess(const std::string& program, const std::string& commandLine) {
  auto arguments = splitCommandLine(commandLine);
  if (arguments.empty()) arguments.push_back(program);
  auto argv = argumentVector(arguments);
  // The copy learns which process started it, so that it never ends that one while looking
  // for the other running copy (see killProcessesNamed). Built before the fork: a child of a
  // threaded process may only make plain system calls.
  std::vector<std::string> environment;
  for (char** entry = environ; *entry; ++entry) {
    if (!std::string_view(*entry).starts_with(startedByVariable)) environment.emplace_back(*entry);
  }
  environment.push_back(std::string(startedByVariable) + std::to_string(::getpid()));
  auto envp = argumentVector(environment);
  // The detached copy is the grandchild: the child starts a new session, forks it and exits
  // at once, so nobody ever has to wait for the copy. The grandchild's pid (or its exec
  // error) comes back through a close-on-exec pipe.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return 0;
  UniqueFd reader(report[0]), writer(report[1]);
  pid_t child = ::fork();
  if (child < 0) return 0;
  if (child == 0) {
    ::setsid();
    // The copy outlives the caller's terminal or pipe: holding the caller's standard output
    // would keep a pipe the caller reads open for as long as the copy runs.
    int devNull = ::open("/dev/null", O_RDWR);
    if (devNull >= 0) {
      ::dup2(devNull, STDIN_FILENO);
      ::dup2(devNull, STDOUT_FILENO);
      if (devNull != STDIN_FILENO && devNull != STDOUT_FILENO) ::close(devNull);
    }
    pid_t grandchild = ::fork();
    if (grandchild != 0) {
      pid_t sent = grandchild > 0 ? grandchild : 0;
      (void)!::write(writer.get(), &sent, sizeof sent);
      ::_exit(0);
    }
    ::execve(program.c_str(), argv.data(), envp.data());
    pid_t failed = 0;
    (void)!::write(writer.get(), &failed, sizeof failed);
    ::_exit(127);
  }
  writer.reset();
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  pid_t started = 0;
  if (::read(reader.get(), &started, sizeof started) != sizeof started) return 0;
  // A second report means the grandchild's exec failed.
  pid_t failed = -1;
  if (::read(reader.get(), &failed, sizeof failed) == sizeof failed) return 0;
  return started;
}

}  // namespace vl
