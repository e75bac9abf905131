#include "vistrelo/tag_command.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "album/place_names.h"
#include "base/errors.h"
#include "base/format.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/process.h"
#include "base/replacement_file.h"
#include "base/streams.h"
#include "metadata/jpeg.h"
#include "metadata/tags.h"
#include "tracks/track.h"

namespace vl {
namespace {

/// "%.12g", with a "." after a text of only digits and minus signs (45 shows as "45.").
std::string shortestNumber(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.12g", value);
  std::string shown = text;
  bool plain = true;
  for (char c : shown) {
    if (!std::isdigit(static_cast<unsigned char>(c)) && c != '-') plain = false;
  }
  if (plain) shown += '.';
  return shown;
}

/// The lines shown for one photo, handed to its output in one piece when its work ends (also
/// when it fails, so that what was shown before the failure is not lost), after what it
/// logged before them.
void keepLogged(LogCapture& log, TagOutput& output) {
  std::string logged = log.take();
  if (!logged.empty()) output.emplace_back(STDERR_FILENO, std::move(logged));
}

class ShownLines {
 public:
  ShownLines(LogCapture& log, TagOutput& output) : log_(log), output_(output) {}
  ShownLines(const ShownLines&) = delete;
  ShownLines& operator=(const ShownLines&) = delete;
  ~ShownLines() { flush(); }
  void add(const std::string& line) { text_ += line; }
  void flush() {
    keepLogged(log_, output_);
    if (!text_.empty()) output_.emplace_back(STDOUT_FILENO, std::move(text_));
    text_.clear();
  }

