// Albums: a directory of JPEG photos seen as one record per photo plus the header variables
// of its catalogue file, and the process-wide table of the albums rebuilt by this process.
//
// Album work on one directory must not overlap: whoever uses an album across several calls
// (look it up, change it, write its catalogue) holds an AlbumLock for the directory for the
// whole sequence. Every operation here takes that lock itself, and it is re-entrant, so
// holding it around them is always safe.
//
// Other processes (the server, the command line, every run of a published album's script)
// share the album's catalogue: each catalogue write holds a CatalogueWriteLock, and an album
// kept in this process is read again when another process has replaced its catalogue.
#pragma once

#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "album/photo_record.h"
#include "base/cleanup_scope.h"
#include "base/errors.h"

namespace vl {

/// The photos of an album by file name. A catalogue that lists one photo twice keeps both
/// entries: look-ups see the later one, and a rewrite writes it once per entry.
class PhotoTable {
 public:
  using Entries = std::multimap<std::string, PhotoRecord>;

  PhotoTable() = default;
  // A copy holds other entries (other records) than the original: a stamp of its own.
  PhotoTable(const PhotoTable& other)
      : entries_(other.entries_), stamp_(PhotoRecord::freshStamp()) {}
  PhotoTable& operator=(const PhotoTable& other) {
    if (this != &other) {
      entries_ = other.entries_;
      stamp_ = PhotoRecord::freshStamp();
    }
    return *this;
  }
  PhotoTable(PhotoTable&& other) noexcept
      : entries_(std::move(other.entries_)), stamp_(other.stamp_) {
    other.clear();
  }
  PhotoTable& operator=(PhotoTable&& other) noexcept {
    if (this != &other) {
      entries_ = std::move(other.entries_);
      stamp_ = other.stamp_;
      other.clear();
    }
    return *this;
  }

  /// The record of `name` (the latest entry), or null.
  PhotoRecord* find(const std::string& name);
  const PhotoRecord* find(const std::string& name) const;
  /// Puts `record` under `name`, replacing every earlier entry of that name.
  PhotoRecord& replace(const std::string& name, PhotoRecord record);
  /// Adds an entry under `name`, keeping the earlier ones.
  PhotoRecord& add(const std::string& name, PhotoRecord record);
  /// The name of every entry, in name order, a name once per entry.
  std::vector<std::string> names() const;
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  void clear() {
    entries_.clear();
    stamp_ = PhotoRecord::freshStamp();
  }
  /// Names which entries the table holds, as a record's stamp names its attributes: every
  /// entry added or removed gives a stamp never used before.
  std::uint64_t stamp() const { return stamp_; }
  Entries::iterator begin() { return entries_.begin(); }
  Entries::iterator end() { return entries_.end(); }
  Entries::const_iterator begin() const { return entries_.begin(); }
  Entries::const_iterator end() const { return entries_.end(); }

 private:
  Entries entries_;
  std::uint64_t stamp_ = 0;  // of every empty table
};

/// The catalogue text of each record of one album as last formatted, under the record's
/// stamp: a rewrite formats only the records that changed since. A copy starts empty, as
/// its records are other ones.
class RecordTexts {
 public:
  RecordTexts() = default;
  RecordTexts(const RecordTexts&) {}
  RecordTexts& operator=(const RecordTexts&) {
    texts.clear();
    order.clear();
    tableStamp.reset();
    return *this;
  }
  RecordTexts(RecordTexts&&) = default;
  RecordTexts& operator=(RecordTexts&&) = default;

  struct Text {
    std::uint64_t stamp = 0;
    std::string text;
    /// The record's capture date, by which the file is ordered ("" when it has none).
    std::string date;
  };
  std::unordered_map<const PhotoRecord*, Text> texts;

  /// The entries in the file's order as last formatted, while the table has the stamp
  /// `tableStamp`: each entry's name, the record look-ups see for it, and its text.
  struct Entry {
    const std::string* name;
    const PhotoRecord* record;
    Text* text;
  };
  std::vector<Entry> order;
  std::optional<std::uint64_t> tableStamp;
};

struct Album {
  /// Header variables of the catalogue file, kept only to be written back.
  std::map<std::string, std::string> variables;
  PhotoTable photos;
  /// Used by formatCatalogue, under the album lock.
  mutable RecordTexts formatted;
};

/// Holds the album lock of one directory (re-entrant on one thread). Spellings of a
/// directory that resolve to the same place share one lock.
class AlbumLock {
 public:
  explicit AlbumLock(const std::string& directory);
  AlbumLock(const AlbumLock&) = delete;
  AlbumLock& operator=(const AlbumLock&) = delete;

