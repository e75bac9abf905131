#include <sys/stat.h>

#include <gtest/gtest.h>
#include <cstdlib>

#include "control/errors.h"
#include "control/settings.h"
#include "control/startup.h"
#include "support/test_support.h"

namespace vl {
namespace {

using vl::testing::readFile;
using vl::testing::TempDir;
using vl::testing::writeFile;

class StartUp : public ::testing::Test {
 protected:
  void SetUp() override { settings() = ProgramSettings{}; }
  TempDir dir;
};

TEST_F(StartUp, LibraryDirectoryOfBuildFoldersAndInstallations) {
  struct Case {
    const char* program;
    const char* library;
  };
  const Case cases[] = {
      {"/src/vistrelo/obj/x86_64-linux/vistrelo", "/src/vistrelo/lib"},
      {"/src/vistrelo/obj\\x86_win32/vistrelo", "/src/vistrelo/lib"},
      {"/usr/lib/vistrelo/vistrelo", "/usr/lib/vistrelo/lib"},
      {"/src/obj/x86_/vistrelo", "/src/obj/x86_/lib"},          // no name after x86_
      {"/src/myobj/x86_64/vistrelo", "/src/myobj/x86_64/lib"},  // not a folder named obj
      {"/obj/x86_64/vistrelo", "/obj/x86_64/lib"},              // no root above obj
      {"vistrelo", "./lib"},
  };
  for (const auto& c : cases) {
    findLibraryDirectory(c.program);
    EXPECT_EQ(c.library, settings().libraryDir) << c.program;
  }
}

TEST_F(StartUp, EarthStartFileHasThePortEverywhereAndNoLineBreaks) {
  settings().libraryDir = dir.path().string();
  settings().serverPort = 8383;
  writeFile(dir / "vistrelo-in.kml",
            "<kml>\r\n<href>http://127.0.0.1:@serverPort@/@serverPort@</href>\n"
            "<x>@serverPort</x>\n</kml>");
  writeEarthStartFile();
  EXPECT_EQ("vistrelo.kml", settings().kmlFileName);
  EXPECT_EQ("<kml><href>http://127.0.0.1:8383/8383</href><x>@serverPort</x></kml>",
            readFile(dir / "vistrelo.kml"));
}

TEST_F(StartUp, EarthStartFileFailures) {
  settings().libraryDir = dir.path().string();
  try {
    writeEarthStartFile();
    FAIL();
  } catch (const ProgramError& error) {
    EXPECT_EQ("Cannot open startgearth.kml", error.message());
  }
  writeFile(dir / "vistrelo-in.kml", "x");
  std::filesystem::create_directory(dir.path() / "vistrelo.kml");  // cannot be written
  try {
    writeEarthStartFile();
    FAIL();
  } catch (const ProgramError& error) {
    EXPECT_EQ("Cannot create vistrelo.kml", error.message());
  }
}

TEST_F(StartUp, BrowserOpenerFailureEndsTheRun) {
  // A stand-in opener on PATH that records its argument and exits with a given status.
  std::string opener = dir / "xdg-open";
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
  std::filesystem::remove(opener);
  EXPECT_NO_THROW(openAlbumInBrowser());
}

}  // namespace
}  // namespace vl
