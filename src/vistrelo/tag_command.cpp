#include "vistrelo/tag_command.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

#include "control/errors.h"
#include "control/log.h"
#include "control/process.h"
#include "control/streams.h"
#include "metadata/jpeg.h"
#include "metadata/tags.h"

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
};

PhotoOutcome runOne(const std::string& path, const TagCommand& command) {
  PhotoOutcome outcome;
  try {
    runTagCommand(path, command, outcome.output);
  } catch (...) {
    outcome.failure = std::current_exception();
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

void tagOnePhoto(const std::string& path, const TagCommand& command, LogCapture& log,
                 TagOutput& output) {
  // A run that only shows tags shares the photo with other readers.
  const bool sets = command.setLatitude || command.setLongitude || command.setDescription ||
                    command.setDate || command.incrementDate || command.setZone ||
                    command.removePlace;
  const JpegHandle image = jpegOpen(path, sets ? JpegAccess::save : JpegAccess::read);
  ShownLines shown(log, output);
  bool changed = false;
  for (const auto& tag : tagSteps) {
    if (command.*tag.shown) shown.add(tag.label + tag.shownText(*image) + "\n");
    changed = tag.set(*image, command) || changed;
  }
  if (changed) {
    shown.flush();
    jpegSave(*image, path);
  }
}

}  // namespace

void runTagCommand(const std::string& path, const TagCommand& command, TagOutput& output) {
  // What the work logs is kept with what it shows, in the order both happened.
  LogCapture log;
  try {
    tagOnePhoto(path, command, log, output);
  } catch (...) {
    keepLogged(log, output);
    throw;
  }
  keepLogged(log, output);
}

std::size_t runTagCommands(const std::vector<std::string>& photos, const TagCommand& command) {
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
  std::size_t failed = 0;
  auto reportInOrder = [&] {
    for (std::size_t i = 0; i < count; ++i) {
      PhotoOutcome outcome;
      {
        std::unique_lock guard(lock);
        finished.wait(guard, [&] { return done[i]; });
        outcome = std::move(outcomes[i]);
      }
      if (outcome.failure) ++failed;
      report(photos[i], outcome);
    }
  };
  // Only saves are worth threads: showing a photo's tags takes microseconds, less than
  // handing the photo to another thread.
  const bool saves = command.setLatitude || command.setLongitude || command.setDescription ||
                     command.setDate || command.incrementDate || command.setZone ||
                     command.removePlace;
  std::vector<std::thread> workers;
  const std::size_t wanted =
      saves && count > 1 ? std::min<std::size_t>(count, processorCount()) : 0;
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
  return failed;
}

}  // namespace vl
