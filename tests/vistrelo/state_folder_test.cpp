// Where a server run writes when its library cannot be written.
#include "vistrelo/state_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <cstdlib>
#include <filesystem>

#include "support/test_support.h"

namespace vl {
namespace {

using vl::testing::TempDir;
using vl::testing::writeFile;

TEST(StateFolder, UserStateFolder) {
  struct Case {
    const char* stateHome;  // nullptr: unset
    const char* home;
    const char* expected;
  };
  const Case cases[] = {
      {"/x/state", "/home/u", "/x/state/vistrelo"},
      {nullptr, "/home/u", "/home/u/.local/state/vistrelo"},
      {"relative/state", "/home/u", "/home/u/.local/state/vistrelo"},  // ignored, as XDG says
      {"", "/home/u", "/home/u/.local/state/vistrelo"},
  };
  std::string savedState = std::getenv("XDG_STATE_HOME") ? std::getenv("XDG_STATE_HOME") : "";
  std::string savedHome = std::getenv("HOME") ? std::getenv("HOME") : "";
  for (const auto& c : cases) {
    if (c.stateHome) {
      ::setenv("XDG_STATE_HOME", c.stateHome, 1);
    } else {
      ::unsetenv("XDG_STATE_HOME");
    }
    ::setenv("HOME", c.home, 1);
    EXPECT_EQ(c.expected, userStateFolder()) << (c.stateHome ? c.stateHome : "(unset)");
  }
  ::setenv("XDG_STATE_HOME", savedState.c_str(), 1);
  if (savedState.empty()) ::unsetenv("XDG_STATE_HOME");
  ::setenv("HOME", savedHome.c_str(), 1);
}

TEST(StateFolder, WritableDirectoriesAreProvenByMakingAFile) {
  TempDir dir;
  EXPECT_TRUE(directoryIsWritable(dir.path().string()));
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));  // the proof leaves nothing behind
  EXPECT_FALSE(directoryIsWritable(dir / "missing"));
  writeFile(dir / "file", "x");
  EXPECT_FALSE(directoryIsWritable(dir / "file"));
  EXPECT_FALSE(directoryIsWritable(""));
  // root passes access() everywhere; a folder of a read-only file system stops it too.
  if (::geteuid() != 0) {
    ::chmod(dir.path().c_str(), 0500);
    EXPECT_FALSE(directoryIsWritable(dir.path().string()));
    ::chmod(dir.path().c_str(), 0700);
  } else if (::access("/proc/sys", W_OK) == 0) {
    EXPECT_FALSE(directoryIsWritable("/proc/sys"));
  }
}

}  // namespace
}  // namespace vl
