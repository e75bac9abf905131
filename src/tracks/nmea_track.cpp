// NMEA 0183 logs: RMC sentences give the date and a fix, GGA ones a fix with altitude on
// the date of the last RMC. Sentences whose checksum does not match, or that report no fix,
// are skipped, as a receiver's log holds a few garbled ones; other sentences are ignored.
#include <array>
#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include "base/text.h"
#include "tracks/track_readers.h"

namespace vl {
namespace {

std::vector<std::string_view> splitFields(std::string_view sentence) {
  std::vector<std::string_view> fields;
  for (std::size_t start = 0;;) {
    const std::size_t comma = sentence.find(',', start);
    fields.push_back(sentence.substr(start, comma - start));
    if (comma == std::string_view::npos) return fields;
    start = comma + 1;
  }
}

/// The body between "$" and "*", when the line is a sentence and its checksum (where it has
/// one) matches.
std::optional<std::string_view> checkedBody(std::string_view line) {
  const std::size_t dollar = line.find('$');
  if (dollar == std::string_view::npos) return std::nullopt;
  line.remove_prefix(dollar + 1);
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) {
    line.remove_suffix(1);
  }
  const std::size_t star = line.find('*');
  if (star == std::string_view::npos) return line;
  const std::string_view body = line.substr(0, star);
  const std::string_view sum = line.substr(star + 1);
  if (sum.size() != 2 || hexValue(sum[0]) < 0 || hexValue(sum[1]) < 0) return std::nullopt;
  unsigned char computed = 0;
  for (char c : body) computed ^= static_cast<unsigned char>(c);
  if (computed != hexValue(sum[0]) * 16 + hexValue(sum[1])) return std::nullopt;
  return body;
}

/// "ddmm.mmmm" with its hemisphere as signed degrees; nothing when absent or bad.
std::optional<double> coordinate(std::string_view value, std::string_view hemisphere,
                                 double limit) {
  const std::optional<double> raw = parseDecimal(value);
  if (!raw || *raw < 0 || hemisphere.size() != 1) return std::nullopt;
  const double degrees = std::floor(*raw / 100);
  const double minutes = *raw - degrees * 100;
  if (minutes >= 60) return std::nullopt;
  double signedDegrees = degrees + minutes / 60;
  const char h = hemisphere[0];
  if (h == 'S' || h == 'W')
    signedDegrees = -signedDegrees;
  else if (h != 'N' && h != 'E')
    return std::nullopt;
  if (std::fabs(signedDegrees) > limit) return std::nullopt;
  return signedDegrees;
}

/// The first six characters as three two-digit numbers ("hhmmss", "ddmmyy").
bool readPairs(std::string_view value, int fields[3]) {
  if (value.size() < 6) return false;
  for (std::size_t i = 0; i < 6; ++i) {
    if (value[i] < '0' || value[i] > '9') return false;  // no sign, no blank
  }
  for (std::size_t i = 0; i < 3; ++i)
    fields[i] = (value[2 * i] - '0') * 10 + (value[2 * i + 1] - '0');
  return true;
}

/// "hhmmss[.ss]" as seconds of the day.
std::optional<double> timeOfDay(std::string_view value) {
  if (value.size() < 6) return std::nullopt;
  int fields[3];
  if (!readPairs(value, fields)) return std::nullopt;
  double seconds = fields[2];
  if (value.size() > 6) {
    const std::optional<double> fraction = parseDecimal(value.substr(6));
    if (value[6] != '.' || !fraction) return std::nullopt;
    seconds += *fraction;
  }
  if (fields[0] > 23 || fields[1] > 59 || seconds >= 61) return std::nullopt;
  return fields[0] * 3600.0 + fields[1] * 60.0 + seconds;
}

/// "ddmmyy" as the UTC seconds of its midnight; two-digit years from 1980 on.
std::optional<double> dateMidnight(std::string_view value) {
  if (value.size() != 6) return std::nullopt;
  int fields[3];
  if (!readPairs(value, fields)) return std::nullopt;
  using namespace std::chrono;
  const int fullYear = fields[2] + (fields[2] < 80 ? 2000 : 1900);
  const year_month_day date{year{fullYear}, month{static_cast<unsigned>(fields[1])},
                            day{static_cast<unsigned>(fields[0])}};
  if (!date.ok()) return std::nullopt;
  return static_cast<double>(sys_seconds{sys_days{date}}.time_since_epoch().count());
}

class NmeaTrackReader final : public TrackReader {
 public:
  NmeaTrackReader() { track_.segments.emplace_back(); }