 private:
  std::shared_ptr<std::recursive_mutex> mutex_;
  std::unique_lock<std::recursive_mutex> lock_;
};

/// Holds the lock across processes of one directory's catalogue while it lives: an flock
/// on the album folder itself, which stays while the catalogue in it is replaced by a rename
/// on every write (a lock on the replaced file would guard nothing), and which puts no file
/// of ours into the user's folder. Taken under the directory's AlbumLock, re-entrant on one
/// thread. Where the folder cannot be locked (some network file systems) it goes on
/// without, as before there was a lock.
class CatalogueWriteLock {
 public:
  explicit CatalogueWriteLock(const std::string& directory);
  CatalogueWriteLock(const CatalogueWriteLock&) = delete;
  CatalogueWriteLock& operator=(const CatalogueWriteLock&) = delete;
  ~CatalogueWriteLock();

 private:
  std::string key_;
  int fd_ = -1;
};

/// Notes the directory's catalogue file as this process has just written it (under its
/// CatalogueWriteLock): an album kept in this process is current as long as the file stays
/// the one noted.
void noteCatalogueWritten(const std::string& directory);

/// How far the album work running for one directory is: its stage ("reading" while a
/// rebuild reads its photos' tags, "previews" while their copies are made), the photos done
/// and how many there are.
struct AlbumProgress {
  std::string stage;
  std::size_t done = 0;
  std::size_t total = 0;
};

/// The progress of the album work running in this process for `directory` (any spelling of
/// it), or none when no such work runs.
std::optional<AlbumProgress> albumProgress(const std::string& directory);

/// Enters a directory's work in the table of running album work while it lives. Work
/// started inside other work of the same directory reports into the same entry, which the
/// outermost work removes.
class AlbumWork {
 public:
  explicit AlbumWork(const std::string& directory);
  AlbumWork(const AlbumWork&) = delete;
  AlbumWork& operator=(const AlbumWork&) = delete;
  ~AlbumWork();
  /// Workers finish in any order: within a stage the count only grows.
  void report(const std::string& stage, std::size_t done, std::size_t total);

