#include "vistrelo/main_routine.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "album/album.h"
#include "album/catalogue.h"
#include "album/previews.h"
#include "album/support_files.h"
#include "base/descriptor.h"
#include "base/errors.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/process.h"
#include "base/settings.h"
#include "base/streams.h"
#include "earth/actions.h"
#include "earth/start_file.h"
#include "metadata/jpeg.h"
#include "metadata/tags.h"
#include "tracks/track.h"
#include "vistrelo/command_line.h"
#include "vistrelo/other_copies.h"
#include "vistrelo/startup.h"
#include "vistrelo/state_folder.h"
#include "vistrelo/viewers.h"
#include "web/connection.h"
#include "web/router.h"
#include "web/server.h"
#include "web/url.h"

namespace vl {
namespace {

/// While it lives, the reply descriptor is a copy of standard output, and descriptor 1
/// itself points at standard error: a converter or library that prints to standard output
/// cannot put its bytes into the reply.
class ReplyOnStandardOutput {
 public:
  ReplyOnStandardOutput() : reply_(::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3)) {
    if (!reply_) throwSystemError("dup", "standard output");
    if (::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) throwSystemError("dup2", "standard output");
  }
  ReplyOnStandardOutput(const ReplyOnStandardOutput&) = delete;
  ReplyOnStandardOutput& operator=(const ReplyOnStandardOutput&) = delete;
  ~ReplyOnStandardOutput() { ::dup2(reply_.get(), STDOUT_FILENO); }
  int fd() const { return reply_.get(); }

