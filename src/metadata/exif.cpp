// The EXIF GPS position and capture date, through libexif.
#include <libexif/exif-data.h>
#include <libexif/exif-entry.h>
#include <libexif/exif-mem.h>
#include <libexif/exif-utils.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include <unistd.h>

#include "base/errors.h"
#include "base/log.h"
#include "metadata/exif_owned.h"
#include "metadata/exif_patch.h"
#include "metadata/jpeg_internal.h"

namespace vl {
namespace {

constexpr ExifTag kLatitudeRef = static_cast<ExifTag>(0x0001);
constexpr ExifTag kLatitude = static_cast<ExifTag>(0x0002);
constexpr ExifTag kLongitudeRef = static_cast<ExifTag>(0x0003);
constexpr ExifTag kLongitude = static_cast<ExifTag>(0x0004);
constexpr ExifTag kAltitudeRef = static_cast<ExifTag>(0x0005);
constexpr ExifTag kAltitude = static_cast<ExifTag>(0x0006);
constexpr ExifTag kGpsTimeStamp = static_cast<ExifTag>(0x0007);
constexpr ExifTag kGpsDateStamp = static_cast<ExifTag>(0x001D);
constexpr unsigned long kGpsDateCount = 11;  // "YYYY:MM:DD" and its NUL
constexpr ExifTag kDateTimeOriginal = static_cast<ExifTag>(0x9003);
constexpr ExifTag kDateTime = static_cast<ExifTag>(0x0132);
constexpr ExifTag kCreateDate = static_cast<ExifTag>(0x9004);
constexpr ExifTag kSubSecTimeOriginal = static_cast<ExifTag>(0x9291);
// The zones of DateTime, DateTimeOriginal and CreateDate, in that order.
constexpr ExifTag kOffsetTime = static_cast<ExifTag>(0x9010);
constexpr ExifTag kOffsetTimeOriginal = static_cast<ExifTag>(0x9011);
constexpr ExifTag kOffsetTimeDigitized = static_cast<ExifTag>(0x9012);
constexpr ExifTag kZoneTags[] = {kOffsetTime, kOffsetTimeOriginal, kOffsetTimeDigitized};
constexpr unsigned long kDateCount = 20;  // "YYYY:MM:DD HH:MM:SS" and its NUL
constexpr unsigned long kZoneCount = 7;   // "+HH:MM" and its NUL

constexpr const char* kNoMemory = "Not enough memory for the photo's EXIF block";

std::string blockTooLarge(std::size_t size) {
  return "The photo's EXIF block would take " + std::to_string(size) +
         " bytes, more than a JPEG segment holds";
}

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
  char text[96];
  std::snprintf(text, sizeof text, "The photo's EXIF entry 0x%04x has an unexpected format",
                static_cast<unsigned>(tag));
  recordError(image, PhotoFault::Damaged, text);
  return nullptr;
}

/// Entries that cameras and phones write in another shape than the standard one, but that
/// mean the same: a coordinate as signed rationals, a date text of another length. Setting
/// such a tag replaces the entry with a standard one.
bool isVariantOf(const ExifEntry& entry, ExifFormat format, unsigned long count) {
  if (format == EXIF_FORMAT_ASCII) return entry.format == EXIF_FORMAT_ASCII;
  return format == EXIF_FORMAT_RATIONAL && entry.format == EXIF_FORMAT_SRATIONAL &&
         entry.components == count;
}

ExifEntry* findOrCreateEntry(JpegImage& image, ExifIfd ifd, ExifTag tag, ExifFormat format,
                             unsigned long count) {
  if (!image.exif) {
    image.exif.reset(exif_data_new());
    if (!image.exif) {
      recordError(image, PhotoFault::Other, kNoMemory);
      return nullptr;
    }
    carryEverything(image.exif.get());
    exif_data_set_byte_order(image.exif.get(), EXIF_BYTE_ORDER_MOTOROLA);
  }
  image.exifModified = true;
  if (ExifEntry* existing = exif_content_get_entry(image.exif->ifd[ifd], tag)) {
    const bool standard = existing->format == format && existing->components == count;
    if (standard || !isVariantOf(*existing, format, count)) {
      return findEntry(image, ifd, tag, format, count);
    }
    exif_content_remove_entry(image.exif->ifd[ifd], existing);
  }
  const OwnedExifMem memory(exif_mem_new_default());
  OwnedExifEntry created(memory ? exif_entry_new_mem(memory.get()) : nullptr);
  if (!created) {
    recordError(image, PhotoFault::Other, kNoMemory);
    return nullptr;
  }
  ExifEntry* entry = created.get();
  entry->tag = tag;
  exif_content_add_entry(image.exif->ifd[ifd], entry);
  created.reset();  // the IFD holds the only reference now
  entry->format = EXIF_FORMAT_UNDEFINED;
  exif_entry_initialize(entry, tag);
  // The library initialises some tags itself (this version knows the GPS ones); whatever it
  // chose, the entry must have the shape the readers expect.
  if (entry->format != format || entry->components != count) {
    const unsigned int size = exif_format_get_size(format) * static_cast<unsigned int>(count);
    auto* bytes = static_cast<unsigned char*>(exif_mem_alloc(memory.get(), size));
    if (!bytes) {
      exif_content_remove_entry(image.exif->ifd[ifd], entry);
      recordError(image, PhotoFault::Other, kNoMemory);
      return nullptr;
    }
    std::memset(bytes, 0, size);
    if (entry->data) exif_mem_free(memory.get(), entry->data);
    entry->data = bytes;
    entry->size = size;
    entry->format = format;
    entry->components = count;
  }
  return entry;
}

/// The rational with a power-of-two denominator for a non-negative component.
bool storeRational(JpegImage& image, long double value, unsigned char* destination,
                   ExifByteOrder order) {
  if (value < 0) {
    recordError(image, PhotoFault::BadValue, "A negative value cannot be stored as a rational");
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
  char text[96];
  std::snprintf(text, sizeof text, "%Lg cannot be stored as a rational", value);
  recordError(image, PhotoFault::BadValue, text);
  return false;
}

/// An entry that the standard requires in a block or directory the program creates.
struct RequiredEntry {
  ExifIfd ifd;
  ExifTag tag;
  ExifFormat format;
  unsigned long count;
  std::vector<std::uint8_t> value;  // in the block's byte order
};

/// The height a DNL marker gives right after the first scan, 0 when there is none. In the
/// scan's coded bytes an FF is followed only by a stuffed 00, a restart marker or more FF
/// fill, so the first other marker ends the scan.
unsigned heightAfterFirstScan(const JpegImage& image) {
  if (image.segments.empty() || image.segments.back().marker != 0xDA || !image.fd) return 0;
  const SegmentRef& scan = image.segments.back();
  std::uint64_t position = scan.position + scan.length;
  std::vector<std::uint8_t> buffer(std::size_t{64} * 1024);
  bool afterFF = false;
  while (position < image.fileLength) {
    const ssize_t n =
        ::pread(image.fd.get(), buffer.data(), buffer.size(), static_cast<off_t>(position));
    if (n <= 0) return 0;
    for (ssize_t i = 0; i < n; ++i) {
      const std::uint8_t byte = buffer[static_cast<std::size_t>(i)];
      if (!afterFF) {
        afterFF = byte == 0xFF;
        continue;
      }
      if (byte == 0xFF) continue;
      afterFF = false;
      if (byte == 0x00 || (byte >= 0xD0 && byte <= 0xD7)) continue;
      if (byte != 0xDC) return 0;
      std::uint8_t dnl[4];
      const std::uint64_t at = position + static_cast<std::uint64_t>(i) + 1;
      if (::pread(image.fd.get(), dnl, sizeof dnl, static_cast<off_t>(at)) != sizeof dnl ||
          (dnl[0] << 8 | dnl[1]) != 4) {
        return 0;
      }
      return static_cast<unsigned>(dnl[2] << 8 | dnl[3]);
    }
    position += static_cast<std::uint64_t>(n);
  }
  return 0;
}

/// The width and height of the frame, from the first SOF segment (and the DNL marker where
/// the SOF leaves the height to it); 0 when there is none.
void frameSize(const JpegImage& image, unsigned& width, unsigned& height) {
  width = height = 0;
  for (const auto& segment : image.segments) {
    if (!isStartOfFrame(segment.marker)) continue;
    if (segment.length < 5) return;
    const std::uint8_t* p = image.head.data() + segment.position;
    height = static_cast<unsigned>(p[1] << 8 | p[2]);
    width = static_cast<unsigned>(p[3] << 8 | p[4]);
    if (height == 0 && width != 0) height = heightAfterFirstScan(image);
    return;
  }
}

std::vector<RequiredEntry> requiredEntries(const JpegImage& image, ExifByteOrder order) {
  auto shortValue = [order](unsigned value) {
    std::vector<std::uint8_t> bytes(2);
    exif_set_short(bytes.data(), order, static_cast<ExifShort>(value));
    return bytes;
  };
  auto longValue = [order](unsigned value) {
    std::vector<std::uint8_t> bytes(4);
    exif_set_long(bytes.data(), order, value);
    return bytes;
  };
  auto rationalValue = [order](unsigned numerator, unsigned denominator) {
    std::vector<std::uint8_t> bytes(8);
    exif_set_rational(bytes.data(), order, ExifRational{numerator, denominator});
    return bytes;
  };
  auto text = [](const char* four) { return std::vector<std::uint8_t>(four, four + 4); };
  unsigned width, height;
  frameSize(image, width, height);
  std::vector<RequiredEntry> required = {
      {EXIF_IFD_0, EXIF_TAG_X_RESOLUTION, EXIF_FORMAT_RATIONAL, 1, rationalValue(72, 1)},
      {EXIF_IFD_0, EXIF_TAG_Y_RESOLUTION, EXIF_FORMAT_RATIONAL, 1, rationalValue(72, 1)},
      {EXIF_IFD_0, EXIF_TAG_RESOLUTION_UNIT, EXIF_FORMAT_SHORT, 1, shortValue(2)},    // inches
      {EXIF_IFD_0, EXIF_TAG_YCBCR_POSITIONING, EXIF_FORMAT_SHORT, 1, shortValue(1)},  // centred
      {EXIF_IFD_EXIF, EXIF_TAG_EXIF_VERSION, EXIF_FORMAT_UNDEFINED, 4, text("0220")},
      {EXIF_IFD_EXIF,
       EXIF_TAG_COMPONENTS_CONFIGURATION,
       EXIF_FORMAT_UNDEFINED,
       4,
       {1, 2, 3, 0}},  // Y Cb Cr
      {EXIF_IFD_EXIF, EXIF_TAG_FLASH_PIX_VERSION, EXIF_FORMAT_UNDEFINED, 4, text("0100")},
      {EXIF_IFD_EXIF, EXIF_TAG_COLOR_SPACE, EXIF_FORMAT_SHORT, 1, shortValue(1)},  // sRGB
      {EXIF_IFD_EXIF, EXIF_TAG_PIXEL_X_DIMENSION, EXIF_FORMAT_LONG, 1, longValue(width)},
      {EXIF_IFD_EXIF, EXIF_TAG_PIXEL_Y_DIMENSION, EXIF_FORMAT_LONG, 1, longValue(height)},
      {EXIF_IFD_GPS, static_cast<ExifTag>(0x0000), EXIF_FORMAT_BYTE, 4, {2, 2, 0, 0}},  // 2.2
  };
  if (width == 0 || height == 0) {
    std::erase_if(required, [](const RequiredEntry& entry) {
      return entry.tag == EXIF_TAG_PIXEL_X_DIMENSION || entry.tag == EXIF_TAG_PIXEL_Y_DIMENSION;
    });
  }
  return required;
}

/// Completes a block this program created: IFD 0 and the Exif IFD always (a block has both),
/// the GPS IFD when it holds something.
bool completeNewBlock(JpegImage& image) {
  ExifData* data = image.exif.get();
  for (const auto& wanted : requiredEntries(image, exif_data_get_byte_order(data))) {
    ExifContent* ifd = data->ifd[wanted.ifd];
    if (wanted.ifd == EXIF_IFD_GPS && ifd->count == 0) continue;
    if (exif_content_get_entry(ifd, wanted.tag)) continue;
    const OwnedExifMem memory(exif_mem_new_default());
    const OwnedExifEntry entry(memory ? exif_entry_new_mem(memory.get()) : nullptr);
    auto* bytes = entry ? static_cast<unsigned char*>(exif_mem_alloc(
                              memory.get(), static_cast<ExifLong>(wanted.value.size())))
                        : nullptr;
    if (!bytes) {
      recordError(image, PhotoFault::Other, kNoMemory);
      return false;
    }
    std::memcpy(bytes, wanted.value.data(), wanted.value.size());
    entry->tag = wanted.tag;
    entry->format = wanted.format;
    entry->components = wanted.count;
    entry->data = bytes;  // the entry's own: it frees it with its allocator
    entry->size = static_cast<unsigned int>(wanted.value.size());
    exif_content_add_entry(ifd, entry.get());
  }
  return true;
}

/// The block as libexif reads it on a photo's open; nothing when memory runs out.
OwnedExifData decodeBlock(const unsigned char* block, std::size_t size) {
  OwnedExifData data(exif_data_new());
  if (!data) return data;
  carryEverything(data.get());
  exif_data_load_data(data.get(), block, static_cast<unsigned int>(size));
  return data;
}

OwnedExifData decodeBlock(const std::vector<std::uint8_t>& block) {
  return decodeBlock(block.data(), block.size());
}

/// True when libexif, reading `block` as a photo's next open will, finds every edit. Odd
/// blocks (a pointer to the GPS IFD in two places, say) can make it read other entries than
/// the ones edited; such a save is refused rather than written wrong.
bool readsBack(const std::vector<std::uint8_t>& block, const std::vector<ExifEdit>& edits) {
  const OwnedExifData data = decodeBlock(block);
  if (!data) return false;
  bool same = true;
  for (const auto& edit : edits) {
    if (edit.onlyInNewIfd) continue;  // the directory had them already, or has them now
    const ExifIfd ifd = edit.inIfd0 ? EXIF_IFD_0 : edit.inGps ? EXIF_IFD_GPS : EXIF_IFD_EXIF;
    ExifEntry* entry = exif_content_get_entry(data->ifd[ifd], static_cast<ExifTag>(edit.tag));
    if (edit.removes) {
      same = same && !entry;
      continue;
    }
    same = same && entry && entry->format == edit.type && entry->components == edit.count &&
           entry->size >= edit.value.size() &&
           std::memcmp(entry->data, edit.value.data(), edit.value.size()) == 0;
  }
  return same;
}

/// True when libexif finds a GPS coordinate in `block`.
bool readsPosition(const std::vector<std::uint8_t>& block) {
  const OwnedExifData data = decodeBlock(block);
  if (!data) return true;
  ExifContent* gps = data->ifd[EXIF_IFD_GPS];
  return exif_content_get_entry(gps, kLatitude) || exif_content_get_entry(gps, kLongitude);
}

}  // namespace

void exifLoadSegment(JpegImage& image, std::size_t position, std::size_t length) {
  jpegNote(2, "This is an Exif section\n");
  if (image.exif) {
    recordError(image, PhotoFault::Damaged, "The photo has two EXIF blocks");
    return;
  }
  image.exif = decodeBlock(image.head.data() + position, length);
  image.exifPosition = position;
  image.exifLength = length;
  if (!image.exif) {
    recordError(image, PhotoFault::Damaged, "The photo's EXIF block cannot be read");
    return;
  }
  if (lowLevelVerbosity() >= 3) exif_data_dump(image.exif.get());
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
                        {EXIF_IFD_GPS, kAltitudeRef, EXIF_FORMAT_BYTE, 1},
                        {EXIF_IFD_GPS, kAltitude, EXIF_FORMAT_RATIONAL, 1},
                        {EXIF_IFD_GPS, kGpsTimeStamp, EXIF_FORMAT_RATIONAL, 3},
                        {EXIF_IFD_GPS, kGpsDateStamp, EXIF_FORMAT_ASCII, kGpsDateCount},
                        {EXIF_IFD_EXIF, kDateTimeOriginal, EXIF_FORMAT_ASCII, kDateCount},
                        {EXIF_IFD_EXIF, kCreateDate, EXIF_FORMAT_ASCII, kDateCount},
                        {EXIF_IFD_EXIF, kOffsetTime, EXIF_FORMAT_ASCII, kZoneCount},
                        {EXIF_IFD_EXIF, kOffsetTimeOriginal, EXIF_FORMAT_ASCII, kZoneCount},
                        {EXIF_IFD_EXIF, kOffsetTimeDigitized, EXIF_FORMAT_ASCII, kZoneCount},
                        {EXIF_IFD_EXIF, EXIF_TAG_EXIF_VERSION, EXIF_FORMAT_UNDEFINED, 4},
                        {EXIF_IFD_0, kDateTime, EXIF_FORMAT_ASCII, kDateCount}};
    for (const auto& e : edited) {
      if (e.ifd == EXIF_IFD_0 && !image.ifd0DateEdited) continue;
      ExifEntry* entry = exif_content_get_entry(image.exif->ifd[e.ifd], e.tag);
      if (!entry || entry->format != e.format || entry->components != e.count) continue;
      const std::size_t size = exif_format_get_size(e.format) * e.count;
      if (entry->size < size) continue;
      edits.push_back(ExifEdit{
          e.ifd == EXIF_IFD_GPS, static_cast<std::uint16_t>(e.tag),
          static_cast<std::uint16_t>(e.format), static_cast<std::uint32_t>(e.count),
          std::vector<std::uint8_t>(entry->data, entry->data + size), false, e.ifd == EXIF_IFD_0});
    }
    for (const auto& [ifd, tag] : image.exifRemoved) {
      if (exif_content_get_entry(image.exif->ifd[ifd], static_cast<ExifTag>(tag))) {
        continue;  // set again since
      }
      edits.push_back(ExifEdit{ifd == EXIF_IFD_GPS, tag, 0, 0, {}, false, ifd == EXIF_IFD_0, true});
    }
    // A directory the patch creates gets the entries the standard requires of it.
    const ExifByteOrder order = exif_data_get_byte_order(image.exif.get());
    bool editsIn[2] = {false, false};
    for (const auto& edit : edits) {
      if (!edit.inIfd0 && !edit.removes) editsIn[edit.inGps ? 1 : 0] = true;
    }
    for (auto& wanted : requiredEntries(image, order)) {
      if (wanted.ifd == EXIF_IFD_0 || !editsIn[wanted.ifd == EXIF_IFD_GPS ? 1 : 0]) continue;
      const bool setByEdit = std::any_of(edits.begin(), edits.end(), [&](const ExifEdit& edit) {
        return edit.tag == wanted.tag && !edit.inIfd0 && edit.inGps == (wanted.ifd == EXIF_IFD_GPS);
      });
      if (setByEdit) continue;  // the edit's value is the one to have
      edits.push_back(ExifEdit{wanted.ifd == EXIF_IFD_GPS, static_cast<std::uint16_t>(wanted.tag),
                               static_cast<std::uint16_t>(wanted.format),
                               static_cast<std::uint32_t>(wanted.count), std::move(wanted.value),
                               true});
    }
    const bool little = order == EXIF_BYTE_ORDER_INTEL;
    // A place removed and parts of one set in the same edit (Undo giving back a receiver's
    // altitude or stamps without a position): the old GPS IFD goes first, so that none of
    // its other entries comes back beside the new ones.
    const bool gpsAfterRemoval =
        image.gpsRemoved && std::any_of(edits.begin(), edits.end(), [](const ExifEdit& edit) {
          return edit.inGps && !edit.removes && !edit.inIfd0;
        });
    std::vector<std::uint8_t> base;
    if (gpsAfterRemoval) {
      base.assign(image.head.data() + image.exifPosition,
                  image.head.data() + image.exifPosition + image.exifLength);
      std::erase_if(edits, [](const ExifEdit& edit) { return edit.inGps && edit.removes; });
    }
    const bool patched = gpsAfterRemoval
                             ? dropGpsIfd(base, little) &&
                                   patchExifBlock(base.data(), base.size(), little, edits, out)
                             : patchExifBlock(image.head.data() + image.exifPosition,
                                              image.exifLength, little, edits, out) &&
                                   (!image.gpsRemoved || dropGpsIfd(out, little));
    if (patched && readsBack(out, edits) && (!image.gpsRemoved || !readsPosition(out))) {
      if (!exifBlockHolds(out.data(), out.size(), little, edits)) {
        // Saved, the photo would look edited to this program and unchanged to others.
        recordError(image, PhotoFault::Damaged,
                    "The photo's EXIF block is damaged: other programs would not find the edit "
                    "in it");
        return false;
      }
      if (out.size() <= kMaxSegmentPayload) return true;
      recordError(image, PhotoFault::BadValue, blockTooLarge(out.size()));
      return false;
    }
    // Encoding it anew would drop whatever libexif could not make sense of; the photo stays
    // as it is instead.
    recordError(image, PhotoFault::Damaged,
                "The photo's EXIF block cannot be edited without losing parts of it");
    return false;
  }
  if (!completeNewBlock(image)) return false;
  unsigned char* saved = nullptr;
  unsigned int size = 0;
  exif_data_save_data(image.exif.get(), &saved, &size);
  const OwnedExifBytes bytes(saved);
  if (!bytes || size == 0) {
    recordError(image, PhotoFault::Other, "The photo's EXIF block cannot be encoded");
    return false;
  }
  if (size > kMaxSegmentPayload) {
    recordError(image, PhotoFault::BadValue, blockTooLarge(size));
    return false;
  }
  out.assign(bytes.get(), bytes.get() + size);
  return true;
}

