#include <sys/stat.h>

#include <gtest/gtest.h>
#include <cstdlib>
#include <filesystem>

#include "base/errors.h"
#include "base/settings.h"
#include "support/test_support.h"
#include "vistrelo/viewers.h"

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

TEST_F(Viewers, BrowserOpenerFailureEndsTheRun) {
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
