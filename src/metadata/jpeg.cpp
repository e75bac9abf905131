// The segment container: loading a photo's header, and writing the photo back safely.
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "base/errors.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/replacement_file.h"
#include "metadata/jpeg_internal.h"
#include "metadata/segments.h"

namespace vl {

JpegImage::~JpegImage() {
  lock.releaseBeforeClose();  // closing the descriptor releases it
}

void recordError(JpegImage& image, PhotoFault fault, std::string message) {
  if (fault == PhotoFault::CutShort || !image.recorded) {
    image.recorded = RecordedFault{fault, std::move(message)};
  }
}

void recordWriteError(JpegImage& image, int code) {
  switch (code) {
    case ENOSPC:
    case EDQUOT:
      recordError(image, PhotoFault::DiskFull, "The disk is full");
      break;
    case EACCES:
    case EPERM:
      recordError(image, PhotoFault::WriteRefused, "The photo's folder may not be written");
      break;
    case EROFS:
      recordError(image, PhotoFault::WriteRefused, "The photo is on a read-only disk");
      break;
    default:
      recordError(image, PhotoFault::Other,
                  "The photo cannot be written: " + systemErrorText(code));
  }
}

void raiseFault(PhotoFault fault, std::string message) {
  switch (fault) {
    case PhotoFault::BadValue:
      throw InvalidArgument(std::move(message));
    case PhotoFault::WriteRefused:
      throw WriteRefused(std::move(message));
    case PhotoFault::DiskFull:
      throw DiskFull(std::move(message));
    case PhotoFault::Missing:
      throw NoSuchFile(std::move(message));
    case PhotoFault::CutShort:
    case PhotoFault::Damaged:
    case PhotoFault::Other:
      break;
  }
  throw ProgramError(std::move(message));
}

void jpegNote(int level, const char* fmt, ...) {
  if (level > 0 && lowLevelVerbosity() < level) return;
  char small[512];
  va_list args;
  va_start(args, fmt);
  int n = std::vsnprintf(small, sizeof small, fmt, args);
  va_end(args);
  if (n < 0) return;
  if (static_cast<std::size_t>(n) < sizeof small) {
    writeLog(std::string_view(small, static_cast<std::size_t>(n)));
    return;
  }
  std::string big(static_cast<std::size_t>(n) + 1, '\0');
  va_start(args, fmt);
  std::vsnprintf(big.data(), big.size(), fmt, args);
  va_end(args);
  big.pop_back();
  writeLog(big);
}

void raiseRecorded(JpegImage& image) {
  if (!image.recorded) return;
  RecordedFault fault = std::move(*image.recorded);
  image.recorded.reset();
  raiseFault(fault.fault, std::move(fault.message));
}

void jpegSetVerbosity(int level) {
  setLowLevelVerbosity(level);
}

namespace {

// Most headers (EXIF with its thumbnail, XMP) fit; bigger ones are read on as the walk needs.
constexpr std::size_t kFirstRead = std::size_t{16} * 1024;

/// The file's bytes up to the end of the header, read on demand so that the image data
/// itself is never read while opening.
class HeadReader : public SegmentSource {
 public:
  explicit HeadReader(JpegImage& image) : image_(image) {}

  /// Makes sure bytes [0, end) are in the head (end is at most the file length).
  void ensure(std::size_t end) override {
    auto& head = image_.head;
    if (end <= head.size()) return;
    std::size_t target = std::max({end, head.size() * 2, kFirstRead});
    if (target > image_.fileLength) target = static_cast<std::size_t>(image_.fileLength);
    std::size_t have = head.size();
    head.resize(target, 0);
    while (delivered_ == have && have < target) {
      ssize_t n =
          ::pread(image_.fd.get(), head.data() + have, target - have, static_cast<off_t>(have));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // the rest stays 0, as the file no longer has it
      have += static_cast<std::size_t>(n);
      delivered_ = have;
    }
  }
  std::uint8_t at(std::size_t index) override {
    ensure(index + 1);
    return image_.head[index];
  }
  std::size_t delivered() const { return delivered_; }

