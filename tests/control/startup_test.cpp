/*
 * Feeds program paths to findLibraryDirectory and compares the directory it leaves in the global
 * settings. Because that answer is shared state and not a return value, the fixture resets the
 * settings before each test.
 */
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
  // A path of the form root, obj, x86_name, program gives root/lib, with a backslash accepted as
  // separator after obj. The other paths give lib beside the program, as in /usr/lib/vistrelo/lib.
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

}  // namespace
}  // namespace vl
