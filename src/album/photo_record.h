// One photo of an album: a table from attribute name to text value ("photo", "large",
// "largesize", "largemodtime", "thumb", "lores", the tag names, and any other attribute
// stored through the server).
#pragma once

#include <map>
#include <optional>
#include <string>

namespace vl {

class PhotoRecord {
 public:
  using Table = std::map<std::string, std::string>;

  void set(const std::string& name, std::string value) { attributes_[name] = std::move(value); }
  void remove(const std::string& name) { attributes_.erase(name); }
  bool has(const std::string& name) const { return attributes_.contains(name); }
  std::optional<std::string> get(const std::string& name) const {
    auto found = attributes_.find(name);
    if (found == attributes_.end()) return std::nullopt;
    return found->second;
  }
  const Table& attributes() const { return attributes_; }
  bool operator==(const PhotoRecord&) const = default;

 private:
  Table attributes_;
};

}  // namespace vl
