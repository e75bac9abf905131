// Helpers shared by the test binaries: scratch directories, files, and running the real
// program (or any other) with its output captured.
#pragma once

#include <netinet/in.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vl::testing {

/// A fresh directory under /tmp, removed with everything in it when it goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

/// Points standard error (the log) at a file while it lives; text() gives what was logged.
class CapturedLog {
 public:
  CapturedLog();
  ~CapturedLog();
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;
  std::string text() const;

 private:
  TempDir dir_;
  int saved_ = -1;
};

struct RunResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

struct RunOptions {
  std::string workingDirectory;
  std::string input;                          // given on standard input
  std::vector<std::string> extraEnvironment;  // "NAME=value", added to this environment
  int timeoutSeconds = 120;
};

/// Runs `arguments` (the first is the program, looked up through PATH) and waits.
RunResult run(const std::vector<std::string>& arguments, const RunOptions& options = {});

/// Runs the built program; `arguments` come after the program name.
RunResult runVistrelo(const std::vector<std::string>& arguments, const RunOptions& options = {});

/// The built program's path.
std::string programPath();
/// The photo corpus next to the project, when present.
std::optional<std::filesystem::path> corpusDir();
/// The rows of the corpus's ORACLE.tsv after its header, each with its nine fields ("\t",
/// "\r", "\n" and "\\" escapes resolved).
std::vector<std::vector<std::string>> oracleFields();

/// Both ends of a close-on-exec pipe, closed when it goes.
struct Pipe {
  int read = -1, write = -1;
  Pipe();
  ~Pipe();
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  void closeWrite();
};

/// An IPv4 address on 127.0.0.1.
sockaddr_in loopback(int port);
/// A connected client socket on 127.0.0.1 (10 s receive timeout), or -1.
int connectTo(int port);

/// `stem` with this process's id, so that nothing else on the machine bears the name.
std::string uniqueName(const char* stem);

/// A user id that no account uses, for running a client or a program as another user; none
/// when this process cannot change its user (it is not root).
std::optional<unsigned> otherUserId();
/// `arguments` run as the user `uid` (and its own group, no supplementary groups).
std::vector<std::string> asUser(unsigned uid, std::vector<std::string> arguments);

/// Waits until some process or thread waits for a lock (flock) on the file at `path`, as
/// /proc/locks shows: the event that proves a wait, where a sleep would only guess it. False
/// when none waits within `limitMs`.
bool waitForLockWaiter(const std::string& path, int limitMs = 10000);

std::string readFile(const std::string& path);
/// How many times `needle` occurs in `text` (occurrences do not overlap).
std::size_t countOf(std::string_view text, std::string_view needle);
void writeFile(const std::string& path, const std::string& content);

}  // namespace vl::testing

/// Skips the current test when the photo corpus is absent.
#define VL_REQUIRE_CORPUS()                                               \
  do {                                                                    \
    if (!vl::testing::corpusDir()) GTEST_SKIP() << "no ../shared/corpus"; \
  } while (0)