namespace {

/// A coordinate entry's three components (degrees, minutes, seconds), unsigned or signed.
/// Nothing when a component is 0/0, which receivers write before they have a fix.
std::optional<long double> coordinateValue(JpegImage& image, const ExifEntry& coordinate) {
  const ExifByteOrder order = exif_data_get_byte_order(image.exif.get());
  long double parts[3];
  bool finite = true, unknown = false;
  for (int i = 0; i < 3; ++i) {
    long double numerator, denominator;
    if (coordinate.format == EXIF_FORMAT_SRATIONAL) {
      const ExifSRational r = exif_get_srational(coordinate.data + std::ptrdiff_t{8} * i, order);
      numerator = r.numerator, denominator = r.denominator;
    } else {
      const ExifRational r = exif_get_rational(coordinate.data + std::ptrdiff_t{8} * i, order);
      numerator = r.numerator, denominator = r.denominator;
    }
    if (denominator == 0) {
      if (numerator == 0) {
        unknown = true;
      } else {
        finite = false;
      }
      continue;
    }
    parts[i] = numerator / denominator;
  }
  if (!finite) {
    recordError(image, PhotoFault::Damaged, "The photo's GPS position has a zero denominator");
    return std::nullopt;
  }
  if (unknown) return std::nullopt;
  return (parts[2] * static_cast<long double>(0.0002777777777777778) +
          parts[1] * static_cast<long double>(0.016666666666666666)) +
         parts[0];
}

ExifEntry* findCoordinate(JpegImage& image, bool isLongitude) {
  const ExifTag tag = isLongitude ? kLongitude : kLatitude;
  ExifEntry* entry = exif_content_get_entry(image.exif->ifd[EXIF_IFD_GPS], tag);
  if (entry && entry->format == EXIF_FORMAT_SRATIONAL && entry->components == 3) return entry;
  return findEntry(image, EXIF_IFD_GPS, tag, EXIF_FORMAT_RATIONAL, 3);
}

}  // namespace

