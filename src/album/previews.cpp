#include "album/previews.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "album/album.h"
#include "album/catalogue.h"
#include "base/descriptor.h"
#include "base/errors.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/process.h"
#include "base/replacement_file.h"
#include "base/settings.h"
#include "metadata/segments.h"

namespace vl {
namespace {

struct Converter {
  std::string command = "convert";
  bool found = false;
  // Its version text names ImageMagick, whose JPEG reader can decode at a reduced size.
  bool isImageMagick = false;
};

std::once_flag converterSearch;
Converter converter;

struct PreviewKind {
  const char* kind;
  int width;
};
constexpr PreviewKind previewKinds[] = {{"thumb", 100}, {"lores", 800}};

// Runs `candidate -version` with its standard output captured (it must not reach ours,
// which may be a query's reply). Gives whether it exited with status 0, and its output.
bool runVersionQuery(const std::string& candidate, std::string& output) {
  try {
    return executeCapturingOutput(candidate, {candidate, "-version"}, output) == "OK";
  } catch (const SystemError&) {
    return false;
  }
}

bool converterWorks(const std::string& candidate) {
  if (::access(candidate.c_str(), X_OK) != 0) return false;
  std::string output;
  if (!runVersionQuery(candidate, output)) return false;
  converter.command = candidate;
  converter.found = true;
  converter.isImageMagick = output.find("ImageMagick") != std::string::npos;
  return true;
}

void searchConverter() {
  if (converterWorks("convert")) return;
  const char* path = std::getenv("PATH");
  if (!path) return;
  for (const auto& directory : searchPath(path)) {
    if (converterWorks(joinPath(directory, "convert"))) return;
  }
}

// A copy counts only as a file of its own: a link planted under its name is never taken
// for it (and is replaced when the copy is made).
bool isFreshCopy(const std::string& path, double photoTime) {
  struct stat status;
  if (::lstat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return false;
  return photoTime <= modificationTimeOf(status);
}

// The machine's memory that making copies may take: about half of it, shared by every
// album of the process. A converter is started only once its photo's share is free; a
// photo that needs more than the whole takes the whole, alone.
class PreviewMemory {
 public:
  static PreviewMemory& instance() {
    static PreviewMemory memory;
    return memory;
  }
  std::uint64_t acquire(std::uint64_t need) {
    need = std::min(need, total_);
    std::unique_lock guard(lock_);
    freed_.wait(guard, [&] { return free_ >= need; });
    free_ -= need;
    return need;
  }
  void release(std::uint64_t share) {
    {
      std::lock_guard guard(lock_);
      free_ += share;
    }
    freed_.notify_all();
  }

 private:
  PreviewMemory() {
    long pages = ::sysconf(_SC_PHYS_PAGES);
    long pageSize = ::sysconf(_SC_PAGE_SIZE);
    std::uint64_t physical = pages > 0 && pageSize > 0 ? static_cast<std::uint64_t>(pages) *
                                                             static_cast<std::uint64_t>(pageSize)
                                                       : std::uint64_t{4} << 30;
    total_ = free_ = physical / 2;
  }
  std::uint64_t total_;
  std::uint64_t free_;
  std::mutex lock_;
  std::condition_variable freed_;
};

class MemoryShare {
 public:
  explicit MemoryShare(std::uint64_t need) : share_(PreviewMemory::instance().acquire(need)) {}
  MemoryShare(const MemoryShare&) = delete;
  MemoryShare& operator=(const MemoryShare&) = delete;
  ~MemoryShare() { PreviewMemory::instance().release(share_); }
  std::uint64_t bytes() const { return share_; }

 private:
  std::uint64_t share_;
};

// What one photo's copies need when none of its frame can be read: that of a large camera
// photo.
constexpr JpegFrame unknownFrame{8000, 6000, true, 24};

JpegFrame frameOf(int photoFd) {
  std::string head(std::size_t{256} * 1024, '\0');
  ssize_t n;
  do {
    n = ::pread(photoFd, head.data(), head.size(), 0);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return unknownFrame;
  head.resize(static_cast<std::size_t>(n));
  return readJpegFrame(head).value_or(unknownFrame);
}

struct MissingCopy {
  const char* kind;
  int width;
  std::string name;
  std::string path;
  bool made = false;
  std::string failure;  // the converter's result when the copy was not made
};

// The ImageMagick arguments that make the missing copies (at most the two kinds, the
// larger first) from the photo on standard input, writing copy i to descriptor 3 + i.
std::vector<std::string> imageMagickArguments(const std::vector<MissingCopy>& copies,
                                              std::uint64_t memory, bool parallel) {
  std::vector<std::string> arguments{converter.command};
  std::string limit = std::to_string(std::max<std::uint64_t>(memory, std::uint64_t{64} << 20));
  arguments.insert(arguments.end(), {"-limit", "memory", limit, "-limit", "map", limit});
  // Copies made side by side each get one thread, as the processors are already shared
  // out among them.
  if (parallel) arguments.insert(arguments.end(), {"-limit", "thread", "1"});
  // The size hint lets the JPEG reader decode at 1/2 to 1/8 of the size (never below the
  // width asked for), which is most of the work saved. Only the width matters, hence the
  // height of 1.
  arguments.insert(arguments.end(),
                   {"-define", "jpeg:size=" + std::to_string(copies.front().width) + "x1"});
  // An explicit coder: whatever the file holds is read as a JPEG or not at all.
  arguments.insert(arguments.end(), {"jpg:-", "-strip"});
  for (std::size_t i = 0; i < copies.size(); ++i) {
    std::string output = "jpg:fd:" + std::to_string(3 + i);
    std::string geometry = std::to_string(copies[i].width) + "x";
    if (i == 0) {
      arguments.insert(arguments.end(), {"-geometry", geometry});
    } else {
      arguments.insert(arguments.end(), {"-resize", geometry});
    }
    if (i + 1 < copies.size()) {
      arguments.insert(arguments.end(), {"-write", output});
    } else {
      arguments.push_back(output);
    }
  }
  return arguments;
}

// Makes the copies with ImageMagick, noting in each whether it was made.
void makeWithImageMagick(const std::string& directory, const std::string& photo,
                         std::vector<MissingCopy>& copies, bool parallel) {
  std::string photoPath = joinPath(directory, photo);
  UniqueFd input(::open(photoPath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!input) throwSystemError("open", photoPath);
  struct stat status;
  if (::fstat(input.get(), &status) != 0) throwSystemError("fstat", photoPath);
  if (!S_ISREG(status.st_mode)) fail("Cannot create thumbnail. (%s is not a file)", photo);
  std::sort(copies.begin(), copies.end(),
            [](const MissingCopy& a, const MissingCopy& b) { return a.width > b.width; });
  JpegFrame frame = frameOf(input.get());
  MemoryShare memory(previewMemoryNeed(frame, copies.front().width));

  std::vector<std::unique_ptr<ReplacementFile>> outputs;
  std::vector<std::pair<int, int>> descriptors{{input.get(), STDIN_FILENO}};
  for (std::size_t i = 0; i < copies.size(); ++i) {
    outputs.push_back(std::make_unique<ReplacementFile>(copies[i].path));
    descriptors.emplace_back(outputs.back()->fd(), static_cast<int>(3 + i));
  }
  for (const auto& copy : copies) {
    if (debugAt(1)) log("Making fresh thumb %s\n", copy.path);
  }
  std::string result = executeWithDescriptors(
      converter.command, imageMagickArguments(copies, memory.bytes(), parallel), descriptors);
  for (std::size_t i = 0; i < copies.size(); ++i) {
    if (result != "OK" || outputs[i]->empty()) {
      copies[i].failure = result != "OK" ? result : "nothing written";
    } else {
      outputs[i]->place();
      copies[i].made = true;
    }
  }
}

// Makes the copies with another converter, which gets exactly the plain arguments. What
// stood under the copy's name goes first, so that nothing is written through a link and a
// failed run leaves no file.
void makeWithOtherConverter(const std::string& directory, const std::string& photo,
                            std::vector<MissingCopy>& copies) {
  for (auto& copy : copies) {
    ::unlink(copy.path.c_str());
    if (debugAt(1)) log("Making fresh thumb %s\n", copy.path);
    std::string geometry = std::to_string(copy.width) + "x";
    std::string result =
        execute(converter.command,
                {converter.command, "-strip", "-geometry", geometry, photo, copy.name}, directory);
    // A converter that reports a failure may have left half a picture behind: only a
    // success with a file of its own counts.
    struct stat status;
    if (result == "OK" && ::lstat(copy.path.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
        status.st_size > 0) {
      copy.made = true;
      continue;
    }
    ::unlink(copy.path.c_str());
    copy.failure = result != "OK" ? result : "nothing written";
  }
}

// Brings the record's copies up to date; raises the first failure once every copy was
// tried and the record is up to date.
void makePreviewsOf(PhotoRecord& record, const std::string& directory, const std::string& photo,
                    bool make, bool parallel) {
  double photoTime = modificationTime(joinPath(directory, photo));
  std::vector<MissingCopy> missing;
  for (const auto& [kind, width] : previewKinds) {
    std::string name = std::string(kind) + "_" + photo;
    std::string path = joinPath(directory, name);
    if (isFreshCopy(path, photoTime)) {
      if (debugAt(1)) log("Found fresh thumb %s\n", path);
    } else {
      missing.push_back({kind, width, name, path, false, {}});
    }
  }
  std::exception_ptr failure;
  if (make && !missing.empty()) {
    try {
      if (!imageMagickFound()) {
        fail(
            "You cannot create thumbnails because we cannot run ImageMagick from the command "
            "line");
      } else if (converter.isImageMagick) {
        makeWithImageMagick(directory, photo, missing, parallel);
      } else {
        makeWithOtherConverter(directory, photo, missing);
      }
    } catch (...) {
      failure = std::current_exception();
    }
  }
  for (const auto& [kind, width] : previewKinds) {
    std::string name = std::string(kind) + "_" + photo;
    std::string path = joinPath(directory, name);
    auto copy = std::find_if(missing.begin(), missing.end(),
                             [&](const MissingCopy& m) { return m.name == name; });
    bool present = copy == missing.end() || copy->made;
    if (copy != missing.end() && !copy->failure.empty() && !failure) {
      failure =
          std::make_exception_ptr(ProgramError("Cannot create thumbnail. (" + copy->failure + ")"));
    }
    struct stat status;
    if (present && ::lstat(path.c_str(), &status) == 0) {
      record.set(kind, name);
      record.set(std::string(kind) + "size", std::to_string(status.st_size));
    } else {
      record.remove(kind);
      record.remove(std::string(kind) + "size");
    }
  }
  if (failure) std::rethrow_exception(failure);
}

std::string durationText(double seconds) {
  // llround: adding 0.5 and truncating rounds 0.49999999999999994 up.
  auto whole = std::llround(seconds);
  if (whole < 60) return std::to_string(whole) + " s";
  std::string text = std::to_string(whole / 60) + ":";
  long long rest = whole % 60;
  if (rest < 10) text += '0';
  return text + std::to_string(rest);
}

// "<done>/<all> photos, <time> left" on the terminal while previews are being made, and the
// same count in the table of running album work.
class ProgressLine {
 public:
  ProgressLine(std::size_t total, AlbumWork& running)
      : total_(total),
        shown_(total > 0 && statusLineAvailable()),
        start_(std::chrono::steady_clock::now()),
        running_(running) {
    running_.report("previews", 0, total_);
    if (shown_) showStatusLine("0/" + std::to_string(total_) + " photos");
  }
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;
  ~ProgressLine() {
    if (shown_) clearStatusLine();
  }

  void photoDone() {
    std::size_t done = ++done_;
    running_.report("previews", done, total_);
    if (!shown_) return;
    auto now = std::chrono::steady_clock::now();
    std::lock_guard guard(lock_);
    if (done < total_ && now - lastShown_ < std::chrono::milliseconds(100)) return;
    lastShown_ = now;
    double elapsed = std::chrono::duration<double>(now - start_).count();
    double left = elapsed / static_cast<double>(done) * static_cast<double>(total_ - done);
    showStatusLine(std::to_string(done) + "/" + std::to_string(total_) + " photos, " +
                   durationText(left) + " left");
  }

 private:
  std::size_t total_;
  bool shown_;
  std::chrono::steady_clock::time_point start_;
  std::atomic<std::size_t> done_{0};
  std::mutex lock_;
  std::chrono::steady_clock::time_point lastShown_{};
  AlbumWork& running_;
};

}  // namespace

void findImageMagick() {
  std::call_once(converterSearch, searchConverter);
}

const std::string& convertCommand() {
  findImageMagick();
  return converter.command;
}

bool imageMagickFound() {
  findImageMagick();
  return converter.found;
}

void makePreviews(PhotoRecord& record, const std::string& directory, const std::string& photo,
                  bool make) {
  findImageMagick();
  makePreviewsOf(record, directory, photo, make, false);
}

std::size_t makeAlbumThumbnails(CleanupScope& cleanups, const std::string& directory) {
  findImageMagick();
  AlbumLock lock(directory);
  AlbumWork running(directory);
  auto album = getAlbum(cleanups, true, directory);

  struct Task {
    const std::string* photo;
    PhotoRecord* record;
  };
  std::vector<Task> tasks;
  for (auto& [photo, record] : album->photos) {
    if (!record.has("thumb") || !record.has("lores")) tasks.push_back({&photo, &record});
  }
  if (!tasks.empty() && !imageMagickFound()) {
    fail("You cannot create thumbnails because we cannot run ImageMagick from the command line");
  }
  // The photos' copies are independent of each other: they are made side by side, each
  // worker taking the next photo. A photo whose copies cannot be made is only logged.
  unsigned workers = static_cast<unsigned>(
      std::min<std::size_t>(processorCount(), std::max<std::size_t>(tasks.size(), 1)));
  bool parallel = workers > 1;
  ProgressLine progress(tasks.size(), running);
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (;;) {
      std::size_t index = next++;
      if (index >= tasks.size()) return;
      Task& task = tasks[index];
      try {
        makePreviewsOf(*task.record, directory, *task.photo, true, parallel);
      } catch (const std::exception& error) {
        log("Cannot make the previews of %s: %a\n", joinPath(directory, *task.photo), error);
      }
      progress.photoDone();
    }
  };
  if (parallel) {
    std::vector<std::jthread> threads;
    threads.reserve(workers);
    for (unsigned i = 0; i < workers; ++i) threads.emplace_back(work);
  } else {
    work();
  }
  writeCatalogue(cleanups, directory, *album);
  std::size_t incomplete = 0;
  for (const auto& [photo, record] : album->photos) {
    if (record.has("tagerror") || !record.has("thumb") || !record.has("lores")) ++incomplete;
  }
  return incomplete;
}

void touchPreviews(const std::string& directory, const std::string& photo) {
  for (const char* kind : {"lores", "thumb"}) {
    std::string path = joinPath(directory, std::string(kind) + "_" + photo);
    // Only a copy of its own: the time of whatever a planted link points to stays.
    struct stat status;
    if (::lstat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode)) {
      ::utimensat(AT_FDCWD, path.c_str(), nullptr, AT_SYMLINK_NOFOLLOW);
    }
  }
}

std::optional<JpegFrame> readJpegFrame(std::string_view head) {
  std::optional<SegmentRef> frameSegment;
  walkSegments(head, [&](const SegmentRef& segment) {
    if (!isStartOfFrame(segment.marker)) return true;
    frameSegment = segment;
    return false;
  });
  // Precision, height, width, component count, then three bytes a component.
  if (!frameSegment || frameSegment->length < 6) return std::nullopt;
  std::string_view frame = head.substr(frameSegment->position, frameSegment->length);
  auto frameByte = [&](std::size_t i) { return static_cast<unsigned char>(frame[i]); };
  JpegFrame result;
  result.height = static_cast<std::uint32_t>(frameByte(1) << 8 | frameByte(2));
  result.width = static_cast<std::uint32_t>(frameByte(3) << 8 | frameByte(4));
  result.progressive = (frameSegment->marker & 0x03) == 0x02;
  std::size_t components = frameByte(5);
  if (components == 0 || frame.size() < 6 + 3 * components) return std::nullopt;
  unsigned maxH = 1, maxV = 1;
  for (std::size_t i = 0; i < components; ++i) {
    unsigned sampling = frameByte(6 + 3 * i + 1);
    maxH = std::max(maxH, sampling >> 4);
    maxV = std::max(maxV, sampling & 0x0F);
  }
  for (std::size_t i = 0; i < components; ++i) {
    unsigned sampling = frameByte(6 + 3 * i + 1);
    result.coefficientEighths +=
        8 * std::max(1u, sampling >> 4) * std::max(1u, sampling & 0x0F) / (maxH * maxV);
  }
  return result;
}

std::uint64_t previewMemoryNeed(const JpegFrame& frame, int width) {
  // What ImageMagick itself takes, whatever the photo.
  constexpr std::uint64_t base = std::uint64_t{32} << 20;
  std::uint64_t pixels = std::uint64_t{frame.width} * frame.height;
  // The reader decodes at eighths: the smallest of 1/8 ... 8/8 that keeps the width.
  std::uint64_t denominator =
      width > 0 ? std::max<std::uint64_t>(1, frame.width / static_cast<std::uint64_t>(width)) : 1;
  std::uint64_t eighths = std::max<std::uint64_t>(1, (8 + denominator - 1) / denominator);
  std::uint64_t decoded = pixels * eighths * eighths / 64;
  // Eight bytes a pixel in ImageMagick's cache, and as much again while resizing.
  std::uint64_t need = base + decoded * 16;
  // A progressive photo's decoder holds all its coefficients, two bytes each, at full size.
  if (frame.progressive) need += pixels * frame.coefficientEighths / 8 * 2;
  return need;
}

}  // namespace vl
