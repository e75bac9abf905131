#include "base/replacement_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <ctime>

#include "base/errors.h"
#include "base/paths.h"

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

std::string temporaryNameBeside(const std::string& target) {
  return joinPath(directoryPart(target), "." + baseName(target) + "." + std::to_string(::getpid()) +
                                             "." + std::to_string(++temporaryCounter) + ".tmp");
}

ReplacementFile::ReplacementFile(std::string target, mode_t mode)
    : target_(std::move(target)), path_(temporaryNameBeside(target_)) {
  fd_ = UniqueFd(::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  if (!fd_) throwSystemError("open", path_);
}

ReplacementFile::~ReplacementFile() {
  if (!placed_) ::unlink(path_.c_str());
}

bool ReplacementFile::empty() const {
  struct stat status;
  return ::fstat(fd_.get(), &status) != 0 || status.st_size == 0;
}

void ReplacementFile::setMode(mode_t mode) {
  if (::fchmod(fd_.get(), mode) != 0) throwSystemError("fchmod", path_);
}

void ReplacementFile::flush() {
  if (::fdatasync(fd_.get()) != 0) throwSystemError("fsync", path_);
}

void ReplacementFile::place() {
  fd_.closeChecked(path_.c_str());
  if (::rename(path_.c_str(), target_.c_str()) != 0) throwSystemError("rename", target_);
  placed_ = true;
}

}  // namespace vl
