/*
 * Steps from marker to marker through a JPEG header, reading through a SegmentSource and handing
 * segments to a visitor that can end the walk. Each length is checked before the source must
 * supply the payload, so the visitor gets only segments that fit. The in-memory form wraps its
 * bytes in a source and runs the same loop.
 */
#include "metadata/segments.h"

#include <algorithm>

namespace vl {

namespace {

// A header is a few hundred kilobytes at most; a walk that finds no image data within
// kMaxHeader bytes treats the file as having none rather than reading all of it.
constexpr std::size_t kMaxHeader = std::size_t{64} * 1024 * 1024;

class BytesInMemory : public SegmentSource {
 public:
  explicit BytesInMemory(std::string_view bytes) : bytes_(bytes) {}
  std::uint8_t at(std::size_t index) override { return static_cast<std::uint8_t>(bytes_[index]); }
  void ensure(std::size_t /*end*/) override {}

 private:
  // Not a copy: the caller's bytes must outlive the walk.
  std::string_view bytes_;
};

}  // namespace

SegmentWalk walkSegments(SegmentSource& source, std::size_t length,
                         const std::function<bool(const SegmentRef&)>& onSegment) {
  if (length <= 1) return {SegmentWalkEnd::Empty};
  if (source.at(0) != 0xFF || source.at(1) != 0xD8) return {SegmentWalkEnd::NoStartMarker};
  const std::size_t limit = std::min(length, kMaxHeader);
  // Gives the position of the code byte after a run of 0xFF, or `length` when the limit comes
  // first.
  auto nextMarker = [&](std::size_t p) {
    if (p >= limit) return length;
    std::uint8_t byte = source.at(p++);
    while (byte != 0xFF) {
      if (p >= limit) return length;
      byte = source.at(p++);
    }
    while (p < limit && source.at(p) == 0xFF) ++p;
    return p < limit ? p : length;
  };
  std::size_t m = nextMarker(2);
  for (;;) {
    if (m >= length) return {SegmentWalkEnd::NoImageData};
    int code = source.at(m);
    if (code == 0xDA || code == 0xD9) {
      if (!onSegment(SegmentRef{code, m + 1, 0})) return {SegmentWalkEnd::Stopped};
      return {SegmentWalkEnd::ImageData, m + 1};
    }
    if (m + 2 >= length) return {SegmentWalkEnd::CutShort};
    std::size_t segmentLength = (std::size_t{source.at(m + 1)} << 8) | source.at(m + 2);
    // The length counts its own two bytes: with m = 3 and bytes 00 10 it is 16, so the payload is
    // 14 bytes from 6 and the next search starts at 20.
    if (segmentLength < 2 || m + 1 + segmentLength > length) return {SegmentWalkEnd::BadLength};
    source.ensure(m + 1 + segmentLength);
    if (!onSegment(SegmentRef{code, m + 3, segmentLength - 2})) return {SegmentWalkEnd::Stopped};
    m = nextMarker(m + 1 + segmentLength);
  }
}

SegmentWalk walkSegments(std::string_view bytes,
                         const std::function<bool(const SegmentRef&)>& onSegment) {
  BytesInMemory source(bytes);
  return walkSegments(source, bytes.size(), onSegment);
}

}  // namespace vl
