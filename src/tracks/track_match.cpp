// Placing a moment on a track: interpolation within a segment, else the nearest fix.
#include <algorithm>
#include <cmath>
#include <limits>

#include "tracks/track.h"

namespace vl {
namespace {

// Finds where a track was at a given moment. matchTrackTime searches each segment by bisection, so
// the fixes must be in time order, and remembers the nearest fix as it goes. It returns at once on
// an exact hit or on two close enough fixes around the moment; only when no segment offers either
// does the remembered fix decide.
double interpolate(double from, double to, double share) {
  return from + (to - from) * share;
}

/// Longitudes either side of the antimeridian meet across it, not around the globe.
double interpolateLongitude(double from, double to, double share) {
  // Shifts the far end by a full turn so that the short way is taken. From 179 to -179 the end
  // becomes 181; a share of 0.75 gives 180.5, which is brought back to -179.5.
  if (to - from > 180) to -= 360;
  if (from - to > 180) to += 360;
  double longitude = interpolate(from, to, share);
  if (longitude > 180) longitude -= 360;
  if (longitude < -180) longitude += 360;
  return longitude;
}

// The values are given by position, so they must follow the order of TrackMatch's fields.
TrackMatch atFix(const TrackFix& fix, TrackMatch::How how, double gap) {
  return TrackMatch{how, fix.latitude, fix.longitude, fix.altitude, gap};
}

TrackMatch between(const TrackFix& before, const TrackFix& after, double time) {
  // The caller ensures before.time < time < after.time, so the divisor is above zero and the share
  // lies between 0 and 1.
  const double share = (time - before.time) / (after.time - before.time);
  TrackMatch match;
  match.how = TrackMatch::How::interpolated;
  match.latitude = interpolate(before.latitude, after.latitude, share);
  match.longitude = interpolateLongitude(before.longitude, after.longitude, share);
  if (before.altitude && after.altitude) {
    match.altitude = interpolate(*before.altitude, *after.altitude, share);
  }
  match.gap = std::min(time - before.time, after.time - time);
  return match;
}

bool earlier(const TrackFix& fix, double time) {
  return fix.time < time;
}

}  // namespace

TrackMatch matchTrackTime(const Track& track, double time) {
  const TrackFix* nearest = nullptr;
  double nearestGap = std::numeric_limits<double>::infinity();
  auto consider = [&](const TrackFix& fix) {
    const double gap = std::fabs(fix.time - time);
    // On a tie the fix considered first stays. With fixes at 0 and 3000 and the moment 1500, the
    // span is too long to interpolate, both gaps are 1500, and the fix at 3000 is taken.
    if (gap < nearestGap) {
      nearestGap = gap;
      nearest = &fix;
    }
  };
  for (const auto& segment : track.segments) {
    const auto& fixes = segment.fixes;
    if (fixes.empty()) continue;
    // The first fix at or after the moment.
    const auto after = std::lower_bound(fixes.begin(), fixes.end(), time, earlier);
    if (after != fixes.end() && after->time == time) {
      return atFix(*after, TrackMatch::How::interpolated, 0);
    }
    if (after != fixes.end()) consider(*after);
    if (after != fixes.begin()) consider(*std::prev(after));
    if (after != fixes.end() && after != fixes.begin() &&
        after->time - std::prev(after)->time <= kTrackMaxInterpolationSeconds) {
      // The first segment in track order that encloses the moment wins; later ones are not looked
      // at.
      return between(*std::prev(after), *after, time);
    }
  }
  if (nearest && nearestGap <= kTrackMaxNearestSeconds) {
    return atFix(*nearest, TrackMatch::How::nearest, nearestGap);
  }
  TrackMatch unplaced;
  // Stays infinite when the track had no fix to consider.
  unplaced.gap = nearestGap;
  return unplaced;
}

const char* trackMatchName(TrackMatch::How how) {
  switch (how) {
    case TrackMatch::How::interpolated:
      return "interpolated";
    case TrackMatch::How::nearest:
      return "nearest";
    case TrackMatch::How::unplaced:
      break;
  }
  return "unplaced";
}

}  // namespace vl
