// Writing our few EXIF edits into the block as it came from the file.
//
// Re-encoding the whole block moves every value, and maker notes that point into the block
// with absolute offsets then point at the wrong bytes (libexif also drops what it cannot
// place). So the block keeps its bytes where they were: an edited entry that exists is
// overwritten in place, and an IFD that needs a new entry is written again at the end of the
// block, with its old entries (still pointing at their old values) and its pointer updated.
#include <libexif/exif-data.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "base/log.h"
#include "metadata/exif_patch.h"

namespace vl {
namespace {

constexpr std::uint16_t kExifPointer = 0x8769;
constexpr std::uint16_t kGpsPointer = 0x8825;
constexpr std::uint16_t kInteropPointer = 0xA005;
constexpr std::uint16_t kTypeLong = 4;
constexpr std::uint16_t kTypeIfd = 13;
constexpr std::size_t kTiffStart = 6;  // after "Exif\0\0"

unsigned typeSize(std::uint16_t type) {
  switch (type) {
    case 1:
    case 2:
    case 6:
    case 7:
      return 1;
    case 3:
    case 8:
      return 2;
    case 4:
    case 9:
    case 11:
    case 13:
      return 4;
    case 5:
    case 10:
    case 12:
      return 8;
    default:
      return 0;
  }
}

class TiffBlock {
 public:
  TiffBlock(std::vector<std::uint8_t>& bytes, bool little) : bytes_(bytes), little_(little) {}

  std::size_t size() const { return bytes_.size() - kTiffStart; }
  bool fits(std::size_t offset, std::size_t count) const {
    return offset <= size() && count <= size() - offset;
  }
  std::uint16_t u16(std::size_t offset) const {
    const std::uint8_t* p = bytes_.data() + kTiffStart + offset;
    return static_cast<std::uint16_t>(little_ ? p[0] | p[1] << 8 : p[0] << 8 | p[1]);
  }
  std::uint32_t u32(std::size_t offset) const {
    const std::uint32_t a = u16(offset), b = u16(offset + 2);
    return little_ ? (b << 16 | a) : (a << 16 | b);
  }
  void put16(std::size_t offset, std::uint16_t value) {
    std::uint8_t* p = bytes_.data() + kTiffStart + offset;
    p[little_ ? 0 : 1] = static_cast<std::uint8_t>(value & 0xFF);
    p[little_ ? 1 : 0] = static_cast<std::uint8_t>(value >> 8);
  }
  void put32(std::size_t offset, std::uint32_t value) {
    put16(offset + (little_ ? 0 : 2), static_cast<std::uint16_t>(value & 0xFFFF));
    put16(offset + (little_ ? 2 : 0), static_cast<std::uint16_t>(value >> 16));
  }
  std::uint8_t* at(std::size_t offset) { return bytes_.data() + kTiffStart + offset; }
  /// Room for `count` bytes at the end, at an even offset; gives that offset.
  std::size_t append(std::size_t count) {
    if (size() % 2) bytes_.push_back(0);
    const std::size_t offset = size();
    bytes_.resize(bytes_.size() + count, 0);
    return offset;
  }

