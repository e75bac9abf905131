// The tag view of a photo: the readers with absent tags, escaping, and setting by name.
#include "metadata/tags.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "control/errors.h"
#include "control/log.h"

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

/// The decimal number of `value`; a text that is not one reads as NaN, which the position
/// setter refuses with the range it takes (the one message a user needs either way).
double numberOf(const std::string& value) {
  std::string digits;
  digits.reserve(value.size());
  for (char c : value) {
    if (c != '_') digits += c;
  }
  if (digits.empty()) return std::nan("");
  const char* start = digits.c_str();
  char* end = nullptr;
  errno = 0;
  const double number = std::strtod(start, &end);
  if (end == start || *end != '\0') return std::nan("");
  return number;
}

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

}  // namespace vl