std::optional<double> jpegFindGPS(JpegImage& image, bool isLongitude) {
  std::optional<long double> value;
  if (image.exif) {
    ExifEntry* coordinate = findCoordinate(image, isLongitude);
    if (coordinate && coordinate->size >= 24) value = coordinateValue(image, *coordinate);
    if (value) {
      ExifEntry* reference = findEntry(
          image, EXIF_IFD_GPS, isLongitude ? kLongitudeRef : kLatitudeRef, EXIF_FORMAT_ASCII, 2);
      if (reference && reference->size >= 1) {
        const char letter = static_cast<char>(reference->data[0]);
        if (letter == (isLongitude ? 'W' : 'S')) *value = -*value;
        if (*value == 0) *value = 0;  // no "-0" for a position at the equator
        jpegNote(1, "Read the GPS coordinate %s=%f (for %s)\n", isLongitude ? "Long" : "Lat",
                 static_cast<double>(*value), image.fileName.c_str());
      } else {
        value.reset();
      }
    }
  }
  raiseRecorded(image);
  if (!value) return std::nullopt;
  return static_cast<double>(*value);
}

void jpegSetGPS(JpegImage& image, bool isLongitude, double degrees) {
  const double limit = isLongitude ? 180 : 90;
  if (!(std::fabs(degrees) <= limit)) {
    throw InvalidArgument(isLongitude ? "Longitude must be a number between -180 and 180"
                                      : "Latitude must be a number between -90 and 90");
  }
  // A place set after a removal goes into the GPS IFD as the file has it, as any other.
  image.gpsRemoved = false;
  ExifEntry* reference = findOrCreateEntry(
      image, EXIF_IFD_GPS, isLongitude ? kLongitudeRef : kLatitudeRef, EXIF_FORMAT_ASCII, 2);
  if (reference) {
    reference->data[0] = static_cast<unsigned char>(isLongitude ? (degrees < 0 ? 'W' : 'E')
                                                                : (degrees < 0 ? 'S' : 'N'));
    reference->data[1] = 0;
    ExifEntry* coordinate = findOrCreateEntry(
        image, EXIF_IFD_GPS, isLongitude ? kLongitude : kLatitude, EXIF_FORMAT_RATIONAL, 3);
    if (coordinate) {
      const ExifByteOrder order = exif_data_get_byte_order(image.exif.get());
      const double a = std::fabs(degrees);
      const double whole = std::trunc(a);
      const long double fraction = static_cast<long double>(a) - whole;
      // f * 60 needs more than a double's precision to keep the seconds from going negative.
      const long double minutes = std::trunc(fraction * 60.0L);
      const long double seconds = fraction * 3600.0L - minutes * 60.0L;
      // All three are checked before any is stored, so a refused value changes nothing.
      unsigned char staged[24];
      std::memcpy(staged, coordinate->data, sizeof staged);
      if (storeRational(image, whole, staged, order) &&
          storeRational(image, minutes, staged + 8, order) &&
          storeRational(image, seconds, staged + 16, order)) {
        std::memcpy(coordinate->data, staged, sizeof staged);
        jpegNote(1, "Setting the GPS coordinate %s=%f (for %s)\n", isLongitude ? "Long" : "Lat", a,
                 image.fileName.c_str());
      }
    }
  }
  raiseRecorded(image);
}

