// A JPEG photo's place, date and caption, read from and written back into the file itself.
//
// Contract:
// - jpegOpen reads the file only up to the start of the image data (the SOS marker) and
//   decodes its EXIF block (libexif) and its XMP packet (Expat). It keeps the file open so
//   that a save can copy the image data from the very file that was opened.
// - jpegOpen waits for an advisory lock (flock) on the photo, held until the end of its first
//   save (or its release): programs and threads editing one photo take turns, and each edit
//   starts from what the last save left. Different photos never wait for each other. A photo
//   opened for reading only takes the lock shared: readers never wait for one another, only
//   for a save under way; such a photo cannot be saved.
// - Edits live in memory until jpegSave, which writes a complete new file beside the target
//   (same directory, hidden temporary name that fits any name), flushes it to disk and
//   renames it over the target. The new file keeps the old one's owner and group (where the
//   saver may set them), permission bits (never set-id), extended attributes and ACLs. A
//   photo the user may not write, or a write-protected one, is refused. A failed save leaves
//   the target as it was and no temporary behind (and the next save removes one left by a
//   killed save); the image stays open and usable. A symbolic link is kept: the file it
//   points to is replaced.
// - Segments the program does not edit are carried through byte for byte and in order. The
//   EXIF block is encoded anew only when it was edited; the XMP packet only when it was.
// - Failures carry their reason in the user's words, and their kind says whose fault it is:
//   InvalidArgument for a value that cannot be stored (a position off the globe, a date not
//   on the calendar, a caption with control characters or too long for the photo),
//   WriteRefused for a photo that may not be written (or read), NoSuchFile for a missing
//   photo ("No such photo: <name>"), DiskFull ("The disk is full"), and ProgramError for a
//   damaged photo and everything else. "Null jpeg" is a photo that is absent; an absent tag
//   is an absent value, never a failure. A file cut short is reported before the other faults it
//   causes.
// - An image is used by one thread at a time; its handle releases it when it goes (or
//   jpegClose, earlier).
#pragma once

#include <memory>
#include <optional>
#include <string>

namespace vl {

struct JpegImage;

/// Move-only ownership of an open photo: it is released when its handle goes. The entry
/// points below take the photo itself (`*handle`).
class JpegHandle {
 public:
  JpegHandle() noexcept;
  explicit JpegHandle(std::unique_ptr<JpegImage> image) noexcept;
  JpegHandle(JpegHandle&& other) noexcept;
  JpegHandle& operator=(JpegHandle&& other) noexcept;
  ~JpegHandle();

  /// The photo; raises ProgramError "Null jpeg" for an empty handle.
  JpegImage& operator*() const;
  explicit operator bool() const noexcept { return image_ != nullptr; }
  /// Releases the photo now; an empty handle stays empty.
  void reset() noexcept;

