/*
 * Builds JPEG bytes in memory for tests and takes such files apart again. The builders nest: the
 * integer helpers feed the segment writer, whose output, wrapped around EXIF or XMP payloads, is
 * joined into a whole file. The readers walk the same layout in reverse, and the XMP reader
 * filters what the segment walker returns. No state is kept between calls.
 */
#include "fixtures.h"

#include <libexif/exif-data.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "support/test_support.h"

namespace vl::testing {

std::string be16(unsigned value) {
  return std::string{static_cast<char>((value >> 8) & 0xFF), static_cast<char>(value & 0xFF)};
}

std::string be32(std::uint32_t value) {
  return be16(value >> 16) + be16(value & 0xFFFF);
}

std::string segment(int marker, const std::string& payload) {
  // The length field counts its own two bytes, so a 3-byte payload is written as 5. A payload may
  // hold at most 65533 bytes, because be16 keeps only the low 16 bits.
  return std::string{'\xFF', static_cast<char>(marker)} +
         be16(static_cast<unsigned>(payload.size() + 2)) + payload;
}

std::string jpegWith(const std::vector<std::string>& segments, const std::string& scan) {
  std::string out = "\xFF\xD8";
  for (const auto& s : segments) out += s;
  // The explicit size keeps the embedded zero bytes, which would otherwise end the literal early.
  out += segment(0xDA, std::string("\x01\x01\x00\x00\x3F\x00", 6));
  out += scan;
  out += "\xFF\xD9";
  return out;
}

std::string exifPayload(const std::vector<ExifEntryFixture>& entries) {
  ExifData* data = exif_data_new();
  exif_data_unset_option(data, EXIF_DATA_OPTION_FOLLOW_SPECIFICATION);
  exif_data_set_byte_order(data, EXIF_BYTE_ORDER_MOTOROLA);
  for (const auto& wanted : entries) {
    ExifEntry* entry = exif_entry_new();
    entry->tag = static_cast<ExifTag>(wanted.tag);
    entry->format = static_cast<ExifFormat>(wanted.format);
    entry->components = wanted.components;
    entry->size = static_cast<unsigned>(wanted.bytes.size());
    // The extra byte keeps the request above zero for an empty value; size still holds the real
    // length.
    entry->data = static_cast<unsigned char*>(std::malloc(wanted.bytes.size() + 1));
    std::memcpy(entry->data, wanted.bytes.data(), wanted.bytes.size());
    exif_content_add_entry(data->ifd[wanted.ifd], entry);
    // The content holds its own reference after the add, so this drops only the local one.
    exif_entry_unref(entry);
  }
  unsigned char* bytes = nullptr;
  unsigned int size = 0;
  exif_data_save_data(data, &bytes, &size);
  std::string out(reinterpret_cast<char*>(bytes), size);
  // libexif hands the saved buffer to the caller, so it is freed once copied.
  std::free(bytes);
  exif_data_free(data);
  return out;
}

std::string xmpPayload(const std::string& packet) {
  return std::string("http://ns.adobe.com/xap/1.0/\0", 29) + packet;
}

std::string imageMagickJpeg(const std::string& directory, int width, int height) {
  const std::string path = directory + "/magick.jpg";
  auto result = run({"convert", "-size", std::to_string(width) + "x" + std::to_string(height),
                     "gradient:red-blue", path});
  if (result.status != 0) throw std::runtime_error("convert failed: " + result.err);
  return readFile(path);
}

std::vector<FoundSegment> segmentsOf(const std::string& bytes, std::string* rest) {
  std::vector<FoundSegment> found;
  std::size_t p = 2;
  while (p + 1 < bytes.size()) {
    while (p < bytes.size() && static_cast<unsigned char>(bytes[p]) != 0xFF) ++p;
    while (p < bytes.size() && static_cast<unsigned char>(bytes[p]) == 0xFF) ++p;
    if (p + 2 >= bytes.size()) break;
    const int marker = static_cast<unsigned char>(bytes[p]);
    if (marker == 0xDA || marker == 0xD9) {
      // Starts at the FF before the marker; rest stays untouched if neither SOS nor EOI is
      // reached.
      if (rest) *rest = bytes.substr(p - 1);
      break;
    }
    const std::size_t length =
        (static_cast<unsigned char>(bytes[p + 1]) << 8) | static_cast<unsigned char>(bytes[p + 2]);
    found.push_back({marker, bytes.substr(p + 3, length - 2)});
    // From the marker, skip it and the length-counted bytes: marker at 3, length 5, next segment
    // at 9.
    p += 1 + length;
  }
  return found;
}

std::vector<std::string> xmpPacketsOf(const std::string& bytes) {
  std::vector<std::string> packets;
  for (const auto& s : segmentsOf(bytes)) {
    if (s.marker == 0xE1 && s.payload.size() >= 29 &&
        s.payload.compare(0, 29, std::string("http://ns.adobe.com/xap/1.0/\0", 29)) == 0) {
      packets.push_back(s.payload.substr(29));
    }
  }
  return packets;
}

}  // namespace vl::testing
