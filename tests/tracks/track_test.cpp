// The track engine: the three file formats, placing moments, photo clocks and thinning.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "base/errors.h"
#include "support/test_support.h"
#include "tracks/track.h"

namespace vl::testing {
namespace {

// Feeds small track texts, hand-built tracks and camera clocks to the track engine and compares
// what comes back with worked results. Text goes in through parseTrack, readTrackFile or
// readTrackFiles and is checked fix by fix, while the matching and thinning tests build a Track
// directly, so a parser error cannot disturb them. Nearly all times are written as kTen plus
// seconds, which lets a row be checked in the head. The photo clock test changes the TZ of the
// whole process and puts it back at its end.
constexpr double kJune1 = 1717200000;    // 2024-06-01T00:00:00Z
constexpr double kTen = kJune1 + 36000;  // 10:00:00Z

struct ExpectedFix {
  double time;
  double latitude;
  double longitude;
  std::optional<double> altitude;
};

// Compares the shape before the values. A failed ASSERT returns from this helper only, so the
// caller goes on with its next case.
void expectSegments(const Track& track, const std::vector<std::vector<ExpectedFix>>& expected,
                    const std::string& label) {
  ASSERT_EQ(track.segments.size(), expected.size()) << label;
  for (std::size_t s = 0; s < expected.size(); ++s) {
    const auto& fixes = track.segments[s].fixes;
    // Both lists are indexed with the same i below, so a difference in length has to stop here.
    ASSERT_EQ(fixes.size(), expected[s].size()) << label << " segment " << s;
    for (std::size_t i = 0; i < fixes.size(); ++i) {
      const auto& want = expected[s][i];
      EXPECT_DOUBLE_EQ(fixes[i].time, want.time) << label << " " << s << "/" << i;
      // Degrees get a tolerance because NMEA gives degrees and minutes: 4530.000 is 45 + 30/60,
      // and 00648.000 is 6 + 48/60 = 6.8, which is not exact in binary.
      EXPECT_NEAR(fixes[i].latitude, want.latitude, 1e-9) << label << " " << s << "/" << i;
      EXPECT_NEAR(fixes[i].longitude, want.longitude, 1e-9) << label << " " << s << "/" << i;
      // Presence is checked apart from the value: a missing altitude must stay missing and not
      // turn into 0. The values are compared only when both exist, as reading an empty optional is
      // undefined.
      EXPECT_EQ(fixes[i].altitude.has_value(), want.altitude.has_value()) << label;
      if (fixes[i].altitude && want.altitude) {
        EXPECT_NEAR(*fixes[i].altitude, *want.altitude, 1e-9) << label;
      }
    }
  }
}

/// NMEA sentence with its checksum.
std::string sentence(const std::string& body) {
  // The checksum is the XOR of the characters between $ and *. For the body "AB" it is 0x41 ^ 0x42
  // = 0x03, giving "$AB*03".
  unsigned char sum = 0;
  for (char c : body) sum ^= static_cast<unsigned char>(c);
  char tail[8];
  // Two digits, padded with a zero; with the star and the terminator that takes 4 of the 8 bytes.
  std::snprintf(tail, sizeof tail, "*%02X", sum);
  return "$" + body + tail;
}

// In the first GPX case the time in the metadata gives no fix, and 12:00:00.250+02:00 becomes
// 10:00:00.25 UTC. In the KML case the gx:Track is one segment and the timed Placemark another. In
// the NMEA case the GGA of 09:59:59 gives no fix, since a GGA has no date and no RMC has supplied
// one yet; the GGA of 10:00:00 only adds its altitude to the RMC fix of that second.
TEST(TrackFiles, EachFormatGivesItsSegmentsInTimeOrder) {
  // The name serves both as the hint given to parseTrack and as the name of the file on disk. In
  // log.txt the extension settles nothing, so the content has to show the format.
  struct Case {
    const char* label;
    std::string name;
    std::string content;
    std::vector<std::vector<ExpectedFix>> expected;
  } cases[] = {
      {"GPX 1.1, out of order, a point without a time, two segments",
       "walk.gpx",
       R"(<?xml version="1.0" encoding="UTF-8"?>
<gpx version="1.1" creator="t" xmlns="http://www.topografix.com/GPX/1/1">
 <metadata><time>2020-01-01T00:00:00Z</time></metadata>
 <trk><name>walk</name><trkseg>
  <trkpt lat="45.6" lon="6.9"><ele>1100.5</ele><time>2024-06-01T10:01:00Z</time></trkpt>
  <trkpt lat="45.5" lon="6.8"><ele>1000</ele><time>2024-06-01T10:00:00Z</time></trkpt>
  <trkpt lat="45.0" lon="6.0"><ele>900</ele></trkpt>
 </trkseg><trkseg>
  <trkpt lat="-33.25" lon="-70.5"><time>2024-06-01T12:00:00.250+02:00</time></trkpt>
 </trkseg></trk>
</gpx>)",
       {{{kTen, 45.5, 6.8, 1000}, {kTen + 60, 45.6, 6.9, 1100.5}},
        {{kTen + 0.25, -33.25, -70.5, std::nullopt}}}},
      {"GPX 1.0 with a route and a prefix bound to the namespace",
       "route.xml",
       R"(<gpx:gpx xmlns:gpx="http://www.topografix.com/GPX/1/0" version="1.0">
 <gpx:rte><gpx:rtept lat="1.5" lon="2.5"><gpx:time>2024-06-01T10:00:00Z</gpx:time></gpx:rtept>
 </gpx:rte></gpx:gpx>)",
       {{{kTen, 1.5, 2.5, std::nullopt}}}},
      {"KML gx:Track, and Placemarks with a TimeStamp and a Point",
       "trip.kml",
       R"(<?xml version="1.0" encoding="UTF-8"?>
<kml xmlns="http://www.opengis.net/kml/2.2" xmlns:gx="http://www.google.com/kml/ext/2.2">
<Document>
 <Placemark><gx:Track>
  <when>2024-06-01T10:00:00Z</when><when>2024-06-01T10:00:30Z</when>
  <gx:coord>6.8 45.5 1000</gx:coord><gx:coord>6.85 45.55 1050</gx:coord>
 </gx:Track></Placemark>
 <Placemark><name>lunch</name><TimeStamp><when>2024-06-01T11:00:00Z</when></TimeStamp>
  <Point><coordinates>7.0,46.0,1200</coordinates></Point></Placemark>
 <Placemark><name>no time</name><Point><coordinates>8,47</coordinates></Point></Placemark>
</Document></kml>)",
       {{{kTen, 45.5, 6.8, 1000}, {kTen + 30, 45.55, 6.85, 1050}},
        {{kTen + 3600, 46.0, 7.0, 1200}}}},
      {"NMEA: RMC and GGA of one moment make one fix; bad checksums and void fixes skipped",
       "log.txt",
       sentence("GPGGA,095959,4530.000,N,00648.000,E,1,08,0.9,999.0,M,46.9,M,,") + "\n" +
           sentence("GPRMC,100000,A,4530.000,N,00648.000,E,0.0,0.0,010624,,") + "\r\n" +
           sentence("GPGGA,100000,4530.000,N,00648.000,E,1,08,0.9,1000.0,M,46.9,M,,") + "\r\n" +
           "$GPRMC,100030,A,4533.000,N,00651.000,E,0.0,0.0,010624,,*00\r\n" +
           sentence("GPRMC,100040,V,4533.000,N,00651.000,E,0.0,0.0,010624,,") + "\n" +
           sentence("GPRMC,-10000,A,4533.000,N,00651.000,E,0.0,0.0,010624,,") + "\n" +
           sentence("GPRMC,100050,A,4533.000,N,00651.000,E,0.0,0.0,-10624,,") + "\n" +
           sentence("GNRMC,100100.5,A,3315.000,S,07030.000,W,0.0,0.0,010624,,") + "\n" +
           sentence("GPGSV,3,1,11,03,03,111,00") + "\n",
       {{{kTen, 45.5, 6.8, 1000}, {kTen + 60.5, -33.25, -70.5, std::nullopt}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The same content goes in from memory and then from disk, and both ways must give the same
    // segments.
    expectSegments(parseTrack(c.content, c.name), c.expected, c.label);
    TempDir dir;
    writeFile(dir / c.name, c.content);
    expectSegments(readTrackFile(dir / c.name), c.expected, c.label);
  }
}

TEST(TrackFiles, ALargeFileIsReadAcrossItsChunks) {
  // Well over the reader's chunk, so that points, times and sentences straddle the chunks.
  TempDir dir;
  std::string gpx = "<gpx version=\"1.1\"><trk><trkseg>\n";
  std::string nmea;
  // One fix a second from 10:00:00 ends at 21:06:39. The date 010624 is fixed in the NMEA
  // sentences, so a count above 50400 would run past midnight and make it wrong.
  const int count = 40000;
  for (int i = 0; i < count; ++i) {
    const double t = kTen + i;
    const std::time_t whole = static_cast<std::time_t>(t);
    std::tm tm{};
    // Broken down in UTC, so the stamps don't depend on the zone of the machine.
    gmtime_r(&whole, &tm);
    char stamp[32], hms[16];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &tm);
    std::strftime(hms, sizeof hms, "%H%M%S", &tm);
    // The index is appended as text, so 7 gives 45.7 and 10 gives 45.10: latitudes jump about but
    // stay below 46. The altitude equals the index, which shows at once if a fix was lost or
    // shifted.
    gpx += "<trkpt lat=\"45." + std::to_string(i) + "\" lon=\"6\"><ele>" + std::to_string(i) +
           "</ele><time>" + stamp + "</time></trkpt>\n";
    nmea +=
        sentence(std::string("GPRMC,") + hms + ",A,4530.000,N,00648.000,E,0,0,010624,,") + "\r\n";
  }
  gpx += "</trkseg></trk></gpx>\n";
  writeFile(dir / "big.gpx", gpx);
  writeFile(dir / "big.nmea", nmea);
  // Guards the premise of the test: with less than 3 MiB of text it might no longer cross the
  // chunks.
  ASSERT_GT(gpx.size(), 3u << 20);
  const Track fromGpx = readTrackFile(dir / "big.gpx");
  ASSERT_EQ(fromGpx.fixCount(), static_cast<std::size_t>(count));
  const auto& fixes = fromGpx.segments.at(0).fixes;
  // A sample of 41 fixes, from 0 to 39880, is enough once the count is known to be right.
  for (int i = 0; i < count; i += 997) {
    EXPECT_DOUBLE_EQ(fixes[i].time, kTen + i);
    EXPECT_DOUBLE_EQ(*fixes[i].altitude, i);
    EXPECT_DOUBLE_EQ(fixes[i].latitude, std::stod("45." + std::to_string(i)));
  }
  const Track fromNmea = readTrackFile(dir / "big.nmea");
  EXPECT_EQ(fromNmea.fixCount(), static_cast<std::size_t>(count));
  // Merged, the two files keep their segments side by side.
  const Track both = readTrackFiles({dir / "big.gpx", dir / "big.nmea"});
  EXPECT_EQ(both.segments.size(), 2u);
  // Both files cover the same seconds, yet fixes with equal times are not merged across files:
  // 80000 remain.
  EXPECT_EQ(both.fixCount(), 2u * count);
  EXPECT_DOUBLE_EQ(*both.start(), kTen);
  EXPECT_DOUBLE_EQ(*both.end(), kTen + count - 1);
}

TEST(TrackFiles, AFileThatCannotBeReadSaysWhereAndWhy) {
  struct Case {
    std::string name;
    std::string content;
    std::string message;  // after "Cannot read track file <path>: "
  } cases[] = {
      {"a.gpx", "<gpx>\n<trk>\n<trkseg></trk>", "line 3: mismatched tag"},
      {"b.gpx", "<gpx><trk><trkseg>\n<trkpt lon=\"6\"><time>2024-06-01T10:00:00Z</time>",
       "line 2: a point without its lat and lon"},
      {"c.gpx", "<gpx>\n\n<trkpt lat=\"91\" lon=\"6\"/></gpx>", "line 3: a latitude beyond 90"},
      {"d.gpx", "<gpx><trkpt lat=\"4x5\" lon=\"6\"/></gpx>", "line 1: bad latitude \"4x5\""},
      {"e.gpx", "<gpx><trkpt lat=\"45\" lon=\"6\">\n<time>yesterday</time></trkpt></gpx>",
       "line 2: bad time \"yesterday\""},
      {"f.gpx", "<gpx><trk><trkseg><trkpt lat=\"45\" lon=\"6\"/></trkseg></trk>\n</gpx>\n",
       "line 3: no fix with a time in the file"},
      {"g.kml", "<kml><gx:Track><when>2024-06-01T10:00:00Z</when>\n</gx:Track></kml>",
       "line 2: a gx:Track with 1 times for 0 positions"},
      {"h.gpx", "<html><body>gpx</body></html>", "line 1: no GPX or KML document"},
      {"i.csv", "time,lat,lon\n", "not a GPX, KML or NMEA file that this program reads"},
      {"j.nmea", "$GPRMC,garbage\nhello\n", "line 2: no fix with a time in the file"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    writeFile(dir / c.name, c.content);
    try {
      readTrackFile(dir / c.name);
      // Reached only when nothing was thrown. An exception of another type leaves the loop and
      // fails the whole test.
      ADD_FAILURE() << c.name << " was read";
    } catch (const InvalidArgument& error) {
      // Takes what stands before the expected text and requires it to be exactly the prefix with
      // the path. If the text is absent, find gives npos and substr returns the entire message, so
      // this check fails as well.
      EXPECT_EQ(error.message().substr(0, error.message().find(c.message)),
                "Cannot read track file " + dir / c.name + ": ")
          << error.message();
      EXPECT_NE(error.message().find(c.message), std::string::npos) << error.message();
    }
  }
  EXPECT_THROW(readTrackFile(dir / "missing.gpx"), NoSuchFile);
  // Uses the a.gpx that the loop above left in the directory, whose tags don't match.
  EXPECT_THROW(readTrackFiles({dir / "a.gpx", dir / "missing.gpx"}), InvalidArgument);
}

// Builds a track without the parser. Nothing is sorted here, so the rows must already be in time
// order.
Track lineTrack(const std::vector<std::vector<ExpectedFix>>& segments) {
  Track track;
  for (const auto& fixes : segments) {
    // The reference holds only until the next emplace_back, which may move the segments.
    auto& segment = track.segments.emplace_back();
    for (const auto& f : fixes)
      segment.fixes.push_back({f.time, f.latitude, f.longitude, f.altitude});
  }
  return track;
}

// At 150 s of 600 the place is a quarter of the way: 45.25, 6.25 and 1250 m. The half hour is
// inclusive, so 1800 s before the start is placed and 1801 s is not. From 179.5 to -179.5 is one
// degree, so halfway lies at 180 and not at 0.
TEST(TrackMatching, InterpolatesWithinASegmentElseTakesTheNearestFixWithinHalfAnHour) {
  // Two segments: 10:00 to 10:10 (with a 40-minute hole from 10:10 to 10:50), and 12:00 on.
  const Track track = lineTrack(
      {{{kTen, 45, 6, 1000}, {kTen + 600, 46, 7, 2000}, {kTen + 3000, 47, 8, std::nullopt}},
       {{kTen + 7200, 10, 179.5, 0}, {kTen + 7300, 10, -179.5, 100}}});
  struct Case {
    double time;
    TrackMatch::How how;
    double latitude, longitude;
    std::optional<double> altitude;
    // Seconds to the closest fix, given even when the photo stays unplaced.
    double gap;
  } cases[] = {
      {kTen + 150, TrackMatch::How::interpolated, 45.25, 6.25, 1250, 150},
      {kTen + 600, TrackMatch::How::interpolated, 46, 7, 2000, 0},  // on a fix
      {kTen - 1800, TrackMatch::How::nearest, 45, 6, 1000, 1800},   // before the start
      {kTen - 1801, TrackMatch::How::unplaced, 0, 0, std::nullopt, 1801},
      // Across the hole: no interpolation; the nearer end within half an hour.
      {kTen + 1000, TrackMatch::How::nearest, 46, 7, 2000, 400},
      {kTen + 2900, TrackMatch::How::nearest, 47, 8, std::nullopt, 100},
      // Between the segments, 70 minutes apart: the nearest fix of either segment, when near
      // enough (10:00 + 5000 s is 2000 s from 10:50 and 2200 s from 12:00).
      {kTen + 5000, TrackMatch::How::unplaced, 0, 0, std::nullopt, 2000},
      {kTen + 6000, TrackMatch::How::nearest, 10, 179.5, 0, 1200},
      // Across the antimeridian the short way round.
      {kTen + 7250, TrackMatch::How::interpolated, 10, 180, 50, 50},
      {kTen + 7300 + 1800, TrackMatch::How::nearest, 10, -179.5, 100, 1800},
      {kTen + 86400, TrackMatch::How::unplaced, 0, 0, std::nullopt, 86400 - 7300},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.time - kTen);
    const TrackMatch match = matchTrackTime(track, c.time);
    // Compared by name so that a failure prints words.
    EXPECT_EQ(trackMatchName(match.how), std::string(trackMatchName(c.how)));
    EXPECT_NEAR(match.gap, c.gap, 1e-9);
    // Only the gap matters for an unplaced moment; the zeros in its row are not compared.
    if (c.how == TrackMatch::How::unplaced) continue;
    EXPECT_NEAR(match.latitude, c.latitude, 1e-9);
    // 180 and -180 are the same meridian, and either may come out at the antimeridian.
    EXPECT_NEAR(std::fabs(match.longitude), std::fabs(c.longitude), 1e-9);
    EXPECT_EQ(match.altitude.has_value(), c.altitude.has_value());
    if (match.altitude && c.altitude) {
      EXPECT_NEAR(*match.altitude, *c.altitude, 1e-9);
    }
  }
  // With no fix to measure from, the gap is infinite.
  EXPECT_TRUE(std::isinf(matchTrackTime(Track{}, kTen).gap));
}

TEST(PhotoClock, ReadsTheDateInTheRightZoneAndAddsTheOffset) {
  const char* saved = std::getenv("TZ");
  // Copied before TZ is changed, because setenv may invalidate the text that getenv returned.
  // Afterwards the pointer only tells whether TZ was set at all.
  const std::string savedZone = saved ? saved : "";
  ::setenv("TZ", "Europe/Paris", 1);
  ::tzset();
  // The photo's own zone comes first, then the given one, then that of the computer, here Paris:
  // two hours ahead in June, one in January. The second field holds the digits after the decimal
  // point, so "25" is 0.25 s and "5" is 0.5 s. The offset is added last: 0.5 - 90.5 puts the last
  // row 90 s before kTen.
  struct Case {
    PhotoClock clock;
    std::optional<int> given;
    double offset;
    double utc;
  } cases[] = {
      {{"2024:06:01 12:00:00", "", "+02:00"}, -5 * 3600, 0, kTen},  // its own zone wins
      {{"2024:06:01 12:00:00", "", "-03:30"}, std::nullopt, 0, kTen + 5.5 * 3600},
      {{"2024:06:01 07:00:00", "", std::nullopt}, -3 * 3600, 0, kTen},  // the given zone
      {{"2024:06:01 12:00:00", "25", std::nullopt}, std::nullopt, 0, kTen + 0.25},  // Paris, summer
      {{"2024:01:15 11:00:00", "", std::nullopt}, std::nullopt, 0, 1705276800 + 36000},  // winter
      {{"2024:06:01 12:00:00", "5", "+02:00"}, std::nullopt, -90.5, kTen + 0.5 - 90.5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.clock.dateTimeOriginal);
    EXPECT_DOUBLE_EQ(photoUtcTime(c.clock, c.given, c.offset), c.utc);
  }
  // 30 February is refused, not carried over into March.
  EXPECT_THROW(photoUtcTime({"2024:02:30 12:00:00", "", std::nullopt}, 0, 0), InvalidArgument);
  // An unreadable zone in the photo is an error even though a given zone, 0, is at hand.
  EXPECT_THROW(photoUtcTime({"2024:06:01 12:00:00", "", "+2"}, 0, 0), InvalidArgument);
  // An unset TZ is removed again, since an empty one would mean something else to the C library.
  if (saved) {
    ::setenv("TZ", savedZone.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

TEST(PhotoClock, ZonesAndOffsetsAreReadOrRefusedClearly) {
  EXPECT_EQ(parseTimeZone("+02:00"), 7200);
  // The sign covers the minutes too: -(5 * 3600 + 30 * 60) = -19800. The leading blank is ignored.
  EXPECT_EQ(parseTimeZone(" -05:30"), -19800);
  for (const char* bad : {"2:00", "+2:00", "+15:00", "-13:00", "+02:60", "UTC", ""}) {
    EXPECT_THROW(parseTimeZone(bad), InvalidArgument) << bad;
  }
  // The sign applies to the whole offset, so "-1:02:03" is -(3600 + 120 + 3). A day adds 86400,
  // and an empty text means no offset.
  struct Case {
    const char* text;
    double seconds;
  } offsets[] = {
      {"", 0},        {"0:30", 30}, {"-1:02:03", -3723}, {"+1 0:00:01", 86401}, {"12:30.5", 750.5},
      {" -0:05 ", -5}};
  for (const auto& c : offsets) EXPECT_DOUBLE_EQ(parseTrackOffset(c.text), c.seconds) << c.text;
  // Days need hours behind them, so "1 0:30" is refused, as is a bare "30", which leaves the unit
  // open.
  for (const char* bad :
       {"30", "1:2:3:4", "1 0:30", "123456 00:00:00", "a:30", "0:60", "--0:30", "0:-3", "0:3e1"}) {
    try {
      parseTrackOffset(bad);
      ADD_FAILURE() << bad;
    } catch (const InvalidArgument& error) {
      // The text is quoted back just as it was typed.
      EXPECT_EQ(error.message(),
                std::string("Bad track offset ") + bad + ": write it as [+|-][[DD ]HH:]MM:SS");
    }
  }
}

TEST(TrackDrawing, ThinsToTheBudgetKeepingEndsAndCorners) {
  // An L: along a line, a sharp corner, then along another line; a second short segment.
  Track track;
  // This reference must not be used once the second segment is added, since that may move the
  // first.
  auto& first = track.segments.emplace_back();
  for (int i = 0; i <= 1000; ++i) first.fixes.push_back({kTen + i, 45 + i * 1e-4, 6, {}});
  // Starts at 1 because the corner is already the last fix of the first leg; the L has 2001 fixes.
  for (int i = 1; i <= 1000; ++i) first.fixes.push_back({kTen + 1000 + i, 45.1, 6 + i * 1e-4, {}});
  auto& second = track.segments.emplace_back();
  second.fixes.push_back({kTen + 5000, 44, 5, {}});
  // Three points go to the L, its two ends and the corner, and one to the lone fix.
  const auto drawn = simplifyTrack(track, 4);
  ASSERT_EQ(drawn.size(), 2u);
  ASSERT_EQ(drawn[0].size(), 3u);
  EXPECT_EQ(drawn[0][0], std::make_pair(45.0, 6.0));
  EXPECT_NEAR(drawn[0][1].first, 45.1, 1e-12);  // the corner
  EXPECT_NEAR(drawn[0][1].second, 6.0, 1e-12);
  EXPECT_NEAR(drawn[0][2].second, 6.1, 1e-12);
  EXPECT_EQ(drawn[1].size(), 1u);
  std::size_t total = 0;
  for (const auto& part : simplifyTrack(track, 500)) total += part.size();
  // The budget is used up in full, even though further points on straight legs add no shape.
  EXPECT_EQ(total, 500u);
  total = 0;
  for (const auto& part : simplifyTrack(track, 5000)) total += part.size();
  EXPECT_EQ(total, track.fixCount());  // fewer fixes than the budget: all of them
  // One point cannot serve two segments, so a single part comes back.
  EXPECT_EQ(simplifyTrack(track, 1).size(), 1u);
}

TEST(TrackTimes, IsoTextsAndFormatDetection) {
  EXPECT_EQ(isoUtcText(kTen), "2024-06-01T10:00:00Z");
  EXPECT_EQ(isoUtcText(kTen + 0.25), "2024-06-01T10:00:00.250Z");
  // Rounding to milliseconds carries into the next second, and a zero fraction is left out.
  EXPECT_EQ(isoUtcText(kTen - 0.0001), "2024-06-01T10:00:00Z");
  // A byte order mark and blanks before the first tag are skipped, and the content outweighs the
  // extension.
  EXPECT_EQ(detectTrackFormat("\xEF\xBB\xBF <?xml?><gpx>", "x.kml"), TrackFormat::gpx);
  EXPECT_EQ(detectTrackFormat("<?xml?>\n<kml>", "x.gpx"), TrackFormat::kml);
  EXPECT_EQ(detectTrackFormat("$GPRMC,", "x.gpx"), TrackFormat::nmea);
  // With no content the extension decides, in either case of letters.
  EXPECT_EQ(detectTrackFormat("", "x.GPX"), TrackFormat::gpx);
  EXPECT_EQ(detectTrackFormat("hello", "x.txt"), std::nullopt);
}

}  // namespace
}  // namespace vl::testing
