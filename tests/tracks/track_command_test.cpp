// -Track= through the real program, on real photos read back by exiftool, and side by side
// with exiftool's own -geotag.
#include <gtest/gtest.h>

#include <cmath>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "fixtures.h"
#include "support/test_support.h"

namespace vl::testing {
namespace {

constexpr double kJune1 = 1717200000;    // 2024-06-01T00:00:00Z
constexpr double kTen = kJune1 + 36000;  // 10:00:00Z

// Options that set TZ for the child, replacing any zone inherited from the tests' environment, so
// photo clocks without a zone read the same on every machine.
RunOptions inZone(const std::string& zone) {
  RunOptions options;
  options.extraEnvironment = {"TZ=" + zone};
  return options;
}

const RunOptions inUtc = inZone("UTC");

// Writes seconds since 1970 as UTC text. A fraction is printed with six digits and cut to three:
// kTen + 0.5 has "0.500000", of which ".500" is kept, giving "2024-06-01T10:00:00.500Z". Whole
// seconds get no fraction.
std::string isoText(double time) {
  const auto whole = static_cast<std::time_t>(std::floor(time));
  std::tm tm{};
  gmtime_r(&whole, &tm);
  char text[40];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &tm);
  const double fraction = time - static_cast<double>(whole);
  std::string iso = text;
  if (fraction > 0) iso += std::to_string(fraction).substr(1, 4);
  return iso + "Z";
}

// One track point: seconds since 1970 in UTC, degrees signed by hemisphere, metres. Without an
// altitude, gpxOf() leaves out the <ele> element altogether.
struct Fix {
  double time;
  double latitude, longitude;
  std::optional<double> altitude;
};

// Each inner vector becomes a <trkseg> of one single track, in the order given; nothing is sorted.
std::string gpxOf(const std::vector<std::vector<Fix>>& segments) {
  std::string gpx =
      "<?xml version=\"1.0\"?>\n<gpx version=\"1.1\" creator=\"test\" "
      "xmlns=\"http://www.topografix.com/GPX/1/1\"><trk>\n";
  for (const auto& segment : segments) {
    gpx += "<trkseg>\n";
    for (const auto& f : segment) {
      char position[96];
      // Seven decimals are about a centimetre on the ground, finer than the tolerances used in the
      // comparison with exiftool.
      std::snprintf(position, sizeof position, "<trkpt lat=\"%.7f\" lon=\"%.7f\">", f.latitude,
                    f.longitude);
      gpx += position;
      if (f.altitude) gpx += "<ele>" + std::to_string(*f.altitude) + "</ele>";
      gpx += "<time>" + isoText(f.time) + "</time></trkpt>\n";
    }
    gpx += "</trkseg>\n";
  }
  return gpx + "</trk></gpx>\n";
}

/// A real photo with the given clock tags (empty ones left out).
std::string makePhoto(const TempDir& dir, const std::string& name, const std::string& date,
                      const std::string& zone = "", const std::string& subSecond = "") {
  const std::string path = dir / name;
  writeFile(path, imageMagickJpeg(dir.path().string()));
  std::vector<std::string> command = {"exiftool", "-q", "-overwrite_original"};
  if (!date.empty()) command.push_back("-DateTimeOriginal=" + date);
  if (!zone.empty()) command.push_back("-OffsetTimeOriginal=" + zone);
  if (!subSecond.empty()) command.push_back("-SubSecTimeOriginal=" + subSecond);
  // The first three entries are the program and its switches, so a longer list means there is a
  // tag to write. Otherwise exiftool is not run and the photo stays as generated.
  if (command.size() > 3) {
    command.push_back(path);
    const RunResult tagged = run(command);
    // Thrown because GoogleTest's ASSERT macros cannot be used in a function that returns a value;
    // the exception fails the calling test.
    if (tagged.status != 0) throw std::runtime_error(tagged.err);
  }
  return path;
}

/// The GPS tags exiftool reads, as numbers (-n), tab-separated in this order; "-" where absent.
std::vector<std::string> gpsTags(const std::string& path) {
  const RunResult read = run({"exiftool", "-n", "-T", "-GPSLatitude", "-GPSLongitude",
                              "-GPSAltitude", "-GPSAltitudeRef", "-GPSDateStamp", "-GPSTimeStamp",
                              "-GPSLatitudeRef", "-GPSLongitudeRef", path});
  std::vector<std::string> fields;
  std::string line = read.out.substr(0, read.out.find('\n'));
  for (std::size_t start = 0;;) {
    const std::size_t tab = line.find('\t', start);
    // At the last field `tab` is npos, and the length npos - start takes everything to the end of
    // the line. An empty field is kept, so the positions do not shift.
    fields.push_back(line.substr(start, tab - start));
    if (tab == std::string::npos) break;
    start = tab + 1;
  }
  // Callers index up to 7, so a short answer is filled with "-". If exiftool prints nothing, the
  // first field is empty and number() throws on it.
  fields.resize(8, "-");
  return fields;
}

// Throws on "-", so a missing tag that a test expects as a number fails that test rather than
// counting as zero.
double number(const std::string& text) {
  return std::stod(text);
}

// A straight walk north-east, one fix a minute from 10:00 to 11:00 with the altitude
// climbing a metre a minute, then a 50-minute hole and a last fix at 11:50.
std::vector<std::vector<Fix>> walk() {
  std::vector<Fix> fixes;
  for (int minute = 0; minute <= 60; ++minute) {
    // Minute 30 gives 45.030, 6.060 and 1030 m, from which the expected positions below can be
    // worked out.
    fixes.push_back({kTen + minute * 60, 45 + minute * 0.001, 6 + minute * 0.002, 1000.0 + minute});
  }
  // This fix has no altitude on purpose: the photo at 11:50 uses it to show that an old height is
  // taken away.
  fixes.push_back({kTen + 110 * 60, 46, 7, std::nullopt});
  return {fixes};
}

TEST(TrackCommand, PlacesEachPhotoAndSaysHowOrHowFar) {
  TempDir dir;
  writeFile(dir / "walk.gpx", gpxOf(walk()));
  // Halfway between the fixes of 10:30 and 10:31, so the result is the mean of both: 45.0305,
  // 6.0610 and 1030.5 m.
  const std::string between = makePhoto(dir, "between.jpg", "2024:06:01 10:30:30");
  // Ten minutes into the hole between 11:00 and 11:50. The fix of 11:00 is the nearer one and is
  // used as it stands, without interpolation across the hole.
  const std::string nearEnd = makePhoto(dir, "near.jpg", "2024:06:01 11:10:00");
  // The last fix is at 11:50, hence the 2 h 20 min in the expected message.
  const std::string far = makePhoto(dir, "far.jpg", "2024:06:01 14:10:00");
  const std::string undated = makePhoto(dir, "undated.jpg", "");
  // Blanks where the date goes: a camera without a clock.
  const std::string blank = makePhoto(dir, "blank.jpg", "");
  ASSERT_EQ(run({"exiftool", "-q", "-n", "-overwrite_original",
                 "-DateTimeOriginal=    :  :     :  :  ", blank})
                .status,
            0);
  // Kept as bytes, so that even a rewrite that changes no tag would show.
  const std::string farBefore = readFile(far), undatedBefore = readFile(undated);

  // The photos carry no zone, so UTC makes their clock times line up with the track's times.
  const RunResult placed =
      runVistrelo({"-Track=", dir / "walk.gpx", between, nearEnd, far, undated, blank}, inUtc);
  EXPECT_EQ(placed.status, 1) << placed.err;  // some left unplaced
  // The photos come in the reverse of the command line's order, as every tag run has them.
  EXPECT_EQ(placed.out, blank + ": left unplaced: the photo has no date\n" + undated +
                            ": left unplaced: the photo has no date\n" + far +
                            ": left unplaced: 2 h 20 min from the track\n" + nearEnd +
                            ": placed at 45.06000, 6.12000 (nearest fix, 10 min 0 s away)\n" +
                            between + ": placed at 45.03050, 6.06100 (interpolated)\n" +
                            "Placed 2 of 5 photos from the track (1 interpolated, 1 at the "
                            "nearest fix); 3 left unplaced\n");

  auto tags = gpsTags(between);
  EXPECT_NEAR(number(tags[0]), 45.0305, 1e-9);
  EXPECT_NEAR(number(tags[1]), 6.061, 1e-9);
  EXPECT_NEAR(number(tags[2]), 1030.5, 1e-6);
  EXPECT_EQ(tags[3], "0");
  EXPECT_EQ(tags[4], "2024:06:01");
  EXPECT_EQ(tags[5], "10:30:30");
  EXPECT_EQ(tags[6] + tags[7], "NE");
  // Height comes from the fix of 11:00, but the time stamp is the photo's own 11:10:00, not that
  // of the fix.
  tags = gpsTags(nearEnd);
  EXPECT_NEAR(number(tags[2]), 1060, 1e-6);
  EXPECT_EQ(tags[5], "11:10:00");
  // Left unplaced, a photo is not written at all.
  EXPECT_EQ(readFile(far), farBefore);
  EXPECT_EQ(readFile(undated), undatedBefore);

  // All placed: status 0. A fix without a height takes away the height of the photo's
  // old place, as exiftool -geotag does.
  const std::string last = makePhoto(dir, "last.jpg", "2024:06:01 11:50:00");
  // Gives the photo an old place in the south with a height, so that any part left over after the
  // run would show.
  ASSERT_EQ(run({"exiftool", "-q", "-overwrite_original", "-GPSAltitude=500", "-GPSAltitudeRef=0",
                 "-GPSLatitude=1", "-GPSLatitudeRef=S", last})
                .status,
            0);
  // The photo `between` already has a place from the first run; placing it again must succeed as
  // well.
  const RunResult allPlaced = runVistrelo({"-Track=", dir / "walk.gpx", last, between}, inUtc);
  EXPECT_EQ(allPlaced.status, 0) << allPlaced.err;
  tags = gpsTags(last);
  // 46 and 7 are the last fix's position. Both altitude tags are gone, and the old S has become N.
  EXPECT_EQ(tags[0] + " " + tags[1] + " " + tags[2] + " " + tags[3] + " " + tags[6], "46 7 - - N");
}

TEST(TrackCommand, ThePhotoTimeFollowsItsZoneTheGivenZoneOrThisComputersAndTheOffset) {
  TempDir dir;
  // One fix every ten minutes over two days, so that every case lands on the track.
  std::vector<Fix> fixes;
  // 140 days before 1 June 2024 is 13 January and 136 days before is 17 January, so the winter
  // photo of the 15th lies well inside.
  for (double t = kJune1 - 86400 * 140; t <= kJune1 - 86400 * 136; t += 600) {
    fixes.push_back({t, 10, 20, 5});  // January
  }
  // Another position than in January, so the place also tells which part of the track was used.
  for (double t = kJune1; t <= kJune1 + 2 * 86400; t += 600) fixes.push_back({t, 30, 40, 5});
  writeFile(dir / "days.gpx", gpxOf({fixes}));
  // Each expected time is the photo's clock brought to UTC. At +03:00, 01:30:00.5 on 2 June is
  // 22:30:00.5 on the 1st. Paris is two hours ahead in June and one in January, so noon becomes
  // 10:00 and 11:00.
  struct Case {
    const char* label;
    std::string date, zone, subSecond;
    // These go before -Track=. The zone -05:00 outranks the computer's Paris: 12:00 becomes 17:00.
    // An offset is added after the zone: 10:00 plus 1:02:03 is 11:02:03. The sign of "-1 02:00:00"
    // covers days and hours alike, so 26 hours come off and noon on 2 June becomes 10:00 on the
    // 1st.
    std::vector<std::string> options;
    const char* environment;
    std::string gpsDate, gpsTime;
  } cases[] = {
      {"its own zone", "2024:06:01 12:00:00", "+02:00", "", {}, "UTC", "2024:06:01", "10:00:00"},
      {"its own zone, with a fraction, past midnight",
       "2024:06:02 01:30:00",
       "+03:00",
       "5",
       {},
       "TZ=UTC",
       "2024:06:01",
       "22:30:00.5"},
      {"-TimeZone= (stored in the photo too)",
       "2024:06:01 12:00:00",
       "",
       "",
       {"-TimeZone=", "-05:00"},
       "Europe/Paris",
       "2024:06:01",
       "17:00:00"},
      {"a photo without EXIF, dated in the same run",
       "",
       "",
       "",
       {"-Date=", "2024:06:01 12:00:00", "-TimeZone=", "+02:00"},
       "UTC",
       "2024:06:01",
       "10:00:00"},
      {"this computer's, in summer",
       "2024:06:01 12:00:00",
       "",
       "",
       {},
       "Europe/Paris",
       "2024:06:01",
       "10:00:00"},
      {"this computer's, in winter",
       "2024:01:15 12:00:00",
       "",
       "",
       {},
       "Europe/Paris",
       "2024:01:15",
       "11:00:00"},
      {"an offset forward",
       "2024:06:01 12:00:00",
       "+02:00",
       "",
       {"-TrackOffset=", "1:02:03"},
       "TZ=UTC",
       "2024:06:01",
       "11:02:03"},
      {"an offset of days back",
       "2024:06:02 12:00:00",
       "+00:00",
       "",
       {"-TrackOffset=", "-1 02:00:00"},
       "TZ=UTC",
       "2024:06:01",
       "10:00:00"},
  };
  // Numbers the photos p0.jpg, p1.jpg and so on in the order of the cases. The checks after the
  // loop name p2.jpg and p3.jpg, so a case put in before them means changing those names.
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string photo =
        makePhoto(dir, "p" + std::to_string(index++) + ".jpg", c.date, c.zone, c.subSecond);
    std::vector<std::string> arguments = c.options;
    arguments.insert(arguments.end(), {"-Track=", dir / "days.gpx", photo});
    const RunResult result = runVistrelo(arguments, inZone(c.environment));
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    const auto tags = gpsTags(photo);
    EXPECT_EQ(tags[4] + " " + tags[5], c.gpsDate + " " + c.gpsTime);
  }
  // p2.jpg was made without a zone, so the "-05:00" read here can only have been stored by the run
  // with -TimeZone=.
  const RunResult zone =
      run({"exiftool", "-s3", "-OffsetTimeOriginal", dir / "p2.jpg"}, RunOptions{});
  // The block made anew holds the place as other readers look for it.
  const auto made = gpsTags(dir / "p3.jpg");
  // The June fixes all lie at 30, 40 and 5 m, so interpolating between two of them changes nothing
  // and exact text can be compared.
  EXPECT_EQ(made[0] + " " + made[1] + " " + made[2], "30 40 5");
  EXPECT_EQ(zone.out, "-05:00\n");
}

