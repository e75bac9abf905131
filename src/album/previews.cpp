#include "album/previews.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "album/album.h"
#include "album/catalogue.h"
#include "control/descriptor.h"
#include "control/errors.h"
#include "control/log.h"
#include "control/paths.h"
#include "control/process.h"
#include "control/settings.h"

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
  std::string_view rest(path);
  for (;;) {
    auto separator = rest.find(':');
    if (converterWorks(joinPath(rest.substr(0, separator), "convert"))) return;
    if (separator == std::string_view::npos) return;
    rest.remove_prefix(separator + 1);
  }
}

struct FileFacts {
  bool exists = false;
  double modified = 0;
  std::int64_t size = 0;
  ino_t inode = 0;
};

FileFacts factsOf(const std::string& path) {
  FileFacts facts;
  struct stat status;
  if (::stat(path.c_str(), &status) != 0) return facts;
  facts.exists = true;
  facts.modified = static_cast<double>(status.st_mtim.tv_sec) +
                   static_cast<double>(status.st_mtim.tv_nsec) * 1e-9;
  facts.size = status.st_size;
  facts.inode = status.st_ino;
  return facts;
}

std::vector<std::string> converterArguments(const std::string& photo, const std::string& preview,
                                            int width, bool parallel) {
  std::string geometry = std::to_string(width) + "x";
  std::vector<std::string> arguments{converter.command};
  if (converter.isImageMagick) {
    // ImageMagick decodes a JPEG at 1/2, 1/4 or 1/8 of its size when told the size it is
    // needed at (never below it), which is most of the work saved. Copies made side by side
    // each get one thread, as the processors are already shared out among them.
    if (parallel) arguments.insert(arguments.end(), {"-limit", "thread", "1"});
    std::string size = std::to_string(width) + "x" + std::to_string(width);
    arguments.insert(arguments.end(), {"-define", "jpeg:size=" + size});
  }
  arguments.insert(arguments.end(), {"-strip", "-geometry", geometry, photo, preview});
  return arguments;
}

void makePreviewsOf(PhotoRecord& record, const std::string& directory, const std::string& photo,
                    bool make, bool parallel) {
  double photoTime = modificationTime(joinPath(directory, photo));
  for (const auto& [kind, width] : previewKinds) {
    std::string name = std::string(kind) + "_" + photo;
    std::string path = joinPath(directory, name);
    FileFacts before = factsOf(path);
    bool present = false;
    if (before.exists && photoTime <= before.modified) {
      if (debugAt(1)) log("Found fresh thumb %s\n", path);
      present = true;
    } else if (make) {
      if (!imageMagickFound()) {
        fail(
            "You cannot create thumbnails because we cannot run ImageMagick from the command "
            "line");
      }
      if (debugAt(1)) log("Making fresh thumb %s\n", path);
      std::string result =
          execute(converter.command, converterArguments(photo, name, width, parallel), directory);
      // A stale copy that the run left as it was is no fresh copy.
      FileFacts after = factsOf(path);
      bool written = after.exists && (!before.exists || after.modified != before.modified ||
                                      after.size != before.size || after.inode != before.inode);
      if (!written) fail("Cannot create thumbnail. (%s)", result);
      present = true;
    }
    if (present) {
      record.set(kind, name);
      record.set(std::string(kind) + "size", std::to_string(fileSize(path)));
    } else {
      record.remove(kind);
      record.remove(std::string(kind) + "size");
    }
  }
}

std::string durationText(double seconds) {
  auto whole = static_cast<long long>(seconds + 0.5);
  if (whole < 60) return std::to_string(whole) + " s";
  std::string text = std::to_string(whole / 60) + ":";
  long long rest = whole % 60;
  if (rest < 10) text += '0';
  return text + std::to_string(rest);
}

// "<done>/<all> photos, <time> left" on the terminal while previews are being made.
class ProgressLine {
 public:
  explicit ProgressLine(std::size_t total)
      : total_(total),
        shown_(total > 0 && statusLineAvailable()),
        start_(std::chrono::steady_clock::now()) {
    if (shown_) showStatusLine("0/" + std::to_string(total_) + " photos");
  }
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;
  ~ProgressLine() {
    if (shown_) clearStatusLine();
  }

  void photoDone() {
    std::size_t done = ++done_;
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

unsigned processorCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<unsigned>(count);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

void makePreviews(PhotoRecord& record, const std::string& directory, const std::string& photo,
                  bool make) {
  findImageMagick();
  makePreviewsOf(record, directory, photo, make, false);
}

void makeAlbumThumbnails(CleanupScope& connection, const std::string& directory) {
  findImageMagick();
  AlbumLock lock(directory);
  auto album = getAlbum(connection, true, directory);

  struct Task {
    const std::string* photo;
    PhotoRecord* record;
  };
  std::vector<Task> tasks;
  std::size_t toMake = 0;
  for (auto& [photo, record] : album->photos) {
    tasks.push_back({&photo, &record});
    if (!record.has("thumb") || !record.has("lores")) ++toMake;
  }
  // The photos' copies are independent of each other: they are made side by side, each
  // worker taking the next photo, and the first failure stops the handing out.
  unsigned workers = static_cast<unsigned>(
      std::min<std::size_t>(processorCount(), std::max<std::size_t>(toMake, 1)));
  bool parallel = workers > 1;
  ProgressLine progress(toMake);
  std::atomic<std::size_t> next{0};
  std::atomic<bool> stop{false};
  std::mutex failureLock;
  std::exception_ptr failure;
  auto work = [&] {
    for (;;) {
      if (stop) return;
      std::size_t index = next++;
      if (index >= tasks.size()) return;
      Task& task = tasks[index];
      bool counted = !task.record->has("thumb") || !task.record->has("lores");
      try {
        makePreviewsOf(*task.record, directory, *task.photo, true, parallel);
      } catch (...) {
        std::lock_guard guard(failureLock);
        if (!failure) failure = std::current_exception();
        stop = true;
        return;
      }
      if (counted) progress.photoDone();
    }
  };
  if (parallel) {
    std::vector<std::jthread> threads;
    threads.reserve(workers);
    for (unsigned i = 0; i < workers; ++i) threads.emplace_back(work);
  } else {
    work();
  }
  if (failure) std::rethrow_exception(failure);
  writeCatalogue(connection, directory, *album);
}

void touchPreviews(const std::string& directory, const std::string& photo) {
  for (const char* kind : {"lores", "thumb"}) {
    std::string path = joinPath(directory, std::string(kind) + "_" + photo);
    if (fileExists(path)) ::utimensat(AT_FDCWD, path.c_str(), nullptr, 0);
  }
}

}  // namespace vl