 private:
  JpegImage& image_;
  std::size_t delivered_ = 0;
};

using Segment = SegmentRef;

/// Walks the photo's segments up to SOS or EOI; `onSegment` sees each one (and the marker
/// that ends the walk, with length 0). Returns the position just after that marker, or 0
/// with the fault recorded.
std::size_t walkPhotoSegments(JpegImage& image, HeadReader& reader,
                              const std::function<void(const Segment&)>& onSegment) {
  const SegmentWalk walk =
      walkSegments(reader, static_cast<std::size_t>(image.fileLength), [&](const Segment& segment) {
        onSegment(segment);
        return true;
      });
  switch (walk.end) {
    case SegmentWalkEnd::ImageData:
    case SegmentWalkEnd::Stopped:
      break;
    case SegmentWalkEnd::Empty:
      recordError(image, PhotoFault::CutShort, "The file is empty or cut short: not a JPEG photo");
      break;
    case SegmentWalkEnd::NoStartMarker:
      recordError(image, PhotoFault::Damaged,
                  "The file is not a JPEG photo (it has no SOI marker)");
      break;
    case SegmentWalkEnd::NoImageData:
      recordError(image, PhotoFault::Damaged, "The photo is damaged: it has no image data");
      break;
    case SegmentWalkEnd::CutShort:
      recordError(image, PhotoFault::CutShort, "The photo is cut short");
      break;
    case SegmentWalkEnd::BadLength:
      recordError(image, PhotoFault::Damaged,
                  "The photo is damaged: a segment's length is wrong (or the file is cut short)");
      break;
  }
  return walk.position;
}

bool startsWith(const JpegImage& image, const Segment& segment, const char* signature,
                std::size_t signatureLength) {
  return segment.length > signatureLength &&
         std::memcmp(image.head.data() + segment.position, signature, signatureLength) == 0;
}

void classifySegment(JpegImage& image, const Segment& segment) {
  const int code = segment.marker;
  const auto position = static_cast<unsigned long>(segment.position);
  const auto length = static_cast<long>(segment.length);
  if (code >= 0xE0 && code <= 0xEF) {
    jpegNote(2, "Found section APP%d at offset 0x%08lx (length %ld)\n", code - 0xE0, position,
             length);
    if (code != 0xE1) return;
    if (startsWith(image, segment, "Exif\0", 5)) {
      exifLoadSegment(image, segment.position, segment.length);
    } else if (startsWith(image, segment, kXmpSignature, sizeof kXmpSignature)) {
      xmpParseSegment(image, segment.position, segment.length);
    }
  } else if (isStartOfFrame(code)) {
    jpegNote(2, "Found section SOF%d at offset 0x%08lx (length %ld)\n", code - 0xC0, position,
             length);
  } else if (code == 0xFE) {
    jpegNote(2, "Found section COM at offset 0x%08lx (length %ld)\n", position, length);
  } else {
    jpegNote(2, "Found section 0x%02x at offset 0x%08lx (length %ld)\n", code, position, length);
  }
}

}  // namespace

namespace {

/// Records why the photo at `path` cannot be opened (errno `code`).
void recordOpenError(JpegImage& image, const std::string& path, int code) {
  const std::string name = baseName(path);
  switch (code) {
    case ENOENT:
    case ENOTDIR:
      jpegNote(2, "File %s does not exist\n", path.c_str());
      recordError(image, PhotoFault::Missing, "No such photo: " + name);
      break;
    case EACCES:
    case EPERM:
      recordError(image, PhotoFault::WriteRefused, "The photo may not be read: " + name);
      break;
    default:
      recordError(image, PhotoFault::Other,
                  "Cannot open the photo " + name + ": " + systemErrorText(code));
  }
}

/// Opens the photo at `path` and waits for its lock. A save by another program may have put a
/// new file in its place meanwhile; then that one is opened, so that the edit starts from the
/// photo as the last save left it. On failure the reason is recorded in the image.
bool openLocked(JpegImage& image, const std::string& path, struct stat& facts) {
  const bool shared = image.readOnly;
  for (;;) {
    image.lock.release();
    image.fd = UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!image.fd) {
      recordOpenError(image, path, errno);
      return false;
    }
    if (!image.lock.acquire(image.fd.get(), facts, shared)) {
      if (errno == EWOULDBLOCK) {
        recordError(image, PhotoFault::BadValue, "Not a photo file: " + baseName(path));
      } else {
        recordError(image, PhotoFault::Other,
                    "Cannot lock the photo " + baseName(path) + ": " + systemErrorText(errno));
      }
      return false;
    }
    if (!S_ISREG(facts.st_mode)) {
      recordError(image, PhotoFault::BadValue, "Not a photo file: " + baseName(path));
      return false;
    }
    // Replaced meanwhile, by a save that held the lock before us: no longer the photo.
    if (facts.st_nlink == 0) continue;
    struct stat now {};
    if (facts.st_nlink > 1 && ::stat(path.c_str(), &now) == 0 &&
        (now.st_dev != facts.st_dev || now.st_ino != facts.st_ino)) {
      continue;
    }
    image.device = facts.st_dev;
    image.inode = facts.st_ino;
    return true;
  }
}

/// The photo, or an image holding the recorded reason why it cannot be read.
std::unique_ptr<JpegImage> jpegLoad(const std::string& path, JpegAccess access) {
  jpegNote(2, "Trying to load JPEG file %s\n", path.c_str());
  auto image = std::make_unique<JpegImage>();
  image->readOnly = access == JpegAccess::read;
  struct stat facts {};
  if (!openLocked(*image, path, facts)) return image;
  image->fileLength = static_cast<std::uint64_t>(facts.st_size);
  image->fileName = path;
  HeadReader reader(*image);
  try {
    image->endPosition = walkPhotoSegments(*image, reader, [&](const Segment& segment) {
      image->segments.push_back(segment);
      classifySegment(*image, segment);
    });
  } catch (const std::bad_alloc&) {
    recordError(*image, PhotoFault::Other, "Not enough memory to read the photo");
  }
  image->delivered = reader.delivered();
  return image;
}

}  // namespace

