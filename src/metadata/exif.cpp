// The EXIF GPS position and capture date, through libexif.
#include <libexif/exif-data.h>
#include <libexif/exif-entry.h>
#include <libexif/exif-mem.h>
#include <libexif/exif-utils.h>

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "control/errors.h"
#include "control/log.h"
#include "metadata/exif_patch.h"
#include "metadata/jpeg_internal.h"

namespace vl {
namespace {

constexpr ExifTag kLatitudeRef = static_cast<ExifTag>(0x0001);
constexpr ExifTag kLatitude = static_cast<ExifTag>(0x0002);
constexpr ExifTag kLongitudeRef = static_cast<ExifTag>(0x0003);
constexpr ExifTag kLongitude = static_cast<ExifTag>(0x0004);
constexpr ExifTag kDateTimeOriginal = static_cast<ExifTag>(0x9003);
constexpr ExifTag kDateTime = static_cast<ExifTag>(0x0132);

/// libexif's defaults rewrite the block to its idea of the standard and drop tags it does not
/// know; a photo must come out with everything we did not edit.
void carryEverything(ExifData* data) {
  exif_data_unset_option(data, EXIF_DATA_OPTION_IGNORE_UNKNOWN_TAGS);
  exif_data_unset_option(data, EXIF_DATA_OPTION_FOLLOW_SPECIFICATION);
  exif_data_set_option(data, EXIF_DATA_OPTION_DONT_CHANGE_MAKER_NOTE);
}

ExifEntry* findEntry(JpegImage& image, ExifIfd ifd, ExifTag tag, ExifFormat format,
                     unsigned long count) {
  if (!image.exif) return nullptr;
  ExifEntry* entry = exif_content_get_entry(image.exif->ifd[ifd], tag);
  if (!entry) return nullptr;
  if (entry->format == format && entry->components == count) return entry;
  recordError(image, -6);
  jpegNote(0, "Bad entry format reference data\n");
  return nullptr;
}

ExifEntry* findOrCreateEntry(JpegImage& image, ExifIfd ifd, ExifTag tag, ExifFormat format,
                             unsigned long count) {
  if (!image.exif) {
    image.exif = exif_data_new();
    if (!image.exif) {
      recordError(image, -9);
      jpegNote(0, "Memory allocation failed\n");
      return nullptr;
    }
    carryEverything(image.exif);
    exif_data_set_byte_order(image.exif, EXIF_BYTE_ORDER_MOTOROLA);
  }
  image.exifModified = true;
  if (exif_content_get_entry(image.exif->ifd[ifd], tag)) {
    return findEntry(image, ifd, tag, format, count);
  }
  ExifMem* memory = exif_mem_new_default();
  ExifEntry* entry = memory ? exif_entry_new_mem(memory) : nullptr;
  if (!entry) {
    if (memory) exif_mem_unref(memory);
    recordError(image, -9);
    jpegNote(0, "Memory allocation failed\n");
    return nullptr;
  }
  entry->tag = tag;
  exif_content_add_entry(image.exif->ifd[ifd], entry);
  exif_entry_unref(entry);  // the IFD holds the only reference now
  entry->format = EXIF_FORMAT_UNDEFINED;
  exif_entry_initialize(entry, tag);
  // The library initialises some tags itself (this version knows the GPS ones); whatever it
  // chose, the entry must have the shape the readers expect.
  if (entry->format != format || entry->components != count) {
    const unsigned int size = exif_format_get_size(format) * static_cast<unsigned int>(count);
    auto* bytes = static_cast<unsigned char*>(exif_mem_alloc(memory, size));
    if (!bytes) {
      exif_content_remove_entry(image.exif->ifd[ifd], entry);
      exif_mem_unref(memory);
      recordError(image, -9);
      jpegNote(0, "Memory allocation failed\n");
      return nullptr;
    }
    std::memset(bytes, 0, size);
    if (entry->data) exif_mem_free(memory, entry->data);
    entry->data = bytes;
    entry->size = size;
    entry->format = format;
    entry->components = count;
  }
  exif_mem_unref(memory);
  return entry;
}

/// The rational with a power-of-two denominator for a non-negative component.
bool storeRational(JpegImage& image, long double value, unsigned char* destination,
                   ExifByteOrder order) {
  if (value < 0) {
    recordError(image, -9);
    jpegNote(0, "Trying to store negative rational\n");
    return false;
  }
  for (int shift = 31; shift >= 0; --shift) {
    const long double denominator = std::ldexp(1.0L, shift);
    if (value * denominator < 4294967295.0L) {
      ExifRational rational{static_cast<ExifLong>(value * denominator),
                            static_cast<ExifLong>(denominator)};
      exif_set_rational(destination, order, rational);
      return true;
    }
  }
  // Beyond 2^32 - 1 (or not a number): no rational of this form can hold it.
  recordError(image, -9);
  jpegNote(0, "Cannot store %Lf as a rational\n", value);
  return false;
}

/// True when libexif, reading `block` as a photo's next open will, finds every edit. Odd
/// blocks (a pointer to the GPS IFD in two places, say) can make it read other entries than
/// the ones edited; such a save is refused rather than written wrong.
bool readsBack(const std::vector<std::uint8_t>& block, const std::vector<ExifEdit>& edits) {
  ExifData* data = exif_data_new();
  if (!data) return false;
  carryEverything(data);
  exif_data_load_data(data, block.data(), static_cast<unsigned int>(block.size()));
  bool same = true;
  for (const auto& edit : edits) {
    ExifEntry* entry = exif_content_get_entry(data->ifd[edit.inGps ? EXIF_IFD_GPS : EXIF_IFD_EXIF],
                                              static_cast<ExifTag>(edit.tag));
    same = same && entry && entry->format == edit.type && entry->components == edit.count &&
           entry->size >= edit.value.size() &&
           std::memcmp(entry->data, edit.value.data(), edit.value.size()) == 0;
  }
  exif_data_free(data);
  return same;
}

}  // namespace

void exifLoadSegment(JpegImage& image, std::size_t position, std::size_t length) {
  jpegNote(2, "This is an Exif section\n");
  if (image.exif) {
    recordError(image, -4);
    jpegNote(0, "Duplicate EXIF data\n");
    return;
  }
  ExifData* data = exif_data_new();
  if (data) {
    carryEverything(data);
    exif_data_load_data(data, image.head.data() + position, static_cast<unsigned int>(length));
  }
  image.exif = data;
  image.exifPosition = position;
  image.exifLength = length;
  if (!data) {
    recordError(image, -5);
    jpegNote(0, "Cannot load EXIF\n");
    return;
  }
  if (lowLevelVerbosity() >= 3) exif_data_dump(data);
}

bool exifEncode(JpegImage& image, std::vector<std::uint8_t>& out) {
  if (!image.exifModified && image.exifPosition != 0) {
    // Untouched: the block goes back exactly as it came, maker notes and all.
    const auto* start = image.head.data() + image.exifPosition;
    out.assign(start, start + image.exifLength);
    return true;
  }
  if (image.exifPosition != 0) {
    // Our edits go into the block as it came, so that nothing else in it moves.
    std::vector<ExifEdit> edits;
    struct Edited {
      ExifIfd ifd;
      ExifTag tag;
      ExifFormat format;
      unsigned long count;
    } const edited[] = {{EXIF_IFD_GPS, kLatitudeRef, EXIF_FORMAT_ASCII, 2},
                        {EXIF_IFD_GPS, kLatitude, EXIF_FORMAT_RATIONAL, 3},
                        {EXIF_IFD_GPS, kLongitudeRef, EXIF_FORMAT_ASCII, 2},
                        {EXIF_IFD_GPS, kLongitude, EXIF_FORMAT_RATIONAL, 3},
                        {EXIF_IFD_EXIF, kDateTimeOriginal, EXIF_FORMAT_ASCII, 20}};
    for (const auto& e : edited) {
      ExifEntry* entry = exif_content_get_entry(image.exif->ifd[e.ifd], e.tag);
      if (!entry || entry->format != e.format || entry->components != e.count) continue;
      const std::size_t size = exif_format_get_size(e.format) * e.count;
      if (entry->size < size) continue;
      edits.push_back(ExifEdit{e.ifd == EXIF_IFD_GPS, static_cast<std::uint16_t>(e.tag),
                               static_cast<std::uint16_t>(e.format),
                               static_cast<std::uint32_t>(e.count),
                               std::vector<std::uint8_t>(entry->data, entry->data + size)});
    }
    const bool little = exif_data_get_byte_order(image.exif) == EXIF_BYTE_ORDER_INTEL;
    if (patchExifBlock(image.head.data() + image.exifPosition, image.exifLength, little, edits,
                       out) &&
        readsBack(out, edits)) {
      if (out.size() <= kMaxSegmentPayload) return true;
      recordError(image, -9);
      jpegNote(0, "The EXIF block of %zu bytes does not fit in a segment\n", out.size());
      return false;
    }
    // Encoding it anew would drop whatever libexif could not make sense of; the photo stays
    // as it is instead.
    recordError(image, -9);
    jpegNote(0, "Cannot edit the EXIF block of %s without losing parts of it\n",
             image.fileName.c_str());
    return false;
  }
  unsigned char* bytes = nullptr;
  unsigned int size = 0;
  exif_data_save_data(image.exif, &bytes, &size);
  if (!bytes || size == 0) {
    if (bytes) std::free(bytes);
    recordError(image, -9);
    jpegNote(0, "Cannot encode EXIF\n");
    return false;
  }
  if (size > kMaxSegmentPayload) {
    std::free(bytes);
    recordError(image, -9);
    jpegNote(0, "The EXIF block of %u bytes does not fit in a segment\n", size);
    return false;
  }
  out.assign(bytes, bytes + size);
  std::free(bytes);
  return true;
}

std::optional<double> jpegFindGPS(JpegImage* image, bool isLongitude) {
  requireImage(image);
  long double value = 0;
  bool found = false;
  if (image->exif) {
    ExifEntry* coordinate = findEntry(*image, EXIF_IFD_GPS, isLongitude ? kLongitude : kLatitude,
                                      EXIF_FORMAT_RATIONAL, 3);
    if (coordinate && coordinate->size >= 24) {
      const ExifByteOrder order = exif_data_get_byte_order(image->exif);
      ExifRational parts[3];
      bool finite = true;
      for (int i = 0; i < 3; ++i) {
        parts[i] = exif_get_rational(coordinate->data + 8 * i, order);
        if (parts[i].denominator == 0) finite = false;
      }
      if (!finite) {
        recordError(*image, -6);
        jpegNote(0, "Infinite GPS coordinates\n");
      } else {
        auto ratio = [](const ExifRational& r) {
          return static_cast<long double>(r.numerator) / static_cast<long double>(r.denominator);
        };
        value = (ratio(parts[2]) * static_cast<long double>(0.0002777777777777778) +
                 ratio(parts[1]) * static_cast<long double>(0.016666666666666666)) +
                ratio(parts[0]);
        ExifEntry* reference = findEntry(
            *image, EXIF_IFD_GPS, isLongitude ? kLongitudeRef : kLatitudeRef, EXIF_FORMAT_ASCII, 2);
        if (reference && reference->size >= 1) {
          const char letter = static_cast<char>(reference->data[0]);
          if (letter == (isLongitude ? 'W' : 'S')) value = -value;
          found = true;
          jpegNote(1, "Read the GPS coordinate %s=%f (for %s)\n", isLongitude ? "Long" : "Lat",
                   static_cast<double>(value), image->fileName.c_str());
        }
      }
    }
  }
  raiseRecorded(*image);
  if (!found) return std::nullopt;
  return static_cast<double>(value);
}

double jpegGetGPS(JpegImage* image, bool isLongitude) {
  auto found = jpegFindGPS(image, isLongitude);
  if (!found) throw ProgramError("None");
  return *found;
}

void jpegSetGPS(JpegImage* image, bool isLongitude, double degrees) {
  requireImage(image);
  ExifEntry* reference = findOrCreateEntry(
      *image, EXIF_IFD_GPS, isLongitude ? kLongitudeRef : kLatitudeRef, EXIF_FORMAT_ASCII, 2);
  if (reference) {
    reference->data[0] = static_cast<unsigned char>(isLongitude ? (degrees < 0 ? 'W' : 'E')
                                                                : (degrees < 0 ? 'S' : 'N'));
    reference->data[1] = 0;
    ExifEntry* coordinate = findOrCreateEntry(
        *image, EXIF_IFD_GPS, isLongitude ? kLongitude : kLatitude, EXIF_FORMAT_RATIONAL, 3);
    if (coordinate) {
      const ExifByteOrder order = exif_data_get_byte_order(image->exif);
      const double a = std::fabs(degrees);
      const double whole = std::trunc(a);
      const long double fraction = static_cast<long double>(a) - whole;
      // f * 60 needs more than a double's precision to keep the seconds from going negative.
      const long double minutes = std::trunc(fraction * 60.0L);
      const long double seconds = fraction * 3600.0L - minutes * 60.0L;
      // All three are checked before any is stored, so a refused value changes nothing.
      unsigned char staged[24];
      std::memcpy(staged, coordinate->data, sizeof staged);
      if (storeRational(*image, whole, staged, order) &&
          storeRational(*image, minutes, staged + 8, order) &&
          storeRational(*image, seconds, staged + 16, order)) {
        std::memcpy(coordinate->data, staged, sizeof staged);
        jpegNote(1, "Setting the GPS coordinate %s=%f (for %s)\n", isLongitude ? "Long" : "Lat", a,
                 image->fileName.c_str());
      }
    }
  }
  raiseRecorded(*image);
}

std::optional<std::string> jpegFindDate(JpegImage* image) {
  requireImage(image);
  ExifEntry* entry = nullptr;
  if (image->exif) {
    entry = exif_content_get_entry(image->exif->ifd[EXIF_IFD_EXIF], kDateTimeOriginal);
    if (!entry) entry = exif_content_get_entry(image->exif->ifd[EXIF_IFD_0], kDateTime);
  }
  if (!entry) return std::nullopt;
  char text[128] = {};
  exif_entry_get_value(entry, text, sizeof text);
  text[sizeof text - 1] = 0;
  jpegNote(1, "Read the DateTimeOriginal=%s (for %s)\n", text, image->fileName.c_str());
  return std::string(text);
}

std::string jpegGetDate(JpegImage* image) {
  auto found = jpegFindDate(image);
  if (!found) throw ProgramError("None");
  return *found;
}

void jpegSetDate(JpegImage* image, const std::string& given) {
  requireImage(image);
  int year = INT_MIN, month = INT_MIN, day = INT_MIN, hour = 12, minute = 0, second = 0;
  const int read =
      std::sscanf(given.c_str(), "%d:%d:%d %d:%d:%d", &year, &month, &day, &hour, &minute, &second);
  const bool accepted = read >= 3 && year >= 1900 && year <= 9999 && month >= 1 && month <= 12 &&
                        day >= 1 && day <= 31 && hour >= 0 && hour <= 23 && minute >= 0 &&
                        minute <= 59 && second >= 0 && second <= 59;
  if (!accepted) {
    recordError(*image, -8);
    // The one diagnostic of this layer without a line end: its text is fixed byte for byte.
    jpegNote(0, "Bad date %s", given.c_str());
  } else {
    char text[32];
    std::snprintf(text, sizeof text, "%04d:%02d:%02d %02d:%02d:%02d", year, month, day, hour,
                  minute, second);
    ExifEntry* entry =
        findOrCreateEntry(*image, EXIF_IFD_EXIF, kDateTimeOriginal, EXIF_FORMAT_ASCII, 20);
    if (entry) {
      if (entry->size < 20) {
        recordError(*image, -9);
        jpegNote(0, "Expected length at least 20 in DateTimeOriginal\n");
      } else {
        std::memcpy(entry->data, text, 20);
        jpegNote(1, "Set the DateTimeOriginal=%s (for %s)\n", text, image->fileName.c_str());
      }
    }
  }
  raiseRecorded(*image);
}

}  // namespace vl
