/*
 * Checks how the start file for Google Earth is made: writeEarthStartFile reads the template
 * vistrelo-in.kml, puts the server port in place of its marks and writes vistrelo.kml to the
 * folder that its callback returns. The library folder and the port reach it through the shared
 * settings(), so each test sets them before the call, and the resulting file name and folder are
 * read back from there. The last test runs the template kept in the source tree.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/errors.h"
#include "base/settings.h"
#include "earth/start_file.h"
#include "support/test_support.h"

namespace vl {
namespace {

using vl::testing::readFile;
using vl::testing::TempDir;
using vl::testing::writeFile;

class EarthStartFile : public ::testing::Test {
 protected:
  // settings() is shared by the whole program, so a port or folder left by an earlier test would
  // otherwise leak into this one.
  void SetUp() override { settings() = ProgramSettings{}; }
  TempDir dir;
  // Where the program writes when its library can be written.
  static std::string libraryFolder() { return settings().libraryDir; }
};

TEST_F(EarthStartFile, HasThePortEverywhereAndNoLineBreaks) {
  settings().libraryDir = dir.path().string();
  settings().serverPort = 8383;
  // Covers a CRLF, a bare LF, two marks on one line, and a mark without its closing @, which has
  // to stay as it is.
  writeFile(dir / "vistrelo-in.kml",
            "<kml>\r\n<href>http://127.0.0.1:@serverPort@/@serverPort@</href>\n"
            "<x>@serverPort</x>\n</kml>");
  writeEarthStartFile(libraryFolder);
  EXPECT_EQ("vistrelo.kml", settings().kmlFileName);
  EXPECT_EQ("<kml><href>http://127.0.0.1:8383/8383</href><x>@serverPort</x></kml>",
            readFile(dir / "vistrelo.kml"));
}

TEST_F(EarthStartFile, Failures) {
  settings().libraryDir = dir.path().string();
  // Without a template no folder is chosen (choosing one may make the state folder).
  bool chosen = false;
  try {
    writeEarthStartFile([&] {
      chosen = true;
      return libraryFolder();
    });
    FAIL();
  } catch (const ProgramError& error) {
    EXPECT_EQ("Cannot open startgearth.kml", error.message());
  }
  EXPECT_FALSE(chosen);
  writeFile(dir / "vistrelo-in.kml", "x");
  std::filesystem::create_directory(dir.path() / "vistrelo.kml");  // cannot be written
  try {
    writeEarthStartFile(libraryFolder);
    FAIL();
  } catch (const ProgramError& error) {
    EXPECT_EQ("Cannot create vistrelo.kml", error.message());
  }
}

TEST_F(EarthStartFile, TheShippedTemplateLinksGoogleEarthToTheServer) {
  settings().libraryDir = dir.path().string();
  settings().serverPort = 8585;
  std::filesystem::copy_file(std::string(VISTRELO_SOURCE_DIR) + "/lib/vistrelo-in.kml",
                             dir / "vistrelo-in.kml");
  writeEarthStartFile(libraryFolder);
  EXPECT_EQ(dir.path().string(), settings().kmlDirectory);
  std::string kml = readFile(dir / "vistrelo.kml");
  // A find result of 0 means that the XML declaration opens the file, with nothing before it.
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
