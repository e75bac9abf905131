#include "vistrelo/other_copies.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <set>
#include <thread>
#include <vector>

#include "base/descriptor.h"
#include "base/errors.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/process.h"
#include "vistrelo/listening.h"

namespace vl {
namespace {

/// The file name of a process's executable, without the " (deleted)" that the kernel adds
/// once the program file was replaced. Empty when it cannot be read.
std::string executableName(pid_t pid) {
  char target[4096];
  std::string link = "/proc/" + std::to_string(pid) + "/exe";
  ssize_t length = ::readlink(link.c_str(), target, sizeof target - 1);
  if (length <= 0) return {};
  std::string path(target, static_cast<std::size_t>(length));
  constexpr std::string_view deleted = " (deleted)";
  if (path.ends_with(deleted)) path.resize(path.size() - deleted.size());
  return baseName(path);
}

bool ownedByUs(pid_t pid) {
  struct stat status;
  std::string dir = "/proc/" + std::to_string(pid);
  return ::stat(dir.c_str(), &status) == 0 && status.st_uid == ::geteuid();
}

/// True once the process no longer runs (gone, or a zombie nobody reaped yet).
bool hasEnded(pid_t pid) {
  const OwnedFile stat(std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "re"));
  if (!stat) return true;
  std::string line;
  char chunk[512];
  while (std::fgets(chunk, sizeof chunk, stat.get())) {
    line += chunk;
    if (line.back() == '\n') {
      line.pop_back();
      break;
    }
  }
  if (line.empty()) return true;
  auto close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() || line[close + 2] == 'Z' ||
         line[close + 2] == 'X';
}

// Waits until the killed process has let go of its listening sockets, so that the copy
// about to bind the port finds it free. The process's own state says too little: the
// leader of a threaded process shows as a zombie while its other threads still hold the
// descriptor table, and a large process frees its memory before its descriptors, which on
// a loaded machine takes seconds. SIGKILL cannot be refused, so the wait ends; the limit
// only guards against a kernel that never lets go.
void waitUntilReleased(pid_t pid, const std::set<unsigned long>& held) {
  for (int i = 0; i < 3000; ++i) {
    std::set<unsigned long> listening;
    try {
      listening = listeningSocketInodes();
    } catch (const SystemError&) {
      return;
    }
    bool released = std::none_of(held.begin(), held.end(),
                                 [&](unsigned long inode) { return listening.contains(inode); });
    if (released && hasEnded(pid)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::vector<pid_t> runningProcesses() {
  std::vector<pid_t> pids;
  DirectoryListing proc("/proc");
  std::string name;
  while (proc.next(name)) {
    if (!name.empty() && std::all_of(name.begin(), name.end(), ::isdigit)) {
      pids.push_back(static_cast<pid_t>(std::stol(name)));
    }
  }
  std::sort(pids.begin(), pids.end());
  return pids;
}

}  // namespace

bool killProcessesNamed(const std::string& name) {
  diagnostic(2, "Trying to kill process named %s\n", name);
  std::vector<pid_t> pids;
  try {
    pids = runningProcesses();
  } catch (const SystemError&) {
    diagnostic(2, "Cannot list the running processes (/proc) error\n");
    return false;
  }
  std::set<unsigned long> listening;
  try {
    listening = listeningSocketInodes();
  } catch (const SystemError&) {
    diagnostic(2, "Cannot list the listening sockets (/proc/net/tcp) error\n");
    return false;
  }
  pid_t self = ::getpid();
  // The copy that started this one may not have exited yet; ending it would make its
  // successful start look killed.
  pid_t starter = startedBy();
  diagnostic(2, "Our process id is %d\n", self);
  for (pid_t pid : pids) {
    if (pid == self || pid == starter || !ownedByUs(pid) || executableName(pid) != name) {
      continue;
    }
    // Only a copy that serves holds the port; one making previews or writing tags is the
    // user's work in progress and runs on.
    const std::set<unsigned long> held = listeningSocketsOf(pid, listening);
    if (held.empty()) {
      diagnostic(2, "Process %d is not serving; left running\n", pid);
      continue;
    }
    diagnostic(2, "We found our process!\n");
    if (::kill(pid, SIGKILL) != 0) {
      if (errno == ESRCH) continue;  // ended on its own meanwhile
      diagnostic(2, "Failed to kill process %d\n", pid);
      return false;
    }
    waitUntilReleased(pid, held);
    diagnostic(2, "We killed it\n");
    return true;
  }
  return true;
}

std::string ownProgramPath() {
  char target[4096];
  ssize_t length = ::readlink("/proc/self/exe", target, sizeof target - 1);
  if (length <= 0) throwSystemError("readlink", "/proc/self/exe");
  return std::string(target, static_cast<std::size_t>(length));
}

}  // namespace vl
