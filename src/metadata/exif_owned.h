// Owners of libexif's objects, so that every way out of a function lets them go exactly once.
#pragma once

#include <libexif/exif-data.h>
#include <libexif/exif-entry.h>
#include <libexif/exif-mem.h>

#include <cstdlib>
#include <memory>

namespace vl {

struct ExifDataRelease {
  void operator()(ExifData* data) const noexcept { exif_data_unref(data); }
};
struct ExifMemRelease {
  void operator()(ExifMem* memory) const noexcept { exif_mem_unref(memory); }
};
struct ExifEntryRelease {
  void operator()(ExifEntry* entry) const noexcept { exif_entry_unref(entry); }
};
/// A block exif_data_save_data encoded: the default allocator's, given back with free.
struct ExifBytesRelease {
  void operator()(unsigned char* bytes) const noexcept { std::free(bytes); }
};

using OwnedExifData = std::unique_ptr<ExifData, ExifDataRelease>;
using OwnedExifMem = std::unique_ptr<ExifMem, ExifMemRelease>;
using OwnedExifEntry = std::unique_ptr<ExifEntry, ExifEntryRelease>;
using OwnedExifBytes = std::unique_ptr<unsigned char, ExifBytesRelease>;

}  // namespace vl
