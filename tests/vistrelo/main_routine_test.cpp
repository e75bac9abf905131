// The real program: help listing, command-line errors, run modes and exit statuses.
#include <unistd.h>

#include <gtest/gtest.h>
#include <chrono>
#include <filesystem>
#include <regex>
#include <thread>

#include "support/program_copy.h"
#include "support/test_support.h"
#include "vistrelo/command_line.h"

namespace vl {
namespace {

using vl::testing::ProgramCopy;
using vl::testing::run;
using vl::testing::runVistrelo;
using vl::testing::TempDir;
using vl::testing::uniqueName;

// Runs the built program with real arguments and compares its exit status and what it writes to
// standard output and standard error. Most runs use the program where it stands; tests that depend
// on its folder or file name first make a copy under a chosen path. The listing below is compared
// character by character, both on its own and as the tail of a usage error, so a change to an
// option's text has to be made here too.
const char* const expectedHelp =
    "Vistrelo Usage: vistrelo [options] photos\n"
    "\n"
    "  -killdaemon           Kill existing daemon\n"
    "  -daemon               Put the server in background\n"
    "  -nothreads            Run in single-threaded mode\n"
    "  -port <port>          The port number to use for the server\n"
    "  -log <file>           The file name to print the error in\n"
    "  -catalogue            Make the catalogue in the directory of given photos\n"
    "  -thumbs               Make thumbnails in the directory of given photos. Subsumes "
    "catalogue\n"
    "  -nocopylib Do         not copy support files in the catalogue directory. Use links.\n"
    "  -Latitude= <lat>      Set the latitude to given number (negative is South)\n"
    "  -Longitude= <long>    Set the longitude to given number (negative is West)\n"
    "  -RemovePlace          Remove the place: the latitude, the longitude and every GPS tag\n"
    "  -Latitude             Show the latitude\n"
    "  -Longitude            Show the longitude\n"
    "  -Description= <descr> Set the description\n"
    "  -Description          Show the description\n"
    "  -Date= <date>         Set the date (YYYY:MM:DD HH:mm:ss)\n"
    "  -Date+= <incr>        Increment the date with the given amount (same format as dates)\n"
    "  -Date                 Show the date\n"
    "  -TimeZone= <zone>     Set the time zone of the dates (+HH:MM; empty to remove); with "
    "-Track=, the camera's zone (default: the photo's own, else this computer's)\n"
    "  -PlaceNames           Write the name of each photo's place (city, region, country) into "
    "its XMP\n"
    "  -query <name>         Invoke a server action. Reserved for vlserver.cgi use\n"
    "  -readonly             Answer -query without writing the album. Used by vlserver.cgi\n"
    "  -Track= <file>        Set the place of the photos from a GPS track file (GPX, KML, NMEA)\n"
    "  -TrackOffset= <time>  Add this to the photos' times for -Track= (the GPS clock minus the "
    "camera clock, [+|-][[DD ]HH:]MM:SS)\n"
    "  -nobrowser            Do not open the album page in a browser\n"
    "  -help                 Display this list of options\n"
    "  --help                Display this list of options\n";

// The listing is checked in this process first, then as printed by the program.
TEST(Program, HelpListing) {
  EXPECT_EQ(expectedHelp, helpListing());
  for (const char* key : {"-help", "--help"}) {
    // Help ends the reading at its key: the unknown option behind it is never reported, and the
    // status is 0.
    auto result = runVistrelo({"-Latitude", key, "-no-such-option"});
    EXPECT_EQ(0, result.status);
    EXPECT_EQ(expectedHelp, result.out);
    EXPECT_EQ("", result.err);
  }
}

// Everything goes to standard error, leaving standard output empty for callers that read it. The
// line starts with the path the program was run by, not with a fixed name.
TEST(Program, UsageErrorPrintsItsLineAndTheListing) {
  auto result = runVistrelo({"-Latitude=45.2"});
  EXPECT_EQ(2, result.status);
  EXPECT_EQ("", result.out);
  EXPECT_EQ(vl::testing::programPath() + ": unknown option `-Latitude=45.2'.\n" + expectedHelp,
            result.err);
}

TEST(Program, ErrorsWhileReadingTheCommandLineEndWithStatus2) {
  auto port = runVistrelo({"-port", "70000", "-catalogue"});
  EXPECT_EQ(2, port.status);
  // The message itself ends with a newline, shown here as the two characters \n inside the quotes.
  // No help listing follows, unlike after a usage error.
  EXPECT_EQ("Caught exception ProgramError(\"Invalid port 70000\\n\")", port.err);
  auto missing = runVistrelo({"-Latitude", "/nonexistent/photo.jpg"});
  EXPECT_EQ(2, missing.status);
  EXPECT_EQ(
      "Caught exception Unix_error(\"No such file or directory\", stat, /nonexistent/photo.jpg)",
      missing.err);
}

// The whole of standard error must match, so an extra line or a changed order fails the test.
// Having no photos is reported but still ends with status 0.
TEST(Program, WorkRunWalksTheStartUpStepsInOrder) {
  // The copy lies two folders below root, in obj/x86_test, and must find its library in root/lib,
  // not beside itself.
  ProgramCopy program("root/obj/x86_test/" + uniqueName("vistrelo"));
  auto result = program({"-catalogue"});
  EXPECT_EQ(0, result.status);
  // The date and time vary from run to run, so only their form is checked; day and month have no
  // leading zero.
  std::regex expected(
      "Do not run the server because you asked to do some work\n"
      "Started \\(server=false\\) at [1-9][0-9]?/[1-9][0-9]?/20[0-9][0-9] [0-9]+:[0-9]+:[0-9]+\\.\n"
      "Using library directory " +
      program.dir().path().string() +
      "/root/lib\n"
      "Cannot make catalogue and thumbs because no photos are given\n");
  EXPECT_TRUE(std::regex_match(result.err, expected)) << result.err;
}

// Whether the converter is installed depends on the machine, so either line is accepted for
// -thumbs. A run with only -catalogue must not mention it at all.
TEST(Program, OnlyRunsThatCanMakePreviewsLookForTheConverter) {
  auto thumbs = runVistrelo({"-thumbs"});
  // The newlines at both ends make the pattern cover a complete line that is not the first.
  EXPECT_TRUE(
      std::regex_search(thumbs.err, std::regex("\n(Using ImageMagick .*|Without ImageMagick)\n")))
      << thumbs.err;
  auto catalogue = runVistrelo({"-catalogue"});
  EXPECT_EQ(std::string::npos, catalogue.err.find("ImageMagick")) << catalogue.err;
}

// Outside an obj folder the library is expected right beside the program: bin/lib for a program in
// bin.
TEST(Program, LibraryBesideAProgramOutsideABuildFolder) {
  ProgramCopy program("bin/" + uniqueName("vistrelo"));
  auto result = program({"-catalogue"});
  EXPECT_NE(std::string::npos, result.err.find("Using library directory " +
                                               program.dir().path().string() + "/bin/lib\n"))
      << result.err;
}

// Asks for a latitude as well, to show that this work is dropped: nothing is printed, and no
// message says that it is not available.
TEST(Program, KillDaemonEndsTheRunWithoutDoingTheWork) {
  TempDir photos;
  // The file has to exist, because a path that cannot be found would already end the run with
  // status 2.
  vl::testing::writeFile(photos / "p.jpg", "not a photo");
  ProgramCopy program(uniqueName("vistrelo"));
  auto result = program({"-killdaemon", photos / "p.jpg", "-Latitude"});
  EXPECT_EQ(0, result.status);
  EXPECT_EQ("", result.out);
  EXPECT_NE(std::string::npos, result.err.find("Killed the previous version of the daemon\n"));
  EXPECT_EQ(std::string::npos, result.err.find("not available"));
}

// The name of the file alone makes the difference here: the copy is the same program, called
// vistrelo-bytecode. It declines -daemon but carries on with the rest of the work.
TEST(Program, BytecodeNamedProgramStaysInTheForeground) {
  ProgramCopy program(uniqueName("vistrelo-bytecode"));
  auto result = program({"-daemon", "-catalogue"});
  EXPECT_EQ(0, result.status);
  // Position 0 means that this notice comes before any other output on standard error.
  EXPECT_EQ(0u, result.err.find("Will run in the foreground because we are the bytecode version\n"))
      << result.err;
  EXPECT_NE(std::string::npos, result.err.find("Cannot make catalogue"));
}

}  // namespace
}  // namespace vl
