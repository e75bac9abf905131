// Reading track files: the format from the content, then its reader.
#include <algorithm>
#include <limits>

#include "control/errors.h"
#include "tracks/track.h"

namespace vl {

std::size_t Track::fixCount() const noexcept {
  std::size_t count = 0;
  for (const auto& segment : segments) count += segment.fixes.size();
  return count;
}

std::optional<double> Track::start() const noexcept {
  std::optional<double> earliest;
  for (const auto& segment : segments) {
    if (!segment.fixes.empty() && (!earliest || segment.fixes.front().time < *earliest)) {
      earliest = segment.fixes.front().time;
    }
  }
  return earliest;
}

std::optional<double> Track::end() const noexcept {
  std::optional<double> latest;
  for (const auto& segment : segments) {
    if (!segment.fixes.empty() && (!latest || segment.fixes.back().time > *latest)) {
      latest = segment.fixes.back().time;
    }
  }
  return latest;
}

std::optional<TrackFormat> detectTrackFormat(std::string_view, std::string_view) {
  return std::nullopt;
}

Track parseTrack(std::string_view, const std::string& name, std::optional<TrackFormat>) {
  throw InvalidArgument("Cannot read track file " + name + ": line 1: not read yet");
}

Track readTrackFile(const std::string& path) {
  return parseTrack({}, path);
}

Track readTrackFiles(const std::vector<std::string>& paths) {
  Track track;
  for (const auto& path : paths) {
    Track one = readTrackFile(path);
    for (auto& segment : one.segments) track.segments.push_back(std::move(segment));
  }
  return track;
}

}  // namespace vl
