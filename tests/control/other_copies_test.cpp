#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <chrono>
#include <filesystem>
#include <thread>

#include "control/other_copies.h"
#include "control/paths.h"
#include "support/test_support.h"

extern char** environ;

namespace vl {
namespace {

using vl::testing::TempDir;
using vl::testing::uniqueName;

/// Copies of `sleep` under a name of the test's own, so that nothing else on the machine
/// can match it.
class Sleepers {
 public:
  explicit Sleepers(const std::string& name) : program_(dir_ / name) {
    std::filesystem::copy_file("/bin/sleep", program_);
  }
  ~Sleepers() {
    for (pid_t pid : pids_) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  pid_t start() {
    pid_t pid = 0;
    char arg0[] = "sleeper", arg1[] = "60";
    char* argv[] = {arg0, arg1, nullptr};
    EXPECT_EQ(0, posix_spawn(&pid, program_.c_str(), nullptr, nullptr, argv, environ));
    pids_.push_back(pid);
    // Wait until the child runs the copied program, not the test binary.
    for (int i = 0; i < 200; ++i) {
      std::error_code ignored;
      if (std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ignored)
              .string()
              .find(baseName(program_)) != std::string::npos) {
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return pid;
  }
  /// True when the process has ended (it is reaped here).
  static bool ended(pid_t pid) {
    int status = 0;
    return ::waitpid(pid, &status, WNOHANG) == pid;
  }
  void replaceProgramFile() {
    std::filesystem::remove(program_);
    std::filesystem::copy_file("/bin/sleep", program_);
  }
  const std::string& program() const { return program_; }

 private:
  TempDir dir_;
  std::string program_;
  std::vector<pid_t> pids_;
};

TEST(KillProcessesNamed, EndsExactlyOneOfTwoCopies) {
  Sleepers sleepers(uniqueName("vl-sleeper"));
  pid_t first = sleepers.start();
  pid_t second = sleepers.start();
  EXPECT_TRUE(killProcessesNamed(baseName(sleepers.program())));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(1, Sleepers::ended(first) + Sleepers::ended(second));
}

TEST(KillProcessesNamed, NoCopyIsSuccessAndOtherNamesStay) {
  Sleepers sleepers(uniqueName("Vl-Sleeper"));
  pid_t other = sleepers.start();
  EXPECT_TRUE(killProcessesNamed(uniqueName("vl-sleeper")));  // differs in case only
  EXPECT_TRUE(killProcessesNamed(uniqueName("Vl-Sleeper") + "x"));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(Sleepers::ended(other));
}

TEST(KillProcessesNamed, FindsACopyWhoseProgramFileWasReplaced) {
  Sleepers sleepers(uniqueName("vl-replaced"));
  pid_t pid = sleepers.start();
  sleepers.replaceProgramFile();
  EXPECT_TRUE(killProcessesNamed(baseName(sleepers.program())));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(Sleepers::ended(pid));
}

TEST(KillProcessesNamed, NeverEndsTheCaller) {
  // The caller is a copy of the program under a name of its own; -killdaemon makes it look
  // for copies of exactly that name, which includes itself.
  TempDir dir;
  std::string copy = dir / uniqueName("vl-caller");
  std::filesystem::copy_file(vl::testing::programPath(), copy);
  auto result = vl::testing::run({copy, "-killdaemon"});
  EXPECT_EQ(0, result.status) << result.err;
  EXPECT_NE(std::string::npos, result.err.find("Killed the previous version of the daemon\n"));
}

}  // namespace
}  // namespace vl
