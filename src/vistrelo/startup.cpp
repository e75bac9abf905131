#include "vistrelo/startup.h"

#include <fcntl.h>
#include <unistd.h>

#include <ctime>
#include <optional>

#include "base/log.h"
#include "base/paths.h"
#include "base/process.h"
#include "base/settings.h"
#include "vistrelo/other_copies.h"
#include "vistrelo/state_folder.h"

namespace vl {

namespace {

bool isSeparator(char c) {
  return c == '/' || c == '\\';
}

/// The ROOT of a directory of the form ROOT/obj/x86_<name> (either separator), if it is one.
std::optional<std::string> buildFolderRoot(std::string_view directory) {
  auto last = directory.find_last_of("/\\");
  if (last == std::string_view::npos) return std::nullopt;
  std::string_view folder = directory.substr(last + 1);
  if (!folder.starts_with("x86_") || folder.size() == 4) return std::nullopt;
  std::string_view parent = directory.substr(0, last);
  if (parent.size() < 5 || !parent.ends_with("obj") || !isSeparator(parent[parent.size() - 4])) {
    return std::nullopt;
  }
  std::string_view root = parent.substr(0, parent.size() - 4);
  if (root.empty() || root.find('\n') != std::string_view::npos) return std::nullopt;
  return std::string(root);
}

}  // namespace

void findLibraryDirectory(const std::string& programPath) {
  std::string directory = directoryPart(programPath);
  settings().installDir = buildFolderRoot(directory).value_or(directory);
  settings().libraryDir = joinPath(settings().installDir, "lib");
  settings().kmlDirectory = settings().libraryDir;
  log("Using library directory %s\n", settings().libraryDir);
}

void logStartLine(bool runServer) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  log("Started (server=%b) at %d/%d/%d %d:%d:%d.\n", runServer, local.tm_mon + 1, local.tm_mday,
      local.tm_year + 1900, local.tm_hour, local.tm_min, local.tm_sec);
}

void killOtherCopy(const std::string& programBaseName) {
  if (killProcessesNamed(programBaseName)) {
    log("Killed the previous version of the daemon\n");
  } else {
    log("Failed to kill previous version of the server\n");
  }
}

namespace {

/// Lets go of the log file: descriptor 2 then names /dev/null, so that no file opened later
/// takes its place and receives the diagnostics meant for standard error.
void releaseLogFile() {
  int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (devNull < 0) {
    ::close(STDERR_FILENO);
    return;
  }
  ::dup2(devNull, STDERR_FILENO);
  ::close(devNull);
}

}  // namespace

std::string backgroundCommandLine(const std::string& programBaseName, const std::string& logFile,
                                  const BackgroundOptions& options) {
  // The log file name is quoted by the same rule the split uses, so that a name with a
  // quote in it cannot add arguments of its own.
  std::string commandLine = programBaseName + " -log " + quoteArgument(logFile, true);
  if (options.passPort) commandLine += " -port " + std::to_string(settings().serverPort);
  if (options.noBrowser) commandLine += " -nobrowser";
  if (settings().privateMode) commandLine += " private=" + std::to_string(settings().debugLevel);
  return commandLine;
}

bool startBackgroundCopy(const std::string& programPath, const std::string& programBaseName,
                         std::string logFile, const BackgroundOptions& options) {
  const bool handedOver = !logFile.empty();
  try {
    log("The foreground process hands off the log to the daemon\n");
    if (handedOver) {
      releaseLogFile();
    } else {
      logFile = joinPath(folderForWrittenFiles(), "vistrelo.log");
      log("Daemon will use log file %s\n", logFile);
    }
    if (startProcess(programPath, backgroundCommandLine(programBaseName, logFile, options)) == 0) {
      fail("%s could not be run", programPath);
    }
    return true;
  } catch (const std::exception& error) {
    // Nobody took the log over: the reason goes where the user looks for it.
    if (handedOver) {
      try {
        openLogFile(logFile);
      } catch (const SystemError&) {
      }
    }
    log("Cannot start the daemon process (%a)\n", error);
    return false;
  }
}

}  // namespace vl
