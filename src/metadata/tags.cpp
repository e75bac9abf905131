// The tag view of a photo: the readers with absent tags, escaping, and setting by name.
#include "metadata/tags.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <utility>

#include "base/errors.h"
#include "base/log.h"
#include "base/text.h"
#include "metadata/jpeg_internal.h"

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

bool isBlank(const std::string& value) {
  return std::all_of(value.begin(), value.end(),
                     [](unsigned char c) { return std::isspace(c) != 0; });
}

std::string degreesText(double degrees) {
  char text[64];
  std::snprintf(text, sizeof text, "%.5f", degrees);
  return text;
}

// The text the packet's reader delivers for a description set as `value`.
std::string decodeReferences(std::string_view value) {
  std::string text;
  text.reserve(value.size());
  for (std::size_t at = 0; at < value.size();) {
    if (value[at] == '&') {
      if (auto reference = xmlReferenceAt(value.substr(at))) {
        appendUtf8(text, reference->first);
        at += reference->second;
        continue;
      }
    }
    text += value[at++];
  }
  return text;
}

}  // namespace

std::optional<GpsPart> gpsPartNamed(const std::string& name) {
  if (name == "GPSAltitude") return GpsPart::altitude;
  if (name == "GPSDateStamp") return GpsPart::dateStamp;
  if (name == "GPSTimeStamp") return GpsPart::timeStamp;
  return std::nullopt;
}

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

std::optional<std::string> setTagByName(JpegImage& image, const std::string& name,
                                        const std::string& value) {
  if (name == "Latitude" || name == "Longitude") {
    if (isBlank(value)) {
      jpegRemoveGPS(image);
      return std::string();
    }
    const bool isLongitude = name == "Longitude";
    const double degrees = numberOf(value);
    jpegSetGPS(image, isLongitude, degrees);
    return degreesText(jpegFindGPS(image, isLongitude).value_or(degrees));
  }
  if (name == "Description") {
    // Stored as given: the album page sends the escaped form it read. jpegSetXMP escapes
    // whatever raw "&", "<" or ">" would otherwise reach the packet.
    jpegSetXMP(image, "Description", value);
    return xmlEscape(decodeReferences(value));
  }
  if (name == "DateTimeOriginal") {
    if (value.find_first_not_of(' ') == std::string::npos) {
      jpegClearDate(image);
      return std::string();
    }
    jpegSetDate(image, value);
    return jpegFindDate(image).value_or(value);
  }
  if (name == "OffsetTimeOriginal") {
    jpegSetZone(image, value);
    return jpegFindZone(image).value_or(std::string());
  }
  if (auto part = gpsPartNamed(name)) {
    jpegSetGPSPart(image, *part, value);
    return jpegFindGPSPart(image, *part).value_or(std::string());
  }
  log("Ignoring setting of unknown attribute %s\n", name);
  return std::nullopt;
}

}  // namespace vl
