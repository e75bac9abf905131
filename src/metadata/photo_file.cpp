// The photo as a file: its locks, the name of its new copy, and what surrounds it.
#include "metadata/photo_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "base/errors.h"

namespace vl {
namespace {

// Which thread of this process holds the lock of each locked photo. flock alone would make
// a thread that opens a photo it already holds wait for itself.
std::mutex holdersLock;
std::map<std::pair<dev_t, ino_t>, std::thread::id> holders;  // guarded by holdersLock

std::uint32_t nameHash(const std::string& name) {
  std::uint32_t hash = 2166136261u;  // FNV-1a
  for (unsigned char c : name) hash = (hash ^ c) * 16777619u;
  return hash;
}

/// `text` cut to at most `length` bytes, without cutting a UTF-8 sequence in two.
std::string cutUtf8(const std::string& text, std::size_t length) {
  if (text.size() <= length) return text;
  std::size_t start = length;
  while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  return text.substr(0, start);
}

/// The names of the extended attributes of `path`; false with errno set when they cannot
/// be listed (a file system without them gives an empty list).
bool attributeNames(const std::string& path, std::vector<std::string>& names) {
  std::vector<char> buffer;
  for (;;) {
    ssize_t size = ::listxattr(path.c_str(), nullptr, 0);
    if (size < 0) return errno == ENOTSUP;
    buffer.resize(static_cast<std::size_t>(size));
    if (size == 0) break;
    size = ::listxattr(path.c_str(), buffer.data(), buffer.size());
    if (size >= 0) {
      buffer.resize(static_cast<std::size_t>(size));
      break;
    }
    if (errno != ERANGE) return false;  // grew meanwhile: ask again
  }
  for (std::size_t at = 0; at < buffer.size();) {
    const std::size_t length = std::strlen(buffer.data() + at);
    names.emplace_back(buffer.data() + at, length);
    at += length + 1;
  }
  return true;
}

bool attributeValue(const std::string& path, const std::string& name, std::vector<char>& value) {
  for (;;) {
    ssize_t size = ::getxattr(path.c_str(), name.c_str(), nullptr, 0);
    if (size < 0) return false;
    value.resize(static_cast<std::size_t>(size));
    size = ::getxattr(path.c_str(), name.c_str(), value.data(), value.size());
    if (size >= 0) {
      value.resize(static_cast<std::size_t>(size));
      return true;
    }
    if (errno != ERANGE) return false;
  }
}

}  // namespace

PhotoLock::PhotoLock(PhotoLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      owner_(std::exchange(other.owner_, false)),
      exclusive_(std::exchange(other.exclusive_, false)),
      device_(other.device_),
      inode_(other.inode_) {}

PhotoLock& PhotoLock::operator=(PhotoLock&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = std::exchange(other.fd_, -1);
    owner_ = std::exchange(other.owner_, false);
    exclusive_ = std::exchange(other.exclusive_, false);
    device_ = other.device_;
    inode_ = other.inode_;
  }
  return *this;
}

bool PhotoLock::acquire(int fd, struct stat& facts, bool shared) {
  release();
  const int kind = shared ? LOCK_SH : LOCK_EX;
  // Nearly always no one else holds the photo: one flock and one fstat.
  if (::flock(fd, kind | LOCK_NB) != 0) {
    if (errno == ENOLCK || errno == EBADF || errno == EOPNOTSUPP || errno == EINVAL) {
      // A file system that cannot lock (some network ones, for a file open to read): the
      // photo is still read and saved, as it was before there was a lock.
      return ::fstat(fd, &facts) == 0;
    }
    if (errno != EWOULDBLOCK && errno != EINTR) return false;
    if (::fstat(fd, &facts) != 0) return false;
    if (!S_ISREG(facts.st_mode)) {
      errno = EWOULDBLOCK;  // not a photo, and not worth waiting for
      return false;
    }
    {
      std::lock_guard guard(holdersLock);
      auto found = holders.find(std::make_pair(facts.st_dev, facts.st_ino));
      if (found != holders.end() && found->second == std::this_thread::get_id()) {
        fd_ = fd;  // covered by this thread's outer lock
        return true;
      }
    }
    while (::flock(fd, kind) != 0) {
      if (errno != EINTR) return false;
    }
  }
  fd_ = fd;
  owner_ = true;
  if (::fstat(fd, &facts) != 0) {
    release();
    return false;
  }
  device_ = facts.st_dev;
  inode_ = facts.st_ino;
  // Shared holders are many at once and never wait for one another: only the exclusive
  // holder is known by its thread.
  if (shared) return true;
  exclusive_ = true;
  std::lock_guard guard(holdersLock);
  holders[std::make_pair(device_, inode_)] = std::this_thread::get_id();
  return true;
}

void PhotoLock::release() noexcept {
  const int fd = fd_;
  const bool owner = owner_;
  releaseBeforeClose();
  if (owner) ::flock(fd, LOCK_UN);
}

void PhotoLock::releaseBeforeClose() noexcept {
  if (fd_ >= 0 && owner_ && exclusive_) {
    // Forgotten before the lock goes, so that the next holder's entry is never erased.
    std::lock_guard guard(holdersLock);
    holders.erase(std::make_pair(device_, inode_));
  }
  fd_ = -1;
  owner_ = false;
  exclusive_ = false;
}

namespace {

struct PhotoEditEntry {
  std::condition_variable released;
  int users = 0;
  bool held = false;
};

// Never destroyed: connection threads may still edit while the process ends.
std::mutex& photoEditTableLock() {
  static auto* lock = new std::mutex;
  return *lock;
}
std::map<std::string, PhotoEditEntry>& photoEditTable() {
  static auto* entries = new std::map<std::string, PhotoEditEntry>;
  return *entries;
}

std::string resolvedPath(const std::string& path) {
  char buffer[PATH_MAX];
  if (::realpath(path.c_str(), buffer)) return buffer;
  return path;
}

}  // namespace

PhotoEditLock::PhotoEditLock(const std::string& path) : key_(resolvedPath(path)) {
  std::unique_lock guard(photoEditTableLock());
  PhotoEditEntry& entry = photoEditTable()[key_];
  ++entry.users;
  entry.released.wait(guard, [&] { return !entry.held; });
  entry.held = true;
}

PhotoEditLock::~PhotoEditLock() {
  std::lock_guard guard(photoEditTableLock());
  auto found = photoEditTable().find(key_);
  found->second.held = false;
  if (--found->second.users == 0) {
    photoEditTable().erase(found);
  } else {
    found->second.released.notify_one();
  }
}

std::string temporaryNameFor(const std::string& name, std::size_t nameMax) {
  static constexpr char kSuffix[] = ".vl-new~";
  std::string whole = "." + name + kSuffix;
  if (whole.size() <= nameMax) return whole;
  // A long name keeps its start and gains a hash of the whole, so that two long names with
  // the same start still have temporaries of their own.
  char hash[16];
  std::snprintf(hash, sizeof hash, ".%08x", nameHash(name));
  const std::size_t fixed = 1 + std::strlen(hash) + sizeof kSuffix - 1;
  const std::size_t room = nameMax > fixed ? nameMax - fixed : 0;
  return "." + cutUtf8(name, room) + hash + kSuffix;
}

std::string writeRefusal(const std::string& path) {
  struct stat facts {};
  if (::stat(path.c_str(), &facts) != 0) return "";  // a new file
  if (::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0) {
    return errno == EROFS ? "is on a read-only file system" : "may not be written by this user";
  }
  if ((facts.st_mode & 0222) == 0) return "is write-protected";
  return "";
}

std::string carryFileFacts(const std::string& from, int to) {
  struct stat facts {};
  if (::stat(from.c_str(), &facts) != 0) return "cannot be examined: " + systemErrorText(errno);
  // The owner where this process may give it (root), else at least the group (a member).
  if (::fchown(to, facts.st_uid, facts.st_gid) != 0) {
    if (::fchown(to, static_cast<uid_t>(-1), facts.st_gid) != 0) {
      // Neither is ours to set: the new copy is the saver's, as any rewrite would make it.
    }
  }
  // Set-id bits are never carried: a photo that had them had them by mistake, and a copy
  // made by another user (root) must not gain that user's powers.
  if (::fchmod(to, facts.st_mode & 01777) != 0) {
    return "cannot be given its permissions: " + systemErrorText(errno);
  }
  std::vector<std::string> names;
  if (!attributeNames(from, names)) {
    return "cannot have its extended attributes listed: " + systemErrorText(errno);
  }
  bool hasAcl = false;
  std::vector<char> value;
  for (const auto& name : names) {
    if (name == "system.posix_acl_access") hasAcl = true;
    if (!attributeValue(from, name, value)) {
      if (errno == ENODATA) continue;  // removed meanwhile
      return "cannot have its extended attribute " + name + " read: " + systemErrorText(errno);
    }
    if (::fsetxattr(to, name.c_str(), value.data(), value.size(), 0) != 0) {
      // The kernel labels every new file itself; the label is not the user's to copy.
      if (name.starts_with("security.")) continue;
      return "cannot have its extended attribute " + name + " copied: " + systemErrorText(errno);
    }
  }
  // A directory's default ACL is inherited by the new copy; the photo had none of its own.
  if (!hasAcl && ::fremovexattr(to, "system.posix_acl_access") != 0 && errno != ENODATA &&
      errno != ENOTSUP) {
    return "cannot have an inherited ACL removed: " + systemErrorText(errno);
  }
  return "";
}

}  // namespace vl
