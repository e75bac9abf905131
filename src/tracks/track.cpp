// Reading track files: the format from the content, then its reader.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>

#include "base/descriptor.h"
#include "base/errors.h"
#include "base/paths.h"
#include "base/text.h"
#include "tracks/track.h"
#include "tracks/track_readers.h"

namespace vl {

// Turns track text, from disk or memory, into time-sorted segments, and answers simple questions
// about the result. The first chunk of content picks the format, and the format picks a
// TrackReader. TrackAssembly then feeds that reader chunk by chunk, the final call flagged as
// last, and finish takes the track, drops empty segments, sorts the rest and refuses a track
// without fixes. The number and time parsers further down serve the readers, which signal bad
// content with a TrackLineError that is turned into InvalidArgument here.
std::size_t Track::fixCount() const noexcept {
  std::size_t count = 0;
  for (const auto& segment : segments) count += segment.fixes.size();
  return count;
}

// Looks only at each segment's first fix, so it relies on the fixes being in time order, as
// sortSegments leaves them. Segments themselves may come in any order: first fixes at 100 and 40
// give 40.
std::optional<double> Track::start() const noexcept {
  std::optional<double> earliest;
  for (const auto& segment : segments) {
    if (!segment.fixes.empty() && (!earliest || segment.fixes.front().time < *earliest)) {
      earliest = segment.fixes.front().time;
    }
  }
  return earliest;
}

// The mirror of start: only each segment's last fix is compared, which again needs sorted
// segments.
std::optional<double> Track::end() const noexcept {
  std::optional<double> latest;
  for (const auto& segment : segments) {
    if (!segment.fixes.empty() && (!latest || segment.fixes.back().time > *latest)) {
      latest = segment.fixes.back().time;
    }
  }
  return latest;
}

namespace {

// One size serves as the read buffer, the slice parseTrack feeds and the most that format
// detection looks at. It must stay within an int, since the XML reader casts a chunk's length to
// one.
constexpr std::size_t kChunkSize = std::size_t{1} << 20;

bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Returns a view into the same characters, so the caller's text must outlive it; a text of blanks
// alone comes back empty.
std::string_view withoutBlanks(std::string_view text) {
  while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
  return text;
}

/// Digits of a fixed width at `at`, advancing past them; nothing when they are not there.
std::optional<int> fixedDigits(std::string_view text, std::size_t& at, std::size_t width) {
  if (at + width > text.size()) return std::nullopt;
  int value = 0;
  for (std::size_t i = at; i < at + width; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  // Moves only once every digit has matched, so a failed read leaves `at` where it was. With
  // "2024-06" and a width of 4 it gives 2024 and leaves `at` on the dash.
  at += width;
  return value;
}

// Steps over `c` only when it is there, so a caller may try one character and then another at the
// same place.
bool expect(std::string_view text, std::size_t& at, char c) {
  if (at >= text.size() || text[at] != c) return false;
  ++at;
  return true;
}

/// A segment's fixes in time order (most files have them so already).
void sortSegments(Track& track) {
  // Empty segments go first, so that a track with no timed fix ends up with no segments at all.
  std::erase_if(track.segments, [](const TrackSegment& segment) { return segment.fixes.empty(); });
  for (auto& segment : track.segments) {
    auto earlier = [](const TrackFix& a, const TrackFix& b) { return a.time < b.time; };
    if (!std::is_sorted(segment.fixes.begin(), segment.fixes.end(), earlier)) {
      // The stable sort keeps fixes with equal times in the order the file gave them.
      std::stable_sort(segment.fixes.begin(), segment.fixes.end(), earlier);
    }
  }
}

std::unique_ptr<TrackReader> readerFor(TrackFormat format) {
  return format == TrackFormat::nmea ? makeNmeaTrackReader() : makeXmlTrackReader();
}

std::string unreadable(const std::string& name, std::size_t line, const std::string& why) {
  return "Cannot read track file " + name + ": line " + std::to_string(line) + ": " + why;
}

[[noreturn]] void raiseFileFailure(const std::string& path, int code) {
  const std::string message = "Cannot read track file " + path + ": " + systemErrorText(code);
  // ENOTDIR means that a part of the path is not a directory, so it counts as a missing file too.
  if (code == ENOENT || code == ENOTDIR) throw NoSuchFile(message);
  if (code == EACCES || code == EPERM) throw WriteRefused(message);
  throw InvalidArgument(message);
}

/// Feeds the reader and finishes the track: sorted, and holding at least one fix.
class TrackAssembly {
 public:
  TrackAssembly(const std::string& name, TrackFormat format)
      : name_(name), reader_(readerFor(format)) {}

  // The reader knows the line and the reason but not the file, so the name is added here. Other
  // exceptions pass through unchanged.
  void feed(std::string_view chunk, bool last) {
    try {
      reader_->feed(chunk, last);
    } catch (const TrackLineError& error) {
      throw InvalidArgument(unreadable(name_, error.line, error.why));
    }
  }

  // To be called once, after the chunk fed with `last` set, since the reader gives its track away.
  Track finish() {
    Track track = reader_->take();
    sortSegments(track);
    if (track.fixCount() == 0) {
      throw InvalidArgument(unreadable(name_, reader_->line(), "no fix with a time in the file"));
    }
    return track;
  }

 private:
  // A reference, not a copy: the string given to the constructor must outlive the assembly. Both
  // callers pass their own parameter, which does.
  const std::string& name_;
  std::unique_ptr<TrackReader> reader_;
};

TrackFormat formatOrRefuse(std::string_view head, const std::string& name) {
  const std::optional<TrackFormat> format = detectTrackFormat(head, name);
  if (!format) {
    throw InvalidArgument("Cannot read track file " + name +
                          ": not a GPX, KML or NMEA file that this program reads");
  }
  return *format;
}

}  // namespace

std::optional<double> parseTrackNumber(std::string_view text) {
  text = withoutBlanks(text);
  // One leading plus is removed before parseDecimal sees the text, so "+12.5" is handed over as
  // "12.5".
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  return parseDecimal(text);
}

// Walks the text once with `at` as the cursor, and each part must match before the next is tried.
// "2024-06-01T10:00:00+02:00" gives 1717200000 for the date, 1717236000 with the clock time, and
// 1717228800 once the two hours of the zone are taken off.
std::optional<double> parseIsoTime(std::string_view text) {
  text = withoutBlanks(text);
  std::size_t at = 0;
  const auto y = fixedDigits(text, at, 4);
  if (!y || !expect(text, at, '-')) return std::nullopt;
  const auto mo = fixedDigits(text, at, 2);
  if (!mo || !expect(text, at, '-')) return std::nullopt;
  const auto d = fixedDigits(text, at, 2);
  if (!d) return std::nullopt;
  using namespace std::chrono;
  const year_month_day date{year{*y}, month{static_cast<unsigned>(*mo)},
                            day{static_cast<unsigned>(*d)}};
  // Catches dates with well-formed digits that the calendar lacks, such as 2023-02-29.
  if (!date.ok()) return std::nullopt;
  double moment = static_cast<double>(sys_seconds{sys_days{date}}.time_since_epoch().count());
  if (at == text.size()) return moment;
  if (!expect(text, at, 'T') && !expect(text, at, ' ')) return std::nullopt;
  const auto h = fixedDigits(text, at, 2);
  if (!h || !expect(text, at, ':')) return std::nullopt;
  const auto mi = fixedDigits(text, at, 2);
  if (!mi) return std::nullopt;
  double seconds = 0;
  if (expect(text, at, ':')) {
    const auto s = fixedDigits(text, at, 2);
    if (!s) return std::nullopt;
    seconds = *s;
    if (at < text.size() && (text[at] == '.' || text[at] == ',')) {
      // Remembers where the fraction begins, so that a point or comma with no digit after it is
      // refused. For ".25" the loop adds 2 * 0.1 and then 5 * 0.01.
      const std::size_t from = ++at;
      double scale = 0.1;
      while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
        seconds += (text[at] - '0') * scale;
        scale /= 10;
        ++at;
      }
      if (at == from) return std::nullopt;
    }
  }
  // Hour 24 lets "24:00" stand for the next midnight, and seconds below 61 leave room for a leap
  // second.
  if (*h > 24 || *mi > 59 || seconds >= 61) return std::nullopt;
  moment += *h * 3600.0 + *mi * 60.0 + seconds;
  if (at == text.size() || (text[at] == 'Z' && at + 1 == text.size())) return moment;
  if (text[at] != '+' && text[at] != '-') return std::nullopt;
  const double sign = text[at++] == '-' ? -1 : 1;
  const auto zh = fixedDigits(text, at, 2);
  if (!zh) return std::nullopt;
  int zoneMinutes = 0;
  if (at < text.size()) {
    // The result is ignored because the colon is optional: "+02:00" and "+0200" read alike, and
    // "+02" never gets here.
    expect(text, at, ':');
    const auto zm = fixedDigits(text, at, 2);
    if (!zm || at != text.size()) return std::nullopt;
    zoneMinutes = *zm;
  }
  if (*zh > 14 || zoneMinutes > 59) return std::nullopt;
  // A zone east of UTC is ahead of it, so its offset is subtracted; "-03:30" adds 12600 seconds.
  return moment - sign * (*zh * 3600.0 + zoneMinutes * 60.0);
}

std::optional<TrackFormat> detectTrackFormat(std::string_view head, std::string_view name) {
  // A UTF-8 byte order mark would otherwise hide the first character from the tests below.
  if (head.starts_with("\xEF\xBB\xBF")) head.remove_prefix(3);
  head = withoutBlanks(head);
  if (head.starts_with("$") || head.starts_with("!")) return TrackFormat::nmea;
  if (head.starts_with("<")) {
    // The root's name follows the declaration and any comments; a prefix may come first.
    const std::size_t gpx = head.find("gpx");
    const std::size_t kml = head.find("kml");
    // Whichever name appears first wins, so a KML document that mentions gpx further on is still
    // KML.
    if (gpx != std::string_view::npos && (kml == std::string_view::npos || gpx < kml)) {
      return TrackFormat::gpx;
    }
    if (kml != std::string_view::npos) return TrackFormat::kml;
  }
  // Also reached by markup that names neither format within `head`.
  const std::string extension = lowerCase(fileExtension(name));
  if (extension == "gpx") return TrackFormat::gpx;
  if (extension == "kml") return TrackFormat::kml;
  if (extension == "nmea" || extension == "nma" || extension == "log") return TrackFormat::nmea;
  return std::nullopt;
}

Track parseTrack(std::string_view content, const std::string& name,
                 std::optional<TrackFormat> format) {
  TrackAssembly assembly(name,
                         format ? *format : formatOrRefuse(content.substr(0, kChunkSize), name));
  // In chunks, as a file is read: Expat takes at most an int's worth at once.
  do {
    const std::string_view chunk = content.substr(0, kChunkSize);
    content.remove_prefix(chunk.size());
    // The body runs at least once, so even empty content gives the reader its closing call.
    assembly.feed(chunk, content.empty());
  } while (!content.empty());
  return assembly.finish();
}

Track readTrackFile(const std::string& path) {
  const UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) raiseFileFailure(path, errno);
  std::string buffer(kChunkSize, '\0');
  std::optional<TrackAssembly> assembly;
  for (;;) {
    const ssize_t n = ::read(file.get(), buffer.data(), buffer.size());
    // A signal interrupted the read before any byte came; nothing is lost by trying again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) raiseFileFailure(path, errno);
    const std::string_view chunk(buffer.data(), static_cast<std::size_t>(n));
    if (!assembly) assembly.emplace(path, formatOrRefuse(chunk, path));
    // The read that returns 0 is still fed, as an empty chunk, because only then is the end of the
    // file known and `last` can be set.
    assembly->feed(chunk, n == 0);
    if (n == 0) break;
  }
  return assembly->finish();
}

Track readTrackFiles(const std::vector<std::string>& paths) {
  Track track;
  for (const auto& path : paths) {
    Track one = readTrackFile(path);
    // Each file was sorted on its own and its segments are moved over whole, so segments of
    // different files may overlap in time.
    for (auto& segment : one.segments) track.segments.push_back(std::move(segment));
  }
  return track;
}

}  // namespace vl
