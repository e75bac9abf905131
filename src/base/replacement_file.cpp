#include "base/replacement_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <ctime>
#include <vector>

#include "base/errors.h"
#include "base/paths.h"
#include "base/streams.h"

namespace vl {
namespace {

std::atomic<unsigned> temporaryCounter{0};

// Unique within the process by the counter and across processes by the pid; O_EXCL makes
// sure a leftover of a dead process with the same pid is never written through.

// Older than any write takes: a temporary this old is a leftover, even when its pid is alive
// again as some other process.
constexpr std::time_t staleAge = 3600;

bool isDigits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The pid in a name of the form ".<name>.<pid>.<n>.tmp", or 0 for any other name.
pid_t writerOfTemporary(std::string_view name) {
  if (!name.starts_with('.') || !name.ends_with(".tmp")) return 0;
  name.remove_suffix(4);
  auto counterDot = name.rfind('.');
  if (counterDot == std::string_view::npos || !isDigits(name.substr(counterDot + 1))) return 0;
  name = name.substr(0, counterDot);
  auto pidDot = name.rfind('.');
  if (pidDot == std::string_view::npos || pidDot == 0) return 0;
  std::string_view digits = name.substr(pidDot + 1);
  if (!isDigits(digits) || digits.size() > 9) return 0;
  return static_cast<pid_t>(std::stol(std::string(digits)));
}

bool processIsGone(pid_t pid) {
  return ::kill(pid, 0) != 0 && errno == ESRCH;
}
}  // namespace

std::size_t removeStaleTemporaries(const std::string& directory) {
  DirectoryListing listing(directory);
  std::size_t removed = 0;
  const std::time_t now = std::time(nullptr);
  std::string name;
  while (listing.next(name)) {
    pid_t pid = writerOfTemporary(name);
    if (pid <= 0) continue;
    std::string path = joinPath(directory, name);
    struct stat facts;
    if (::lstat(path.c_str(), &facts) != 0 || !S_ISREG(facts.st_mode)) continue;
    bool old = now - facts.st_mtime > staleAge;
    if (!old && (pid == ::getpid() || !processIsGone(pid))) continue;
    if (::unlink(path.c_str()) == 0) ++removed;
  }
  return removed;
}

bool flushDirectory(const std::string& directory) {
  const UniqueFd fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd && (errno == EACCES || errno == EPERM)) return false;
  if (!fd) throwSystemError("open", directory);
  if (::fsync(fd.get()) != 0) throwSystemError("fsync", directory);
  return true;
}

std::string temporaryNameBeside(const std::string& target) {
  return joinPath(directoryPart(target), "." + baseName(target) + "." + std::to_string(::getpid()) +
                                             "." + std::to_string(++temporaryCounter) + ".tmp");
}

ReplacementFile::ReplacementFile(std::string target, mode_t mode, const Preparation& prepare)
    : target_(std::move(target)), path_(temporaryNameBeside(target_)) {
  fd_ = UniqueFd(::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  if (!fd_) throwSystemError("open", path_);
  prepareWith(prepare);
}

ReplacementFile::ReplacementFile(std::string target, std::string temporaryPath, UniqueFd temporary,
                                 const Preparation& prepare)
    : target_(std::move(target)), path_(std::move(temporaryPath)), fd_(std::move(temporary)) {
  prepareWith(prepare);
}

void ReplacementFile::prepareWith(const Preparation& prepare) {
  if (!prepare) return;
  try {
    prepare(fd_.get());
  } catch (...) {
    // The destructor of an object whose constructor raised never runs.
    fd_.reset();
    ::unlink(path_.c_str());
    throw;
  }
}

ReplacementFile::~ReplacementFile() {
  fd_.reset();
  if (!placed_) ::unlink(path_.c_str());
}

bool ReplacementFile::empty() const {
  struct stat status;
  return ::fstat(fd_.get(), &status) != 0 || status.st_size == 0;
}

void ReplacementFile::setMode(mode_t mode) {
  if (::fchmod(fd_.get(), mode) != 0) throwSystemError("fchmod", path_);
}

void ReplacementFile::write(std::string_view bytes) {
  writeRaw(fd_.get(), bytes, path_);
}

ReplacementFile::KernelCopy ReplacementFile::copyInKernel(int source, std::uint64_t& position,
                                                          std::uint64_t end) {
  bool started = false;
  while (position < end) {
    loff_t from = static_cast<loff_t>(position);
    const ssize_t n = ::copy_file_range(source, &from, fd_.get(), nullptr,
                                        static_cast<std::size_t>(end - position), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && !started &&
        (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
      return KernelCopy::Unsupported;
    }
    if (n < 0) throwSystemError("copy_file_range", path_);
    if (n == 0) return KernelCopy::Ended;
    started = true;
    position += static_cast<std::uint64_t>(n);
  }
  return KernelCopy::Done;
}

bool ReplacementFile::copyFrom(int source, std::uint64_t position, std::uint64_t end) {
  // Read, not mapped: another program may shorten the source meanwhile, and a short copy
  // must be noticed.
  switch (copyInKernel(source, position, end)) {
    case KernelCopy::Done:
      return true;
    case KernelCopy::Ended:
      return false;
    case KernelCopy::Unsupported:
      break;
  }
  std::vector<char> buffer(
      static_cast<std::size_t>(std::min<std::uint64_t>(end - position, 1 << 20)));
  while (position < end) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), end - position));
    const ssize_t n = ::pread(source, buffer.data(), want, static_cast<off_t>(position));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    write(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    position += static_cast<std::uint64_t>(n);
  }
  return true;
}

void ReplacementFile::flush() {
  if (::fsync(fd_.get()) != 0) throwSystemError("fsync", path_);
}

void ReplacementFile::place() {
  fd_.closeChecked(path_.c_str());
  if (::rename(path_.c_str(), target_.c_str()) != 0) throwSystemError("rename", target_);
  placed_ = true;
  // The directory is not flushed here: until it reaches the disk a crash shows the old file,
  // which is whole, and the new one is whole on disk before it takes the name. A run that
  // replaces many files flushes each of their directories once, at its end.
}

}  // namespace vl
