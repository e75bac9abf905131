// The one walk over a JPEG header's segments, on bytes in memory.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixtures.h"
#include "metadata/segments.h"

namespace vl::testing {
namespace {

TEST(SegmentWalk, PassesOverStrayAndFillBytesAndStopsWhenAsked) {
  // A stray byte after the APP0 segment and fill bytes before the frame's marker.
  const std::string bytes = "\xFF\xD8" + segment(0xE0, "JFIF") + "x\xFF\xFF" +
                            segment(0xC2, "frame") +
                            "\xFF\xDA"
                            "scan";
  std::vector<int> markers;
  SegmentWalk walk = walkSegments(bytes, [&](const SegmentRef& found) {
    markers.push_back(found.marker);
    return true;
  });
  EXPECT_EQ(SegmentWalkEnd::ImageData, walk.end);
  EXPECT_EQ((std::vector<int>{0xE0, 0xC2, 0xDA}), markers);
  EXPECT_EQ(bytes.size() - 4, walk.position);

  std::string payload;
  walk = walkSegments(bytes, [&](const SegmentRef& found) {
    if (!isStartOfFrame(found.marker)) return true;
    payload = bytes.substr(found.position, found.length);
    return false;
  });
  EXPECT_EQ(SegmentWalkEnd::Stopped, walk.end);
  EXPECT_EQ("frame", payload);
}

TEST(SegmentWalk, FramesAreTheSofCodesOnly) {
  for (int code = 0xC0; code <= 0xCF; ++code) {
    const bool shared = code == 0xC4 || code == 0xC8 || code == 0xCC;  // DHT, JPG, DAC
    EXPECT_EQ(!shared, isStartOfFrame(code)) << code;
  }
  EXPECT_FALSE(isStartOfFrame(0xBF));
  EXPECT_FALSE(isStartOfFrame(0xD0));
}

}  // namespace
}  // namespace vl::testing
