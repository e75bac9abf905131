#include "vistrelo/tag_command.h"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>

#include "control/log.h"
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

/// The lines shown for one photo, written in one go when its work ends (also when it fails,
/// so that what was shown before the failure is not lost).
class ShownLines {
 public:
  ShownLines() = default;
  ShownLines(const ShownLines&) = delete;
  ShownLines& operator=(const ShownLines&) = delete;
  ~ShownLines() { flush(); }
  void add(const std::string& line) { text_ += line; }
  void flush() noexcept {
    writeEvery(STDOUT_FILENO, text_);
    text_.clear();
  }

 private:
  std::string text_;
};

}  // namespace

void runTagCommand(const std::string& path, const TagCommand& command) {
  const JpegHandle image = jpegOpen(path);
  ShownLines shown;
  bool changed = false;
  if (command.showDescription) {
    auto description = optionalXMP(image, "Description");
    shown.add("Description     : " + (description ? xmlEscape(*description) : std::string()) +
              "\n");
  }
  if (command.setDescription) {
    changed = true;
    jpegSetXMP(image, "Description", xmlEscape(*command.setDescription));
  }
  if (command.showLatitude) {
    auto latitude = optionalGPS(image, false);
    shown.add("Latitude    : " + (latitude ? shortestNumber(*latitude) : std::string()) + "\n");
  }
  if (command.setLatitude) {
    changed = true;
    jpegSetGPS(image, false, *command.setLatitude);
  }
  if (command.showLongitude) {
    auto longitude = optionalGPS(image, true);
    shown.add("Longitude    : " + (longitude ? shortestNumber(*longitude) : std::string()) + "\n");
  }
  if (command.setLongitude) {
    changed = true;
    jpegSetGPS(image, true, *command.setLongitude);
  }
  if (command.showDate) {
    auto date = optionalDate(image);
    shown.add("Date        : " + date.value_or(std::string()) + "\n");
  }
  if (command.setDate) {
    changed = true;
    jpegSetDate(image, *command.setDate);
  }
  if (command.incrementDate) log("Unimplemented: incrementing the date\n");
  if (changed) {
    shown.flush();
    jpegSave(image, path);
  }
}

}  // namespace vl
