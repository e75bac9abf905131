// The segments of a JPEG header: the one walk from the SOI marker to the marker that starts
// the image data, shared by the photo reader and by whoever only needs the frame header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

namespace vl {

/// One segment as the walk found it.
struct SegmentRef {
  int marker;
  std::size_t position;  // of the first payload byte
  std::size_t length;    // of the payload
};

/// Whether a marker code starts a frame: SOF0 to SOF15 but for DHT (0xC4), JPG (0xC8) and
/// DAC (0xCC), which share the range.
constexpr bool isStartOfFrame(int code) {
  return code >= 0xC0 && code <= 0xCF && code != 0xC4 && code != 0xC8 && code != 0xCC;
}

/// Where the walk takes its bytes from.
class SegmentSource {
 public:
  SegmentSource() = default;
  SegmentSource(const SegmentSource&) = delete;
  SegmentSource& operator=(const SegmentSource&) = delete;
  virtual ~SegmentSource() = default;
  /// The byte at `index`, which is below the length the walk was given.
  virtual std::uint8_t at(std::size_t index) = 0;
  /// Makes bytes [0, end) available before a segment reaching `end` is handed on.
  virtual void ensure(std::size_t end) = 0;
};

/// How a walk ended.
enum class SegmentWalkEnd {
  ImageData,      // at the SOS (or EOI) marker
  Stopped,        // the visitor asked to stop
  Empty,          // at most one byte
  NoStartMarker,  // the bytes do not start with SOI
  NoImageData,    // no further marker before the end (or within the header's size limit)
  CutShort,       // a marker's length field is beyond the end
  BadLength,      // a segment's length is below 2 or runs beyond the end
};

struct SegmentWalk {
  SegmentWalkEnd end;
  /// With ImageData: the position just after the SOS or EOI marker code; otherwise 0.
  std::size_t position = 0;
};

/// Walks the segments of the `length` bytes of `source` up to SOS or EOI. Bytes that are no
/// marker between segments are passed over, as are fill bytes (0xFF) before a marker code.
/// `onSegment` sees each segment (and the marker that ends the walk, with length 0) and
/// gives whether the walk goes on.
SegmentWalk walkSegments(SegmentSource& source, std::size_t length,
                         const std::function<bool(const SegmentRef&)>& onSegment);

/// The same walk over bytes in memory.
SegmentWalk walkSegments(std::string_view bytes,
                         const std::function<bool(const SegmentRef&)>& onSegment);

}  // namespace vl
