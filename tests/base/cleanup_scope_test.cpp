#include "base/cleanup_scope.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <stdexcept>

#include "base/log.h"

namespace vl {
namespace {

TEST(CleanupScope, AFailedCloseIsLoggedAndTheOtherCleanUpsStillRun) {
  LogCapture capture;
  bool earlierRan = false;
  {
    CleanupScope scope;
    addCleanup(scope, [&] { earlierRan = true; });
    int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    registerDescriptor(scope, fd);
    // Closed behind the scope's back: its own close then fails.
    ::close(fd);
  }
  EXPECT_TRUE(earlierRan);
  EXPECT_EQ("A clean-up failed: Unix_error(\"Bad file descriptor\", close, )\n", capture.take());
}

}  // namespace
}  // namespace vl
