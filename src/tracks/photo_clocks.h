// The clock tags of the photos a track is matched with, kept between questions: a live
// preview asks again at every change of the zone or the offset, and only its first question
// about an album should read the photos.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "tracks/track.h"

namespace vl {

/// Each photo's clock tags by path, kept while its file stays the same size and age, for at
/// most `capacity` photos: the photo asked about least recently goes first, so that a
/// server that sees album after album holds only the latest ones. Shared by threads.
class PhotoClockCache {
 public:
  explicit PhotoClockCache(std::size_t capacity);
  PhotoClockCache(const PhotoClockCache&) = delete;
  PhotoClockCache& operator=(const PhotoClockCache&) = delete;

  /// The photo's clock tags (readPhotoClock); nothing when it has no date. Raises NoSuchFile
  /// "No such photo: <name>" for a path that is no file, and why the photo cannot be read.
  std::optional<PhotoClock> clockOf(const std::string& path);
  /// How many photos are kept, and whether this one is.
  std::size_t size() const;
  bool holds(const std::string& path) const;

 private:
  struct Kept {
    std::string path;
    double modified = 0;
    std::int64_t size = 0;
    std::optional<PhotoClock> clock;
  };
  void keep(Kept kept);

  const std::size_t capacity_;
  mutable std::mutex lock_;
  std::list<Kept> recent_;  // the most recently asked first
  std::unordered_map<std::string, std::list<Kept>::iterator> byPath_;
};

}  // namespace vl
