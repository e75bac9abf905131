#include "control/replacement_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include "control/errors.h"
#include "control/paths.h"

namespace vl {
namespace {

std::atomic<unsigned> temporaryCounter{0};

// Unique within the process by the counter and across processes by the pid; O_EXCL makes
// sure a leftover of a dead process with the same pid is never written through.
}  // namespace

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
