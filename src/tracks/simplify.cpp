// Thinning a track for drawing: Douglas-Peucker, the farthest point first, to a budget.
#include <algorithm>
#include <cmath>
#include <numbers>
#include <queue>

#include "tracks/track.h"

namespace vl {
namespace {

/// A stretch of a segment between two kept points, with its farthest point from the chord.
struct Span {
  std::size_t segment;
  std::size_t first;
  std::size_t last;
  std::size_t farthest;
  double distance;
  bool operator<(const Span& other) const { return distance < other.distance; }
};

/// The squared distance from `p` to the chord a-b, in degrees with the longitude shrunk by the
/// latitude's cosine so that distances mean the same on the ground in every direction.
double offChord(const TrackFix& p, const TrackFix& a, const TrackFix& b) {
  const double shrink = std::cos(a.latitude * std::numbers::pi / 180);
  const double ax = a.longitude * shrink, ay = a.latitude;
  const double bx = b.longitude * shrink - ax, by = b.latitude - ay;
  const double px = p.longitude * shrink - ax, py = p.latitude - ay;
  const double length = bx * bx + by * by;
  const double along = length > 0 ? std::clamp((px * bx + py * by) / length, 0.0, 1.0) : 0.0;
  const double dx = px - along * bx, dy = py - along * by;
  return dx * dx + dy * dy;
}

Span spanOf(const std::vector<TrackFix>& fixes, std::size_t segment, std::size_t first,
            std::size_t last) {
  Span span{segment, first, last, first, -1};
  for (std::size_t i = first + 1; i < last; ++i) {
    const double distance = offChord(fixes[i], fixes[first], fixes[last]);
    if (distance > span.distance) {
      span.distance = distance;
      span.farthest = i;
    }
  }
  return span;
}

}  // namespace

std::vector<std::vector<std::pair<double, double>>> simplifyTrack(const Track& track,
                                                                  std::size_t maxPoints) {
  std::vector<const TrackSegment*> segments;
  for (const auto& segment : track.segments) {
    if (!segment.fixes.empty()) segments.push_back(&segment);
  }
  // Every segment keeps its ends, as far as the budget goes.
  std::vector<std::vector<bool>> kept;
  std::size_t used = 0;
  std::priority_queue<Span> spans;
  for (std::size_t s = 0; s < segments.size() && used < maxPoints; ++s) {
    const auto& fixes = segments[s]->fixes;
    kept.emplace_back(fixes.size(), false);
    kept.back().front() = true;
    ++used;
    if (fixes.size() > 1 && used < maxPoints) {
      kept.back().back() = true;
      ++used;
      if (fixes.size() > 2) spans.push(spanOf(fixes, s, 0, fixes.size() - 1));
    }
  }
  while (used < maxPoints && !spans.empty()) {
    const Span span = spans.top();
    spans.pop();
    if (span.distance < 0) continue;  // nothing between its ends
    kept[span.segment][span.farthest] = true;
    ++used;
    const auto& fixes = segments[span.segment]->fixes;
    if (span.farthest - span.first > 1) {
      spans.push(spanOf(fixes, span.segment, span.first, span.farthest));
    }
    if (span.last - span.farthest > 1) {
      spans.push(spanOf(fixes, span.segment, span.farthest, span.last));
    }
  }
  std::vector<std::vector<std::pair<double, double>>> drawn;
  for (std::size_t s = 0; s < kept.size(); ++s) {
    auto& points = drawn.emplace_back();
    const auto& fixes = segments[s]->fixes;
    for (std::size_t i = 0; i < fixes.size(); ++i) {
      if (kept[s][i]) points.emplace_back(fixes[i].latitude, fixes[i].longitude);
    }
  }
  return drawn;
}

}  // namespace vl
