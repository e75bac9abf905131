// Move-only ownership of a file descriptor, and of a C stream.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <memory>
#include <utility>

namespace vl {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }
  explicit operator bool() const noexcept { return valid(); }
  int release() noexcept { return std::exchange(fd_, -1); }
  /// Closes quietly; use closeChecked where a failed close must be reported.
  void reset() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  /// Closes and raises SystemError("close", what) when the close fails.
  void closeChecked(const char* what = "");

 private:
  int fd_ = -1;
};

struct FileClose {
  void operator()(std::FILE* file) const noexcept { std::fclose(file); }
};
/// A C stream closed when it goes. Open it with the "e" mode flag (close-on-exec), so that
/// no converter or background copy inherits it.
using OwnedFile = std::unique_ptr<std::FILE, FileClose>;

}  // namespace vl