TEST(TrackCommand, ATrackThatCannotBeReadOrBadOptionsChangeNoPhoto) {
  TempDir dir;
  writeFile(dir / "good.gpx", gpxOf(walk()));
  writeFile(dir / "broken.gpx", "<gpx>\n<trk><trkseg>\n<trkpt lat=\"45\" lon=\"6\">\n</gpx>\n");
  const std::string photo = makePhoto(dir, "a.jpg", "2024:06:01 10:30:00");
  const std::string before = readFile(photo);
  // `message` need only occur somewhere in the error output. The first case puts a good track
  // before the broken one: a single unreadable track stops the whole run.
  struct Case {
    std::vector<std::string> arguments;
    std::string message;
  } cases[] = {
      {{"-Track=", dir / "good.gpx", "-Track=", dir / "broken.gpx", photo},
       "Cannot read track file " + dir / "broken.gpx" + ": line 4: mismatched tag"},
      {{"-Track=", dir / "missing.gpx", photo},
       "Cannot read track file " + dir / "missing.gpx" + ": No such file or directory"},
      {{"-Track=", dir / "good.gpx", "-TrackOffset=", "ten", photo},
       "Bad track offset ten: write it as [+|-][[DD ]HH:]MM:SS\n"},
      {{"-TrackOffset=", "0:10", photo}, "-TrackOffset= goes only with -Track=\n"},
      {{"-Track=", dir / "good.gpx", "-TimeZone=", "+2", photo}, "Bad time zone +2"},
      {{"-Track=", dir / "good.gpx", "-Latitude=", "45", photo},
       "-Track= goes without -Latitude= and -Longitude=\n"},
      {{"-Track=", dir / "good.gpx"}, "No photo to apply -Track= to\n"},
  };
  for (const auto& c : cases) {
    const RunResult result = runVistrelo(c.arguments, inUtc);
    // Status 2 means the run was refused, unlike the 1 given when some photos are left unplaced.
    EXPECT_EQ(result.status, 2) << c.message;
    EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
    // Empty output shows that no photo was reported as placed or unplaced before the error.
    EXPECT_EQ(result.out, "") << c.message;
    EXPECT_EQ(readFile(photo), before) << c.message;
  }
}