 private:
  std::vector<std::uint8_t>& bytes_;
  bool little_;
};

struct RawEntry {
  std::uint16_t tag;
  std::uint8_t bytes[12];
};

/// The entries of the IFD at `offset`, or nothing when it does not lie inside the block.
std::optional<std::vector<RawEntry>> readIfd(const TiffBlock& block, std::size_t offset,
                                             std::uint32_t& next) {
  if (!block.fits(offset, 2)) return std::nullopt;
  const std::size_t count = block.u16(offset);
  if (!block.fits(offset + 2, count * 12 + 4)) return std::nullopt;
  std::vector<RawEntry> entries(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t at = offset + 2 + 12 * i;
    entries[i].tag = block.u16(at);
    std::memcpy(entries[i].bytes, const_cast<TiffBlock&>(block).at(at), 12);
  }
  next = block.u32(offset + 2 + count * 12);
  return entries;
}

std::size_t ifdSize(std::size_t entries) {
  return 2 + 12 * entries + 4;
}

/// Writes an IFD with `entries` (sorted by tag) at `offset`, where room was made for it.
void writeIfd(TiffBlock& block, std::size_t offset, std::vector<RawEntry> entries,
              std::uint32_t next) {
  std::stable_sort(entries.begin(), entries.end(),
                   [](const RawEntry& a, const RawEntry& b) { return a.tag < b.tag; });
  block.put16(offset, static_cast<std::uint16_t>(entries.size()));
  for (std::size_t i = 0; i < entries.size(); ++i) {
    std::memcpy(block.at(offset + 2 + 12 * i), entries[i].bytes, 12);
  }
  block.put32(offset + 2 + 12 * entries.size(), next);
}

/// Writes an IFD with `entries` at the end of the block; gives its offset.
std::size_t appendIfd(TiffBlock& block, std::vector<RawEntry> entries, std::uint32_t next) {
  const std::size_t offset = block.append(ifdSize(entries.size()));
  writeIfd(block, offset, std::move(entries), next);
  return offset;
}

void store16(std::uint8_t* p, std::uint16_t value, bool little) {
  p[little ? 0 : 1] = static_cast<std::uint8_t>(value & 0xFF);
  p[little ? 1 : 0] = static_cast<std::uint8_t>(value >> 8);
}

void store32(std::uint8_t* p, std::uint32_t value, bool little) {
  store16(p + (little ? 0 : 2), static_cast<std::uint16_t>(value & 0xFFFF), little);
  store16(p + (little ? 2 : 0), static_cast<std::uint16_t>(value >> 16), little);
}

/// A new entry; a value longer than 4 bytes goes to the end of the block.
RawEntry makeEntry(TiffBlock& block, bool little, std::uint16_t tag, std::uint16_t type,
                   std::uint32_t count, const std::vector<std::uint8_t>& value) {
  RawEntry entry{tag, {}};
  store16(entry.bytes, tag, little);
  store16(entry.bytes + 2, type, little);
  store32(entry.bytes + 4, count, little);
  if (value.size() <= 4) {
    std::memcpy(entry.bytes + 8, value.data(), value.size());
  } else {
    const std::size_t at = block.append(value.size());
    std::memcpy(block.at(at), value.data(), value.size());
    store32(entry.bytes + 8, static_cast<std::uint32_t>(at), little);
  }
  return entry;
}

/// Overwrites the value of every IFD 0 entry of the edit's tag, which must all have the
/// edit's shape: IFD 0 never gains or replaces an entry here.
bool overwriteIfd0Entry(TiffBlock& block, std::size_t ifd0, std::vector<RawEntry>& entries,
                        const ExifEdit& edit) {
  if (std::size_t{typeSize(edit.type)} * edit.count != edit.value.size()) return false;
  bool present = false;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].tag != edit.tag) continue;
    const std::size_t at = ifd0 + 2 + 12 * i;
    if (block.u16(at + 2) != edit.type || block.u32(at + 4) != edit.count) return false;
    std::size_t valueAt = at + 8;
    if (edit.value.size() > 4) {
      valueAt = block.u32(at + 8);
      if (!block.fits(valueAt, edit.value.size())) return false;
    }
    std::memcpy(block.at(valueAt), edit.value.data(), edit.value.size());
    std::memcpy(entries[i].bytes, block.at(at), 12);
    present = true;
  }
  return present;
}

/// Some cameras give the thumbnail's IFD (IFD 1) pointers of its own to the same directories
/// as IFD 0's: they follow the directory to where it was written again, or readers that
/// take both would read the old one after the new.
void redirectPointers(TiffBlock& block, std::size_t ifd1, std::uint16_t tag, std::size_t from,
                      std::size_t to) {
  std::uint32_t next = 0;
  if (ifd1 == 0) return;
  const auto entries = readIfd(block, ifd1, next);
  if (!entries) return;
  for (std::size_t i = 0; i < entries->size(); ++i) {
    const std::size_t at = ifd1 + 2 + 12 * i;
    if ((*entries)[i].tag != tag || block.u32(at + 4) != 1 || block.u32(at + 8) != from) continue;
    const std::uint16_t type = block.u16(at + 2);
    if (type == kTypeLong || type == kTypeIfd) block.put32(at + 8, static_cast<std::uint32_t>(to));
  }
}

