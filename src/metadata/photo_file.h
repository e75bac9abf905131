// The photo as a file: the locks that make edits of one photo take turns, the name of the
// new copy a save writes, and what surrounds the photo that the new copy must carry.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <string>

namespace vl {

/// An advisory lock (flock) on an open photo, held from its open to the end of its save, so
/// that programs (and threads) editing one photo take turns; different photos never wait for
/// each other. A reader takes the lock shared: readers never wait for each other, only for a
/// save under way, and a save waits for them. A second open of a photo by the thread that
/// holds its exclusive lock does not wait for itself: it shares the lock and releases
/// nothing. (A thread that holds a shared lock and opens the photo to save it would wait for
/// itself: a photo is read or edited, never both at once.)
class PhotoLock {
 public:
  PhotoLock() = default;
  PhotoLock(PhotoLock&& other) noexcept;
  PhotoLock& operator=(PhotoLock&& other) noexcept;
  PhotoLock(const PhotoLock&) = delete;
  PhotoLock& operator=(const PhotoLock&) = delete;
  ~PhotoLock() { release(); }

  /// Waits for the lock on the file open as `fd`, and gives the file's facts as they are
  /// once it is held. On a file system that cannot lock, goes on without (held() is false).
  /// False (errno set) when flock or fstat fails, EWOULDBLOCK when the file is not a regular
  /// file and would have to be waited for.
  bool acquire(int fd, struct stat& facts, bool shared = false);
  /// Whether this lock, or an outer one of the same thread, covers the photo.
  bool held() const noexcept { return fd_ >= 0; }
  void release() noexcept;
  /// As release, for a descriptor about to be closed (which releases the flock itself).
  void releaseBeforeClose() noexcept;

 private:
  int fd_ = -1;
  bool owner_ = false;
  bool exclusive_ = false;
  dev_t device_ = 0;
  ino_t inode_ = 0;
};

/// Within this process, makes the server's edits of one photo take turns for the whole of
/// an edit: open, set and save, and the album record's update after them, which the photo's
/// own lock (released by the save) does not cover. Keyed by the photo's resolved path; an
/// entry lives only while someone holds or waits for it.
class PhotoEditLock {
 public:
  explicit PhotoEditLock(const std::string& path);
  PhotoEditLock(const PhotoEditLock&) = delete;
  PhotoEditLock& operator=(const PhotoEditLock&) = delete;
  ~PhotoEditLock();

 private:
  std::string key_;
};

/// The hidden name of the new copy of the file `name`, short enough for a directory whose
/// names hold at most `nameMax` bytes. One name a photo: saves of one photo take turns.
std::string temporaryNameFor(const std::string& name, std::size_t nameMax);

/// Why a file cannot be replaced by the user, or "" when it can: a file the user may not
/// write (its permissions, a read-only file system), or one nobody may write (no write bit),
/// is not replaced behind its owner's back, even by root.
std::string writeRefusal(const std::string& path);

/// Gives the new copy `to` what surrounds the file `from` (an existing path): the owner and
/// group where this process may set them, the permission bits without set-user-id or
/// set-group-id, and the extended attributes with the ACLs among them. Gives the problem, or
/// "" when all that matters was carried (a security label the kernel sets is not copied).
std::string carryFileFacts(const std::string& from, int to);

}  // namespace vl
