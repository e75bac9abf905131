// Program-wide settings: filled by the command line and start-up on the main thread before
// any server thread exists, and only read afterwards.
#pragma once

#include <string>

namespace vl {

struct ProgramSettings {
  int serverPort = 8282;
  int debugLevel = 0;  // one digit; gates log lines (1 problems and steps ... 4 full requests)
  bool privateMode = false;
  bool singleThreaded = false;
  bool noCopyLib = false;  // accepted and stored; support files are linked where possible
  bool readOnly = false;   // -readonly: album actions answer without writing the album
  std::string installDir;
  std::string libraryDir;
  std::string kmlFileName = "error.kml";
  // The folder that holds kmlFileName: libraryDir, unless the start file had to be written
  // elsewhere because libraryDir cannot be written (see state_folder.h).
  std::string kmlDirectory;
};

/// The one settings record of the process.
ProgramSettings& settings();

/// True when log lines of `level` are written.
inline bool debugAt(int level) {
  return settings().debugLevel >= level;
}

}  // namespace vl