  void feed(std::string_view chunk, bool last) override {
    for (;;) {
      const std::size_t newline = chunk.find('\n');
      if (newline == std::string_view::npos) break;
      pending_.append(chunk.substr(0, newline));
      ++line_;
      readLine(pending_);
      pending_.clear();
      chunk.remove_prefix(newline + 1);
    }
    pending_.append(chunk);
    // A line longer than any sentence is no NMEA log: stop before holding it all.
    if (pending_.size() > 4096) throw TrackLineError{line_ + 1, "a line too long for NMEA"};
    if (last && !pending_.empty()) {
      ++line_;
      readLine(pending_);
      pending_.clear();
    }
  }

  Track take() override { return std::move(track_); }
  std::size_t line() const override { return line_; }

 private:
  void readLine(std::string_view line) {
    const std::optional<std::string_view> body = checkedBody(line);
    if (!body || body->size() < 6) return;
    const std::vector<std::string_view> fields = splitFields(*body);
    const std::string_view type =
        fields[0].substr(fields[0].size() >= 3 ? fields[0].size() - 3 : 0);
    if (type == "RMC") readRmc(fields);
    if (type == "GGA") readGga(fields);
  }

  // $xxRMC,time,status,lat,N,lon,E,speed,course,date,...
  void readRmc(const std::vector<std::string_view>& f) {
    if (f.size() < 10) return;
    const auto time = timeOfDay(f[1]);
    const auto midnight = dateMidnight(f[9]);
    if (!time || !midnight) return;
    lastRmc_ = *midnight + *time;
    if (f[2] != "A") return;  // the receiver has no fix
    const auto latitude = coordinate(f[3], f[4], 90);
    const auto longitude = coordinate(f[5], f[6], 180);
    if (!latitude || !longitude) return;
    add(TrackFix{*midnight + *time, *latitude, *longitude, std::nullopt});
  }

  // $xxGGA,time,lat,N,lon,E,quality,satellites,hdop,altitude,M,...
  void readGga(const std::vector<std::string_view>& f) {
    if (f.size() < 11 || !lastRmc_) return;
    const auto time = timeOfDay(f[1]);
    if (!time || f[6].empty() || f[6] == "0") return;
    const auto latitude = coordinate(f[2], f[3], 90);
    const auto longitude = coordinate(f[4], f[5], 180);
    if (!latitude || !longitude) return;
    // On the last RMC's date, or the next one when the clock has passed midnight since.
    const double rmcMidnight = std::floor(*lastRmc_ / 86400) * 86400;
    double moment = rmcMidnight + *time;
    if (moment < *lastRmc_ - 43200) moment += 86400;
    TrackFix fix{moment, *latitude, *longitude, std::nullopt};
    if (f[10] == "M" || f[10].empty()) fix.altitude = parseDecimal(f[9]);
    add(fix);
  }

  /// A receiver writes RMC and GGA for the same moment: one fix, the altitude kept.
  void add(const TrackFix& fix) {
    auto& fixes = track_.segments.back().fixes;
    for (auto it = fixes.rbegin(); it != fixes.rend() && it - fixes.rbegin() < 4; ++it) {
      if (it->time == fix.time) {
        if (!it->altitude) it->altitude = fix.altitude;
        return;
      }
    }
    fixes.push_back(fix);
  }

  Track track_;
  std::string pending_;
  std::size_t line_ = 0;
  std::optional<double> lastRmc_;
};

}  // namespace

std::unique_ptr<TrackReader> makeNmeaTrackReader() {
  return std::make_unique<NmeaTrackReader>();
}

}  // namespace vl
