// The open photo and the pieces shared by the segment container, EXIF and XMP code.
#pragma once

#include <libexif/exif-data.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/descriptor.h"
#include "metadata/exif_owned.h"
#include "metadata/jpeg.h"
#include "metadata/photo_file.h"
#include "metadata/segments.h"

namespace vl {

struct XmpAttribute {
  std::string name;
  std::string value;  // references resolved
};

struct XmpElement {
  XmpElement* parent = nullptr;
  std::vector<XmpAttribute> attributes;
  std::vector<std::unique_ptr<XmpElement>> children;
  std::string name;
  std::string text;
  bool hasText = false;
  /// The text was stored by jpegSetXMP and is already XML character data.
  bool textAsGiven = false;
  /// While parsing: where the character data after the last closed child starts.
  std::size_t gapStart = std::string::npos;
};

/// What kind of fault a photo operation met; it decides the error kind raised.
enum class PhotoFault {
  CutShort,      // a byte needed beyond the end of the file
  Damaged,       // the structure or metadata cannot be read
  BadValue,      // a value given to store is refused
  WriteRefused,  // the photo or its folder may not be written
  DiskFull,
  Missing,  // no such file
  Other,
};

/// The first fault met, with its reason in the user's words.
struct RecordedFault {
  PhotoFault fault;
  std::string message;
};

struct JpegImage {
  std::optional<RecordedFault> recorded;
  OwnedExifData exif;
  std::string fileName;
  std::size_t exifPosition = 0;  // payload position of the EXIF APP1 it came from, or 0
  std::size_t exifLength = 0;
  /// Set by every edit of the EXIF data; an untouched block is written back as it was read.
  bool exifModified = false;
  /// Date entries removed by an edit, to be removed from the block too.
  std::vector<std::pair<ExifIfd, std::uint16_t>> exifRemoved;
  /// IFD 0's DateTime was moved with the capture date.
  bool ifd0DateEdited = false;
  /// The place was removed (and not set again since): the GPS IFD leaves the block.
  bool gpsRemoved = false;
  std::unique_ptr<XmpElement> xmp;
  std::size_t xmpPosition = 0;
  bool xmpModified = false;
  /// The first XMP packet is not well-formed: it is copied as it is, and the description
  /// reads as absent and cannot be set.
  bool xmpUnparseable = false;
  std::uint64_t fileLength = 0;
  /// The file's bytes from its start up to and including the marker that ends the walk;
  /// bytes beyond what the file delivered read as 0.
  std::vector<std::uint8_t> head;
  /// Bytes of `head` that the file actually delivered.
  std::size_t delivered = 0;
  /// The segments in file order, the marker that ends the walk last.
  std::vector<SegmentRef> segments;
  /// Position just after the SOS (or EOI) marker code: the copy of the rest starts here.
  std::size_t endPosition = 0;
  /// The opened file, kept so that a save copies the image data of the file that was read.
  UniqueFd fd;
  /// Which file that is.
  dev_t device = 0;
  ino_t inode = 0;
  /// Held on `fd` from the open to the end of the first save (and so released before it).
  PhotoLock lock;
  /// Opened for reading only: its lock is shared, and it is never saved.
  bool readOnly = false;

  ~JpegImage();
};

/// Records a fault: a file cut short always wins (it explains the others); any other only
/// when none is recorded yet.
void recordError(JpegImage& image, PhotoFault fault, std::string message);

/// Records the failure of a write (errno `code`): a full disk, a refusal or another.
void recordWriteError(JpegImage& image, int code);

/// Raises the error of a fault: InvalidArgument, WriteRefused, NoSuchFile, DiskFull or
/// ProgramError, with the message.
[[noreturn]] void raiseFault(PhotoFault fault, std::string message);

/// Writes a diagnostic of this layer to standard error when the verbosity is at least
/// `level` (0: always). printf-style.
void jpegNote(int level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

/// Raises the recorded fault after resetting it (nothing when none).
void raiseRecorded(JpegImage& image);

// EXIF (exif.cpp)
void exifLoadSegment(JpegImage& image, std::size_t position, std::size_t length);
/// The block to write as APP1 payload; false (with the fault recorded) when it cannot be
/// encoded.
bool exifEncode(JpegImage& image, std::vector<std::uint8_t>& out);

// XMP (xmp.cpp)
void xmpParseSegment(JpegImage& image, std::size_t position, std::size_t length);
/// The APP1 payload (signature and packet) for the image's tree, with the padding shrunk
/// as needed to fit `limit` bytes; false (with the fault recorded) when it cannot fit.
bool xmpSerialise(JpegImage& image, std::size_t limit, std::string& payload);
/// Takes the EXIF schema's GPS properties (exif:GPSLatitude and the like, as elements or as
/// attributes) out of the parsed packet, which is then written anew if it held any.
void xmpRemoveGps(JpegImage& image);

/// Whether XML may hold the character `c`.
bool isXmlCodePoint(std::uint32_t c);
/// The character a reference at the start of `text` ("&amp;", "&#xD;", "&#233;") stands
/// for, and its length; nothing when XML takes it for no reference (a save then escapes its
/// "&", and the packet's reader gives it back as written).
std::optional<std::pair<std::uint32_t, std::size_t>> xmlReferenceAt(std::string_view text);

inline constexpr std::size_t kMaxSegmentPayload = 65533;
inline constexpr char kXmpSignature[] = "http://ns.adobe.com/xap/1.0/";  // 28 characters

}  // namespace vl
