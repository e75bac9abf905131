// What every track reader's fuzzer checks: any bytes are read or refused with a reason;
// read in two chunks split anywhere they give the same track as read at once; what is read
// holds only positions on the globe, each segment in time order, and placing and thinning
// it keep their promises.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string_view>

#include "tracks/track.h"
#include "tracks/track_readers.h"

namespace vl::fuzzing {

inline std::optional<Track> readInChunks(std::unique_ptr<TrackReader> reader, std::string_view text,
                                         std::size_t split) {
  try {
    reader->feed(text.substr(0, split), false);
    reader->feed(text.substr(split), true);
    return reader->take();
  } catch (const TrackLineError&) {
    return std::nullopt;
  }
}

inline void check(bool holds) {
  if (!holds) std::abort();
}

inline void checkTrack(const Track& track) {
  for (const auto& segment : track.segments) {
    for (std::size_t i = 0; i < segment.fixes.size(); ++i) {
      const TrackFix& fix = segment.fixes[i];
      check(std::fabs(fix.latitude) <= 90 && std::fabs(fix.longitude) <= 180);
      check(std::isfinite(fix.time));
      if (i > 0) check(segment.fixes[i - 1].time <= fix.time);
    }
  }
  if (track.fixCount() == 0) return;
  for (double time : {*track.start(), *track.end(), (*track.start() + *track.end()) / 2,
                      *track.start() - 1000, *track.end() + 4000}) {
    const TrackMatch match = matchTrackTime(track, time);
    check(match.gap >= 0);
    if (match.how == TrackMatch::How::unplaced) {
      check(match.gap > kTrackMaxNearestSeconds);
    } else {
      check(std::fabs(match.latitude) <= 90 && std::fabs(match.longitude) <= 180);
    }
  }
  std::size_t drawn = 0;
  for (const auto& part : simplifyTrack(track, 16)) drawn += part.size();
  check(drawn <= 16);
}

inline bool sameFixes(const Track& a, const Track& b) {
  if (a.segments.size() != b.segments.size()) return false;
  for (std::size_t s = 0; s < a.segments.size(); ++s) {
    const auto& x = a.segments[s].fixes;
    const auto& y = b.segments[s].fixes;
    if (x.size() != y.size()) return false;
    for (std::size_t i = 0; i < x.size(); ++i) {
      if (x[i].time != y[i].time || x[i].latitude != y[i].latitude ||
          x[i].longitude != y[i].longitude ||
          x[i].altitude.has_value() != y[i].altitude.has_value()) {
        return false;
      }
    }
  }
  return true;
}

/// The whole check for one input; `make` gives a fresh reader of the format.
template <class MakeReader>
void fuzzTrackReader(const std::uint8_t* data, std::size_t size, TrackFormat format,
                     MakeReader make) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::optional<Track> whole;
  try {
    whole = parseTrack(text, "fuzz", format);
  } catch (const InvalidArgument&) {
  }
  if (whole) checkTrack(*whole);
  // The split point comes from the input, so that the fuzzer explores it too.
  const std::size_t split = size == 0 ? 0 : data[0] % (size + 1);
  std::optional<Track> chunked = readInChunks(make(), text, split);
  std::optional<Track> atOnce = readInChunks(make(), text, size);
  check(chunked.has_value() == atOnce.has_value());
  if (chunked) check(sameFixes(*chunked, *atOnce));
}

}  // namespace vl::fuzzing