/// Runs both tools on copies of the same photos with the same track, and compares what
/// exiftool reads back.
void expectSameAsExiftool(const TempDir& dir, const std::vector<std::string>& photos,
                          const std::string& track, const std::string& zone) {
  // `dir` must not hold copies from an earlier call, and the photos' file names must differ:
  // copy_file() throws when its target exists.
  std::filesystem::create_directories(dir / "ours");
  std::filesystem::create_directories(dir / "theirs");
  std::vector<std::string> ours = {"-Track=", track};
  // exiftool's own default ignores the photo's zone and fraction; the later of two
  // assignments that a photo has wins.
  std::vector<std::string> theirs = {"exiftool",
                                     "-q",
                                     "-q",
                                     "-overwrite_original",
                                     "-geotag",
                                     track,
                                     "-geotime<DateTimeOriginal",
                                     "-geotime<SubSecDateTimeOriginal"};
  for (const auto& photo : photos) {
    const std::string name = std::filesystem::path(photo).filename().string();
    for (const char* side : {"ours/", "theirs/"}) {
      std::filesystem::copy_file(photo, dir / (side + name));
      // copy_file() carries the permissions over, so a copy of a read-only photo could not be
      // written without this.
      std::filesystem::permissions(dir / (side + name), std::filesystem::perms::owner_write,
                                   std::filesystem::perm_options::add);
    }
    ours.push_back(dir / ("ours/" + name));
    theirs.push_back(dir / ("theirs/" + name));
  }
  // Both tools get the same zone, so a clock without one means the same moment to each.
  const RunResult ourRun = runVistrelo(ours, inZone(zone));
  const RunResult theirRun = run(theirs, inZone(zone));
  ASSERT_EQ(theirRun.status, 0) << theirRun.err;
  EXPECT_EQ(ourRun.status, 0) << ourRun.out << ourRun.err;
  for (const auto& photo : photos) {
    const std::string name = std::filesystem::path(photo).filename().string();
    SCOPED_TRACE(name);
    const auto mine = gpsTags(dir / ("ours/" + name));
    const auto reference = gpsTags(dir / ("theirs/" + name));
    // Without this, a photo that exiftool left unplaced would give nothing to compare with. As an
    // ASSERT it ends the helper, so later photos are not compared.
    ASSERT_NE(reference[0], "-");
    // A millionth of a degree is about 11 cm of latitude; the altitude below is held to a
    // millimetre.
    EXPECT_NEAR(number(mine[0]), number(reference[0]), 1e-6);
    EXPECT_NEAR(number(mine[1]), number(reference[1]), 1e-6);
    // An absent altitude must be absent on both sides; it is handled apart because "-" cannot be
    // read as a number.
    if (reference[2] == "-") {
      EXPECT_EQ(mine[2], "-");
    } else {
      EXPECT_NEAR(number(mine[2]), number(reference[2]), 1e-3);
    }
    // References, date and time are compared as text, so a difference in the written fraction of a
    // second fails too.
    EXPECT_EQ(mine[3], reference[3]);
    EXPECT_EQ(mine[4], reference[4]);
    EXPECT_EQ(mine[5], reference[5]);
    EXPECT_EQ(mine[6] + mine[7], reference[6] + reference[7]);
  }
}

