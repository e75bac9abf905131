// The frame-header reader on any bytes: it gives nothing or a frame whose coefficient count
// stays within what a frame header can say, and the memory estimate never overflows.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "album/previews.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view head(reinterpret_cast<const char*>(data), size);
  auto frame = vl::readJpegFrame(head);
  if (!frame) return 0;
  if (frame->width > 65535 || frame->height > 65535) std::abort();
  if (frame->coefficientEighths > 255 * 8) std::abort();
  for (int width : {100, 800}) {
    if (vl::previewMemoryNeed(*frame, width) < (std::uint64_t{32} << 20)) std::abort();
  }
  return 0;
}
