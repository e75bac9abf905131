// The lock that keeps two edits of one photo apart within the process, whichever action
// makes them, so that neither is lost.
#pragma once

#include <string>

namespace vl {

/// Holds the edit lock of one photo, keyed by its resolved path, for open, set and save and
/// the record update after them. An entry lives only while someone holds or waits for it.
class PhotoEditLock {
 public:
  explicit PhotoEditLock(const std::string& path);
  PhotoEditLock(const PhotoEditLock&) = delete;
  PhotoEditLock& operator=(const PhotoEditLock&) = delete;
  ~PhotoEditLock();

 private:
  std::string key_;
};

}  // namespace vl
