// The program's error kinds and their printed form.
//
// Every failure is raised as one of these. `SystemError` carries what the operating system
// said (errno, the short name of the call, its argument); every other failure carries a
// message or nothing. `describeError` gives the one printed form that logs and replies use.
#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace vl {

/// Base of the program's own error kinds.
class Error : public std::exception {
 public:
  /// The one-word name printed for the kind.
  virtual std::string_view kindName() const noexcept = 0;
  /// The printed form: the kind's name and its values (see describeError).
  virtual std::string describe() const = 0;
  const char* what() const noexcept override;

 protected:
  mutable std::string whatCache_;
};

/// An error that carries one message; the kind is given by the subclass.
class MessageError : public Error {
 public:
  explicit MessageError(std::string message) : message_(std::move(message)) {}
  const std::string& message() const noexcept { return message_; }
  std::string describe() const override;

 private:
  std::string message_;
};

/// The generic error, raised by `fail`.
class ProgramError : public MessageError {
 public:
  using MessageError::MessageError;
  std::string_view kindName() const noexcept override { return "ProgramError"; }
};

// The kinds below are program errors whose kind also says whose fault it is, so that a
// reply can tell the user (bad input, a refusal, a missing file, a full disk). Their
// message is the reason in the user's words.

/// A value or request that an operation refuses.
class InvalidArgument : public ProgramError {
 public:
  using ProgramError::ProgramError;
  std::string_view kindName() const noexcept override { return "InvalidArgument"; }
};

/// A file or folder that may not be written: write-protected, read-only.
class WriteRefused : public ProgramError {
 public:
  using ProgramError::ProgramError;
  std::string_view kindName() const noexcept override { return "WriteRefused"; }
};

/// A file or folder that is not there.
class NoSuchFile : public ProgramError {
 public:
  using ProgramError::ProgramError;
  std::string_view kindName() const noexcept override { return "NoSuchFile"; }
};

/// No room left on the disk (or in the user's quota).
class DiskFull : public ProgramError {
 public:
  using ProgramError::ProgramError;
  std::string_view kindName() const noexcept override { return "DiskFull"; }
};

/// A look-up that found nothing.
class NotFound : public Error {
 public:
  std::string_view kindName() const noexcept override { return "NotFound"; }
  std::string describe() const override { return std::string(kindName()); }
};

/// A peer that stayed silent (or kept a stream blocked) for longer than it was given.
class Timeout : public Error {
 public:
  std::string_view kindName() const noexcept override { return "Timeout"; }
  std::string describe() const override { return std::string(kindName()); }
};

/// A failed operating-system call.
class SystemError : public Error {
 public:
  SystemError(int code, std::string operation, std::string argument)
      : code_(code), operation_(std::move(operation)), argument_(std::move(argument)) {}
  int code() const noexcept { return code_; }
  const std::string& operation() const noexcept { return operation_; }
  const std::string& argument() const noexcept { return argument_; }
  std::string_view kindName() const noexcept override { return "Unix_error"; }
  /// "Unix_error(\"<system text>\", <operation>, <argument>)".
  std::string describe() const override;

 private:
  int code_;
  std::string operation_;
  std::string argument_;
};

/// Raises `SystemError` with the current errno.
[[noreturn]] void throwSystemError(std::string operation, std::string argument = {});

/// The system's text for an error code.
std::string systemErrorText(int code);

/// A text as it appears among an error's values: in double quotes, with a backslash before
/// a quote or backslash and control characters as \n, \t, \r or \ddd.
std::string quoteErrorValue(std::string_view text);

/// The printed form of any error; non-program exceptions print as "Exception(\"what\")".
std::string describeError(const std::exception& error);

/// The printed form of the exception being handled (inside a catch block).
std::string describeCurrentError();

}  // namespace vl
