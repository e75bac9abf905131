#include "album/catalogue.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>

#include "album/support_files.h"
#include "base/errors.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/replacement_file.h"
#include "base/settings.h"
#include "base/streams.h"
#include "base/text.h"

namespace vl {
namespace {

bool isEntryBlank(char c) {
  return c == '\t' || c == '\n' || c == '\r' || c == ' ';
}

bool isLineBlank(char c) {
  return c == ' ' || c == '\t';
}

bool isAsciiLetter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The header phase's variable line: blanks, optionally "var" and blanks, a name of letters,
// blanks, "=", blanks, then a double-quoted value of at least one character that runs to
// the last double quote followed by blanks and ";".
bool parseVariableLine(std::string_view line, bool withVar, std::string& name, std::string& value) {
  std::size_t at = 0;
  while (at < line.size() && isLineBlank(line[at])) ++at;
  if (withVar) {
    if (line.substr(at, 3) != "var") return false;
    at += 3;
    if (at >= line.size() || !isLineBlank(line[at])) return false;
    while (at < line.size() && isLineBlank(line[at])) ++at;
  }
  std::size_t nameStart = at;
  while (at < line.size() && isAsciiLetter(line[at])) ++at;
  if (at == nameStart) return false;
  std::size_t nameEnd = at;
  while (at < line.size() && isLineBlank(line[at])) ++at;
  if (at >= line.size() || line[at] != '=') return false;
  ++at;
  while (at < line.size() && isLineBlank(line[at])) ++at;
  if (at >= line.size() || line[at] != '"') return false;
  std::size_t valueStart = at + 1;
  for (std::size_t quote = line.size(); quote-- > valueStart + 1;) {
    if (line[quote] != '"') continue;
    std::size_t after = quote + 1;
    while (after < line.size() && isLineBlank(line[after])) ++after;
    if (after < line.size() && line[after] == ';') {
      name.assign(line.substr(nameStart, nameEnd - nameStart));
      value.assign(line.substr(valueStart, quote - valueStart));
      return true;
    }
  }
  return false;
}

// The version of a "var versionNumber = <digits>" line, or -1.
int versionOf(std::string_view line) {
  constexpr std::string_view prefix = "var versionNumber = ";
  if (!line.starts_with(prefix)) return -1;
  std::size_t at = prefix.size();
  std::size_t start = at;
  long long version = 0;
  while (at < line.size() && line[at] >= '0' && line[at] <= '9') {
    if (version < 1000000000) version = version * 10 + (line[at] - '0');
    ++at;
  }
  if (at == start) return -1;
  return static_cast<int>(std::min<long long>(version, 1000000000));
}

// The lines of a text, without their LF or CR LF ends.
std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.size() > catalogueLineLimit) fail("Catalogue line longer than 16 MiB");
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

class EntryReader {
 public:
  explicit EntryReader(Album& album) : album_(album) {}

  void feed(std::string_view line) {
    std::size_t tokenStart = 0;
    std::size_t valueStart = 0;
    for (std::size_t position = 0; position < line.size(); ++position) {
      char c = line[position];
      bool blank = isEntryBlank(c);
      switch (state_) {
        case 0:
          if (blank) break;
          if (c != '[') fail("Expecting [");
          state_ = 1;
          break;
        case 1:
          if (blank) break;
          if (c == ']') {
            state_ = 10;
          } else if (c == '{') {
            state_ = 2;
          } else {
            fail("Expecting {");
          }
          break;
        case 2:
          if (blank) break;
          tokenStart = position;
          state_ = 3;
          break;
        case 3:
          if (blank || c == ':') {
            key_.assign(line.substr(tokenStart, position - tokenStart));
            state_ = blank ? 4 : 5;
          }
          break;
        case 4:
          if (blank) break;
          if (c != ':') fail("Expecting :");
          state_ = 5;
          break;
        case 5:
          if (blank) break;
          if (c != '"') fail("Expecting string start");
          valueStart = position + 1;
          state_ = 6;
          break;
        case 6:
          if (c == '"') {
            entry_.set(key_, unescapeScriptString(line.substr(valueStart, position - valueStart)));
            tokenStart = 0;
            valueStart = 0;
            key_.clear();
            state_ = 8;
          } else if (c == '\\') {
            state_ = 7;
          }
          break;
        case 7:
          state_ = 6;
          break;
        case 8:
          if (blank) break;
          if (c == ',') {
            state_ = 2;
          } else if (c == '}') {
            finishEntry(line);
            state_ = 9;
          } else {
            fail("Expecting , or }");
          }
          break;
        case 9:
          if (blank) break;
          if (c == ',') {
            state_ = 11;
          } else if (c == ']') {
            state_ = 10;
          } else {
            fail("Expecting , or ]");
          }
          break;
        case 10:
          break;
        case 11:
          if (blank) break;
          if (c != '{') fail("Expecting {");
          state_ = 2;
          break;
      }
    }
  }