 private:
  std::string key_;
  bool outermost_ = false;
};

/// The failure of getAlbum for a folder that has no album yet and holds no photos.
class NoPhotosError : public NoSuchFile {
 public:
  using NoSuchFile::NoSuchFile;
};

/// The directory's album. The table knows a directory by its resolved path, so every
/// spelling of it ("d", "d/", "./d") is the same album.
///
/// With `rescan` false an album of this process's table (while its catalogue file is the one
/// this process last read or wrote), or one read from the directory's catalogue file (and
/// then kept), is returned as it is; reading a catalogue that cannot be read raises
/// (readCatalogueFile). Otherwise (no album yet, or `rescan` true) the album is rebuilt from
/// the directory: attributes stored through the server (any but the program's own "photo",
/// "large", "largesize", "largemodtime", preview attributes, the four tags and "tagerror")
/// are carried over for each photo still there; with `rescan` every photo's tags are read,
/// and an old catalogue that cannot be read is kept beside as "photocatalogue.js.broken"
/// (logged) instead of stopping the rebuild. A photo that cannot be read keeps its record
/// without tags and with "tagerror" holding the failure, logged as "Cannot read the tags of
/// %s: %a\n"; the rest goes on. The rebuilt album enters the table only once its catalogue
/// is written: a failure (the folder cannot be listed, the support files or the catalogue
/// cannot be written) leaves the table and the catalogue file as they were, and raises.
/// A folder without an album (no catalogue file, none in the table) and without photos is
/// not made into one: NoPhotosError "No photos in %s: only a folder with JPEG photos is
/// made into an album", with nothing written. In a read-only run (settings().readOnly) a
/// rebuild raises ProgramError "This album is read-only" before anything is written.
std::shared_ptr<Album> getAlbum(CleanupScope& cleanups, bool rescan, const std::string& directory);

/// The directory's album when it has one (in this process's table, or its catalogue file,
/// read and kept as getAlbum without rescan reads it), or null when it has none. Writes
/// nothing, ever: for the actions that only read, where getAlbum would make the album.
/// Raises what reading the catalogue raises.
std::shared_ptr<Album> existingAlbum(CleanupScope& cleanups, const std::string& directory);

/// The photo file names of the directory (JPEG extension, not a preview), in name order.
/// Raises ProgramError "Cannot open local directory %s".
std::vector<std::string> listPhotos(const std::string& directory);

/// Sets `attributes` on the photo's record and returns once a catalogue that holds them is
/// written (an empty Latitude or Longitude removes it: the photo has no place); attributes
/// that are not the program's own stay through later rebuilds. The
/// change is applied to the catalogue as it is on disk (as another process may have left
/// it), under the directory's CatalogueWriteLock. Updates of one album that arrive while its
/// catalogue is being written wait and are all stored by the next single rewrite. Raises
/// ProgramError "Cannot find data for %s in %s\n" for a photo the album has no record of,
/// and what getAlbum (without rescan) and writeCatalogue raise; a failed write leaves the
/// record changed in memory. Names that cannot stand bare in the catalogue file are left
/// out with a log line. A read-only run (settings().readOnly) stores nothing. The caller
/// must not hold the directory's AlbumLock. `coming` is the announcement of this very
/// update, if it was made.
class ComingUpdate;
void updatePhotoRecord(CleanupScope& cleanups, const std::string& directory,
                       const std::string& photo,
                       const std::map<std::string, std::string>& attributes,
                       ComingUpdate* coming = nullptr);

/// Updates of several photos' records: each photo's name with its attributes.
using RecordUpdates = std::vector<std::pair<std::string, std::map<std::string, std::string>>>;

/// updatePhotoRecord for several photos at once, stored by one catalogue rewrite however
/// many there are (the work that writes many photos stores them this way). Gives the photos
/// whose records could not be stored, each with its failure (a photo without a record, or
/// the rewrite's failure for every one); raises nothing of its own.
std::map<std::string, std::exception_ptr> updatePhotoRecords(CleanupScope& cleanups,
                                                             const std::string& directory,
                                                             const RecordUpdates& updates);

struct UpdateQueue;
struct PendingUpdate;

/// Updates of several photos' records that come one by one and are stored together, by one
/// catalogue rewrite however many there are. Each is queued the moment it is added, behind
/// every update of the album queued before it: an edit adds its photo's update while it
/// still holds the photo's edit lock (PhotoEditLock), so that the album stores the edits of
/// one photo in the order they were made, whichever rewrite stores them. Updates added and
/// never waited for are stored by the album's next rewrite. A read-only run
/// (settings().readOnly) stores nothing.
class RecordUpdateBatch {
 public:
  explicit RecordUpdateBatch(const std::string& directory);
  RecordUpdateBatch(const RecordUpdateBatch&) = delete;
  RecordUpdateBatch& operator=(const RecordUpdateBatch&) = delete;
  ~RecordUpdateBatch();

  /// Queues the photo's update; threads may add side by side.
  void add(const std::string& photo, const std::map<std::string, std::string>& attributes);
  /// Returns once every update added is stored, with the photos whose records could not be
  /// stored as updatePhotoRecords gives them. The caller must not hold the directory's
  /// AlbumLock.
  std::map<std::string, std::exception_ptr> store(CleanupScope& cleanups);

 private:
  std::string directory_;
  std::shared_ptr<UpdateQueue> queue_;
  std::vector<std::shared_ptr<PendingUpdate>> added_;  // under the queue's lock
};

/// Announces, while it lives, an updatePhotoRecord of the directory on its way (its photo is
/// being saved), passed to that call: a rewrite about to start waits a moment for it, so
/// that one rewrite stores both.
class ComingUpdate {
 public:
  explicit ComingUpdate(const std::string& directory);
  ComingUpdate(const ComingUpdate&) = delete;
  ComingUpdate& operator=(const ComingUpdate&) = delete;
  ~ComingUpdate();

 private:
  friend void updatePhotoRecord(CleanupScope&, const std::string&, const std::string&,
                                const std::map<std::string, std::string>&, ComingUpdate*);
  std::shared_ptr<UpdateQueue> queue_;
  bool arrived_ = false;  // under the queue's lock
};

/// Removes the directory's album (by its resolved path) from the table, so that the next
/// getAlbum reads its catalogue file again.
void forgetAlbum(const std::string& directory);

/// True when the directory has an album in the table.
bool albumIsKept(const std::string& directory);

/// A modification time as records hold it: seconds since 1970 with one decimal ("%.1f").
std::string modificationTimeText(double seconds);

}  // namespace vl