 private:
  LogCapture& log_;
  TagOutput& output_;
  std::string text_;
};

void shiftDate(JpegImage& image, const std::string& amount) {
  if (!jpegShiftDate(image, amount)) fail("The photo has no date to increment");
}

/// One photo's work and what it wrote; the failure, if any, comes last.
struct PhotoOutcome {
  TagOutput output;
  std::exception_ptr failure;
  Placement placement;
};

PhotoOutcome runOne(const std::string& path, const TagCommand& command) {
  PhotoOutcome outcome;
  try {
    runTagCommand(path, command, outcome.output, &outcome.placement);
  } catch (...) {
    outcome.failure = std::current_exception();
    outcome.placement.reset();  // a photo whose save failed was not placed
  }
  return outcome;
}

void report(const std::string& path, PhotoOutcome& outcome) {
  for (auto& [fd, text] : outcome.output) {
    if (fd == STDOUT_FILENO) {
      writeEvery(STDOUT_FILENO, text);
    } else {
      writeLog(text);
    }
  }
  if (!outcome.failure) return;
  try {
    std::rethrow_exception(outcome.failure);
  } catch (const std::exception& error) {
    log("Tagging %s failed: %a\n", path, error);
  } catch (...) {
    log("Tagging %s failed: %s\n", path, "Exception(\"unknown\")");
  }
}

// Each tag in the order the work goes: the tag is shown (when asked) before it is set, so
// that a line shows the photo's tag as it was.
struct TagStep {
  bool TagCommand::*shown;
  std::string label;
  std::string (*shownText)(JpegImage& image);
  // Sets what the command sets of the tag; true when that was anything.
  bool (*set)(JpegImage& image, const TagCommand& command);
};

const TagStep tagSteps[] = {
    {&TagCommand::showDescription, "Description     : ",
     [](JpegImage& image) {
       auto description = jpegFindXMP(image, "Description");
       return description ? xmlEscape(*description) : std::string();
     },
     [](JpegImage& image, const TagCommand& command) {
       if (!command.setDescription) return false;
       jpegSetXMP(image, "Description", xmlEscape(*command.setDescription));
       return true;
     }},
    {&TagCommand::showLatitude, "Latitude    : ",
     [](JpegImage& image) {
       auto latitude = jpegFindGPS(image, false);
       return latitude ? shortestNumber(*latitude) : std::string();
     },
     [](JpegImage& image, const TagCommand& command) {
       if (command.removePlace) jpegRemoveGPS(image);
       if (command.setLatitude) jpegSetGPS(image, false, *command.setLatitude);
       return command.removePlace || command.setLatitude.has_value();
     }},
    {&TagCommand::showLongitude, "Longitude    : ",
     [](JpegImage& image) {
       auto longitude = jpegFindGPS(image, true);
       return longitude ? shortestNumber(*longitude) : std::string();
     },
     [](JpegImage& image, const TagCommand& command) {
       if (!command.setLongitude) return false;
       jpegSetGPS(image, true, *command.setLongitude);
       return true;
     }},
    {&TagCommand::showDate,
     "Date        : ", [](JpegImage& image) { return jpegFindDate(image).value_or(std::string()); },
     [](JpegImage& image, const TagCommand& command) {
       if (command.setDate) {
         if (command.setDate->find_first_not_of(' ') == std::string::npos) {
           jpegClearDate(image);
         } else {
           jpegSetDate(image, *command.setDate);
         }
       }
       if (command.incrementDate) shiftDate(image, *command.incrementDate);
       if (command.setZone) jpegSetZone(image, *command.setZone);
       return command.setDate || command.incrementDate || command.setZone;
     }},
};

/// A time apart in the largest two units that matter: "2 h 12 min", "40 min", "3 d 4 h".
std::string spanText(double seconds) {
  const auto whole = static_cast<long long>(std::llround(seconds));
  const long long days = whole / 86400;
  const long long hours = whole / 3600 % 24;
  const long long minutes = whole / 60 % 60;
  if (days > 0) return format("%d d %d h", days, hours);
  if (hours > 0) return format("%d h %d min", hours, minutes);
  if (minutes > 0) return format("%d min %d s", minutes, whole % 60);
  return format("%d s", whole);
}

/// Places the photo at its time on the track; true when it was placed (and so changed).
bool placeFromTrack(JpegImage& image, const std::string& path, const TagCommand& command,
                    ShownLines& shown, Placement& placement) {
  // The zone -TimeZone= gives is the photo's own by now: the dates' step stored it.
  const PhotoPlacement placed =
      placePhotoOnTrack(image, *command.track, std::nullopt, command.trackOffset);
  const TrackMatch& match = placed.match;
  placement = match.how;
  if (!placed.time) {
    shown.add(path + ": left unplaced: the photo has no date\n");
    return false;
  }
  if (match.how == TrackMatch::How::unplaced) {
    shown.add(path + ": left unplaced: " + spanText(match.gap) + " from the track\n");
    return false;
  }
  writeTrackPlace(image, match, *placed.time);
  std::string line = format("%s: placed at %.5f, %.5f", path, match.latitude, match.longitude);
  if (match.how == TrackMatch::How::interpolated) {
    line += " (interpolated)";
  } else {
    line += " (nearest fix, " + spanText(match.gap) + " away)";
  }
  shown.add(line + "\n");
  return true;
}

/// What the place names step says of a photo: the names written, or why none were.
std::string placeNamesShown(const std::optional<PlaceName>& name) {
  if (!name) return "none written: the photo has no place";
  if (name->atSea()) return "none written: the photo's place is at sea";
  std::string shown = name->city;
  for (const std::string* part : {&name->region, &name->country}) {
    if (part->empty()) continue;
    if (!shown.empty()) shown += ", ";
    shown += *part;
  }
  return shown + (name->countryCode.empty() ? "" : " (" + name->countryCode + ")");
}

void tagOnePhoto(const std::string& path, const TagCommand& command, LogCapture& log,
                 TagOutput& output, Placement& placement) {
  // A run that only shows tags shares the photo with other readers.
  const JpegHandle image = jpegOpen(path, setsTags(command) ? JpegAccess::save : JpegAccess::read);
  ShownLines shown(log, output);
  bool changed = false;
  for (const auto& tag : tagSteps) {
    if (command.*tag.shown) shown.add(tag.label + tag.shownText(*image) + "\n");
    changed = tag.set(*image, command) || changed;
  }
  if (command.track) changed = placeFromTrack(*image, path, command, shown, placement) || changed;
  if (command.writePlaceNames) {
    const std::optional<PlaceName> name = storePlaceNames(*image);
    shown.add("Place names : " + placeNamesShown(name) + "\n");
    changed = (name && !name->atSea()) || changed;
  }
  if (changed) {
    shown.flush();
    jpegSave(*image, path);
  }
}

}  // namespace

bool setsTags(const TagCommand& command) {
  return command.setLatitude || command.setLongitude || command.setDescription || command.setDate ||
         command.incrementDate || command.setZone || command.removePlace || command.track ||
         command.writePlaceNames;
}

void runTagCommand(const std::string& path, const TagCommand& command, TagOutput& output,
                   Placement* placement) {
  // What the work logs is kept with what it shows, in the order both happened.
  LogCapture log;
  Placement ignored;
  try {
    tagOnePhoto(path, command, log, output, placement ? *placement : ignored);
  } catch (...) {
    keepLogged(log, output);
    throw;
  }
  keepLogged(log, output);
}

namespace {

void tally(TagRunSummary& summary, const PhotoOutcome& outcome) {
  if (outcome.failure) ++summary.failed;
  if (!outcome.placement) return;
  switch (*outcome.placement) {
    case TrackMatch::How::interpolated:
      ++summary.interpolated;
      break;
    case TrackMatch::How::nearest:
      ++summary.nearest;
      break;
    case TrackMatch::How::unplaced:
      ++summary.unplaced;
      break;
  }
}

/// The folder of the file a save of `photo` replaced: the photo's own, or that of the file its
/// link leads to. Empty when the photo is no longer there.
std::string folderOfSavedFile(const std::string& photo) {
  const std::unique_ptr<char, void (*)(void*)> resolved(::realpath(photo.c_str(), nullptr),
                                                        std::free);
  return resolved ? directoryPart(resolved.get()) : std::string();
}

/// Flushes each folder of the run's saved photos once, at the end: every new copy was on the
/// disk before it took its photo's name, and here the names reach the disk too, so that the
/// run's photos survive a crash after it. (One flush a photo would cost a journal commit for
/// each.) Gives how many folders could not be flushed, each of them reported.
std::size_t flushFolders(const std::set<std::string>& folders) {
  std::size_t failed = 0;
  for (const auto& folder : folders) {
    try {
      (void)flushDirectory(folder);
    } catch (const SystemError& error) {
      log("Storing the changes in the folder %s failed: %a\n", folder, error);
      ++failed;
    }
  }
  return failed;
}

/// How many photos are saved at once. A save spends nearly all its time waiting for the disk
/// to take the new copy, so that more saves in flight than processors keep a disk's queue
/// full (the writes of one save are too few to); beyond a few dozen nothing more is gained.
std::size_t saversFor(std::size_t photos) {
  constexpr std::size_t kSavesInFlight = 32;
  return std::min<std::size_t>(photos, std::max<std::size_t>(processorCount(), kSavesInFlight));
}

std::string summaryLine(const TagRunSummary& summary, std::size_t photos) {
  const std::size_t placed = summary.interpolated + summary.nearest;
  std::string line = format("Placed %d of %d photos from the track", placed, photos);
  if (placed > 0) {
    line +=
        format(" (%d interpolated, %d at the nearest fix)", summary.interpolated, summary.nearest);
  }
  if (summary.unplaced > 0) line += format("; %d left unplaced", summary.unplaced);
  if (summary.failed > 0) line += format("; %d failed", summary.failed);
  return line + "\n";
}

}  // namespace

TagRunSummary runTagCommands(const std::vector<std::string>& photos, const TagCommand& command) {
  const std::size_t count = photos.size();
  std::vector<PhotoOutcome> outcomes(count);
  std::vector<bool> done(count, false);
  std::mutex lock;
  std::condition_variable finished;
  std::atomic<std::size_t> next{0};
  // Most of a save is waiting for the disk to take the new copy; photos are worked on side
  // by side, and reported in order as soon as those before them are.
  auto work = [&] {
    for (std::size_t i; (i = next++) < count;) {
      PhotoOutcome outcome = runOne(photos[i], command);
      std::lock_guard guard(lock);
      outcomes[i] = std::move(outcome);
      done[i] = true;
      finished.notify_all();
    }
  };
  TagRunSummary summary;
  std::set<std::string> savedFolders;
  auto reportInOrder = [&] {
    for (std::size_t i = 0; i < count; ++i) {
      PhotoOutcome outcome;
      {
        std::unique_lock guard(lock);
        finished.wait(guard, [&] { return done[i]; });
        outcome = std::move(outcomes[i]);
      }
      tally(summary, outcome);
      if (!outcome.failure) savedFolders.insert(folderOfSavedFile(photos[i]));
      report(photos[i], outcome);
    }
  };
  // Only saves are worth threads: showing a photo's tags takes microseconds, less than
  // handing the photo to another thread.
  const bool saves = setsTags(command);
  std::vector<std::thread> workers;
  const std::size_t wanted = saves && count > 1 ? saversFor(count) : 0;
  for (std::size_t w = 0; w < wanted; ++w) {
    try {
      workers.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // as many as the system gives
    }
  }
  if (workers.empty()) work();  // nothing to save, or no thread to spare: this one does it all
  reportInOrder();
  for (auto& worker : workers) worker.join();
  if (saves) {
    savedFolders.erase(std::string());
    summary.unstoredFolders = flushFolders(savedFolders);
  }
  if (command.track) writeEvery(STDOUT_FILENO, summaryLine(summary, count));
  return summary;
}

}  // namespace vl