void jpegRemoveGPS(JpegImage& image) {
  // Photo tools copy the position into XMP too, where other readers find it.
  xmpRemoveGps(image);
  if (!image.exif) return;
  ExifContent* gps = image.exif->ifd[EXIF_IFD_GPS];
  if (gps->count == 0 && !image.gpsRemoved) return;
  while (gps->count > 0) exif_content_remove_entry(gps, gps->entries[gps->count - 1]);
  image.exifModified = true;
  image.gpsRemoved = true;
  jpegNote(1, "Removing the GPS position (for %s)\n", image.fileName.c_str());
}

std::optional<std::string> jpegFindDate(JpegImage& image) {
  ExifEntry* entry = nullptr;
  if (image.exif) {
    entry = exif_content_get_entry(image.exif->ifd[EXIF_IFD_EXIF], kDateTimeOriginal);
    if (!entry) entry = exif_content_get_entry(image.exif->ifd[EXIF_IFD_0], kDateTime);
  }
  if (!entry) return std::nullopt;
  char text[128] = {};
  exif_entry_get_value(entry, text, sizeof text);
  text[sizeof text - 1] = 0;
  jpegNote(1, "Read the DateTimeOriginal=%s (for %s)\n", text, image.fileName.c_str());
  return std::string(text);
}