JpegHandle jpegOpen(const std::string& path, JpegAccess access) {
  auto image = jpegLoad(path, access);
  raiseRecorded(*image);
  return JpegHandle(std::move(image));
}

JpegHandle::JpegHandle() noexcept = default;
JpegHandle::JpegHandle(std::unique_ptr<JpegImage> image) noexcept : image_(std::move(image)) {}
JpegHandle::JpegHandle(JpegHandle&& other) noexcept = default;
JpegHandle& JpegHandle::operator=(JpegHandle&& other) noexcept = default;
JpegHandle::~JpegHandle() = default;

JpegImage& JpegHandle::operator*() const {
  if (!image_) throw ProgramError("Null jpeg");
  return *image_;
}

void JpegHandle::reset() noexcept {
  image_.reset();
}

void jpegClose(JpegHandle image) noexcept {
  image.reset();
}

namespace {

/// Whether the image holds the lock of the file a save replaces.
bool locksTarget(const JpegImage& image, const std::string& target) {
  struct stat facts {};
  return image.lock.held() && ::stat(target.c_str(), &facts) == 0 && facts.st_dev == image.device &&
         facts.st_ino == image.inode;
}

/// Creates the hidden temporary of a save next to `target`: one name a photo, so that a
/// temporary left by a killed save is found and replaced by the next save that holds the
/// photo. Raises SystemError when it cannot be created.
UniqueFd createTemporary(const JpegImage& image, const std::string& target, std::string& path) {
  const std::string directory = directoryPart(target);
  const std::string name = baseName(target);
  long nameMax = ::pathconf(directory.c_str(), _PC_NAME_MAX);
  if (nameMax <= 0) nameMax = NAME_MAX;
  const auto limit = static_cast<std::size_t>(nameMax);
  auto create = [&](const std::string& candidate) {
    path = candidate;
    return UniqueFd(::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  };
  UniqueFd fd = create(joinPath(directory, temporaryNameFor(name, limit)));
  if (!fd && errno == EEXIST && locksTarget(image, target)) {
    // Left by a save that was killed: saves of this photo take turns, and it is our turn.
    ::unlink(path.c_str());
    fd = create(path);
  }
  for (int attempt = 0; !fd && errno == EEXIST && attempt < 100; ++attempt) {
    // Saving over a photo we do not hold: a name of our own.
    unsigned long long salt = 0;
    if (::getrandom(&salt, sizeof salt, 0) != static_cast<ssize_t>(sizeof salt)) {
      salt = static_cast<unsigned long long>(::getpid()) * 7919u + static_cast<unsigned>(attempt);
    }
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, ".%012llx", salt & 0xFFFFFFFFFFFFull);
    fd = create(joinPath(directory, temporaryNameFor(name + suffix, limit)));
  }
  if (!fd) throwSystemError("open", path);
  return fd;
}

/// Gives the new copy what surrounds the photo `target` replaces: its owner, permissions,
/// extended attributes and ACLs.
void carryPhotoFacts(const std::string& target, int copy) {
  struct stat facts {};
  if (::stat(target.c_str(), &facts) != 0) return;  // a new file
  const std::string problem = carryFileFacts(target, copy);
  if (!problem.empty()) throw ProgramError("The new copy of the photo " + problem);
}

void appendSegment(std::vector<std::uint8_t>& out, int marker, const std::uint8_t* payload,
                   std::size_t length, bool bare) {
  out.push_back(0xFF);
  out.push_back(static_cast<std::uint8_t>(marker));
  if (bare) return;
  out.push_back(static_cast<std::uint8_t>((length + 2) >> 8));
  out.push_back(static_cast<std::uint8_t>((length + 2) & 0xFF));
  // No fill byte after an odd payload: it is legal before a marker, but readers report it
  // as stray data, and a photo must come out as it went in.
  out.insert(out.end(), payload, payload + length);
}

/// The file the save replaces: the path itself, or the file a symbolic link points to.
bool resolveTarget(JpegImage& image, const std::string& path, std::string& target) {
  struct stat facts {};
  if (::lstat(path.c_str(), &facts) != 0) {
    target = path;  // a new file
    return true;
  }
  if (!S_ISLNK(facts.st_mode)) {
    target = path;
    return true;
  }
  const std::unique_ptr<char, void (*)(void*)> resolved(::realpath(path.c_str(), nullptr),
                                                        std::free);
  if (!resolved) {
    recordError(image, PhotoFault::Other,
                "The photo's link leads nowhere: " + systemErrorText(errno));
    return false;
  }
  target = resolved.get();
  return true;
}

bool isJfifHeader(const JpegImage& image, const SegmentRef& segment) {
  if (segment.marker != 0xE0 || segment.length < 5) return false;
  const std::uint8_t* payload = image.head.data() + segment.position;
  return std::memcmp(payload, "JFIF\0", 5) == 0 || std::memcmp(payload, "JFXX\0", 5) == 0;
}

/// Everything before the image data, as it will be written.
bool buildHeader(JpegImage& image, std::vector<std::uint8_t>& out) {
  if (image.delivered < image.head.size()) {
    // The file was shorter than its size when it was read: what we hold is not the photo.
    recordError(image, PhotoFault::Other, "The photo was shortened by another program meanwhile");
    return false;
  }
  out.reserve(image.endPosition + 1024);
  out.push_back(0xFF);
  out.push_back(0xD8);
  // A JFIF header (and its extension) that leads the file stays first: JFIF readers look
  // for it right after SOI. The new segments follow it.
  std::size_t leading = 0;
  while (leading < image.segments.size() && isJfifHeader(image, image.segments[leading])) {
    const auto& segment = image.segments[leading++];
    appendSegment(out, segment.marker, image.head.data() + segment.position, segment.length, false);
  }
  if (image.exif) {
    std::vector<std::uint8_t> block;
    if (!exifEncode(image, block)) return false;
    appendSegment(out, 0xE1, block.data(), block.size(), false);
  }
  const bool newXmp = image.xmp && image.xmpModified;
  if (newXmp) {
    std::string payload;
    if (!xmpSerialise(image, kMaxSegmentPayload, payload)) return false;
    out.push_back(0xFF);
    out.push_back(0xE1);
    out.push_back(static_cast<std::uint8_t>((payload.size() + 2) >> 8));
    out.push_back(static_cast<std::uint8_t>((payload.size() + 2) & 0xFF));
    out.insert(out.end(), payload.begin(), payload.end());
  }
  for (std::size_t i = leading; i < image.segments.size(); ++i) {
    const auto& segment = image.segments[i];
    const bool ends = segment.marker == 0xDA || segment.marker == 0xD9;
    if (!ends && image.exifPosition != 0 && segment.position == image.exifPosition) continue;
    if (!ends && newXmp && image.xmpPosition != 0 && segment.position == image.xmpPosition) {
      continue;
    }
    appendSegment(out, segment.marker, image.head.data() + segment.position, segment.length, ends);
  }
  if (image.endPosition > image.fileLength) {
    recordError(image, PhotoFault::CutShort, "The photo is cut short");
    return false;
  }
  return true;
}

/// Writes the header and the image data of the opened file into a new copy, which then
/// replaces `target`. Raises why it cannot.
void replacePhoto(JpegImage& image, const std::string& target,
                  const std::vector<std::uint8_t>& header) {
  const std::string refusal = writeRefusal(target);
  if (!refusal.empty()) {
    recordError(image, PhotoFault::WriteRefused, "The photo " + refusal);
    return;
  }
  std::string temporaryPath;
  UniqueFd temporary = createTemporary(image, target, temporaryPath);
  ReplacementFile replacement(target, std::move(temporaryPath), std::move(temporary),
                              [&](int copy) { carryPhotoFacts(target, copy); });
  auto bytesOf = [](const std::uint8_t* start, std::size_t count) {
    return std::string_view(reinterpret_cast<const char*>(start), count);
  };
  replacement.write(bytesOf(header.data(), header.size()));
  // The image data and whatever follows it, copied from the file that was opened.
  std::size_t position = image.endPosition;
  if (position < image.delivered) {
    replacement.write(bytesOf(image.head.data() + position, image.delivered - position));
    position = image.delivered;
  }
  if (!replacement.copyFrom(image.fd.get(), position, image.fileLength)) {
    recordError(image, PhotoFault::Other, "The photo was shortened by another program meanwhile");
    return;
  }
  replacement.flush();
  replacement.place();
}

void jpegWriteFile(JpegImage& image, const std::string& path) {
  std::string target;
  if (!resolveTarget(image, path, target)) return;
  std::vector<std::uint8_t> header;
  if (!buildHeader(image, header)) return;
  try {
    replacePhoto(image, target, header);
  } catch (const SystemError& error) {
    recordWriteError(image, error.code());
  } catch (const ProgramError& error) {
    recordError(image, PhotoFault::Other, error.message());
  }
}

}  // namespace

void jpegSave(JpegImage& image, const std::string& path) {
  // Its shared lock lets others read, and an edit must not overwrite what they read.
  if (image.readOnly) throw ProgramError("Opened for reading only");
  jpegNote(2, "saving image to file %s\n", path.c_str());
  try {
    jpegWriteFile(image, path);
  } catch (const std::bad_alloc&) {
    recordError(image, PhotoFault::Other, "Not enough memory to save the photo");
  }
  // The edit is over: the next run waiting for this photo reads what was saved.
  image.lock.release();
  raiseRecorded(image);
}

}  // namespace vl
