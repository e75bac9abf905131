// Small JPEG files built byte by byte, and what the tests need to look inside them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/errors.h"
#include "metadata/jpeg.h"

namespace vl::testing {

/// One marker segment: FF, marker, length, payload.
std::string segment(int marker, const std::string& payload);
/// SOI, the given segments, SOS with a small scan, EOI.
std::string jpegWith(const std::vector<std::string>& segments, const std::string& scan = "SCAN");
/// An APP1 payload holding an EXIF block with these entries, encoded by libexif.
struct ExifEntryFixture {
  int ifd;
  int tag;
  int format;
  unsigned components;
  std::string bytes;  // the raw value, in big-endian order
};
std::string exifPayload(const std::vector<ExifEntryFixture>& entries);
/// An APP1 payload holding an XMP packet.
std::string xmpPayload(const std::string& packet);
/// A real, decodable JPEG made by ImageMagick (JFIF APP0 and a few segments).
std::string imageMagickJpeg(const std::string& directory, int width = 16, int height = 12);

struct FoundSegment {
  int marker;
  std::string payload;
};
/// The segments of a file up to SOS (excluded), and the bytes from SOS on.
std::vector<FoundSegment> segmentsOf(const std::string& bytes, std::string* rest = nullptr);
/// The XMP packets of a file (payloads after the signature).
std::vector<std::string> xmpPacketsOf(const std::string& bytes);

/// The error text jpegOpen (or any operation) raised, or "" when none.
template <class Work>
std::string failureOf(Work&& work) {
  try {
    work();
  } catch (const MessageError& error) {
    return error.message();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "";
}

/// The value of a tag the test expects to be there; raises "absent" when it is not, so that a
/// table of cases can name absence beside the failures.
template <class T>
T present(std::optional<T> value) {
  if (!value) throw ProgramError("absent");
  return *value;
}

/// An open photo, closed when it goes.
class OpenPhoto {
 public:
  explicit OpenPhoto(const std::string& path) : image_(jpegOpen(path)) {}
  JpegImage& get() const { return *image_; }
  operator JpegImage&() const { return *image_; }

 private:
  JpegHandle image_;
};

std::string be16(unsigned value);
std::string be32(std::uint32_t value);

}  // namespace vl::testing
