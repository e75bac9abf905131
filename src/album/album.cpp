#include "album/album.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <set>

#include "album/catalogue.h"
#include "album/photo_tags.h"
#include "album/previews.h"
#include "base/errors.h"
#include "base/format.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/replacement_file.h"
#include "base/settings.h"
#include "base/text.h"

namespace vl {
namespace {

// The process-wide table of rebuilt albums, and the per-directory album locks. Each access
// to either is made under tableLock; the album locks themselves are never removed.
std::mutex tableLock;
std::map<std::string, std::shared_ptr<Album>> albums;
std::map<std::string, std::shared_ptr<std::recursive_mutex>> albumLocks;

// The table and the locks know a directory by its resolved path, so that every spelling of
// it ("d", "d/", "./d") is one album; one that cannot be resolved is known as spelled.
std::string albumKey(const std::string& directory) {
  char resolved[PATH_MAX];
  if (::realpath(directory.c_str(), resolved)) return resolved;
  return directory;
}

std::shared_ptr<Album> keptAlbum(const std::string& key) {
  std::lock_guard guard(tableLock);
  auto found = albums.find(key);
  return found == albums.end() ? nullptr : found->second;
}

// Which catalogue file a kept album is: a rename-replace by another process always gives a
// new inode, and size and time tell a rewrite in place.
struct CatalogueStamp {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  long long modified = 0;
  bool operator==(const CatalogueStamp&) const = default;
};

std::optional<CatalogueStamp> catalogueStampOf(const std::string& directory) {
  struct stat facts;
  if (::stat(joinPath(directory, "photocatalogue.js").c_str(), &facts) != 0) return std::nullopt;
  return CatalogueStamp{facts.st_dev, facts.st_ino, facts.st_size,
                        facts.st_mtim.tv_sec * 1000000000LL + facts.st_mtim.tv_nsec};
}

// The catalogue file as this process last read or wrote it, by album key; under tableLock.
std::map<std::string, std::optional<CatalogueStamp>> catalogueStamps;

void noteCatalogue(const std::string& key, std::optional<CatalogueStamp> stamp) {
  std::lock_guard guard(tableLock);
  catalogueStamps[key] = stamp;
}

// The kept album while its catalogue file is the one this process last read or wrote;
// after another process replaced the file, none, so that it is read again.
std::shared_ptr<Album> currentKeptAlbum(const std::string& key, const std::string& directory) {
  std::shared_ptr<Album> album = keptAlbum(key);
  if (!album) return nullptr;
  auto now = catalogueStampOf(directory);
  std::lock_guard guard(tableLock);
  auto noted = catalogueStamps.find(key);
  if (noted != catalogueStamps.end() && noted->second == now) return album;
  if (debugAt(1)) log("The catalogue of %s was changed by another process\n", directory);
  return nullptr;
}

// The directories whose leftovers of killed runs this process has cleared; under tableLock.
std::set<std::string> clearedDirectories;

// A run killed while writing leaves its temporaries (catalogue, previews); the first write
// of this process in the folder removes those of processes that are gone.
void clearLeftoversOnce(const std::string& key, const std::string& directory) {
  {
    std::lock_guard guard(tableLock);
    if (!clearedDirectories.insert(key).second) return;
  }
  try {
    std::size_t removed = removeStaleTemporaries(directory);
    if (removed > 0) log("Removed %d temporary files of killed runs in %s\n", removed, directory);
  } catch (const std::exception& error) {
    log("Cannot look for temporary files of killed runs in %s: %a\n", directory, error);
  }
}

}  // namespace

// One update of a record, waiting for the rewrite that stores it. `done` is under the
// queue's lock; `failure` is set by the writing thread before it marks the update done.
struct PendingUpdate {
  std::string photo;
  std::map<std::string, std::string> attributes;
  bool done = false;
  std::exception_ptr failure;
};

// The updates of one album waiting for a rewrite. While one thread writes, the updates that
// arrive gather here, and the next rewrite stores them all at once: a write costs one
// catalogue rewrite however many wait, as a database groups its commits.
struct UpdateQueue {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<std::shared_ptr<PendingUpdate>> pending;
  bool writing = false;
  // Updates announced by a ComingUpdate and not queued yet.
  int coming = 0;
};

namespace {

// By album key, under tableLock; never removed, as connection threads may wait in them.
std::map<std::string, std::shared_ptr<UpdateQueue>> updateQueues;

std::shared_ptr<UpdateQueue> updateQueueOf(const std::string& key) {
  std::lock_guard guard(tableLock);
  auto& slot = updateQueues[key];
  if (!slot) slot = std::make_shared<UpdateQueue>();
  return slot;
}

// How long a rewrite waits for updates whose photos are being saved: about the time of a
// save, so that a write of a large album is not paid once for each, and short enough that
// a slow save does not hold the others back for long.
constexpr auto comingWait = std::chrono::milliseconds(20);

// Which directories this thread holds the catalogue file lock of, with its depth.
thread_local std::map<std::string, int> heldCatalogueLocks;

void keepAlbum(const std::string& key, std::shared_ptr<Album> album) {
  std::lock_guard guard(tableLock);
  albums[key] = std::move(album);
}

// The attributes a rebuild makes from the photo itself; every other one was stored through
// the server and is carried over.
bool isOwnAttribute(const std::string& name) {
  static const std::set<std::string> own{"photo",    "large",     "largesize",   "largemodtime",
                                         "thumb",    "thumbsize", "lores",       "loressize",
                                         "Latitude", "Longitude", "Description", "DateTimeOriginal",
                                         "tagerror"};
  return own.contains(name) || name == "OffsetTimeOriginal";
}

// A failure as a record holds it: the message alone, or the printed error.
std::string failureText(const std::exception& error) {
  std::string text;
  if (const auto* message = dynamic_cast<const MessageError*>(&error)) {
    text = message->message();
  } else {
    text = describeError(error);
  }
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// The album of the directory's catalogue file, or a new one when there is none. A rebuild
// does not need the old file: when it cannot be read, it is kept beside as
// "photocatalogue.js.broken" and the album is built from the folder alone.
std::shared_ptr<Album> loadAlbum(CleanupScope& cleanups, bool rescan, const std::string& directory,
                                 bool& isNew) {
  std::string cataloguePath = joinPath(directory, "photocatalogue.js");
  isNew = false;
  // Noted before the read: a file replaced in between is newer than its note, and is
  // only read once more.
  auto stamp = catalogueStampOf(directory);
  if (!stamp) {
    isNew = true;
    return std::make_shared<Album>();
  }
  try {
    auto album = std::make_shared<Album>(readCatalogueFile(cleanups, cataloguePath));
    noteCatalogue(albumKey(directory), stamp);
    return album;
  } catch (const Error& error) {
    if (!rescan) throw;
    std::string kept = cataloguePath + ".broken";
    if (::rename(cataloguePath.c_str(), kept.c_str()) != 0) throwSystemError("rename", kept);
    log("Cannot read %s (%a); kept it as %s and rebuilding the album from the folder\n",
        cataloguePath, error, kept);
    return std::make_shared<Album>();
  }
}

// One photo's record as a rebuild makes it. A photo that cannot be read stays in the album,
// with its failure in "tagerror" instead of its tags.
void refreshRecord(bool rescan, const std::string& directory, const std::string& name,
                   PhotoRecord& record) {
  std::string path = joinPath(directory, name);
  try {
    record.set("largesize", std::to_string(fileSize(path)));
    if (debugAt(1)) log("Erasing data for fresh %s\n", name);
    record.remove("Description");
    record.set("largemodtime", modificationTimeText(modificationTime(path)));
    if (rescan) {
      // Each photo is closed as soon as its tags are in the record: a rebuild of thousands
      // of photos must not hold them all open until the whole work ends.
      loadTagsIntoRecord(path, record);
    }
    makePreviews(record, directory, name, false);
  } catch (const std::exception& error) {
    for (const char* tag :
         {"Description", "DateTimeOriginal", "OffsetTimeOriginal", "Longitude", "Latitude"}) {
      record.remove(tag);
    }
    record.set("tagerror", failureText(error));
    log("Cannot read the tags of %s: %a\n", path, error);
  }
}

}  // namespace

PhotoRecord* PhotoTable::find(const std::string& name) {
  auto [first, last] = entries_.equal_range(name);
  if (first == last) return nullptr;
  return &std::prev(last)->second;
}

const PhotoRecord* PhotoTable::find(const std::string& name) const {
  auto [first, last] = entries_.equal_range(name);
  if (first == last) return nullptr;
  return &std::prev(last)->second;
}

PhotoRecord& PhotoTable::replace(const std::string& name, PhotoRecord record) {
  entries_.erase(name);
  stamp_ = PhotoRecord::freshStamp();
  return entries_.emplace(name, std::move(record))->second;
}

PhotoRecord& PhotoTable::add(const std::string& name, PhotoRecord record) {
  stamp_ = PhotoRecord::freshStamp();
  return entries_.emplace(name, std::move(record))->second;
}

std::vector<std::string> PhotoTable::names() const {
  std::vector<std::string> result;
  result.reserve(entries_.size());
  for (const auto& entry : entries_) result.push_back(entry.first);
  return result;
}

AlbumLock::AlbumLock(const std::string& directory) {
  std::string key = albumKey(directory);
  {
    std::lock_guard guard(tableLock);
    auto& slot = albumLocks[key];
    if (!slot) slot = std::make_shared<std::recursive_mutex>();
    mutex_ = slot;
  }
  lock_ = std::unique_lock(*mutex_);
}

std::string modificationTimeText(double seconds) {
  char text[64];
  std::snprintf(text, sizeof text, "%.1f", seconds);
  return text;
}

std::vector<std::string> listPhotos(const std::string& directory) {
  std::vector<std::string> names;
  try {
    DirectoryListing listing(directory);
    std::string name;
    while (listing.next(name)) {
      std::string extension = lowerCase(fileExtension(name));
      if (extension != "jpg" && extension != "jpeg") continue;
      if (name.starts_with("thumb_") || name.starts_with("lores_")) continue;
      names.push_back(name);
    }
  } catch (const SystemError&) {
    throw NoSuchFile(format("Cannot open local directory %s", directory));
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The album work running in this process, by resolved directory, for the album page's
// progress bar. Guarded by its own lock.
std::mutex workLock;
std::map<std::string, AlbumProgress> runningWork;

std::optional<AlbumProgress> albumProgress(const std::string& directory) {
  std::string key = albumKey(directory);
  std::lock_guard guard(workLock);
  auto found = runningWork.find(key);
  if (found == runningWork.end()) return std::nullopt;
  return found->second;
}

AlbumWork::AlbumWork(const std::string& directory) : key_(albumKey(directory)) {
  std::lock_guard guard(workLock);
  outermost_ = runningWork.try_emplace(key_).second;
}

AlbumWork::~AlbumWork() {
  if (!outermost_) return;
  std::lock_guard guard(workLock);
  runningWork.erase(key_);
}

void AlbumWork::report(const std::string& stage, std::size_t done, std::size_t total) {
  std::lock_guard guard(workLock);
  AlbumProgress& progress = runningWork[key_];
  bool sameStage = progress.stage == stage && progress.total == total;
  progress.done = sameStage ? std::max(progress.done, done) : done;
  progress.stage = stage;
  progress.total = total;
}

std::shared_ptr<Album> getAlbum(CleanupScope& cleanups, bool rescan, const std::string& directory) {
  AlbumLock lock(directory);
  std::string key = albumKey(directory);
  std::shared_ptr<Album> old = currentKeptAlbum(key, directory);
  bool isNew = false;
  if (!old) {
    old = loadAlbum(cleanups, rescan, directory, isNew);
    if (!isNew && !rescan) keepAlbum(key, old);
  }
  if (!isNew && !rescan) return old;
  // A read-only run answers from the catalogue as it stands; a rebuild would write it.
  if (settings().readOnly) fail("This album is read-only");

  AlbumWork work(directory);
  // The rebuild makes a new album: the table and the catalogue file keep the old one until
  // the new one is complete and written.
  auto album = std::make_shared<Album>();
  album->variables = old->variables;
  if (debugAt(1)) log("Listing photos in directory %s\n", directory);
  const std::vector<std::string> names = listPhotos(directory);
  // A folder is made into an album only for its photos: any other folder (the user's home,
  // a web site, "/") is left exactly as it is. An album already made keeps working when its
  // photos are gone.
  if (isNew && names.empty()) {
    throw NoPhotosError(
        format("No photos in %s: only a folder with JPEG photos is made into "
               "an album",
               directory));
  }
  std::size_t done = 0;
  work.report("reading", done, names.size());
  for (const auto& name : names) {
    PhotoRecord fresh;
    if (const PhotoRecord* before = old->photos.find(name)) {
      for (const auto& [attribute, value] : before->attributes()) {
        if (!isOwnAttribute(attribute)) fresh.set(attribute, value);
      }
    }
    fresh.set("photo", name);
    fresh.set("large", name);
    PhotoRecord& record = album->photos.replace(name, std::move(fresh));
    if (debugAt(1)) log("Creating data for %s\n", name);
    refreshRecord(rescan, directory, name, record);
    work.report("reading", ++done, names.size());
  }
  writeCatalogue(cleanups, directory, *album);
  keepAlbum(key, album);
  return album;
}

std::shared_ptr<Album> existingAlbum(CleanupScope& cleanups, const std::string& directory) {
  AlbumLock lock(directory);
  std::string key = albumKey(directory);
  if (std::shared_ptr<Album> kept = currentKeptAlbum(key, directory)) return kept;
  bool isNew = false;
  std::shared_ptr<Album> album = loadAlbum(cleanups, false, directory, isNew);
  if (isNew) return nullptr;
  keepAlbum(key, album);
  return album;
}

namespace {

void failedUpdate(PendingUpdate& update, std::exception_ptr failure) {
  if (!update.failure) update.failure = std::move(failure);
}

// Stores a batch of updates with one rewrite, applied to the catalogue as it is on disk.
// Each update's own failure (no such photo) is its own; a failed rewrite fails them all.
void storeUpdates(CleanupScope& cleanups, const std::string& directory,
                  const std::vector<std::shared_ptr<PendingUpdate>>& batch) {
  try {
    if (debugAt(1))
      log("Storing %d record updates with one rewrite in %s\n", batch.size(), directory);
    AlbumLock lock(directory);
    CatalogueWriteLock fileLock(directory);
    auto album = getAlbum(cleanups, false, directory);
    bool changed = false;
    for (const auto& update : batch) {
      PhotoRecord* record = album->photos.find(update->photo);
      if (!record) {
        try {
          fail("Cannot find data for %s in %s\n", update->photo, directory);
        } catch (...) {
          failedUpdate(*update, std::current_exception());
        }
        continue;
      }
      for (const auto& [name, value] : update->attributes) {
        // A photo without a place has no position in its record, as a scan leaves it.
        if (value.empty() && (name == "Latitude" || name == "Longitude")) {
          record->remove(name);
        } else {
          record->set(name, value);
        }
      }
      changed = true;
    }
    if (changed) writeCatalogue(cleanups, directory, *album);
  } catch (...) {
    for (const auto& update : batch) failedUpdate(*update, std::current_exception());
  }
}

}  // namespace

ComingUpdate::ComingUpdate(const std::string& directory)
    : queue_(updateQueueOf(albumKey(directory))) {
  std::lock_guard guard(queue_->lock);
  ++queue_->coming;
}

ComingUpdate::~ComingUpdate() {
  if (arrived_) return;
  std::lock_guard guard(queue_->lock);
  --queue_->coming;
  queue_->changed.notify_all();
}

namespace {

std::shared_ptr<PendingUpdate> pendingUpdate(const std::string& photo,
                                             const std::map<std::string, std::string>& attributes) {
  auto update = std::make_shared<PendingUpdate>();
  update->photo = photo;
  for (const auto& [name, value] : attributes) {
    // A name that cannot stand bare would make the whole catalogue unreadable.
    if (!isCatalogueName(name)) {
      log("Ignoring attribute %s that the catalogue cannot hold\n", name);
      continue;
    }
    update->attributes[name] = value;
  }
  return update;
}

// Returns once a rewrite has stored all of `updates`, queued already (this thread's own
// rewrite or another's). `guard` holds the queue's lock.
void awaitStored(CleanupScope& cleanups, const std::string& directory,
                 const std::shared_ptr<UpdateQueue>& queue, std::unique_lock<std::mutex>& guard,
                 const std::vector<std::shared_ptr<PendingUpdate>>& updates) {
  const auto allDone = [&] {
    return std::all_of(updates.begin(), updates.end(), [](const auto& u) { return u->done; });
  };
  for (;;) {
    queue->changed.wait(guard, [&] { return allDone() || !queue->writing; });
    if (allDone()) break;
    // No rewrite runs and this update waits: this thread writes for every waiting one,
    // and for those whose photos are being saved this very moment, if they come soon.
    queue->writing = true;
    queue->changed.wait_for(guard, comingWait, [&] { return queue->coming == 0; });
    auto batch = std::exchange(queue->pending, {});
    guard.unlock();
    storeUpdates(cleanups, directory, batch);
    guard.lock();
    // Marked under the lock, which the waiting threads read it under.
    for (const auto& stored : batch) stored->done = true;
    queue->writing = false;
    queue->changed.notify_all();
  }
}

// Queues the updates and returns once a rewrite has stored them all.
void storeQueued(CleanupScope& cleanups, const std::string& directory,
                 const std::vector<std::shared_ptr<PendingUpdate>>& updates, ComingUpdate* coming,
                 bool& arrived) {
  auto queue = updateQueueOf(albumKey(directory));
  std::unique_lock guard(queue->lock);
  queue->pending.insert(queue->pending.end(), updates.begin(), updates.end());
  if (coming && !arrived) {
    arrived = true;
    --queue->coming;
    queue->changed.notify_all();
  }
  awaitStored(cleanups, directory, queue, guard, updates);
}

}  // namespace

RecordUpdateBatch::RecordUpdateBatch(const std::string& directory)
    : directory_(directory), queue_(updateQueueOf(albumKey(directory))) {}

RecordUpdateBatch::~RecordUpdateBatch() = default;

void RecordUpdateBatch::add(const std::string& photo,
                            const std::map<std::string, std::string>& attributes) {
  // A read-only run stores nothing: the catalogue on disk stays as it is.
  if (settings().readOnly) return;
  auto update = pendingUpdate(photo, attributes);
  std::lock_guard guard(queue_->lock);
  queue_->pending.push_back(update);
  added_.push_back(std::move(update));
}

std::map<std::string, std::exception_ptr> RecordUpdateBatch::store(CleanupScope& cleanups) {
  std::vector<std::shared_ptr<PendingUpdate>> added;
  {
    std::unique_lock guard(queue_->lock);
    added = added_;
    if (!added.empty()) awaitStored(cleanups, directory_, queue_, guard, added);
  }
  std::map<std::string, std::exception_ptr> failures;
  for (const auto& update : added) {
    if (update->failure) failures.emplace(update->photo, update->failure);
  }
  return failures;
}

void updatePhotoRecord(CleanupScope& cleanups, const std::string& directory,
                       const std::string& photo,
                       const std::map<std::string, std::string>& attributes, ComingUpdate* coming) {
  auto update = pendingUpdate(photo, attributes);
  // A read-only run stores nothing: the catalogue on disk stays as it is.
  if (settings().readOnly) return;
  bool unused = false;
  storeQueued(cleanups, directory, {update}, coming, coming ? coming->arrived_ : unused);
  if (update->failure) std::rethrow_exception(update->failure);
}

std::map<std::string, std::exception_ptr> updatePhotoRecords(CleanupScope& cleanups,
                                                             const std::string& directory,
                                                             const RecordUpdates& updates) {
  std::vector<std::shared_ptr<PendingUpdate>> pending;
  for (const auto& [photo, attributes] : updates)
    pending.push_back(pendingUpdate(photo, attributes));
  std::map<std::string, std::exception_ptr> failures;
  if (settings().readOnly || pending.empty()) return failures;
  bool arrived = false;
  storeQueued(cleanups, directory, pending, nullptr, arrived);
  for (const auto& update : pending) {
    if (update->failure) failures.emplace(update->photo, update->failure);
  }
  return failures;
}

CatalogueWriteLock::CatalogueWriteLock(const std::string& directory) : key_(albumKey(directory)) {
  if (heldCatalogueLocks[key_]++ > 0) return;
  fd_ = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd_ < 0) {
    if (debugAt(1)) log("Cannot open %s to lock it; writing without the lock\n", directory);
  } else {
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      log("Cannot lock %s; writing without the lock\n", directory);
      break;
    }
  }
  clearLeftoversOnce(key_, directory);
}

CatalogueWriteLock::~CatalogueWriteLock() {
  if (--heldCatalogueLocks[key_] > 0) return;
  heldCatalogueLocks.erase(key_);
  if (fd_ >= 0) ::close(fd_);  // which releases the lock
}

void noteCatalogueWritten(const std::string& directory) {
  noteCatalogue(albumKey(directory), catalogueStampOf(directory));
}

void forgetAlbum(const std::string& directory) {
  std::string key = albumKey(directory);
  std::lock_guard guard(tableLock);
  albums.erase(key);
}

bool albumIsKept(const std::string& directory) {
  return keptAlbum(albumKey(directory)) != nullptr;
}

}  // namespace vl
