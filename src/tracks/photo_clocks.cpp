/*
 * Answers questions about a photo's clock tags from a bounded store shared by threads. An entry
 * whose file size and modification time still match is moved to the front and returned; otherwise
 * the photo is read and its entry replaced. The list holds the order of use, the map points into
 * it by path, and one mutex guards both.
 */
#include "tracks/photo_clocks.h"

#include <sys/stat.h>

#include <utility>

#include "base/errors.h"
#include "base/paths.h"
#include "metadata/jpeg.h"

namespace vl {

PhotoClockCache::PhotoClockCache(std::size_t capacity) : capacity_(capacity) {}

std::optional<PhotoClock> PhotoClockCache::clockOf(const std::string& path) {
  struct stat facts {};
  if (::stat(path.c_str(), &facts) != 0 || !S_ISREG(facts.st_mode)) {
    throw NoSuchFile("No such photo: " + baseName(path));
  }
  const double modified = modificationTimeOf(facts);
  {
    std::lock_guard guard(lock_);
    auto found = byPath_.find(path);
    if (found != byPath_.end() && found->second->modified == modified &&
        found->second->size == facts.st_size) {
      recent_.splice(recent_.begin(), recent_, found->second);
      return found->second->clock;
    }
  }
  // Read outside the lock: other threads' questions do not wait for this photo.
  JpegHandle photo = jpegOpen(path, JpegAccess::read);
  std::optional<PhotoClock> clock = readPhotoClock(*photo);
  keep({path, modified, facts.st_size, clock});
  return clock;
}

void PhotoClockCache::keep(Kept kept) {
  std::lock_guard guard(lock_);
  // Another thread may have kept this path meanwhile, or the file changed; list and map must stay
  // one to one.
  if (auto found = byPath_.find(kept.path); found != byPath_.end()) {
    recent_.erase(found->second);
    byPath_.erase(found);
  }
  if (capacity_ == 0) return;
  while (recent_.size() >= capacity_) {
    // The key is read from the last node, so the map entry goes before it.
    byPath_.erase(recent_.back().path);
    recent_.pop_back();
  }
  recent_.push_front(std::move(kept));
  byPath_[recent_.front().path] = recent_.begin();
}

std::size_t PhotoClockCache::size() const {
  std::lock_guard guard(lock_);
  return recent_.size();
}

bool PhotoClockCache::holds(const std::string& path) const {
  std::lock_guard guard(lock_);
  return byPath_.contains(path);
}

}  // namespace vl
