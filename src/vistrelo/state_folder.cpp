/*
 * Picks a folder by trying it out: the library directory is probed first, and the per-user path is
 * worked out and created only if that probe fails. Nothing is cached, so each call probes the disk
 * again.
 */
#include "vistrelo/state_folder.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <vector>

#include "base/log.h"
#include "base/paths.h"
#include "base/settings.h"

namespace vl {

bool directoryIsWritable(const std::string& directory) {
  if (directory.empty() || ::access(directory.c_str(), W_OK | X_OK) != 0) return false;
  std::string probe = joinPath(directory, ".vistrelo-write-XXXXXX");
  // mkstemp overwrites the X's in place, so it needs a mutable, null-terminated buffer, which
  // afterwards holds the name to unlink.
  std::vector<char> name(probe.begin(), probe.end());
  name.push_back('\0');
  int fd = ::mkstemp(name.data());
  if (fd < 0) return false;
  ::close(fd);
  ::unlink(name.data());
  return true;
}

std::string userStateFolder() {
  const char* stateHome = std::getenv("XDG_STATE_HOME");
  // A relative value counts as unset: "state" with HOME=/home/u gives
  // /home/u/.local/state/vistrelo.
  if (stateHome && stateHome[0] == '/') return joinPath(stateHome, "vistrelo");
  std::string home;
  if (const char* variable = std::getenv("HOME"); variable && variable[0] == '/') {
    home = variable;
  } else if (const passwd* account = ::getpwuid(::geteuid()); account && account->pw_dir) {
    home = account->pw_dir;
  }
  if (home.empty()) return {};
  return joinPath(home, ".local/state/vistrelo");
}

std::string folderForWrittenFiles() {
  const std::string& library = settings().libraryDir;
  if (directoryIsWritable(library)) return library;
  std::string state = userStateFolder();
  if (!state.empty()) {
    std::error_code ignored;
    // True only for a newly made folder, so an existing one keeps its mode. Errors are dropped
    // because the probe below decides.
    if (std::filesystem::create_directories(state, ignored)) ::chmod(state.c_str(), 0700);
    if (directoryIsWritable(state)) {
      log("The library directory %s cannot be written; using %s\n", library, state);
      return state;
    }
  }
  log("Neither the library directory %s nor the state folder %s can be written\n", library, state);
  return library;
}

}  // namespace vl
