// The command line: options, anonymous arguments and the help listing.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "vistrelo/tag_command.h"

namespace vl {

/// What the command line asks of this run. Lives only in the main routine.
struct CommandOptions {
  TagCommand tags;  // the nine tag fields, handed unchanged to the tag driver for every photo
  bool catalogue = false;
  bool thumbs = false;
  bool daemon = false;
  bool killDaemon = false;
  bool portGiven = false;  // -port was named (the background copy is given it too)
  bool noBrowser = false;  // -nobrowser: the server starts without opening the album page
  std::string logFile;
  std::string queryText;
  /// -Track= files, in command-line order: their fixes are merged into one track.
  std::vector<std::string> trackFiles;
  /// -TrackOffset= as given; read into the tag command once parsing ends.
  std::optional<std::string> trackOffsetText;
  // The last named on the command line first: photos are collected in order and reversed
  // once parsing ends, directories are added at the front; each directory at most once.
  std::vector<std::string> photos;
  std::vector<std::string> directories;
};

/// The help listing, as printed for -help and after every command-line error.
std::string helpListing();

/// How parsing ended.
struct ParseResult {
  enum class Outcome { Proceed, Help, UsageError } outcome = Outcome::Proceed;
  std::string message;   // the error's first line, for UsageError
  bool withHelp = true;  // whether the help listing follows the message
};

/// Parses the command line into `options` and the program settings (port, debug level,
/// private mode, threads, -nocopylib, -readonly). Tag options that name no photo (only folders, or
/// nothing) are a usage error "No photo to apply %s to\n" with the first of them, without
/// the help listing; so is -readonly with anything but -query, or without it ("-readonly
/// goes only with -query\n"), and so are -Track= with -Latitude= or -Longitude=, -TrackOffset=
/// without -Track=, and a -TrackOffset= or (with -Track=) a -TimeZone= that cannot be read. Raises
/// ProgramError "Invalid port %d\n" for a port out of range and SystemError("stat", path) for a
/// path the file system cannot describe.
ParseResult parseCommandLine(const std::vector<std::string>& arguments, CommandOptions& options);

/// True when the command line names work (photos, -catalogue, -thumbs or -query).
bool workRequested(const CommandOptions& options);

}  // namespace vl