  bool finished() const { return state_ == 10; }

  void finish() const {
    if (state_ == 10) return;
    if (state_ == 0) fail("Expecting [");
    fail("Unexpected end of the catalogue");
  }

 private:
  void finishEntry(std::string_view line) {
    if (auto photo = entry_.get("photo")) {
      album_.photos.add(*photo, entry_);
      entry_ = PhotoRecord();
    } else if (debugAt(1)) {
      // The attributes carry over into the next entry.
      log("Cannot find photo name for entry %s\n", line);
    }
  }

  Album& album_;
  int state_ = 0;
  std::string key_;
  PhotoRecord entry_;
};

}  // namespace

bool isCatalogueName(std::string_view name) {
  auto isNameCharacter = [](char c) {
    return isAsciiLetter(c) || (c >= '0' && c <= '9') || c == '_' || c == '$';
  };
  return !name.empty() && !(name[0] >= '0' && name[0] <= '9') &&
         std::all_of(name.begin(), name.end(), isNameCharacter);
}

namespace {

void appendRecordText(std::string& text, const PhotoRecord& record) {
  text += '{';
  bool firstAttribute = true;
  for (const auto& [attribute, value] : record.attributes()) {
    // Any other name (an odd file's, a query's key) would make the file unreadable as a
    // script, or end the script element it is sent in: it is left out.
    if (!isCatalogueName(attribute)) continue;
    if (!firstAttribute) text += ',';
    firstAttribute = false;
    text += attribute;
    text += ":\"";
    text += escapeScriptString(value);
    text += '"';
  }
  text += '}';
}

// Makes the record's text and date anew when it changed since they were made.
void refreshText(const PhotoRecord& record, RecordTexts::Text& kept) {
  static const std::string dateName = "DateTimeOriginal";
  if (kept.stamp == record.stamp() && !kept.text.empty()) return;
  kept.text.clear();
  appendRecordText(kept.text, record);
  auto date = record.attributes().find(dateName);
  kept.date = date == record.attributes().end() ? std::string() : date->second;
  kept.stamp = record.stamp();
}

// By capture date, then by name. A photo without a date sorts as an empty date: this is
// the dated order, and the name order, whenever all photos have dates or none has. Stable,
// so that the entries of one name keep their order.
void sortEntries(std::vector<RecordTexts::Entry>& entries) {
  auto before = [](const RecordTexts::Entry& a, const RecordTexts::Entry& b) {
    if (a.text->date != b.text->date) return a.text->date < b.text->date;
    return *a.name < *b.name;
  };
  if (!std::is_sorted(entries.begin(), entries.end(), before)) {
    std::stable_sort(entries.begin(), entries.end(), before);
  }
}

// The album's entries in the file's order with the texts of their records, each entry with
// the record look-ups see for its name (the latest entry of that name). Kept in the album:
// while its table holds the same entries, only the records that changed are formatted
// anew, and the entries are sorted again only when a date changed.
const std::vector<RecordTexts::Entry>& orderedEntries(const Album& album) {
  RecordTexts& kept = album.formatted;
  if (kept.tableStamp == album.photos.stamp()) {
    bool dateChanged = false;
    for (const auto& entry : kept.order) {
      if (entry.record->stamp() == entry.text->stamp) continue;
      std::string date = entry.text->date;
      refreshText(*entry.record, *entry.text);
      dateChanged = dateChanged || date != entry.text->date;
    }
    if (dateChanged) sortEntries(kept.order);
    return kept.order;
  }
  // Texts of records that are gone would pile up: past twice the album, they are dropped.
  if (kept.texts.size() > 2 * album.photos.size() + 64) kept.texts.clear();
  kept.order.clear();
  kept.order.reserve(album.photos.size());
  const auto end = album.photos.end();
  for (auto first = album.photos.begin(); first != end;) {
    auto last = first;
    std::size_t count = 1;
    for (auto next = std::next(last); next != end && next->first == first->first; ++next) {
      last = next;
      ++count;
    }
    const PhotoRecord& latest = last->second;
    RecordTexts::Text& text = kept.texts[&latest];
    refreshText(latest, text);
    for (auto entry = first; count-- > 0; ++entry) {
      kept.order.push_back({&entry->first, &latest, &text});
    }
    first = std::next(last);
  }
  sortEntries(kept.order);
  kept.tableStamp = album.photos.stamp();
  return kept.order;
}

}  // namespace