namespace {

/// One number as a "%d" conversion reads it: blanks first, a sign, digits. Nothing when
/// there is none, or when it is too large for an int (the digits then stay unread).
std::optional<int> scanNumber(std::string_view text, std::size_t& at) {
  std::size_t start = at;
  while (start < text.size() && std::isspace(static_cast<unsigned char>(text[start]))) ++start;
  // from_chars takes a "-" but no "+"; a sign is followed by a digit in either case.
  if (start < text.size() && text[start] == '+') {
    ++start;
    if (start < text.size() && text[start] == '-') return std::nullopt;
  }
  int value = 0;
  const auto [end, error] = std::from_chars(text.data() + start, text.data() + text.size(), value);
  if (error != std::errc()) return std::nullopt;
  at = static_cast<std::size_t>(end - text.data());
  return value;
}

/// "Y:M:D", optionally followed by blanks and "H", ":M", ":S" (each in turn), and nothing
/// else but blanks. Missing time fields are noon, 0 and 0.
bool readDateFields(const std::string& text, int fields[6], int defaultHour = 12) {
  fields[3] = defaultHour, fields[4] = 0, fields[5] = 0;
  std::size_t at = 0;
  int read = 0;
  for (; read < 6; ++read) {
    std::size_t next = at;
    // A colon between the fields of the day and between those of the time; blanks (or
    // nothing) between the day and the time.
    if (read != 0 && read != 3) {
      if (next >= text.size() || text[next] != ':') break;
      ++next;
    }
    const auto value = scanNumber(text, next);
    if (!value) break;
    fields[read] = *value;
    at = next;
  }
  if (read < 3) return false;
  return std::all_of(text.begin() + static_cast<std::ptrdiff_t>(at), text.end(),
                     [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; });
}

bool onTheCalendar(const int f[6]) {
  using namespace std::chrono;
  // The checks of range come first: a calendar field holds only small values.
  if (f[0] < 1900 || f[0] > 9999 || f[1] < 1 || f[1] > 12 || f[2] < 1 || f[2] > 31) return false;
  const year_month_day date{year{f[0]}, month{static_cast<unsigned>(f[1])},
                            day{static_cast<unsigned>(f[2])}};
  return date.ok() && f[3] >= 0 && f[3] <= 23 && f[4] >= 0 && f[4] <= 59 && f[5] >= 0 && f[5] <= 59;
}

/// Moves `date` by `shift` (see jpegShiftDate); false when the result falls outside the
/// years 1900 to 9999.
bool shiftFields(const int date[6], const int shift[6], bool backwards, int shifted[6]) {
  using namespace std::chrono;
  const long long sign = backwards ? -1 : 1;
  // Years and months first, the day kept within the month they give; then the rest as time.
  // Every field of a shift goes the same way, so a month outside the years 1900 to 9999
  // cannot be brought back by the rest.
  const long long monthIndex = date[0] * 12LL + (date[1] - 1) + sign * (shift[0] * 12LL + shift[1]);
  if (monthIndex < 1900 * 12LL || monthIndex >= 10000 * 12LL) return false;
  const year_month shiftedMonth{year{static_cast<int>(monthIndex / 12)},
                                month{static_cast<unsigned>(monthIndex % 12 + 1)}};
  const day dayInMonth = std::min(day{static_cast<unsigned>(date[2])}, (shiftedMonth / last).day());
  const sys_seconds moved =
      sys_days{shiftedMonth / dayInMonth} + hours{date[3]} + minutes{date[4]} + seconds{date[5]} +
      sign * (days{shift[2]} + hours{shift[3]} + minutes{shift[4]} + seconds{shift[5]});
  if (moved < sys_days{year{1900} / January / 1} || moved >= sys_days{year{10000} / January / 1}) {
    return false;
  }
  const sys_days movedDay = floor<days>(moved);
  const year_month_day calendarDay{movedDay};
  const hh_mm_ss time{moved - movedDay};
  const int result[6] = {static_cast<int>(calendarDay.year()),
                         static_cast<int>(static_cast<unsigned>(calendarDay.month())),
                         static_cast<int>(static_cast<unsigned>(calendarDay.day())),
                         static_cast<int>(time.hours().count()),
                         static_cast<int>(time.minutes().count()),
                         static_cast<int>(time.seconds().count())};
  std::copy(result, result + 6, shifted);
  return onTheCalendar(shifted);
}

std::string dateText(const int f[6]) {
  char text[32];
  std::snprintf(text, sizeof text, "%04d:%02d:%02d %02d:%02d:%02d", f[0], f[1], f[2], f[3], f[4],
                f[5]);
  return text;
}

void storeText(JpegImage& image, ExifIfd ifd, ExifTag tag, const std::string& text,
               unsigned long count) {
  ExifEntry* entry = findOrCreateEntry(image, ifd, tag, EXIF_FORMAT_ASCII, count);
  if (!entry) return;
  if (entry->size < count) {
    char message[96];
    std::snprintf(message, sizeof message, "The photo's EXIF entry 0x%04x is too short",
                  static_cast<unsigned>(tag));
    recordError(image, PhotoFault::Damaged, message);
    return;
  }
  std::memset(entry->data, 0, count);
  std::memcpy(entry->data, text.data(), std::min<std::size_t>(text.size(), count - 1));
  std::erase(image.exifRemoved, std::pair{ifd, static_cast<std::uint16_t>(tag)});
}

/// The capture date goes into both entries that tools read as "when it was taken".
void storeDate(JpegImage& image, const std::string& text) {
  storeText(image, EXIF_IFD_EXIF, kDateTimeOriginal, text, kDateCount);
  storeText(image, EXIF_IFD_EXIF, kCreateDate, text, kDateCount);
  jpegNote(1, "Set the DateTimeOriginal=%s (for %s)\n", text.c_str(), image.fileName.c_str());
}

void removeEntry(JpegImage& image, ExifIfd ifd, ExifTag tag) {
  if (!image.exif) return;
  if (ExifEntry* entry = exif_content_get_entry(image.exif->ifd[ifd], tag)) {
    exif_content_remove_entry(image.exif->ifd[ifd], entry);
  }
  image.exifModified = true;
  image.exifRemoved.emplace_back(ifd, static_cast<std::uint16_t>(tag));
}

/// The date text of an entry that holds one in the standard shape; nothing otherwise.
std::optional<std::string> standardDate(JpegImage& image, ExifIfd ifd, ExifTag tag) {
  if (!image.exif) return std::nullopt;
  ExifEntry* entry = exif_content_get_entry(image.exif->ifd[ifd], tag);
  if (!entry || entry->format != EXIF_FORMAT_ASCII || entry->components != kDateCount ||
      entry->size < kDateCount) {
    return std::nullopt;
  }
  return std::string(reinterpret_cast<const char*>(entry->data), kDateCount - 1);
}

/// Shifts a second date entry of the photo by its own value, when it has one that can be
/// read; gives whether it did.
bool shiftOtherDate(JpegImage& image, ExifIfd ifd, ExifTag tag, const int shift[6],
                    bool backwards) {
  auto current = standardDate(image, ifd, tag);
  int date[6], shifted[6];
  if (!current || !readDateFields(*current, date) || !onTheCalendar(date) ||
      !shiftFields(date, shift, backwards, shifted)) {
    return false;
  }
  storeText(image, ifd, tag, dateText(shifted), kDateCount);
  return true;
}

/// The zone entries came with EXIF 2.31; a block that claims an older version would
/// hold entries its version does not have. A version written in another shape (a string)
/// is replaced by a standard one.
void requireZoneVersion(JpegImage& image) {
  ExifContent* exif = image.exif ? image.exif->ifd[EXIF_IFD_EXIF] : nullptr;
  ExifEntry* version = exif ? exif_content_get_entry(exif, EXIF_TAG_EXIF_VERSION) : nullptr;
  if (version &&
      (version->format != EXIF_FORMAT_UNDEFINED || version->components != 4 || version->size < 4)) {
    exif_content_remove_entry(exif, version);
  }
  version =
      findOrCreateEntry(image, EXIF_IFD_EXIF, EXIF_TAG_EXIF_VERSION, EXIF_FORMAT_UNDEFINED, 4);
  if (!version || version->size < 4) return;
  if (std::memcmp(version->data, "0231", 4) < 0) std::memcpy(version->data, "0231", 4);
}

}  // namespace