 private:
  UniqueFd reply_;
};

/// The exit status that tells the caller of -query (the action script) the status of the
/// reply it printed, which carries no header: 0 for "200 OK", and for a failure's page 3
/// "400", 4 "403", 5 "404", 6 "500", 7 "507". (2 stays a failure with no reply of its own.)
int queryExitStatus(ReplyStatus status) {
  switch (status) {
    case ReplyStatus::Ok:
    case ReplyStatus::NotModified:
      return 0;
    case ReplyStatus::BadRequest:
      return 3;
    case ReplyStatus::Forbidden:
      return 4;
    case ReplyStatus::NotFound:
      return 5;
    case ReplyStatus::DiskFull:
      return 7;
    case ReplyStatus::Error:
      break;
  }
  return 6;
}

/// The -query mode: one action answered on standard output, with no header. Gives the exit
/// status of the reply (queryExitStatus).
int answerQuery(const ActionTable& actions, const std::string& queryText) {
  if (debugAt(2)) log("Processing query\n");
  ReplyOnStandardOutput reply;
  return withConsoleConnection([&](Connection& connection) {
    connection.output = reply.fd();
    parseUrl("/vlserver.cgi?" + queryText, connection.url);
    if (debugAt(4)) log("got url: %a\n", connection.url);
    routeRequest(actions, connection);
    return queryExitStatus(connection.status);
  });
}

/// The command line's album work for one directory: with `thumbs` its previews first, then
/// its catalogue. Gives the number of photos the thumbnail step left without tags or
/// previews (0 without `thumbs`, which reads no tags and makes nothing).
std::size_t runAlbumWork(Connection& connection, const std::string& directory, bool thumbs) {
  AlbumLock lock(directory);
  std::size_t incomplete = 0;
  if (thumbs) {
    if (debugAt(1)) log("Preparing the thumbnails in %s\n", directory);
    incomplete = makeAlbumThumbnails(connection, directory);
  }
  if (debugAt(1)) log("Preparing the photocatalogue.js file in %s\n", directory);
  auto album = getAlbum(connection, false, directory);
  writeCatalogue(connection, directory, *album);
  return incomplete;
}

void logImageMagickReport() {
  if (imageMagickFound()) {
    log("Using ImageMagick %s\n", convertCommand());
  } else {
    log("Without ImageMagick\n");
  }
}

/// The action script's table: the web layer's actions, then the Google Earth ones.
ActionTable programActions() {
  ActionTable actions = albumActions();
  const ActionTable earth = earthActions();
  actions.insert(actions.end(), earth.begin(), earth.end());
  return actions;
}

[[noreturn]] void runServer(const ActionTable& actions, bool openBrowser) {
  if (openBrowser) {
    openAlbumInBrowser();
  } else {
    log("The album page is at http://127.0.0.1:%d/\n", settings().serverPort);
  }
  writeEarthStartFile(folderForWrittenFiles);
  serveForever([&actions](Connection& connection) { routeRequest(actions, connection); });
}

int runSteps(const ActionTable& actions, const std::vector<std::string>& arguments) {
  // The command line: help or a usage error end the run here.
  CommandOptions options;
  ParseResult parsed = parseCommandLine(arguments, options);
  if (parsed.outcome == ParseResult::Outcome::Help) {
    writeEvery(STDOUT_FILENO, helpListing());
    return 0;
  }
  if (parsed.outcome == ParseResult::Outcome::UsageError) {
    writeEvery(STDERR_FILENO, parsed.message + (parsed.withHelp ? helpListing() : ""));
    return 2;
  }
  // The low-level layers follow the debug level.
  jpegSetVerbosity(settings().debugLevel);
  // The program's own file, for its name and its library directory.
  const std::string programPath = ownProgramPath();
  const std::string programName = baseName(programPath);
  // A bytecode build never forks a background copy.
  if (programName.find("byte") != std::string::npos) {
    if (options.daemon) log("Will run in the foreground because we are the bytecode version\n");
    options.daemon = false;
  }
  // The log file, before anything is logged.
  if (!options.logFile.empty()) {
    try {
      openLogFile(options.logFile);
    } catch (const SystemError&) {
      reportError("Cannot open log file %s\n", options.logFile);
      return 1;
    }
  }
  // The run mode: work named on the command line means no server.
  bool serverRun = true;
  if (workRequested(options)) {
    serverRun = false;
    log("Do not run the server because you asked to do some work\n");
  }
  // The start line, the library directory, and ImageMagick where previews may be made.
  logStartLine(serverRun);
  findLibraryDirectory(programPath);
  // Looking for the converter runs it (several milliseconds), so only runs that can make
  // previews look for it: a tag or catalogue run stays as cheap as reading the photos.
  if (serverRun || options.thumbs || !options.queryText.empty()) logImageMagickReport();
  // End the other copy; a daemon run hands over to its background copy and ends.
  if (options.killDaemon || serverRun) killOtherCopy(programName);
  if (options.daemon) {
    const bool started =
        startBackgroundCopy(programPath, programName, options.logFile,
                            {.passPort = options.portGiven, .noBrowser = options.noBrowser});
    return started ? 0 : 1;
  }
  if (options.killDaemon) return 0;
  // The track is read whole before any photo is touched: a file that cannot be read ends
  // the run with no photo changed.
  if (!options.trackFiles.empty()) {
    try {
      options.tags.track = std::make_shared<const Track>(readTrackFiles(options.trackFiles));
    } catch (const ProgramError& error) {
      reportError("%s", error.message());
      return 2;
    }
  }
  // The work: the -query answer, then the album directories and each photo's tags (the
  // tags first when they are set).
  const int queryStatus = options.queryText.empty() ? 0 : answerQuery(actions, options.queryText);
  // Tags that are set go in first, so that the album work sees the photos as they end up:
  // their catalogue holds the new tags and their previews are made after the change.
  TagRunSummary tagged;
  auto tagWork = [&] { tagged = runTagCommands(options.photos, options.tags); };
  bool tagsFirst = setsTags(options.tags);
  if (tagsFirst) tagWork();
  std::size_t incomplete = 0;
  std::size_t refusedFolders = 0;
  if (options.catalogue || options.thumbs) {
    if (options.directories.empty()) {
      log("Cannot make catalogue and thumbs because no photos are given\n");
    }
    for (const auto& directory : options.directories) {
      // A folder without photos is refused on its own; the other folders are still made.
      try {
        withConsoleConnection([&](Connection& connection) {
          incomplete += runAlbumWork(connection, directory, options.thumbs);
        });
      } catch (const NoPhotosError& error) {
        reportError("%s", error.message());
        ++refusedFolders;
      }
    }
  }
  if (!tagsFirst) tagWork();
  // Every photo is attempted, and so is every album's photo: a photo that failed (or a
  // folder refused for holding none) ends the run with status 2, one left without tags or
  // previews (each was logged), or left unplaced by the track, with 1.
  if (queryStatus != 0) return queryStatus;
  if (!serverRun) {
    if (tagged.failed + tagged.unstoredFolders + refusedFolders > 0) return 2;
    return incomplete + tagged.unplaced > 0 ? 1 : 0;
  }
  // A server run: the browser (unless -nobrowser), the Google Earth start file, then
  // serving for ever.
  runServer(actions, !options.noBrowser);
}

}  // namespace

int runMain(int argc, char** argv) {
  // Peers that go away must not kill the server; their writes fail with EPIPE instead.
  ::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> arguments(argv, argv + argc);
  // Assembled before any work, and never destroyed: connection threads may still route
  // while an error that ended the accept loop ends the process.
  static const auto* actions = new ActionTable(programActions());
  try {
    return runSteps(*actions, arguments);
  } catch (const std::exception& error) {
    log("Caught exception %a", error);
  } catch (...) {
    log("Caught exception %s", "Exception(\"unknown\")");
  }
  return 2;
}

}  // namespace vl
