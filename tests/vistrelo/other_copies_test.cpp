#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/descriptor.h"
#include "base/paths.h"
#include "support/test_support.h"
#include "vistrelo/other_copies.h"

extern char** environ;

namespace vl {
namespace {

using vl::testing::TempDir;
using vl::testing::uniqueName;

/// A socket listening on a free port of the loopback address, inherited by children.
UniqueFd listeningSocket(int family) {
  UniqueFd fd(::socket(family, SOCK_STREAM, 0));
  sockaddr_storage address{};
  if (family == AF_INET) {
    auto& v4 = reinterpret_cast<sockaddr_in&>(address);
    v4.sin_family = AF_INET;
    v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  } else {
    auto& v6 = reinterpret_cast<sockaddr_in6&>(address);
    v6.sin6_family = AF_INET6;
    v6.sin6_addr = in6addr_loopback;
  }
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd.get(), 1) != 0) {
    throw std::runtime_error("cannot listen");
  }
  return fd;
}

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
  /// Starts a copy; a serving one holds a listening socket of `family` (AF_INET or
  /// AF_INET6) on the loopback address.
  pid_t start(int family = 0) {
    pid_t pid = 0;
    char arg0[] = "sleeper", arg1[] = "60";
    char* argv[] = {arg0, arg1, nullptr};
    UniqueFd listener;
    if (family != 0) listener = listeningSocket(family);  // inherited by the copy
    EXPECT_EQ(0, posix_spawn(&pid, program_.c_str(), nullptr, nullptr, argv, environ));
    listener.reset();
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
  /// True when the process has ended (it is reaped here, or was already).
  static bool ended(pid_t pid) {
    int status = 0;
    const pid_t reaped = ::waitpid(pid, &status, WNOHANG);
    return reaped == pid || (reaped < 0 && errno == ECHILD);
  }
  /// True when the process ends within a few seconds (it is reaped here).
  static bool ends(pid_t pid) {
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
         std::chrono::steady_clock::now() < deadline;
         std::this_thread::sleep_for(std::chrono::milliseconds(2))) {
      if (ended(pid)) return true;
    }
    return false;
  }
  /// True when the process was sent a signal: it has ended, or the signal still waits for
  /// it. The signals of a kill are sent before it returns, so this needs no waiting.
  static bool signalled(pid_t pid) {
    if (ended(pid)) return true;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
      const bool pending = line.starts_with("SigPnd:") || line.starts_with("ShdPnd:");
      if (pending &&
          line.find_first_not_of("0", line.find_first_not_of(" \t", 7)) != std::string::npos) {
        return true;
      }
      if (line.starts_with("State:") && line.find('Z') != std::string::npos) return true;
    }
    return false;
  }
  pid_t startServing(int family = AF_INET) { return start(family); }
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

TEST(KillProcessesNamed, EndsExactlyOneOfTwoServingCopies) {
  Sleepers sleepers(uniqueName("vl-sleeper"));
  pid_t first = sleepers.startServing();
  pid_t second = sleepers.startServing(AF_INET6);
  EXPECT_TRUE(killProcessesNamed(baseName(sleepers.program())));
  bool firstEnded = Sleepers::signalled(first), secondEnded = Sleepers::signalled(second);
  EXPECT_EQ(1, firstEnded + secondEnded);
  EXPECT_TRUE(firstEnded ? Sleepers::ends(first) : Sleepers::ends(second));
  EXPECT_TRUE(killProcessesNamed(baseName(sleepers.program())));
  EXPECT_TRUE(firstEnded || Sleepers::ends(first));
  EXPECT_TRUE(secondEnded || Sleepers::ends(second));
}

TEST(KillProcessesNamed, LeavesACopyThatDoesNotServe) {
  Sleepers sleepers(uniqueName("vl-worker"));
  pid_t working = sleepers.start();  // started first, so found first
  pid_t serving = sleepers.startServing();
  EXPECT_TRUE(killProcessesNamed(baseName(sleepers.program())));
  EXPECT_FALSE(Sleepers::signalled(working));
  EXPECT_TRUE(Sleepers::ends(serving));
  EXPECT_TRUE(killProcessesNamed(baseName(sleepers.program())));  // nothing serves: success
  EXPECT_FALSE(Sleepers::signalled(working));
}

TEST(KillProcessesNamed, NoCopyIsSuccessAndOtherNamesStay) {
  Sleepers sleepers(uniqueName("Vl-Sleeper"));
  pid_t other = sleepers.startServing();
  EXPECT_TRUE(killProcessesNamed(uniqueName("vl-sleeper")));  // differs in case only
  EXPECT_TRUE(killProcessesNamed(uniqueName("Vl-Sleeper") + "x"));
  EXPECT_FALSE(Sleepers::signalled(other));
}

TEST(KillProcessesNamed, FindsACopyWhoseProgramFileWasReplaced) {
  Sleepers sleepers(uniqueName("vl-replaced"));
  pid_t pid = sleepers.startServing();
  sleepers.replaceProgramFile();
  EXPECT_TRUE(killProcessesNamed(baseName(sleepers.program())));
  EXPECT_TRUE(Sleepers::ends(pid));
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