void jpegSetDate(JpegImage& image, const std::string& given) {
  int fields[6];
  if (!readDateFields(given, fields) || !onTheCalendar(fields)) {
    recordError(image, PhotoFault::BadValue,
                "Bad date " + given +
                    ": a date must be on the calendar, in the years 1900 to 9999, written "
                    "YYYY:MM:DD HH:MM:SS");
  } else {
    storeDate(image, dateText(fields));
  }
  raiseRecorded(image);
}

void jpegClearDate(JpegImage& image) {
  removeEntry(image, EXIF_IFD_EXIF, kDateTimeOriginal);
  removeEntry(image, EXIF_IFD_EXIF, kCreateDate);
  // Without this one the photo would still read as dated, by its last change.
  removeEntry(image, EXIF_IFD_0, kDateTime);
  jpegNote(1, "Cleared the date (for %s)\n", image.fileName.c_str());
  raiseRecorded(image);
}

bool jpegShiftDate(JpegImage& image, const std::string& amount) {
  const std::size_t start = amount.find_first_not_of(' ');
  const bool backwards = start != std::string::npos && amount[start] == '-';
  int shift[6];
  if (!readDateFields(backwards ? amount.substr(start + 1) : amount, shift, 0) ||
      std::any_of(shift, shift + 6, [](int field) { return field < 0; })) {
    recordError(image, PhotoFault::BadValue,
                "Bad date increment " + amount + ": write it as YYYY:MM:DD HH:MM:SS");
    raiseRecorded(image);
  }
  const auto current = jpegFindDate(image);
  if (!current) return false;
  int date[6];
  if (!readDateFields(*current, date) || !onTheCalendar(date)) {
    recordError(image, PhotoFault::Damaged,
                "The photo's date " + *current + " is not one that can be shifted");
    raiseRecorded(image);
  }
  int shifted[6];
  if (!shiftFields(date, shift, backwards, shifted)) {
    recordError(
        image, PhotoFault::BadValue,
        "The date " + *current + " shifted by " + amount + " falls outside the years 1900 to 9999");
    raiseRecorded(image);
  }
  // A camera's clock was off for all its dates: each moves from its own value, and the
  // zones stay as they are.
  const bool hadCreateDate = standardDate(image, EXIF_IFD_EXIF, kCreateDate).has_value();
  if (standardDate(image, EXIF_IFD_0, kDateTime)) {
    image.ifd0DateEdited = shiftOtherDate(image, EXIF_IFD_0, kDateTime, shift, backwards);
  }
  const bool createDateShifted =
      hadCreateDate && shiftOtherDate(image, EXIF_IFD_EXIF, kCreateDate, shift, backwards);
  storeText(image, EXIF_IFD_EXIF, kDateTimeOriginal, dateText(shifted), kDateCount);
  if (!createDateShifted) {
    storeText(image, EXIF_IFD_EXIF, kCreateDate, dateText(shifted), kDateCount);
  }
  jpegNote(1, "Set the DateTimeOriginal=%s (for %s)\n", dateText(shifted).c_str(),
           image.fileName.c_str());
  raiseRecorded(image);
  return true;
}

