#include "base/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <utility>

#include "base/errors.h"
#include "base/streams.h"

namespace vl {
namespace {

std::mutex logLock;
std::size_t streamColumn = 0;  // guarded by logLock
std::atomic<int> verbosity{0};
bool logFileOpened = false;  // guarded by logLock
bool statusShown = false;    // guarded by logLock

std::size_t columnAfter(std::size_t column, std::string_view message) {
  auto lastBreak = message.rfind('\n');
  return lastBreak == std::string_view::npos ? column + message.size()
                                             : message.size() - lastBreak - 1;
}

void writeAllToStandardError(std::string_view text) {
  // The log is never worth the work it describes: a closed pipe, a full disk or a
  // descriptor 2 handed over to the daemon drop the message, and the run goes on.
  writeEvery(STDERR_FILENO, text);
}

void eraseStatusLocked() {
  if (!statusShown) return;
  statusShown = false;
  writeAllToStandardError("\r\033[K");
}

void writeLocked(std::string_view message) {
  eraseStatusLocked();
  writeAllToStandardError(message);
  streamColumn = columnAfter(streamColumn, message);
}

thread_local LogCapture* capture = nullptr;

}  // namespace

LogCapture::LogCapture() : outer_(capture) {
  capture = this;
}

LogCapture::~LogCapture() {
  capture = outer_;
}

std::string LogCapture::take() {
  return std::exchange(text_, std::string());
}

void writeLog(std::string_view message) {
  if (capture) {
    capture->text_ += message;
    capture->column_ = columnAfter(capture->column_, message);
    return;
  }
  std::lock_guard guard(logLock);
  writeLocked(message);
}

void writeLogFormatted(std::string_view fmt, std::initializer_list<FormatArg> args) {
  if (capture) {
    const std::string message = formatMessage(fmt, args, capture->column_);
    capture->text_ += message;
    capture->column_ = columnAfter(capture->column_, message);
    return;
  }
  std::lock_guard guard(logLock);
  writeLocked(formatMessage(fmt, args, streamColumn));
}

void openLogFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0644);
  if (fd < 0) throwSystemError("open", path);
  // dup2 closes the previous standard error; the copy on descriptor 2 is inheritable, so
  // children write to the log file as well.
  if (fd != STDERR_FILENO) {
    if (::dup2(fd, STDERR_FILENO) < 0) {
      int saved = errno;
      ::close(fd);
      throw SystemError(saved, "dup2", path);
    }
    ::close(fd);
  }
  std::lock_guard guard(logLock);
  streamColumn = 0;
  logFileOpened = true;
  statusShown = false;
}

bool statusLineAvailable() {
  std::lock_guard guard(logLock);
  return !logFileOpened && ::isatty(STDERR_FILENO) == 1;
}

void showStatusLine(std::string_view text) {
  std::lock_guard guard(logLock);
  if (logFileOpened || streamColumn != 0 || ::isatty(STDERR_FILENO) != 1) return;
  std::string line = "\r";
  line += text;
  line += "\033[K";
  writeAllToStandardError(line);
  statusShown = true;
}

void clearStatusLine() {
  std::lock_guard guard(logLock);
  eraseStatusLocked();
}

void setLowLevelVerbosity(int level) {
  verbosity = level;
}
int lowLevelVerbosity() {
  return verbosity;
}

}  // namespace vl
