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

/// Hands the log over and starts the background copy of the program with only the log file
/// (and, in private mode, the debug level) on its command line. Never raises.
void startBackgroundCopy(const std::string& programPath, const std::string& programBaseName,
                         std::string logFile);

}  // namespace vl