namespace {

/// An ASCII entry of the EXIF IFD up to its first NUL, without trailing blanks; nothing when
/// absent, of another format or blank.
std::optional<std::string> exifIfdText(JpegImage& image, ExifTag tag) {
  if (!image.exif) return std::nullopt;
  ExifEntry* entry = exif_content_get_entry(image.exif->ifd[EXIF_IFD_EXIF], tag);
  if (!entry || entry->format != EXIF_FORMAT_ASCII || !entry->data) return std::nullopt;
  std::string text(reinterpret_cast<const char*>(entry->data),
                   strnlen(reinterpret_cast<const char*>(entry->data), entry->size));
  while (!text.empty() && text.back() == ' ') text.pop_back();
  if (text.empty()) return std::nullopt;
  return text;
}

}  // namespace

std::optional<std::string> jpegFindZone(JpegImage& image) {
  return exifIfdText(image, kOffsetTimeOriginal);
}

std::optional<std::string> jpegFindSubSecond(JpegImage& image) {
  return exifIfdText(image, kSubSecTimeOriginal);
}

void jpegSetZone(JpegImage& image, const std::string& zone) {
  std::string text = zone;
  std::erase(text, ' ');
  if (text.empty()) {
    for (ExifTag tag : kZoneTags) removeEntry(image, EXIF_IFD_EXIF, tag);
    raiseRecorded(image);
    return;
  }
  auto digit = [&](std::size_t at) { return std::isdigit(static_cast<unsigned char>(text[at])); };
  const bool read = text.size() == 6 && (text[0] == '+' || text[0] == '-') && digit(1) &&
                    digit(2) && text[3] == ':' && digit(4) && digit(5);
  const int hours = read ? (text[1] - '0') * 10 + (text[2] - '0') : 0;
  const int minutes = read ? (text[4] - '0') * 10 + (text[5] - '0') : 0;
  // Zones in use run from -12:00 to +14:00.
  if (!read || hours > (text[0] == '-' ? 12 : 14) || minutes > 59) {
    recordError(image, PhotoFault::BadValue,
                "Bad time zone " + zone + ": write it as +HH:MM or -HH:MM, as +02:00");
  } else {
    for (ExifTag tag : kZoneTags) storeText(image, EXIF_IFD_EXIF, tag, text, kZoneCount);
    requireZoneVersion(image);
    jpegNote(1, "Set the OffsetTimeOriginal=%s (for %s)\n", text.c_str(), image.fileName.c_str());
  }
  raiseRecorded(image);
}

void jpegSetGPSAltitude(JpegImage& image, double metres) {
  if (!std::isfinite(metres)) {
    recordError(image, PhotoFault::BadValue, "An altitude must be a number of metres");
    raiseRecorded(image);
  }
  // Checked before anything is stored, so that a refused value changes nothing.
  unsigned char staged[8];
  if (!storeRational(image, std::fabs(metres), staged, EXIF_BYTE_ORDER_MOTOROLA)) {
    raiseRecorded(image);
  }
  ExifEntry* reference = findOrCreateEntry(image, EXIF_IFD_GPS, kAltitudeRef, EXIF_FORMAT_BYTE, 1);
  ExifEntry* altitude =
      reference ? findOrCreateEntry(image, EXIF_IFD_GPS, kAltitude, EXIF_FORMAT_RATIONAL, 1)
                : nullptr;
  if (altitude) {
    std::erase(image.exifRemoved,
               std::pair{EXIF_IFD_GPS, static_cast<std::uint16_t>(kAltitudeRef)});
    std::erase(image.exifRemoved, std::pair{EXIF_IFD_GPS, static_cast<std::uint16_t>(kAltitude)});
    reference->data[0] = metres < 0 ? 1 : 0;
    storeRational(image, std::fabs(metres), altitude->data,
                  exif_data_get_byte_order(image.exif.get()));
    jpegNote(1, "Setting the GPS altitude %f (for %s)\n", metres, image.fileName.c_str());
  }
  raiseRecorded(image);
}

void jpegRemoveGPSAltitude(JpegImage& image) {
  if (!image.exif) return;
  for (ExifTag tag : {kAltitudeRef, kAltitude}) {
    if (exif_content_get_entry(image.exif->ifd[EXIF_IFD_GPS], tag)) {
      removeEntry(image, EXIF_IFD_GPS, tag);
    }
  }
  raiseRecorded(image);
}

void jpegSetGPSTime(JpegImage& image, double time) {
  using namespace std::chrono;
  const long long millis = std::isfinite(time) ? std::llround(time * 1000) : LLONG_MIN;
  const sys_time<milliseconds> moment{milliseconds{millis}};
  if (!std::isfinite(time) || moment < sys_days{year{1900} / January / 1} ||
      moment >= sys_days{year{10000} / January / 1}) {
    recordError(image, PhotoFault::BadValue, "The GPS time must fall in the years 1900 to 9999");
    raiseRecorded(image);
  }
  const sys_days day = floor<days>(moment);
  const year_month_day date{day};
  const hh_mm_ss clock{moment - day};
  char dayText[16];
  std::snprintf(dayText, sizeof dayText, "%04d:%02u:%02u", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
  ExifEntry* stamp = findOrCreateEntry(image, EXIF_IFD_GPS, kGpsTimeStamp, EXIF_FORMAT_RATIONAL, 3);
  if (stamp) {
    const ExifByteOrder order = exif_data_get_byte_order(image.exif.get());
    const auto secondsMillis = clock.seconds().count() * 1000 + clock.subseconds().count();
    exif_set_rational(stamp->data, order,
                      ExifRational{static_cast<ExifLong>(clock.hours().count()), 1});
    exif_set_rational(stamp->data + 8, order,
                      ExifRational{static_cast<ExifLong>(clock.minutes().count()), 1});
    // Whole seconds as n/1, as most receivers write them; a fraction in thousandths.
    if (secondsMillis % 1000 == 0) {
      exif_set_rational(stamp->data + 16, order,
                        ExifRational{static_cast<ExifLong>(secondsMillis / 1000), 1});
    } else {
      exif_set_rational(stamp->data + 16, order,
                        ExifRational{static_cast<ExifLong>(secondsMillis), 1000});
    }
    storeText(image, EXIF_IFD_GPS, kGpsDateStamp, dayText, kGpsDateCount);
    jpegNote(1, "Setting the GPS time %s (for %s)\n", dayText, image.fileName.c_str());
  }
  raiseRecorded(image);
}

}  // namespace vl