std::vector<std::string> catalogueOrder(const Album& album) {
  std::vector<std::string> names;
  names.reserve(album.photos.size());
  for (const auto& entry : orderedEntries(album)) names.push_back(*entry.name);
  return names;
}

std::string formatCatalogue(const Album& album) {
  std::string text;
  text += "// -*- Mode: java -*-\r\n";
  text += "// Do not modify this file, or else Vistrelo might not be able to use it\r\n";
  text += "var msg_result = 'OK';\r\n";
  text += "var versionNumber = " + std::to_string(catalogueVersion) + ";\r\n";
  for (const auto& [name, value] : album.variables) {
    // Written as a "var photos =" line it would end the header for the reader before the
    // list, and the whole catalogue would no longer read.
    if (name == "photos") continue;
    text += "var " + name + " = \"" + escapeScriptString(value) + "\";\r\n";
  }
  text += "var photos = \r\n";
  text += "[\r\n";
  const auto& entries = orderedEntries(album);
  text.reserve(text.size() + entries.size() * 128);
  bool first = true;
  for (const auto& entry : entries) {
    text += first ? "\r\n" : ",\r\n";
    first = false;
    text += entry.text->text;
  }
  text += "\r\n];\r\n";
  return text;
}

Album readCatalogue(std::string_view text) {
  Album album;
  auto lines = splitLines(text);
  std::size_t next = 0;
  int version = -1;
  for (; next < lines.size(); ++next) {
    std::string_view line = lines[next];
    if (int found = versionOf(line); found >= 0) {
      version = found;
    } else if (line.starts_with("var photos =")) {
      ++next;
      break;
    } else {
      std::string name, value;
      if (parseVariableLine(line, true, name, value) ||
          parseVariableLine(line, false, name, value)) {
        album.variables[name] = unescapeScriptString(value);
      }
    }
  }
  if (version < 0) version = 0;
  if (version < catalogueVersion) {
    log("Found old version of photocatalogue.js (%d). Expecting %d\n", version, catalogueVersion);
  }
  EntryReader reader(album);
  for (; next < lines.size() && !reader.finished(); ++next) reader.feed(lines[next]);
  reader.finish();
  return album;
}

Album readCatalogueFile(CleanupScope& cleanups, const std::string& path) {
  if (debugAt(1)) log("Loading existing %s\n", path);
  // Non-blocking, so that opening a FIFO returns at once; the check below refuses it.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) fail("Cannot open %s\n", path);
  auto registered = registerDescriptor(cleanups, fd);
  struct stat status;
  if (::fstat(fd, &status) != 0) throwSystemError("fstat", path);
  if (!S_ISREG(status.st_mode)) fail("Catalogue %s is not a regular file\n", path);
  if (static_cast<std::uint64_t>(status.st_size) > catalogueFileLimit) {
    fail("Catalogue %s is larger than 1 GiB\n", path);
  }
  std::string content;
  content.reserve(static_cast<std::size_t>(status.st_size));
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      throwSystemError("read", path);
    }
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
    // A file that grows while it is read.
    if (content.size() > catalogueFileLimit) fail("Catalogue %s is larger than 1 GiB\n", path);
  }
  closeOnce(*registered);
  return readCatalogue(content);
}

void writeCatalogue(CleanupScope& cleanups, const std::string& directory, const Album& album) {
  AlbumLock lock(directory);
  // Other processes write this catalogue too; under the lock the file written is known as
  // this process's own until one of them replaces it.
  CatalogueWriteLock fileLock(directory);
  std::string text = formatCatalogue(album);
  if (debugAt(1)) log("write %s/photocatalogue.js\n", directory);
  refreshSupportFiles(cleanups, directory);

  // Written beside the old file and renamed over it: a crash or a full disk leaves the old
  // catalogue (and the attributes only it holds), and readers never see half a file.
  std::string path = joinPath(directory, "photocatalogue.js");
  ReplacementFile file(path);
  struct stat old;
  if (::stat(path.c_str(), &old) == 0) file.setMode(old.st_mode & 07777);
  writeRaw(file.fd(), text, file.temporaryPath());
  file.flush();
  file.place();
  noteCatalogueWritten(directory);
}

}  // namespace vl