TEST(TrackCommand, WritesWhatExiftoolGeotagWrites) {
  TempDir dir;
  // South-west of the meridian and the equator, below sea level at the start: every sign.
  std::vector<Fix> fixes;
  for (int minute = 0; minute <= 60; minute += 2) {
    // Fixes at minutes divisible by 4 are half a second late: 10:00:00.5, 10:02:00, 10:04:00.5.
    // This brings fractions into the interpolation. The altitude passes sea level between minute 6
    // (-0.2 m) and minute 8 (6.4 m).
    fixes.push_back({kTen + minute * 60 + (minute % 4 == 0 ? 0.5 : 0), -33.4 - minute * 0.0013,
                     -70.6 + minute * 0.0021, -20.0 + minute * 3.3});
  }
  writeFile(dir / "track.gpx", gpxOf({fixes}));
  TempDir made;
  // In UTC the four are 10:07:08.37, 10:31:00, 10:00:00 and 10:20:00. The third comes half a
  // second before the first fix, so it cannot be interpolated and takes that fix's place at -20 m.
  // The last falls just short of the fix at 10:20:00.5.
  const std::vector<std::string> photos = {
      makePhoto(made, "zoned.jpg", "2024:06:01 06:07:08", "-04:00", "37"),
      makePhoto(made, "local.jpg", "2024:06:01 12:31:00"),  // Paris summer time
      makePhoto(made, "start.jpg", "2024:06:01 12:00:00"),  // before the first fix
      makePhoto(made, "end.jpg", "2024:06:01 11:20:00", "+01:00"),
  };
  expectSameAsExiftool(dir, photos, dir / "track.gpx", "Europe/Paris");
}