namespace vl {
namespace {

const char* gpsPartName(GpsPart part) {
  switch (part) {
    case GpsPart::altitude:
      return "GPS altitude";
    case GpsPart::dateStamp:
      return "GPS date stamp";
    case GpsPart::timeStamp:
      return "GPS time stamp";
  }
  return "GPS part";
}

std::string rationalText(const unsigned char* data, ExifByteOrder order) {
  const ExifRational value = exif_get_rational(data, order);
  return std::to_string(value.numerator) + "/" + std::to_string(value.denominator);
}

/// "n/d" with both of 32 bits, read from the front of `text`, which loses it.
std::optional<ExifRational> takeRational(std::string_view& text) {
  ExifRational value{};
  const char* end = text.data() + text.size();
  auto [afterNumerator, numeratorError] = std::from_chars(text.data(), end, value.numerator);
  if (numeratorError != std::errc() || afterNumerator == end || *afterNumerator != '/') {
    return std::nullopt;
  }
  auto [afterDenominator, denominatorError] =
      std::from_chars(afterNumerator + 1, end, value.denominator);
  if (denominatorError != std::errc()) return std::nullopt;
  text.remove_prefix(static_cast<std::size_t>(afterDenominator - text.data()));
  return value;
}

/// A printable ASCII text short enough for a stamp: what a receiver writes there.
bool isStampText(std::string_view text) {
  return !text.empty() && text.size() < 32 &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7f; });
}

void refuseGPSPart(JpegImage& image, GpsPart part, const std::string& text) {
  recordError(image, PhotoFault::BadValue,
              std::string("Bad ") + gpsPartName(part) + " " + text +
                  (part == GpsPart::altitude    ? ": write it as n/d, with a - below sea level"
                   : part == GpsPart::timeStamp ? ": write it as h/d m/d s/d"
                                                : ": it must be a short text"));
  raiseRecorded(image);
}

}  // namespace

std::optional<std::string> jpegFindGPSPart(JpegImage& image, GpsPart part) {
  if (!image.exif) return std::nullopt;
  ExifContent* gps = image.exif->ifd[EXIF_IFD_GPS];
  const ExifByteOrder order = exif_data_get_byte_order(image.exif.get());
  switch (part) {
    case GpsPart::altitude: {
      ExifEntry* altitude = exif_content_get_entry(gps, kAltitude);
      if (!altitude || altitude->format != EXIF_FORMAT_RATIONAL || altitude->components != 1 ||
          altitude->size < 8) {
        return std::nullopt;
      }
      ExifEntry* reference = exif_content_get_entry(gps, kAltitudeRef);
      const bool below = reference && reference->format == EXIF_FORMAT_BYTE &&
                         reference->size >= 1 && reference->data[0] == 1;
      return (below ? "-" : "") + rationalText(altitude->data, order);
    }
    case GpsPart::dateStamp: {
      ExifEntry* stamp = exif_content_get_entry(gps, kGpsDateStamp);
      if (!stamp || stamp->format != EXIF_FORMAT_ASCII || !stamp->data) return std::nullopt;
      std::string text(reinterpret_cast<const char*>(stamp->data),
                       strnlen(reinterpret_cast<const char*>(stamp->data), stamp->size));
      if (!isStampText(text)) return std::nullopt;
      return text;
    }
    case GpsPart::timeStamp: {
      ExifEntry* stamp = exif_content_get_entry(gps, kGpsTimeStamp);
      if (!stamp || stamp->format != EXIF_FORMAT_RATIONAL || stamp->components != 3 ||
          stamp->size < 24) {
        return std::nullopt;
      }
      return rationalText(stamp->data, order) + " " + rationalText(stamp->data + 8, order) + " " +
             rationalText(stamp->data + 16, order);
    }
  }
  return std::nullopt;
}

void jpegSetGPSPart(JpegImage& image, GpsPart part, const std::string& text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string::npos) {
    if (!image.exif) return;
    if (part == GpsPart::altitude) {
      jpegRemoveGPSAltitude(image);
    } else {
      const ExifTag tag = part == GpsPart::dateStamp ? kGpsDateStamp : kGpsTimeStamp;
      if (exif_content_get_entry(image.exif->ifd[EXIF_IFD_GPS], tag)) {
        removeEntry(image, EXIF_IFD_GPS, tag);
      }
    }
    return;
  }
  if (part == GpsPart::dateStamp) {
    if (!isStampText(text)) refuseGPSPart(image, part, text);
    storeText(image, EXIF_IFD_GPS, kGpsDateStamp, text,
              std::max<unsigned long>(text.size() + 1, kGpsDateCount));
    raiseRecorded(image);
    return;
  }
  // Every rational is read before anything is stored, so that a refused text changes nothing.
  std::string_view rest = text;
  const bool below = part == GpsPart::altitude && rest.starts_with('-');
  if (below) rest.remove_prefix(1);
  ExifRational values[3]{};
  const int count = part == GpsPart::altitude ? 1 : 3;
  for (int i = 0; i < count; ++i) {
    if (i > 0) {
      if (!rest.starts_with(' ')) refuseGPSPart(image, part, text);
      rest.remove_prefix(1);
    }
    const auto value = takeRational(rest);
    if (!value) refuseGPSPart(image, part, text);
    values[i] = *value;
  }
  if (!rest.empty()) refuseGPSPart(image, part, text);
  if (part == GpsPart::altitude) {
    ExifEntry* reference =
        findOrCreateEntry(image, EXIF_IFD_GPS, kAltitudeRef, EXIF_FORMAT_BYTE, 1);
    ExifEntry* altitude =
        reference ? findOrCreateEntry(image, EXIF_IFD_GPS, kAltitude, EXIF_FORMAT_RATIONAL, 1)
                  : nullptr;
    if (altitude) {
      for (ExifTag tag : {kAltitudeRef, kAltitude}) {
        std::erase(image.exifRemoved, std::pair{EXIF_IFD_GPS, static_cast<std::uint16_t>(tag)});
      }
      reference->data[0] = below ? 1 : 0;
      exif_set_rational(altitude->data, exif_data_get_byte_order(image.exif.get()), values[0]);
    }
  } else {
    ExifEntry* stamp =
        findOrCreateEntry(image, EXIF_IFD_GPS, kGpsTimeStamp, EXIF_FORMAT_RATIONAL, 3);
    if (stamp) {
      std::erase(image.exifRemoved,
                 std::pair{EXIF_IFD_GPS, static_cast<std::uint16_t>(kGpsTimeStamp)});
      const ExifByteOrder order = exif_data_get_byte_order(image.exif.get());
      for (std::size_t i = 0; i < 3; ++i) exif_set_rational(stamp->data + 8 * i, order, values[i]);
    }
  }
  raiseRecorded(image);
}

}  // namespace vl