 private:
  std::unique_ptr<JpegImage> image_;
};

/// What a photo is opened for.
enum class JpegAccess { read, save };

/// Loads the photo at `path`. Raises why it cannot be opened, or the first problem found in
/// its structure or metadata.
JpegHandle jpegOpen(const std::string& path, JpegAccess access = JpegAccess::save);
/// Writes the photo to `path` (normally the path it was opened from). Raises ProgramError
/// "Opened for reading only" for a photo opened with JpegAccess::read.
void jpegSave(JpegImage& image, const std::string& path);
/// Releases the photo before its handle goes; an empty handle is ignored.
void jpegClose(JpegHandle image) noexcept;
/// Sets the verbosity of the metadata layer's diagnostics (and of the process layer's).
void jpegSetVerbosity(int level);

/// A latitude beyond 90 degrees either way, or a longitude beyond 180 (or NaN), is refused and
/// nothing changes ("Latitude must be a number between -90 and 90"). A coordinate stored as
/// signed rationals is replaced by a standard one.
void jpegSetGPS(JpegImage& image, bool isLongitude, double degrees);
/// Stores the height of the place in metres, negative below sea level (GPSAltitudeRef 1), as
/// GPSAltitude and GPSAltitudeRef. A value that is not a number, or beyond a rational's
/// reach, is refused and nothing changes.
void jpegSetGPSAltitude(JpegImage& image, double metres);
/// Removes GPSAltitude and GPSAltitudeRef, where the photo has them: a new place without a
/// height must not keep the height of the old one.
void jpegRemoveGPSAltitude(JpegImage& image);
/// Stores the UTC moment `time` (seconds since 1970, with a fraction kept to the millisecond)
/// as the receiver's clock: GPSDateStamp "YYYY:MM:DD" and GPSTimeStamp (hours, minutes and
/// seconds). A moment outside the years 1900 to 9999 is refused.
void jpegSetGPSTime(JpegImage& image, double time);
/// The parts of a place a receiver writes besides the position.
enum class GpsPart { altitude, dateStamp, timeStamp };
/// The part as stored, in a text that jpegSetGPSPart takes back to the same value: the
/// altitude as a rational "n/d", with a "-" before it below sea level (GPSAltitudeRef 1);
/// the date stamp as its text; the time stamp as its three rationals "h/d m/d s/d".
/// Nothing when the photo lacks it or holds it in another shape than the standard one.
std::optional<std::string> jpegFindGPSPart(JpegImage& image, GpsPart part);
/// Stores a text of jpegFindGPSPart's form; a blank text removes the part (the altitude
/// with its reference). Any other text is refused and nothing changes ("Bad GPS altitude
/// <text>: ...").
void jpegSetGPSPart(JpegImage& image, GpsPart part, const std::string& text);
/// Removes the photo's place: the whole GPS IFD (the position and whatever else the receiver
/// wrote there, such as altitude and GPS time) leaves the file, its bytes cleared, and
/// nothing else moves. A photo without a place stays as it is. A place set afterwards is
/// written as usual.
void jpegRemoveGPS(JpegImage& image);
/// Stores a date given as "Y:M:D H:M:S" (time optional: noon; nothing after it) as
/// "YYYY:MM:DD HH:MM:SS", in DateTimeOriginal and CreateDate (EXIF DateTimeDigitized), the
/// pair that photo tools read as when the photo was taken; IFD 0's DateTime (its last
/// change) stays. A date that is not on the calendar, or outside the years 1900 to 9999, is
/// refused ("Bad date <text>: ...").
void jpegSetDate(JpegImage& image, const std::string& text);
/// Removes every date of the photo (DateTimeOriginal, CreateDate, IFD 0 DateTime): no tool
/// then reads a date. The zones are a tag of their own (jpegSetZone removes them).
void jpegClearDate(JpegImage& image);
/// Moves the capture date by `amount`, written as a date ("Y:M:D H:M:S", time optional), with
/// a leading "-" to move it back: years and months first (the day kept within the month),
/// then days and time with calendar carry. False (nothing changes) when the photo has no date;
/// refused for an amount or a stored date that cannot be read, or a result outside the years
/// 1900 to 9999.
/// As for a camera clock that was off: DateTimeOriginal, CreateDate and IFD 0's DateTime
/// (where present) each move from their own value; the zones stay.
[[nodiscard]] bool jpegShiftDate(JpegImage& image, const std::string& amount);
/// The zone of the capture date (OffsetTimeOriginal), as stored ("+02:00"); nothing when
/// absent.
std::optional<std::string> jpegFindZone(JpegImage& image);
/// Stores `zone`, written "+HH:MM" or "-HH:MM", as the zone of all three dates
/// (OffsetTime, OffsetTimeOriginal, OffsetTimeDigitized); an empty text removes them. Other
/// texts are refused ("Bad time zone <text>: ...").
void jpegSetZone(JpegImage& image, const std::string& zone);
/// The photo's tags, nothing when absent (most photos of a catalogue lack some tag); other
/// failures raise.
/// Position: signed decimal degrees (South and West negative). Coordinates stored as signed
/// rationals are read as their values; one stored as 0/0 (a receiver without a fix) reads as
/// absent.
std::optional<double> jpegFindGPS(JpegImage& image, bool isLongitude);
/// The capture date as stored (DateTimeOriginal, else IFD 0 DateTime).
std::optional<std::string> jpegFindDate(JpegImage& image);
/// The fraction of a second of the capture date (SubSecTimeOriginal) as stored, its digits
/// ("25" for a quarter); nothing when absent.
std::optional<std::string> jpegFindSubSecond(JpegImage& image);
/// The XMP value of `key` (only "Description"), as the parser delivered it.
std::optional<std::string> jpegFindXMP(JpegImage& image, const std::string& key);
/// A photo's place in words, as photo tools keep it in XMP: photoshop:City, photoshop:State
/// (the region), photoshop:Country and Iptc4xmpCore:CountryCode.
struct PhotoLocation {
  std::string city;
  std::string region;
  std::string country;
  std::string countryCode;
};
/// Replaces the photo's location fields, wherever and however the packet held them (as
/// elements or attributes, under any prefix), with those of `location` that are not empty;
/// the rest of the packet stays. A photo without XMP gets a packet. Refused for text no packet
/// may hold, and for a photo whose packet cannot be read.
void jpegSetLocation(JpegImage& image, const PhotoLocation& location);
/// Stores `value` as the XML character data of `key`. A raw "&", "<" or ">" is escaped on
/// the way in, so that the packet stays well-formed; text that is already escaped is kept.
void jpegSetXMP(JpegImage& image, const std::string& key, const std::string& value);

}  // namespace vl
