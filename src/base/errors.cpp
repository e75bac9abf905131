/*
 * Turns errors into one printed form. Each kind's describe() builds its text, quoting messages
 * through quoteErrorValue; what() caches that text, and describeError prefers describe() and falls
 * back to what() for foreign exceptions.
 */
#include "base/errors.h"

#include <cerrno>
#include <cstring>

namespace vl {

const char* Error::what() const noexcept {
  try {
    // The returned pointer refers to this member, so it lasts only until the next what() call or
    // the error's end.
    whatCache_ = describe();
  } catch (...) {
    return "error";
  }
  return whatCache_.c_str();
}

std::string MessageError::describe() const {
  return std::string(kindName()) + "(" + quoteErrorValue(message_) + ")";
}

std::string SystemError::describe() const {
  return "Unix_error(\"" + systemErrorText(code_) + "\", " + operation_ + ", " + argument_ + ")";
}

void throwSystemError(std::string operation, std::string argument) {
  // errno is read here, so nothing that may change it can run after the failed call.
  throw SystemError(errno, std::move(operation), std::move(argument));
}

std::string systemErrorText(int code) {
  char buffer[256];
  // GNU strerror_r: gives a pointer that may or may not be the buffer.
  return strerror_r(code, buffer, sizeof buffer);
}

std::string quoteErrorValue(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (char c : text) {
    // Unsigned, so that bytes from 0x80 up are not taken for control characters and pass
    // unchanged.
    auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (byte < 0x20 || byte == 0x7f) {
          out += '\\';
          // Three decimal digits, not octal: byte 27 becomes \027 and 0x7f becomes \127.
          out += static_cast<char>('0' + byte / 100);
          out += static_cast<char>('0' + byte / 10 % 10);
          out += static_cast<char>('0' + byte % 10);
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

std::string describeError(const std::exception& error) {
  if (const auto* own = dynamic_cast<const Error*>(&error)) return own->describe();
  return "Exception(" + quoteErrorValue(error.what()) + ")";
}

std::string describeCurrentError() {
  try {
    // Rethrowing recovers the active exception's type; with none active, the program terminates.
    throw;
  } catch (const std::exception& error) {
    return describeError(error);
  } catch (...) {
    return "Exception(\"unknown\")";
  }
}

}  // namespace vl