/// A directory written again at the end: where it was and where it is now.
struct Moved {
  std::uint32_t from;
  std::size_t to;
};

/// Some writers (Kodak's professional backs) point the Exif IFD's Interop pointer back at a
/// directory already read. It names no directory of its own, so it must follow that
/// directory when it moves: left behind, it would make the old copy read as an Interop
/// directory holding that directory's entries.
void followMovedDirectories(TiffBlock& block, std::size_t exifIfd,
                            const std::vector<Moved>& moved) {
  std::uint32_t next = 0;
  const auto entries = readIfd(block, exifIfd, next);
  if (!entries) return;
  for (std::size_t i = 0; i < entries->size(); ++i) {
    if ((*entries)[i].tag != kInteropPointer) continue;
    const std::size_t at = exifIfd + 2 + 12 * i;
    const std::uint16_t type = block.u16(at + 2);
    if ((type != kTypeLong && type != kTypeIfd) || block.u32(at + 4) != 1) continue;
    const std::uint32_t target = block.u32(at + 8);
    for (const Moved& directory : moved) {
      if (directory.from != target) continue;
      block.put32(at + 8, static_cast<std::uint32_t>(directory.to));
      log("The Interop pointer refers back to a directory already read; it now refers to "
          "that directory's new place\n");
      break;
    }
  }
}

struct Pointer {
  std::size_t entryOffset = 0;  // of the IFD0 entry holding the pointer, 0 when absent
  std::size_t index = 0;        // of that entry in IFD0
  bool usable = false;
  std::uint32_t target = 0;
};

}  // namespace