TEST(TrackCommand, WritesWhatExiftoolGeotagWritesOnCameraPhotos) {
  // Has to come before the corpus path is used further down, which would be an empty optional
  // without the corpus.
  VL_REQUIRE_CORPUS();
  TempDir dir;
  // Canon_40D.jpg (Intel order, no place) was taken 2008:05:30 15:56:01 and
  // Apple_iPhone_4.jpg (Motorola order, a place to replace) 2011:01:13 14:33:39, both on
  // clocks without a zone: here, this computer's is UTC.
  const double canon = 1212162961, iphone = 1294929219;
  std::vector<Fix> fixes;
  for (double base : {canon, iphone}) {
    // Eleven fixes 7.3 s apart reach 36.5 s to either side of each photo, and the one at i = 0
    // falls on the clock time itself. Both groups go into one segment, years apart.
    for (int i = -5; i <= 5; ++i) {
      fixes.push_back({base + i * 7.3, 48.85 + i * 0.00037, 2.35 - i * 0.00041, 35 + i * 0.7});
    }
  }
  writeFile(dir / "track.gpx", gpxOf({fixes}));
  const auto corpus = *corpusDir();
  expectSameAsExiftool(
      dir, {(corpus / "Canon_40D.jpg").string(), (corpus / "Apple_iPhone_4.jpg").string()},
      dir / "track.gpx", "UTC");
}

}  // namespace
}  // namespace vl::testing
