// A photo's moment in UTC from its clock tags, the zones and the camera clock's offset.
#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "base/text.h"
#include "metadata/jpeg.h"
#include "tracks/track.h"

namespace vl {
namespace {

std::string withoutBlanks(std::string text) {
  std::erase_if(text, [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; });
  return text;
}

bool isDigits(std::string_view text) {
  // all_of holds for an empty text, so emptiness is refused separately.
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return std::isdigit(static_cast<unsigned char>(c)) != 0;
  });
}

// Expects text that isDigits has passed and that fits an int: from_chars leaves the value at 0
// when it overflows.
int digitsValue(std::string_view text) {
  int value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

[[noreturn]] void badOffset(const std::string& text) {
  throw InvalidArgument("Bad track offset " + text + ": write it as [+|-][[DD ]HH:]MM:SS");
}

/// "YYYY:MM:DD HH:MM:SS" as its six fields; false when it is not on the calendar.
bool readClockDate(const std::string& text, int fields[6]) {
  // From here on every fixed position up to 18 is in range.
  if (text.size() < 19) return false;
  const std::string_view view(text);
  const std::size_t at[6] = {0, 5, 8, 11, 14, 17};
  const std::size_t width[6] = {4, 2, 2, 2, 2, 2};
  for (int i = 0; i < 6; ++i) {
    const std::string_view field = view.substr(at[i], width[i]);
    if (!isDigits(field)) return false;
    fields[i] = digitsValue(field);
  }
  if (text[4] != ':' || text[7] != ':' || text[10] != ' ' || text[13] != ':' || text[16] != ':') {
    return false;
  }
  // Blanks after the seconds are accepted, anything else is not.
  if (text.find_first_not_of(' ', 19) != std::string::npos) return false;
  using namespace std::chrono;
  const year_month_day day{year{fields[0]}, month{static_cast<unsigned>(fields[1])},
                           std::chrono::day{static_cast<unsigned>(fields[2])}};
  // Second 60 admits a leap second; asUtc carries it over, so 23:59:60 becomes the next midnight.
  // A date of zeros fails here, as month 0 is not ok.
  return day.ok() && fields[3] <= 23 && fields[4] <= 59 && fields[5] <= 60;
}

/// The fields read as a UTC clock, in seconds since 1970.
double asUtc(const int fields[6]) {
  using namespace std::chrono;
  // Needs fields that readClockDate accepted, since the conversion to days means little for a date
  // off the calendar.
  const sys_days day = year_month_day{year{fields[0]}, month{static_cast<unsigned>(fields[1])},
                                      std::chrono::day{static_cast<unsigned>(fields[2])}};
  const auto time = day + hours{fields[3]} + minutes{fields[4]} + seconds{fields[5]};
  return static_cast<double>(time.time_since_epoch().count());
}

/// The fields read on this computer's clock: its zone's rules at that date decide the
/// offset (summer time included). A time the clock skipped or went through twice is taken
/// as the C library takes it.
double asLocal(const int fields[6]) {
  std::tm tm{};
  tm.tm_year = fields[0] - 1900;
  tm.tm_mon = fields[1] - 1;
  tm.tm_mday = fields[2];
  tm.tm_hour = fields[3];
  tm.tm_min = fields[4];
  tm.tm_sec = fields[5];
  // A negative value makes mktime decide itself whether summer time applies; 0 would claim
  // standard time all year.
  tm.tm_isdst = -1;
  const std::time_t time = std::mktime(&tm);
  if (time == static_cast<std::time_t>(-1) && !(fields[0] == 1969 && fields[1] == 12)) {
    throw InvalidArgument("The date cannot be placed in this computer's time zone");
  }
  return static_cast<double>(time);
}

double fraction(const std::string& subSec) {
  std::string digits = withoutBlanks(subSec);
  if (!isDigits(digits)) return 0;  // a camera's filler, not a fraction
  // The digits are decimals, not a count of milliseconds: "5" gives 0.5 and "05" gives 0.05. Those
  // past the ninth are dropped.
  return parseDecimal("0." + digits.substr(0, 9)).value_or(0);
}

}  // namespace