bool patchExifBlock(const std::uint8_t* payload, std::size_t length, bool littleEndian,
                    const std::vector<ExifEdit>& edits, std::vector<std::uint8_t>& out) {
  if (length < kTiffStart + 8 || std::memcmp(payload, "Exif\0\0", 6) != 0) return false;
  const char* order = littleEndian ? "II" : "MM";
  if (std::memcmp(payload + kTiffStart, order, 2) != 0) return false;
  out.assign(payload, payload + length);
  TiffBlock block(out, littleEndian);
  if (block.u16(2) != 42) return false;
  const std::size_t ifd0 = block.u32(4);
  std::uint32_t ifd0Next = 0;
  auto ifd0Entries = readIfd(block, ifd0, ifd0Next);
  if (!ifd0Entries) return false;

  Pointer pointers[2];  // Exif, GPS
  for (std::size_t i = 0; i < ifd0Entries->size(); ++i) {
    const std::uint16_t tag = (*ifd0Entries)[i].tag;
    if (tag != kExifPointer && tag != kGpsPointer) continue;
    const std::size_t at = ifd0 + 2 + 12 * i;
    const std::uint16_t type = block.u16(at + 2);
    Pointer& pointer = pointers[tag == kGpsPointer ? 1 : 0];
    pointer.index = i;
    pointer.entryOffset = at;
    // A pointer of another type or count points nowhere we can follow; it is replaced when
    // its IFD has to be written.
    pointer.usable = (type == kTypeLong || type == kTypeIfd) && block.u32(at + 4) == 1;
    pointer.target = block.u32(at + 8);
  }

  std::vector<const ExifEdit*> byKind[2];
  std::vector<std::uint16_t> ifd0Removed;
  for (const auto& edit : edits) {
    if (!edit.inIfd0) {
      byKind[edit.inGps ? 1 : 0].push_back(&edit);
    } else if (edit.removes) {
      ifd0Removed.push_back(edit.tag);
    } else if (!overwriteIfd0Entry(block, ifd0, *ifd0Entries, edit)) {
      return false;
    }
  }
  auto isRemovedFromIfd0 = [&](const RawEntry& entry) {
    return std::find(ifd0Removed.begin(), ifd0Removed.end(), entry.tag) != ifd0Removed.end();
  };
  // IFD 0 is written again when it gains a pointer or one of its pointers is replaced. It
  // then goes first in the room at the end, before the IFDs it points to: some readers take
  // the room after IFD 0 as the room of the IFD that follows it (the thumbnail's IFD 1).
  std::size_t ifd0Moved = 0;
  {
    std::size_t gained = 0;
    bool moves = false;
    for (int kind = 0; kind < 2; ++kind) {
      const bool adds = std::any_of(byKind[kind].begin(), byKind[kind].end(),
                                    [](const ExifEdit* edit) { return !edit->removes; });
      if (!adds || pointers[kind].usable) continue;
      moves = true;
      if (!pointers[kind].entryOffset) ++gained;
    }
    if (moves) ifd0Moved = block.append(ifdSize(ifd0Entries->size() + gained));
  }

  std::vector<RawEntry> newPointers;
  std::vector<Moved> moved;
  if (ifd0Moved) moved.push_back({static_cast<std::uint32_t>(ifd0), ifd0Moved});
  for (int kind = 0; kind < 2; ++kind) {
    const std::vector<const ExifEdit*>& mine = byKind[kind];
    if (mine.empty()) continue;
    Pointer& pointer = pointers[kind];
    std::vector<RawEntry> entries;
    std::uint32_t next = 0;
    // A GPS pointer that points at another IFD (some writers do that) names no GPS IFD.
    const bool sharesIfd =
        kind == 1 && (pointer.target == ifd0 ||
                      (pointers[0].entryOffset && pointer.target == pointers[0].target));
    const bool created = !pointer.entryOffset || sharesIfd;
    if (!created) {
      auto existing = readIfd(block, pointer.target, next);
      if (!existing) return false;
      entries = std::move(*existing);
    }
    std::vector<const ExifEdit*> missing;
    bool replaced = false, shrunk = false;
    for (const ExifEdit* edit : mine) {
      if (edit->removes) {
        shrunk =
            std::erase_if(entries, [&](const RawEntry& e) { return e.tag == edit->tag; }) || shrunk;
        continue;
      }
      if (edit->onlyInNewIfd && !created) continue;
      if (std::size_t{typeSize(edit->type)} * edit->count != edit->value.size()) return false;
      // Every entry of the tag gets the value: readers differ in which duplicate they take.
      bool present = false;
      for (std::size_t i = 0; i < entries.size(); ++i) {
        if (entries[i].tag != edit->tag) continue;
        present = true;
        const std::size_t at = pointer.target + 2 + 12 * i;
        if (block.u16(at + 2) != edit->type || block.u32(at + 4) != edit->count) {
          // Another shape (signed rationals, a date of another length): a new entry takes
          // its place, with its value at the end.
          entries[i] =
              makeEntry(block, littleEndian, edit->tag, edit->type, edit->count, edit->value);
          replaced = true;
          continue;
        }
        std::size_t valueAt = at + 8;
        if (edit->value.size() > 4) {
          valueAt = block.u32(at + 8);
          if (!block.fits(valueAt, edit->value.size())) return false;
        }
        std::memcpy(block.at(valueAt), edit->value.data(), edit->value.size());
        // The IFD may be written again below from its entries.
        std::memcpy(entries[i].bytes, block.at(at), 12);
      }
      if (!present) missing.push_back(edit);
    }
    // An IFD behind a pointer that other readers do not follow is written again, with a
    // pointer they do follow: edited where it was, no reader but libexif would see the edit.
    if (missing.empty() && !replaced && pointer.usable) {
      // Fewer entries fit where the old ones were; nothing else moves.
      if (shrunk) writeIfd(block, pointer.target, std::move(entries), next);
      continue;
    }
    for (const ExifEdit* edit : missing) {
      entries.push_back(
          makeEntry(block, littleEndian, edit->tag, edit->type, edit->count, edit->value));
    }
    const std::size_t offset = appendIfd(block, std::move(entries), next);
    if (!created) {
      redirectPointers(block, ifd0Next, kind == 1 ? kGpsPointer : kExifPointer, pointer.target,
                       offset);
      moved.push_back({pointer.target, offset});
    }
    if (pointer.usable) {
      block.put32(pointer.entryOffset + 8, static_cast<std::uint32_t>(offset));
      // IFD0 may still be written again below, from its entries.
      std::memcpy((*ifd0Entries)[pointer.index].bytes, block.at(pointer.entryOffset), 12);
    } else {
      std::vector<std::uint8_t> target(4);
      store32(target.data(), static_cast<std::uint32_t>(offset), littleEndian);
      RawEntry entry = makeEntry(block, littleEndian, kind == 1 ? kGpsPointer : kExifPointer,
                                 kTypeLong, 1, target);
      if (pointer.entryOffset) {
        (*ifd0Entries)[pointer.index] = entry;
      } else {
        newPointers.push_back(entry);
      }
    }
  }
  const bool ifd0Shrinks = std::erase_if(*ifd0Entries, isRemovedFromIfd0) > 0;
  if (ifd0Moved) {
    for (auto& entry : newPointers) ifd0Entries->push_back(entry);
    writeIfd(block, ifd0Moved, std::move(*ifd0Entries), ifd0Next);
    block.put32(4, static_cast<std::uint32_t>(ifd0Moved));
  } else if (ifd0Shrinks) {
    writeIfd(block, ifd0, std::move(*ifd0Entries), ifd0Next);
  }
  if (!moved.empty()) {
    std::uint32_t next = 0;
    const auto ifd0Now = readIfd(block, block.u32(4), next);
    for (std::size_t i = 0; ifd0Now && i < ifd0Now->size(); ++i) {
      if ((*ifd0Now)[i].tag != kExifPointer) continue;
      const std::size_t at = block.u32(4) + 2 + 12 * i;
      if (block.u32(at + 4) == 1) followMovedDirectories(block, block.u32(at + 8), moved);
    }
  }
  return true;
}

