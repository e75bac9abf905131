// A file written under a hidden name beside its target and renamed over the target only
// when complete: readers never see half a file, a failure leaves the target as it was, and
// whatever stood under the target's name (a planted link too) is replaced, never written
// through.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/descriptor.h"

namespace vl {

/// A name beside `target` that nothing else uses: ".<name>.<pid>.<n>.tmp".
std::string temporaryNameBeside(const std::string& target);

/// Removes from `directory` the temporaries that runs killed while writing left behind
/// (".<name>.<pid>.<n>.tmp"): those whose process is gone, or that are older than an hour (a
/// pid used again since). A temporary a live process is writing is never one of them. Gives
/// how many were removed; raises SystemError when the directory cannot be listed.
std::size_t removeStaleTemporaries(const std::string& directory);

/// Flushes the entries of `directory` to the disk, so that the renames made in it (the
/// replacement files placed there) survive a crash. False when this process may not open it
/// (a folder it may write but not list): the system then stores the renames in its own time.
/// Raises SystemError when the flush fails.
bool flushDirectory(const std::string& directory);

class ReplacementFile {
 public:
  /// Run on the new temporary's descriptor before anything is written: gives it what it must
  /// carry over from the file it replaces (owner, permissions, extended attributes and ACLs,
  /// for a photo). Raises to give up the replacement; the temporary then goes.
  using Preparation = std::function<void(int fd)>;

  /// Creates ".<name>.<pid>.<n>.tmp" beside `target` with `mode` (less the umask), then runs
  /// `prepare`. Raises SystemError when it cannot be created.
  explicit ReplacementFile(std::string target, mode_t mode = 0666, const Preparation& prepare = {});
  /// Takes over `temporary`, which the caller created beside `target` as `temporaryPath`
  /// under a naming of its own, then runs `prepare`.
  ReplacementFile(std::string target, std::string temporaryPath, UniqueFd temporary,
                  const Preparation& prepare = {});
  ReplacementFile(const ReplacementFile&) = delete;
  ReplacementFile& operator=(const ReplacementFile&) = delete;
  /// Removes the temporary unless it was put in place.
  ~ReplacementFile();

  int fd() const { return fd_.get(); }
  const std::string& temporaryPath() const { return path_; }
  /// True when nothing was written (or the file cannot be asked).
  bool empty() const;
  /// Sets the permission bits of what was written (never through a link).
  void setMode(mode_t mode);
  /// Appends every byte of `bytes`; raises SystemError("write", temporary).
  void write(std::string_view bytes);
  /// Appends bytes [position, end) of the open file `source`, in the kernel where the file
  /// systems can, else through a buffer. False when `source` ends (or cannot be read) before
  /// `end`, as when another program shortens it meanwhile; raises SystemError when a copy or
  /// write fails.
  [[nodiscard]] bool copyFrom(int source, std::uint64_t position, std::uint64_t end);
  /// Flushes the data and the file's facts to the disk, so that a crash after the rename
  /// finds it whole.
  void flush();
  /// Closes the file and renames it over the target. Until its directory is flushed (see
  /// flushDirectory) a crash may show the old file, still whole.
  void place();

 private:
  /// Runs `prepare`, removing the temporary when it raises.
  void prepareWith(const Preparation& prepare);
  enum class KernelCopy { Done, Unsupported, Ended };
  KernelCopy copyInKernel(int source, std::uint64_t& position, std::uint64_t end);

  std::string target_;
  std::string path_;
  UniqueFd fd_;
  bool placed_ = false;
};

}  // namespace vl