int parseTimeZone(const std::string& given) {
  const std::string text = withoutBlanks(given);
  auto digit = [&](std::size_t at) { return std::isdigit(static_cast<unsigned char>(text[at])); };
  // The length is tested first, so the later tests never index past the end of a shorter text.
  const bool read = text.size() == 6 && (text[0] == '+' || text[0] == '-') && digit(1) &&
                    digit(2) && text[3] == ':' && digit(4) && digit(5);
  const int hours = read ? digitsValue(std::string_view(text).substr(1, 2)) : 0;
  const int minutes = read ? digitsValue(std::string_view(text).substr(4, 2)) : 0;
  // Zones in use run from -12:00 to +14:00.
  if (!read || hours > (text[0] == '-' ? 12 : 14) || minutes > 59) {
    throw InvalidArgument("Bad time zone " + given + ": write it as +HH:MM or -HH:MM, as +02:00");
  }
  // The result is seconds east of UTC, with the sign applied to hours and minutes together:
  // "+05:30" gives 19800, "-03:30" gives -12600.
  const int seconds = hours * 3600 + minutes * 60;
  return text[0] == '-' ? -seconds : seconds;
}

// Takes the sign off first, then the days, then splits the rest at its colons and sums the parts
// in seconds. "-1 02:03:04.5" adds 4.5, 86400, 180 and 7200, and returns -93784.5. A text that is
// empty or all blanks means no offset.
double parseTrackOffset(const std::string& given) {
  std::string text = given;
  const std::size_t first = text.find_first_not_of(' ');
  if (first == std::string::npos) return 0;
  text = text.substr(first, text.find_last_not_of(' ') - first + 1);
  double sign = 1;
  if (text[0] == '+' || text[0] == '-') {
    sign = text[0] == '-' ? -1 : 1;
    text.erase(0, 1);
  }
  double days = 0;
  // The ends are trimmed already, so a blank here can only follow the days. One right after the
  // sign leaves no digits before it and is refused.
  if (const std::size_t blank = text.find(' '); blank != std::string::npos) {
    if (blank > 5 || !isDigits(std::string_view(text).substr(0, blank))) badOffset(given);
    days = digitsValue(std::string_view(text).substr(0, blank));
    // The fields below are views into this text, so it must not change after this point.
    text = withoutBlanks(text.substr(blank + 1));
  }
  std::vector<std::string_view> fields;
  for (std::size_t start = 0;;) {
    const std::size_t colon = text.find(':', start);
    // On the last field colon is npos, and substr cuts the huge length down to the end of the
    // text.
    fields.push_back(std::string_view(text).substr(start, colon - start));
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  // Minutes and seconds always; hours before them with days, or when given.
  if (fields.size() < 2 || fields.size() > 3 || (days != 0 && fields.size() != 3)) {
    badOffset(given);
  }
  // Seconds are digits with an optional fraction: no sign, no exponent.
  const std::string_view secondsText = fields.back();
  const std::size_t point = secondsText.find('.');
  if (!isDigits(secondsText.substr(0, point)) ||
      (point != std::string_view::npos && !isDigits(secondsText.substr(point + 1)))) {
    badOffset(given);
  }
  const std::optional<double> seconds = parseDecimal(secondsText);
  if (!seconds || *seconds >= 60) badOffset(given);
  double total = *seconds + days * 86400;
  double unit = 60;
  // Goes leftwards from the field before the seconds: the test lowers i before the body runs, so
  // minutes count 60 and hours 3600.
  for (std::size_t i = fields.size() - 1; i-- > 0; unit *= 60) {
    // Six digits fit an int. There is no upper limit of 59 here, so "90:00" is ninety minutes,
    // 5400 seconds.
    if (!isDigits(fields[i]) || fields[i].size() > 6) badOffset(given);
    total += digitsValue(fields[i]) * unit;
  }
  return sign * total;
}

// Reads the date as if it were UTC and subtracts the zone: 12:00 at +02:00 is 10:00 UTC. With no
// zone at all, this computer's zone decides. The fraction and the camera clock's offset are added
// last, so a positive offset moves the photo later.
double photoUtcTime(const PhotoClock& clock, std::optional<int> givenZone, double offset) {
  int fields[6];
  if (!readClockDate(clock.dateTimeOriginal, fields)) {
    throw InvalidArgument("Bad date " + clock.dateTimeOriginal +
                          ": a date must be on the calendar, written YYYY:MM:DD HH:MM:SS");
  }
  std::optional<int> zone = givenZone;
  // The photo's own zone tag wins over the given zone; one that does not parse raises
  // InvalidArgument instead of falling back.
  if (clock.offsetTimeOriginal) zone = parseTimeZone(*clock.offsetTimeOriginal);
  const double time = zone ? asUtc(fields) - *zone : asLocal(fields);
  return time + fraction(clock.subSecTimeOriginal) + offset;
}

std::optional<PhotoClock> readPhotoClock(JpegImage& image) {
  std::optional<std::string> date = jpegFindDate(image);
  // Blanks in the shape of a date are how a camera without a clock says it has none.
  if (!date || date->find_first_not_of(" :") == std::string::npos) return std::nullopt;
  PhotoClock clock;
  clock.dateTimeOriginal = std::move(*date);
  // A missing tag becomes an empty text, which fraction() counts as 0.
  clock.subSecTimeOriginal = jpegFindSubSecond(image).value_or(std::string());
  clock.offsetTimeOriginal = jpegFindZone(image);
  return clock;
}

PhotoPlacement placePhotoOnTrack(JpegImage& image, const Track& track, std::optional<int> givenZone,
                                 double offset) {
  PhotoPlacement placement;
  const std::optional<PhotoClock> clock = readPhotoClock(image);
  if (!clock) {
    // Without a date there is no moment to match; an infinite gap exceeds any finite limit it is
    // compared with.
    placement.match.gap = std::numeric_limits<double>::infinity();
    return placement;
  }
  placement.time = photoUtcTime(*clock, givenZone, offset);
  placement.match = matchTrackTime(track, *placement.time);
  return placement;
}

void writeTrackPlace(JpegImage& image, const TrackMatch& match, double time) {
  // An unplaced match leaves the image as it was, including GPS tags it already has.
  if (match.how == TrackMatch::How::unplaced) return;
  jpegSetGPS(image, false, match.latitude);
  jpegSetGPS(image, true, match.longitude);
  if (match.altitude) {
    jpegSetGPSAltitude(image, *match.altitude);
  } else {
    // An altitude left from an earlier place would otherwise be paired with the new position.
    jpegRemoveGPSAltitude(image);
  }
  jpegSetGPSTime(image, time);
}

std::string isoUtcText(double time) {
  using namespace std::chrono;
  // Rounding down, not towards zero, keeps the fraction from being negative before 1970: -0.25
  // gives second -1 and 750 milliseconds, written 1969-12-31T23:59:59.750Z.
  const auto whole = static_cast<long long>(std::floor(time));
  long long millis = std::llround((time - static_cast<double>(whole)) * 1000);
  long long secondsPart = whole;
  // Rounding can fill the second: 1.9996 gives 1000 milliseconds, which must be carried to second
  // 2 before the date is derived, as it may cross midnight.
  if (millis == 1000) {
    millis = 0;
    ++secondsPart;
  }
  const sys_seconds moment{seconds{secondsPart}};
  const sys_days day = floor<days>(moment);
  const year_month_day date{day};
  const hh_mm_ss clock{moment - day};
  char text[48];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                static_cast<int>(clock.seconds().count()));
  std::string iso = text;
  if (millis != 0) {
    // Three digits with leading zeros, so that 50 milliseconds read .050 and not .50; whole
    // seconds get no fraction.
    std::snprintf(text, sizeof text, ".%03lld", millis);
    iso += text;
  }
  return iso + "Z";
}

}  // namespace vl