namespace {

/// The value bytes of an entry, when they lie inside the block.
std::optional<std::vector<std::uint8_t>> entryValue(const TiffBlock& block, std::size_t at) {
  const std::size_t size = typeSize(block.u16(at + 2)) * std::size_t{block.u32(at + 4)};
  std::size_t valueAt = at + 8;
  if (size > 4) valueAt = block.u32(at + 8);
  if (size == 0 || !block.fits(valueAt, size)) return std::nullopt;
  auto& bytes = const_cast<TiffBlock&>(block);
  return std::vector<std::uint8_t>(bytes.at(valueAt), bytes.at(valueAt) + size);
}

/// Whether the IFD at `offset` holds the edit as a reader finds it: its first entry of the
/// tag has the edit's shape and value, or, for a removal, there is none.
bool ifdHolds(const TiffBlock& block, std::size_t offset, const std::vector<RawEntry>& entries,
              const ExifEdit& edit) {
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].tag != edit.tag) continue;
    if (edit.removes) return false;
    const std::size_t at = offset + 2 + 12 * i;
    return block.u16(at + 2) == edit.type && block.u32(at + 4) == edit.count &&
           entryValue(block, at) == edit.value;
  }
  return edit.removes;
}

}  // namespace

bool exifBlockHolds(const std::uint8_t* payload, std::size_t length, bool littleEndian,
                    const std::vector<ExifEdit>& edits) {
  if (length < kTiffStart + 8 || std::memcmp(payload, "Exif\0\0", 6) != 0) return false;
  std::vector<std::uint8_t> copy(payload, payload + length);
  const TiffBlock block(copy, littleEndian);
  const std::size_t ifd0 = block.u32(4);
  std::uint32_t next = 0;
  const auto ifd0Entries = readIfd(block, ifd0, next);
  if (!ifd0Entries) return false;
  for (const ExifEdit& edit : edits) {
    if (edit.onlyInNewIfd) continue;
    if (edit.inIfd0) {
      if (!ifdHolds(block, ifd0, *ifd0Entries, edit)) return false;
      continue;
    }
    // Readers take the first pointer, and only one of the pointer's own shape.
    const std::uint16_t pointerTag = edit.inGps ? kGpsPointer : kExifPointer;
    std::optional<std::size_t> target;
    for (std::size_t i = 0; i < ifd0Entries->size() && !target; ++i) {
      if ((*ifd0Entries)[i].tag != pointerTag) continue;
      const std::size_t at = ifd0 + 2 + 12 * i;
      const std::uint16_t type = block.u16(at + 2);
      if ((type != kTypeLong && type != kTypeIfd) || block.u32(at + 4) != 1) return false;
      target = block.u32(at + 8);
    }
    if (!target) {
      if (edit.removes) continue;
      return false;
    }
    std::uint32_t ignored = 0;
    const auto entries = readIfd(block, *target, ignored);
    if (!entries || !ifdHolds(block, *target, *entries, edit)) return false;
  }
  return true;
}

