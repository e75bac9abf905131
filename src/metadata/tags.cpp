// The tag view of a photo: records, setting by name, and the command line's show and set.
#include "metadata/tags.h"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <utility>

#include "control/errors.h"
#include "control/log.h"
#include "control/paths.h"
#include "control/settings.h"

namespace vl {
namespace {

void replaceAll(std::string& text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  std::size_t start = 0;
  for (std::size_t found; (found = text.find(from, start)) != std::string::npos;
       start = found + from.size()) {
    out.append(text, start, found - start);
    out.append(to);
  }
  out.append(text, start, std::string::npos);
  text = std::move(out);
}

/// The photo, closed by the connection's clean-ups when the work ends.
JpegImage* openForWork(Connection& connection, const std::string& path) {
  JpegImage* image = jpegOpen(path);
  addCleanup(connection, [image] { jpegClose(image); });
  return image;
}

double numberOf(const std::string& value) {
  std::string digits;
  digits.reserve(value.size());
  for (char c : value) {
    if (c != '_') digits += c;
  }
  if (digits.empty()) fail("float_of_string");
  const char* start = digits.c_str();
  char* end = nullptr;
  errno = 0;
  const double number = std::strtod(start, &end);
  if (end == start || *end != '\0') fail("float_of_string");
  return number;
}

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
    std::size_t done = 0;
    while (done < text_.size()) {
      ssize_t n = ::write(STDOUT_FILENO, text_.data() + done, text_.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    text_.clear();
  }

 private:
  std::string text_;
};

}  // namespace

std::string xmlEscape(const std::string& text) {
  std::string out = text;
  replaceAll(out, "&", "&amp;");
  replaceAll(out, "\r\n", "&#xD;");
  replaceAll(out, "\n", "&#xD;");
  replaceAll(out, "\r", "&#xD;");
  replaceAll(out, "\"", "&#x22;");
  replaceAll(out, "<", "&lt;");
  replaceAll(out, ">", "&gt;");
  return out;
}

std::optional<double> optionalGPS(JpegImage* image, bool isLongitude) {
  return jpegFindGPS(image, isLongitude);
}

std::optional<std::string> optionalDate(JpegImage* image) {
  return jpegFindDate(image);
}

std::optional<std::string> optionalXMP(JpegImage* image, const std::string& key) {
  return jpegFindXMP(image, key);
}

void loadTagsIntoRecord(Connection& connection, const std::string& path, PhotoRecord& record) {
  if (settings().debugLevel >= 1) log("Read photo tags for %s\n", path);
  if (!fileExists(path)) fail("File does not exist");
  for (const char* name : {"Description", "DateTimeOriginal", "Longitude", "Latitude"}) {
    record.remove(name);
  }
  // The photo is only read here, so it is closed as soon as its tags are in the record: a
  // directory scan runs many photos through one piece of work, and an open photo holds its
  // file open. The clean-up still closes it when reading fails part-way.
  auto open = std::make_shared<JpegImage*>(jpegOpen(path));
  addCleanup(connection, [open] { jpegClose(std::exchange(*open, nullptr)); });
  JpegImage* image = *open;
  char text[64];
  if (auto latitude = optionalGPS(image, false)) {
    std::snprintf(text, sizeof text, "%.5f", *latitude);
    record.set("Latitude", text);
  }
  if (auto longitude = optionalGPS(image, true)) {
    std::snprintf(text, sizeof text, "%.5f", *longitude);
    record.set("Longitude", text);
  }
  if (auto date = optionalDate(image)) record.set("DateTimeOriginal", *date);
  if (auto description = optionalXMP(image, "Description")) {
    record.set("Description", xmlEscape(*description));
  }
  jpegClose(std::exchange(*open, nullptr));
}

void setTagByName(JpegImage* image, const std::string& name, const std::string& value) {
  if (name == "Latitude") {
    jpegSetGPS(image, false, numberOf(value));
  } else if (name == "Longitude") {
    jpegSetGPS(image, true, numberOf(value));
  } else if (name == "Description") {
    // Stored as given: the album page sends the escaped form it read. jpegSetXMP escapes
    // whatever raw "&", "<" or ">" would otherwise reach the packet.
    jpegSetXMP(image, "Description", value);
  } else if (name == "DateTimeOriginal") {
    jpegSetDate(image, value);
  } else {
    log("Ignoring setting of unknown attribute %s\n", name);
  }
}

void runTagCommand(Connection& connection, const std::string& path, const TagCommand& command) {
  JpegImage* image = openForWork(connection, path);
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
