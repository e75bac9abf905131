/*
 * Gives the tests their scratch files, log capture, child processes, pipes, loopback sockets and
 * lock checks, with the resources freed by destructors where a type holds them. The centre is
 * run(), which spawns a program on three pipes, feeds its input and drains both outputs in one
 * poll loop until they close or time runs out; runVistrelo() only puts the built program's path in
 * front. CapturedLog keeps its file in a TempDir and reads it back through readFile(), which
 * asUser() and waitForLockWaiter() do not need: the first only builds a command line to hand to
 * run(), the second reads /proc/locks directly.
 */
#include "support/test_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace vl::testing {

TempDir::TempDir() {
  // mkdtemp() overwrites the six X's in place, so the template has to be a writable string, and
  // the result is the directory's real name.
  std::string pattern = (std::filesystem::temp_directory_path() / "vistrelo-test-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // The overload with an error code keeps a failed removal from throwing out of a destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

CapturedLog::CapturedLog() {
  saved_ = ::dup(STDERR_FILENO);
  // The descriptor is close-on-exec, but dup2() does not pass that flag on, so descriptor 2 itself
  // stays open for programs started meanwhile.
  int fd = ::open((dir_ / "log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (saved_ < 0 || fd < 0) throw std::runtime_error("cannot capture the log");
  ::dup2(fd, STDERR_FILENO);
  ::close(fd);
}

CapturedLog::~CapturedLog() {
  ::dup2(saved_, STDERR_FILENO);
  ::close(saved_);
}

// Opens the file afresh by name, so it can be called while the capture goes on without moving the
// log's write position.
std::string CapturedLog::text() const {
  return readFile(dir_ / "log");
}

namespace {

void setNonBlocking(int fd) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

}  // namespace

RunResult run(const std::vector<std::string>& arguments, const RunOptions& options) {
  int outPipe[2], errPipe[2], inPipe[2];
  // Close-on-exec leaves the child only the copies made by dup2 below. If it also inherited the
  // write end of its own input pipe, it would never see end of file there.
  if (::pipe2(outPipe, O_CLOEXEC) || ::pipe2(errPipe, O_CLOEXEC) || ::pipe2(inPipe, O_CLOEXEC)) {
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, inPipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
  if (!options.workingDirectory.empty()) {
    posix_spawn_file_actions_addchdir_np(&actions, options.workingDirectory.c_str());
  }
  std::vector<char*> argv;
  for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> environment;
  for (char** e = environ; *e; ++e) environment.emplace_back(*e);
  for (const auto& extra : options.extraEnvironment) {
    // The name keeps its '=', so "TZ=UTC" replaces an existing "TZ=..." but leaves "TZDIR=..."
    // alone. Each extra entry therefore needs an '='.
    auto name = extra.substr(0, extra.find('=') + 1);
    std::erase_if(environment, [&](const std::string& e) { return e.starts_with(name); });
    environment.push_back(extra);
  }
  // These pointers lead into the strings of `environment`, which must not change from here until
  // the spawn.
  std::vector<char*> envp;
  for (auto& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t child = 0;
  int error = posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), envp.data());
  // The child's ends are closed here right after the spawn: while this process held a write end,
  // reading the outputs would never reach end of file.
  posix_spawn_file_actions_destroy(&actions);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  ::close(inPipe[0]);
  if (error != 0) {
    ::close(outPipe[0]);
    ::close(errPipe[0]);
    ::close(inPipe[1]);
    throw std::runtime_error("cannot start " + arguments[0] + ": " + std::strerror(error));
  }
  RunResult result;
  // A blocking write of a large input could stall here while the child stalls on a full output
  // pipe that nobody drains.
  setNonBlocking(inPipe[1]);
  std::size_t inputDone = 0;
  int inFd = inPipe[1];
  // With no input the pipe is closed at once, so a child that reads gets end of file instead of
  // waiting.
  if (options.input.empty()) {
    ::close(inFd);
    inFd = -1;
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options.timeoutSeconds);
  // Counts the output pipes still open; the loop ends when both have reached end of file, not when
  // the child exits.
  int open = 2;
  while (open > 0) {
    // A pipe already finished has descriptor -1, which poll() ignores.
    pollfd fds[3] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}, {inFd, POLLOUT, 0}};
    int waitMs = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      deadline - std::chrono::steady_clock::now())
                                      .count());
    // Past the deadline the child is killed and what it wrote so far is kept; the status then
    // comes out as 128 + 9 = 137.
    if (waitMs <= 0 || ::poll(fds, inFd >= 0 ? 3 : 2, waitMs) == 0) {
      ::kill(child, SIGKILL);
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // A hang-up is read too: data may still be in the pipe, and only a read of 0 marks its end.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buffer[65536];
      ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        (i == 0 ? result.out : result.err).append(buffer, static_cast<std::size_t>(n));
      } else {
        ::close(fds[i].fd);
        (i == 0 ? outPipe[0] : errPipe[0]) = -1;
        --open;
      }
    }
    if (inFd >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t n = ::write(inFd, options.input.data() + inputDone, options.input.size() - inputDone);
      if (n > 0) inputDone += static_cast<std::size_t>(n);
      if (n <= 0 || inputDone == options.input.size()) {
        ::close(inFd);
        inFd = -1;
      }
    }
  }
  // After a timeout some ends are still open; those closed in the loop are already -1.
  for (int fd : {outPipe[0], errPipe[0], inFd}) {
    if (fd >= 0) ::close(fd);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

std::string programPath() {
  return VISTRELO_PROGRAM;
}

RunResult runVistrelo(const std::vector<std::string>& arguments, const RunOptions& options) {
  std::vector<std::string> all{programPath()};
  all.insert(all.end(), arguments.begin(), arguments.end());
  return run(all, options);
}

std::optional<std::filesystem::path> corpusDir() {
  std::filesystem::path corpus = VISTRELO_CORPUS;
  if (std::filesystem::is_directory(corpus)) return corpus;
  return std::nullopt;
}

namespace {

std::string unescapeOracleField(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A backslash takes the next character with it, so a doubled one gives a single backslash; one
    // at the very end of the text stays as it is.
    if (text[i] == '\\' && i + 1 < text.size()) {
      const char c = text[++i];
      out += c == 't' ? '\t' : c == 'r' ? '\r' : c == 'n' ? '\n' : c;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace

std::vector<std::vector<std::string>> oracleFields() {
  // The corpus must be present, since the optional path is used directly.
  std::ifstream in(*corpusDir() / "ORACLE.tsv");
  std::string line;
  std::getline(in, line);  // header
  std::vector<std::vector<std::string>> rows;
  while (std::getline(in, line)) {
    std::vector<std::string> fields;
    std::stringstream split(line);
    for (std::string field; std::getline(split, field, '\t');) {
      // Escapes are resolved after the split, so an escaped tab stays inside its field.
      fields.push_back(unescapeOracleField(field));
    }
    // getline() yields no field after a final tab, so a row with an empty last field comes up
    // short and is filled up to nine.
    fields.resize(9);
    rows.push_back(std::move(fields));
  }
  return rows;
}

Pipe::Pipe() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  read = ends[0];
  write = ends[1];
}

Pipe::~Pipe() {
  if (read >= 0) ::close(read);
  if (write >= 0) ::close(write);
}

void Pipe::closeWrite() {
  ::close(write);
  // Marks the end as closed, so the destructor does not close a descriptor number that may have
  // been reused.
  write = -1;
}

sockaddr_in loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

int connectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = loopback(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  // A server that stays silent makes a read fail after ten seconds instead of hanging the test.
  timeval timeout{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  return fd;
}

std::string uniqueName(const char* stem) {
  return std::string(stem) + "-" + std::to_string(::getpid());
}

std::optional<unsigned> otherUserId() {
  if (::geteuid() != 0) return std::nullopt;
  // Well above the ids Debian hands out to accounts, and checked against the ones there are.
  std::string accounts = readFile("/etc/passwd");
  // The process id spreads the starting points over 61000 to 63999, so test processes running side
  // by side tend to differ: process 4500 starts at 62500. Taken ids are stepped over upwards.
  for (unsigned uid = 61000 + static_cast<unsigned>(::getpid()) % 3000;; ++uid) {
    if (accounts.find(":" + std::to_string(uid) + ":") == std::string::npos) return uid;
  }
}

std::vector<std::string> asUser(unsigned uid, std::vector<std::string> arguments) {
  // The "--" ends setpriv's own options, so the command's arguments are not read as such.
  std::vector<std::string> all{"setpriv", "--reuid=" + std::to_string(uid),
                               "--regid=" + std::to_string(uid), "--clear-groups", "--"};
  all.insert(all.end(), arguments.begin(), arguments.end());
  return all;
}

bool waitForLockWaiter(const std::string& path, int limitMs) {
  struct stat facts {};
  if (::stat(path.c_str(), &facts) != 0) return false;
  // A waiting request is listed as "N: -> FLOCK ADVISORY WRITE pid MAJ:MIN:INODE 0 EOF".
  char file[64];
  // Matches the kernel's form: device numbers in hexadecimal, inode in decimal, as in "08:01:1234"
  // for device 8:1.
  std::snprintf(file, sizeof file, "%02x:%02x:%lu", major(facts.st_dev), minor(facts.st_dev),
                static_cast<unsigned long>(facts.st_ino));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
  // The list is read at least once, even with a limit of 0.
  do {
    std::ifstream locks("/proc/locks");
    for (std::string line; std::getline(locks, line);) {
      std::istringstream fields(line);
      std::string number, arrow, kind, advisory, mode, pid, where;
      fields >> number >> arrow >> kind >> advisory >> mode >> pid >> where;
      // A lock that is held has no arrow, so its fields shift by one and fail this test.
      if (arrow == "->" && kind == "FLOCK" && where == file) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

// A file that cannot be opened gives an empty string, not an error.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

// The search resumes after each match, so "aa" occurs twice in "aaaa". The needle must not be
// empty, or the search would not advance.
std::size_t countOf(std::string_view text, std::string_view needle) {
  std::size_t count = 0;
  for (auto at = text.find(needle); at != std::string_view::npos;
       at = text.find(needle, at + needle.size())) {
    ++count;
  }
  return count;
}

void writeFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

}  // namespace vl::testing