bool dropGpsIfd(std::vector<std::uint8_t>& payload, bool littleEndian) {
  if (payload.size() < kTiffStart + 8 || std::memcmp(payload.data(), "Exif\0\0", 6) != 0) {
    return false;
  }
  TiffBlock block(payload, littleEndian);
  if (block.u16(2) != 42) return false;
  const std::size_t ifd0 = block.u32(4);
  std::uint32_t ifd0Next = 0;
  auto ifd0Entries = readIfd(block, ifd0, ifd0Next);
  if (!ifd0Entries) return false;
  std::vector<RawEntry> kept;
  std::vector<std::uint32_t> gpsTargets;
  std::uint32_t exifTarget = 0;
  for (std::size_t i = 0; i < ifd0Entries->size(); ++i) {
    const std::size_t at = ifd0 + 2 + 12 * i;
    const std::uint16_t tag = (*ifd0Entries)[i].tag;
    if (tag == kExifPointer) exifTarget = block.u32(at + 8);
    if (tag != kGpsPointer) {
      kept.push_back((*ifd0Entries)[i]);
      continue;
    }
    const std::uint16_t type = block.u16(at + 2);
    if ((type == kTypeLong || type == kTypeIfd) && block.u32(at + 4) == 1) {
      gpsTargets.push_back(block.u32(at + 8));
    }
  }
  if (kept.size() == ifd0Entries->size()) return true;
  for (const std::uint32_t target : gpsTargets) {
    // A pointer that names another IFD (some writers do that) names no GPS IFD of its own:
    // only the pointer goes.
    if (target == ifd0 || target == exifTarget || target == ifd0Next) continue;
    std::uint32_t next = 0;
    auto entries = readIfd(block, target, next);
    if (!entries) continue;  // pointing outside the block: nothing there to clear
    for (std::size_t i = 0; i < entries->size(); ++i) {
      const std::size_t at = target + 2 + 12 * i;
      const std::size_t size = std::size_t{typeSize(block.u16(at + 2))} * block.u32(at + 4);
      const std::size_t valueAt = block.u32(at + 8);
      if (size > 4 && block.fits(valueAt, size)) std::memset(block.at(valueAt), 0, size);
    }
    std::memset(block.at(target), 0, ifdSize(entries->size()));
  }
  // The shorter IFD 0 fits where it was; the bytes it no longer takes are cleared.
  const std::size_t oldSize = ifdSize(ifd0Entries->size());
  const std::size_t newSize = ifdSize(kept.size());
  writeIfd(block, ifd0, std::move(kept), ifd0Next);
  std::memset(block.at(ifd0 + newSize), 0, oldSize - newSize);
  return true;
}

}  // namespace vl
