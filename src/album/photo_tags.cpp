#include "album/photo_tags.h"

#include <cstdio>
#include <memory>
#include <utility>

#include "base/errors.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/settings.h"
#include "metadata/tags.h"

namespace vl {

void loadTagsIntoRecord(const std::string& path, PhotoRecord& record) {
  if (settings().debugLevel >= 1) log("Read photo tags for %s\n", path);
  if (!fileExists(path)) fail("File does not exist");
  for (const char* name :
       {"Description", "DateTimeOriginal", "OffsetTimeOriginal", "Longitude", "Latitude"}) {
    record.remove(name);
  }
  // The photo is only read here, so it is closed as soon as its tags are in the record: a
  // directory scan runs many photos through one piece of work, and an open photo holds its
  // file open.
  const JpegHandle photo = jpegOpen(path, JpegAccess::read);
  JpegImage& image = *photo;
  char text[64];
  if (auto latitude = jpegFindGPS(image, false)) {
    std::snprintf(text, sizeof text, "%.5f", *latitude);
    record.set("Latitude", text);
  }
  if (auto longitude = jpegFindGPS(image, true)) {
    std::snprintf(text, sizeof text, "%.5f", *longitude);
    record.set("Longitude", text);
  }
  if (auto date = jpegFindDate(image)) record.set("DateTimeOriginal", *date);
  if (auto zone = jpegFindZone(image)) record.set("OffsetTimeOriginal", *zone);
  if (auto description = jpegFindXMP(image, "Description")) {
    record.set("Description", xmlEscape(*description));
  }
}

}  // namespace vl
