// Start-up steps of the main routine: the library directory, the start line, the other
// copy and the background copy.
#pragma once

#include <string>

namespace vl {

/// Sets installDir and libraryDir from the program's full path: a program under
/// ROOT/obj/x86_<name>/ uses ROOT/lib, any other the "lib" beside it. Logs the result.
void findLibraryDirectory(const std::string& programPath);

/// Logs "Started (server=%b) at <local date and time>.\n".
void logStartLine(bool runServer);

/// Ends the other running copy of the program and logs the outcome.
void killOtherCopy(const std::string& programBaseName);

/// What the background copy is given besides its log file.
struct BackgroundOptions {
  bool passPort = false;   // -port was given: the copy serves on serverPort too
  bool noBrowser = false;  // -nobrowser was given: the copy opens no browser either
};

/// The background copy's command line: the base name, "-log" and the quoted log file, then
/// "-port <serverPort>" and "-nobrowser" as `options` say, and in private mode
/// "private=<debugLevel>".
std::string backgroundCommandLine(const std::string& programBaseName, const std::string& logFile,
                                  const BackgroundOptions& options);

/// Hands the log over (descriptor 2 then names /dev/null) and starts the background copy.
/// Without a log file the copy gets "vistrelo.log" in folderForWrittenFiles(). False, with
/// the reason logged (in the log file again), when the copy could not be started. Never
/// raises.
[[nodiscard]] bool startBackgroundCopy(const std::string& programPath,
                                       const std::string& programBaseName, std::string logFile,
                                       const BackgroundOptions& options);

}  // namespace vl
