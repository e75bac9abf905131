// The program's one log: the process's standard error (descriptor 2).
//
// `log` formats a whole message, then writes and flushes it under one lock, so messages of
// different threads never interleave. It does not filter: call sites test
// `settings().debugLevel` first. Opening a log file points descriptor 2 itself at the file,
// so that children and libraries writing to standard error land there too.
#pragma once

#include <string>

#include "base/errors.h"
#include "base/format.h"

namespace vl {

/// Writes an already formatted message to the log.
void writeLog(std::string_view message);
/// Formats and writes under the log's lock, so that aligned groups see the stream's column.
void writeLogFormatted(std::string_view fmt, std::initializer_list<FormatArg> args);

/// Formats a message (see format.h) and writes it to the log.
template <class... Args>
void log(FormatFor<Args...> fmt, const Args&... args) {
  writeLogFormatted(fmt.text(), {FormatArg(args)...});
}

/// Raises `ProgramError` with the formatted message.
template <class... Args>
[[noreturn]] void fail(FormatFor<Args...> fmt, const Args&... args) {
  throw ProgramError(formatMessage(fmt.text(), {FormatArg(args)...}));
}

/// Writes "\nError: <message>\n" to standard error.
template <class... Args>
void reportError(FormatFor<Args...> fmt, const Args&... args) {
  writeLog("\nError: " + formatMessage(fmt.text(), {FormatArg(args)...}) + "\n");
}

/// While it lives, what this thread logs is kept in it instead of written, so that work done
/// in parallel can be reported in the order it was asked for. Captures nest.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  /// What was logged so far; the capture starts again empty.
  std::string take();

 private:
  friend void writeLog(std::string_view message);
  friend void writeLogFormatted(std::string_view fmt, std::initializer_list<FormatArg> args);
  std::string text_;
  std::size_t column_ = 0;
  LogCapture* outer_;
};

/// Opens `path` for appending (created 0644) and makes it descriptor 2. Raises SystemError.
void openLogFile(const std::string& path);

/// A transient line on the terminal (progress of long work), kept off the log: it is only
/// shown when standard error is a terminal and no log file was opened, and it is erased
/// before any message is written. `showStatusLine` replaces it; `clearStatusLine` erases it.
bool statusLineAvailable();
void showStatusLine(std::string_view text);
void clearStatusLine();

/// Verbosity of the low-level layers (photo metadata, processes), set from the debug level.
void setLowLevelVerbosity(int level);
int lowLevelVerbosity();

/// A diagnostic of the low-level layers: written when their verbosity is at least `level`.
template <class... Args>
void diagnostic(int level, FormatFor<Args...> fmt, const Args&... args) {
  if (lowLevelVerbosity() >= level) log(fmt, args...);
}

}  // namespace vl
