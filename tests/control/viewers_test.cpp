/*
 * Checks how the Google Earth start file is written from its template and how the album is opened
 * in a browser. Both functions take their input from the global settings, which the fixture resets
 * before each test, and work in a scratch directory that is new for each test. Failures arrive as
 * ProgramError and are compared by their whole message. The browser test also replaces PATH, so
 * that a script of its own answers as xdg-open.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <cstdlib>
#include <filesystem>

#include "control/errors.h"
#include "control/settings.h"
#include "control/viewers.h"
#include "support/test_support.h"

namespace vl {
namespace {

using vl::testing::readFile;
using vl::testing::TempDir;
using vl::testing::writeFile;

class Viewers : public ::testing::Test {
 protected:
  void SetUp() override { settings() = ProgramSettings{}; }
  TempDir dir;
};

TEST_F(Viewers, EarthStartFileHasThePortEverywhereAndNoLineBreaks) {
  settings().libraryDir = dir.path().string();
  settings().serverPort = 8383;
  // Both closed @serverPort@ markers become the port, while the one without its second @ stays as
  // it is. CR and LF are both dropped, which joins the lines.
  writeFile(dir / "vistrelo-in.kml",
            "<kml>\r\n<href>http://127.0.0.1:@serverPort@/@serverPort@</href>\n"
            "<x>@serverPort</x>\n</kml>");
  writeEarthStartFile();
  EXPECT_EQ("vistrelo.kml", settings().kmlFileName);
  EXPECT_EQ("<kml><href>http://127.0.0.1:8383/8383</href><x>@serverPort</x></kml>",
            readFile(dir / "vistrelo.kml"));
}

TEST_F(Viewers, EarthStartFileFailures) {
  settings().libraryDir = dir.path().string();
  try {
    writeEarthStartFile();
    FAIL();
  } catch (const ProgramError& error) {
    EXPECT_EQ("Cannot open startgearth.kml", error.message());
  }
  writeFile(dir / "vistrelo-in.kml", "x");
  // A directory in the file's place makes the creation fail even for root, whom missing write
  // permission would not stop.
  std::filesystem::create_directory(dir.path() / "vistrelo.kml");  // cannot be written
  try {
    writeEarthStartFile();
    FAIL();
  } catch (const ProgramError& error) {
    EXPECT_EQ("Cannot create vistrelo.kml", error.message());
  }
}

TEST_F(Viewers, BrowserOpenerFailureEndsTheRun) {
  // A stand-in opener on PATH that records its argument and exits with a given status.
  std::string opener = dir / "xdg-open";
  // The script leaves its record beside itself and takes its exit status from the environment, so
  // the same file serves the successful and the failing run. PATH keeps the system folders because
  // the script calls dirname.
  writeFile(opener, "#!/bin/sh\necho \"$1\" > \"$(dirname \"$0\")/opened\"\nexit $OPENER_STATUS\n");
  ::chmod(opener.c_str(), 0755);
  ::setenv("PATH", (dir.path().string() + ":/usr/bin:/bin").c_str(), 1);
  settings().serverPort = 8484;
  ::setenv("OPENER_STATUS", "0", 1);
  openAlbumInBrowser();
  EXPECT_EQ("http://127.0.0.1:8484/\n", readFile(dir / "opened"));
  ::setenv("OPENER_STATUS", "4", 1);
  try {
    openAlbumInBrowser();
    FAIL();
  } catch (const ProgramError& error) {
    EXPECT_EQ("Cannot start Vistrelo browser: Error 4", error.message());
  }
  // No opener at all (a machine without a desktop): the address is logged, the run goes on.
  ::setenv("PATH", dir.path().c_str(), 1);
  // PATH now holds just the scratch directory, so once the script is gone no xdg-open can be
  // found.
  std::filesystem::remove(opener);
  EXPECT_NO_THROW(openAlbumInBrowser());
}

TEST_F(Viewers, TheShippedTemplateLinksGoogleEarthToTheServer) {
  settings().libraryDir = dir.path().string();
  settings().serverPort = 8585;
  // Working on a copy keeps the generated vistrelo.kml out of the source tree.
  std::filesystem::copy_file(std::string(VISTRELO_SOURCE_DIR) + "/lib/vistrelo-in.kml",
                             dir / "vistrelo-in.kml");
  writeEarthStartFile();
  // Writing the file also records the directory it went to.
  EXPECT_EQ(dir.path().string(), settings().kmlDirectory);
  std::string kml = readFile(dir / "vistrelo.kml");
  // An XML declaration is valid only at the very start of a document, hence position 0.
  EXPECT_EQ(0u, kml.find("<?xml version=\"1.0\" encoding=\"UTF-8\"?>")) << kml;
  for (const char* part : {"<NetworkLink>", "<flyToView>1</flyToView>",
                           "<href>http://127.0.0.1:8585/vlserver.cgi?ACTION=kmlskiffer</href>",
                           "<viewRefreshMode>onStop</viewRefreshMode>",
                           "<viewFormat>LOOKAT=[lookatLat],[lookatLon]</viewFormat>"}) {
    EXPECT_NE(std::string::npos, kml.find(part)) << part;
  }
  EXPECT_EQ(std::string::npos, kml.find("@serverPort@"));
}

}  // namespace
}  // namespace vl
