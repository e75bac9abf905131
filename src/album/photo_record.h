// One photo of an album: a table from attribute name to text value ("photo", "large",
// "largesize", "largemodtime", "thumb", "lores", the tag names, and any other attribute
// stored through the server).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>

namespace vl {

class PhotoRecord {
 public:
  using Table = std::map<std::string, std::string>;

  PhotoRecord() = default;
  PhotoRecord(const PhotoRecord&) = default;
  PhotoRecord& operator=(const PhotoRecord&) = default;
  PhotoRecord(PhotoRecord&& other) noexcept
      : attributes_(std::move(other.attributes_)), stamp_(other.stamp_) {
    other.emptied();
  }
  PhotoRecord& operator=(PhotoRecord&& other) noexcept {
    if (this != &other) {
      attributes_ = std::move(other.attributes_);
      stamp_ = other.stamp_;
      other.emptied();
    }
    return *this;
  }

  void set(const std::string& name, std::string value) {
    attributes_[name] = std::move(value);
    stamp_ = nextStamp();
  }
  void remove(const std::string& name) {
    if (attributes_.erase(name) > 0) stamp_ = nextStamp();
  }
  bool has(const std::string& name) const { return attributes_.contains(name); }
  std::optional<std::string> get(const std::string& name) const {
    auto found = attributes_.find(name);
    if (found == attributes_.end()) return std::nullopt;
    return found->second;
  }
  const Table& attributes() const { return attributes_; }
  /// Names these attributes: every change gives a stamp never used before, a copy keeps it.
  /// Whatever is made from the attributes alone (the record's catalogue text) can be kept
  /// under it.
  std::uint64_t stamp() const { return stamp_; }
  bool operator==(const PhotoRecord& other) const { return attributes_ == other.attributes_; }

  /// A stamp never given before (0 is never given).
  static std::uint64_t freshStamp() {
    static std::atomic<std::uint64_t> last{0};
    return ++last;
  }

 private:
  static std::uint64_t nextStamp() { return freshStamp(); }
  void emptied() {
    attributes_.clear();
    stamp_ = 0;  // the stamp of every empty record
  }

  Table attributes_;
  std::uint64_t stamp_ = 0;
};

}  // namespace vl
