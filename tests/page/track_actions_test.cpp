// The track actions as the album page meets them, through the real program's -query: the
// places a track gives an album's photos (zones, offsets, photos off the track or without a
// date), the refusals before anything is written, the photos written from the track and read
// back with exiftool, and the album's places saved as a track that the program reads again.
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "album/catalogue.h"
#include "base/format.h"
#include "support/program_server.h"
#include "support/test_support.h"

namespace vl::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

void makePhoto(const std::string& path) {
  auto made = run({"convert", "-size", "32x24", "gradient:blue-yellow", path});
  ASSERT_EQ(0, made.status) << made.err;
}

void setTags(const std::string& path, const std::vector<std::string>& options) {
  std::vector<std::string> arguments = options;
  arguments.push_back(path);
  auto set = runVistrelo(arguments);
  ASSERT_EQ(0, set.status) << set.err;
}

// A walk on 1 June 2024, one fix every ten minutes from 10:00 UTC, with altitudes, and a
// second segment an hour after it ends.
const char* const kWalk = R"(<?xml version="1.0"?>
<gpx version="1.1" creator="test" xmlns="http://www.topografix.com/GPX/1/1"><trk>
<trkseg>
<trkpt lat="45.0" lon="6.0"><ele>1000</ele><time>2024-06-01T10:00:00Z</time></trkpt>
<trkpt lat="45.1" lon="6.1"><ele>1100</ele><time>2024-06-01T10:10:00Z</time></trkpt>
<trkpt lat="45.2" lon="6.2"><ele>1200</ele><time>2024-06-01T10:20:00Z</time></trkpt>
</trkseg>
<trkseg>
<trkpt lat="46.0" lon="7.0"><time>2024-06-01T11:20:00Z</time></trkpt>
<trkpt lat="46.0" lon="7.2"><time>2024-06-01T11:30:00Z</time></trkpt>
</trkseg></trk></gpx>
)";

/// An album of photos: "zoned.jpg" 12:05 with its own zone +02:00 (10:05 UTC), "local.jpg"
/// 12:15 without a zone, "late.jpg" 14:30 without a zone, "undated.jpg" without a date; and
/// the walk beside them.
class TrackAlbum : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"zoned.jpg", "local.jpg", "late.jpg", "undated.jpg"}) {
      makePhoto(path(name));
    }
    setTags(path("zoned.jpg"), {"-Date=", "2024:06:01 12:05:00", "-TimeZone=", "+02:00"});
    setTags(path("local.jpg"), {"-Date=", "2024:06:01 12:15:00"});
    setTags(path("late.jpg"), {"-Date=", "2024:06:01 14:30:00"});
    writeFile(path("walk.gpx"), kWalk);
    auto made = runVistrelo({"-catalogue", album()});
    ASSERT_EQ(0, made.status) << made.err;
  }
  std::string album() const { return dir_.path().string(); }
  std::string path(const std::string& name) const { return dir_ / name; }

  /// The action's reply in a computer on Paris time (+02:00 in June).
  RunResult query(const std::string& action, const std::string& keys) const {
    RunOptions options;
    options.extraEnvironment = {"TZ=Europe/Paris"};
    return runVistrelo({"-query", "ACTION=" + action + "&DIRECTORY=" + album() + keys}, options);
  }
  json replyOf(const std::string& action, const std::string& keys) const {
    auto reply = query(action, keys);
    EXPECT_EQ(0, reply.status) << reply.err;
    return json::parse(reply.out);
  }
  std::string walk() const { return "&TRACK=" + path("walk.gpx"); }

 private:
  TempDir dir_;
};

/// The reply's entry of one photo.
json photoOf(const json& reply, const std::string& name) {
  for (const auto& photo : reply["photos"]) {
    if (photo["name"] == name) return photo;
  }
  ADD_FAILURE() << "no " << name;
  return json();
}

/// exiftool's latitude, longitude and altitude ("-" when absent).
std::string exiftoolPlace(const std::string& photo) {
  auto read = run({"exiftool", "-n", "-T", "-GPSLatitude", "-GPSLongitude", "-GPSAltitude", photo});
  return read.out.substr(0, read.out.find('\n'));
}

TEST_F(TrackAlbum, MatchGivesTheTrackAndEveryPhotosPlace) {
  const json reply = replyOf("trackmatch", walk());
  EXPECT_EQ("OK", reply["msg_result"]);
  EXPECT_EQ(5, reply["fixes"]);
  EXPECT_EQ("2024-06-01T10:00:00Z", reply["start"]);
  EXPECT_EQ("2024-06-01T11:30:00Z", reply["end"]);
  EXPECT_EQ(json::parse("[[45.0,6.0],[45.1,6.1],[45.2,6.2],null,[46.0,7.0],[46.0,7.2]]"),
            reply["track"]);
  EXPECT_EQ(4u, reply["photos"].size());
  // Its own zone: 10:05 UTC, half-way between the first two fixes.
  EXPECT_EQ(json::parse(R"({"name":"zoned.jpg","time":"2024-06-01T10:05:00Z",
      "how":"interpolated","lat":45.05,"lon":6.05,"alt":1050.0,"gap":300.0})"),
            photoOf(reply, "zoned.jpg"));
  // This computer's zone: 10:15 UTC.
  EXPECT_EQ(json::parse(R"({"name":"local.jpg","time":"2024-06-01T10:15:00Z",
      "how":"interpolated","lat":45.15,"lon":6.15,"alt":1150.0,"gap":300.0})"),
            photoOf(reply, "local.jpg"));
  // 12:30 UTC, an hour after the track ends: too far for the nearest fix.
  EXPECT_EQ(json::parse(R"({"name":"late.jpg","time":"2024-06-01T12:30:00Z",
      "how":"unplaced","lat":null,"lon":null,"alt":null,"gap":3600.0})"),
            photoOf(reply, "late.jpg"));
  EXPECT_EQ(json::parse(R"({"name":"undated.jpg","time":null,"how":"notime","lat":null,
      "lon":null,"alt":null,"gap":null})"),
            photoOf(reply, "undated.jpg"));
}

/// The names in a folder, with each file's size and time: what a read-only action must leave.
std::vector<std::string> folderState(const std::string& folder) {
  std::vector<std::string> state;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    std::string line = entry.path().string();
    if (entry.is_regular_file()) {
      line += " " + std::to_string(entry.file_size()) + " " +
              std::to_string(entry.last_write_time().time_since_epoch().count());
    }
    state.push_back(line);
  }
  std::sort(state.begin(), state.end());
  return state;
}

TEST(TrackMatch, AFolderThatIsNoAlbumYetIsMatchedAndLeftAsItIs) {
  TempDir folder;
  const std::string photo = (folder.path() / "walked.jpg").string();
  makePhoto(photo);
  setTags(photo, {"-Date=", "2024:06:01 10:05:00", "-TimeZone=", "+00:00"});
  writeFile((folder.path() / "walk.gpx").string(), kWalk);
  const auto before = folderState(folder.path().string());
  auto reply = runVistrelo({"-query", "ACTION=trackmatch&DIRECTORY=" + folder.path().string() +
                                          "&TRACK=" + (folder.path() / "walk.gpx").string()});
  ASSERT_EQ(0, reply.status) << reply.err;
  const json match = json::parse(reply.out);
  ASSERT_EQ(1u, match["photos"].size());
  EXPECT_EQ("walked.jpg", match["photos"][0]["name"]);
  EXPECT_EQ(45.05, match["photos"][0]["lat"]);
  EXPECT_EQ(before, folderState(folder.path().string()));
}

TEST_F(TrackAlbum, TheZoneAndTheOffsetMoveThePhotosAlongTheTrack) {
  // Given +01:00, the photos without a zone of their own are an hour later in UTC; the
  // camera ran 5 minutes fast, so 5 minutes come off every photo.
  const json reply = replyOf("trackmatch", walk() + "&TIMEZONE=%2B01:00&OFFSET=-5:00");
  EXPECT_EQ("2024-06-01T10:00:00Z", photoOf(reply, "zoned.jpg")["time"]);
  EXPECT_EQ("interpolated", photoOf(reply, "zoned.jpg")["how"]);
  EXPECT_EQ(45.0, photoOf(reply, "zoned.jpg")["lat"]);
  const json local = photoOf(reply, "local.jpg");
  EXPECT_EQ("2024-06-01T11:10:00Z", local["time"]);
  // 50 minutes after the first segment, 10 before the second: its first fix.
  EXPECT_EQ("nearest", local["how"]);
  EXPECT_EQ(46.0, local["lat"]);
  EXPECT_EQ(7.0, local["lon"]);
  EXPECT_EQ(nullptr, local["alt"]);
  EXPECT_EQ(600.0, local["gap"]);
  EXPECT_EQ("2024-06-01T13:25:00Z", photoOf(reply, "late.jpg")["time"]);
}

TEST_F(TrackAlbum, BadQuestionsAreRefusedWithTheirReasonAndWriteNothing) {
  writeFile(path("broken.gpx"), "<gpx><trk><trkseg><trkpt lat=\"x\"");
  const std::string before = readFile(path("photocatalogue.js"));
  struct Case {
    std::string action, keys, reason;
    int status;  // -query's status for the reply's HTTP status: 3 for 400, 5 for 404
  };
  const Case cases[] = {
      {"trackmatch", "", "Cannot find TRACK: choose a track file", 3},
      {"trackmatch", walk() + "&TIMEZONE=2",
       "Bad time zone 2: write it as +HH:MM or -HH:MM, as +02:00", 3},
      {"trackmatch", walk() + "&OFFSET=soon",
       "Bad track offset soon: write it as [+|-][[DD ]HH:]MM:SS", 3},
      {"trackmatch", "&TRACK=" + path("none.gpx"),
       "Cannot read track file " + path("none.gpx") + ": No such file or directory", 5},
      {"trackplace", walk(), "Cannot find PHOTO", 3},
      {"trackplace", walk() + "&PHOTO=../zoned.jpg", "Invalid PHOTO ../zoned.jpg", 3},
      {"trackplace", "&TRACK=" + path("broken.gpx") + "&PHOTO=zoned.jpg", "", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action + c.keys);
    auto reply = query(c.action, c.keys);
    EXPECT_EQ(c.status, reply.status) << reply.err;
    const std::string prefix = "<html><script>var msg_result = \"";
    ASSERT_TRUE(reply.out.starts_with(prefix)) << reply.out;
    if (c.reason.empty()) {
      EXPECT_TRUE(reply.out.starts_with(prefix + "Cannot read track file " + path("broken.gpx") +
                                        ": line 1: "))
          << reply.out;
    } else {
      EXPECT_EQ(prefix + c.reason + "\";\r\n</script></html>\r\n", reply.out);
    }
  }
  EXPECT_EQ("-\t-\t-", exiftoolPlace(path("zoned.jpg")));
  EXPECT_EQ(before, readFile(path("photocatalogue.js")));
}

TEST_F(TrackAlbum, PlaceWritesTheChosenPhotosAndListsWhatItCouldNot) {
  const json reply =
      replyOf("trackplace", walk() +
                                "&PHOTO=zoned.jpg&PHOTO=local.jpg&PHOTO=late.jpg&PHOTO=undated.jpg"
                                "&PHOTO=gone.jpg&PHOTO=zoned.jpg");
  EXPECT_EQ(json::parse(R"({"msg_result":"OK",
      "placed":[{"name":"zoned.jpg","Latitude":"45.05000","Longitude":"6.05000","before":{
                   "Latitude":"","Longitude":"","GPSAltitude":"","GPSDateStamp":"",
                   "GPSTimeStamp":""}},
                {"name":"local.jpg","Latitude":"45.15000","Longitude":"6.15000","before":{
                   "Latitude":"","Longitude":"","GPSAltitude":"","GPSDateStamp":"",
                   "GPSTimeStamp":""}}],
      "failed":[{"name":"late.jpg","reason":"It was taken 1 h 0 min away from the track"},
                {"name":"undated.jpg","reason":"It has no date to find its place by"},
                {"name":"gone.jpg","reason":"No such photo: gone.jpg"}]})"),
            reply);
  for (const auto& [name, latitude, longitude] :
       {std::tuple{"zoned.jpg", 45.05, 6.05}, std::tuple{"local.jpg", 45.15, 6.15}}) {
    double read[2] = {0, 0};
    ASSERT_EQ(2, std::sscanf(exiftoolPlace(path(name)).c_str(), "%lf\t%lf", &read[0], &read[1]));
    EXPECT_NEAR(latitude, read[0], 1e-6) << name;
    EXPECT_NEAR(longitude, read[1], 1e-6) << name;
  }
  // The altitude and the moment, as -Track= writes them.
  auto more = run({"exiftool", "-n", "-T", "-GPSAltitude", "-GPSDateStamp", "-GPSTimeStamp",
                   path("local.jpg")});
  EXPECT_EQ("1150\t2024:06:01\t10:15:00\n", more.out);
  EXPECT_EQ("-\t-\t-", exiftoolPlace(path("late.jpg")));
  EXPECT_EQ("-\t-\t-", exiftoolPlace(path("undated.jpg")));
  const std::string catalogue = readFile(path("photocatalogue.js"));
  for (const char* place : {"Latitude:\"45.05000\"", "Longitude:\"6.15000\""}) {
    EXPECT_NE(std::string::npos, catalogue.find(place)) << place;
  }
}

/// Every GPS tag exiftool reads in the photo, one "name: value" a line, as exiftool shows
/// them (a coordinate to a hundredth of an arc second, about 30 cm).
std::string exiftoolGps(const std::string& photo) {
  return run({"exiftool", "-a", "-s", "-GPS:all", photo}).out;
}

/// A query value with its blanks and the characters a query gives a meaning escaped.
std::string queryValue(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == ' ' || c == '&' || c == '+' || c == '%' || c == '=') {
      char escaped[4];
      std::snprintf(escaped, sizeof escaped, "%%%02X", static_cast<unsigned char>(c));
      out += escaped;
    } else {
      out += c;
    }
  }
  return out;
}

TEST_F(TrackAlbum, WhatAPlacingReplacedIsGivenBackWholeByWritingItsBeforeTags) {
  // A place of a receiver's, below sea level, with both stamps.
  auto given = run({"exiftool", "-q", "-overwrite_original", "-GPSLatitude=41.853",
                    "-GPSLatitudeRef=N", "-GPSLongitude=12.4888333", "-GPSLongitudeRef=E",
                    "-GPSAltitude=12.5", "-GPSAltitudeRef=Below Sea Level",
                    "-GPSTimeStamp=15:50:09.62", "-GPSDateStamp=2013:01:19", path("local.jpg")});
  ASSERT_EQ(0, given.status) << given.err;
  const std::string before = exiftoolGps(path("local.jpg"));
  ASSERT_NE(std::string::npos, before.find("12.5 m")) << before;
  ASSERT_NE(std::string::npos, before.find("Below Sea Level")) << before;

  // 11:25 UTC: on the second segment, which has no altitudes.
  const json placed = replyOf("trackplace", walk() + "&PHOTO=local.jpg&OFFSET=%2B01:10:00");
  ASSERT_EQ(1u, placed["placed"].size()) << placed;
  EXPECT_EQ("-\t2024:06:01\t11:25:00\n", run({"exiftool", "-n", "-T", "-GPSAltitude",
                                              "-GPSDateStamp", "-GPSTimeStamp", path("local.jpg")})
                                             .out)
      << "the old place's height does not stay with the new place";

  std::string keys = "&PHOTO=local.jpg";
  for (const auto& [tag, value] : placed["placed"][0]["before"].items()) {
    keys += "&" + tag + "=" + queryValue(value.get<std::string>());
  }
  auto undone = query("writephototags", keys);
  ASSERT_EQ(0, undone.status) << undone.err << undone.out;
  EXPECT_EQ(before, exiftoolGps(path("local.jpg")));
  const Album stored = readCatalogue(readFile(path("photocatalogue.js")));
  ASSERT_NE(nullptr, stored.photos.find("local.jpg"));
  EXPECT_EQ("41.85300", stored.photos.find("local.jpg")->get("Latitude").value_or(""));
  EXPECT_FALSE(stored.photos.find("local.jpg")->has("GPSAltitude"))
      << "the receiver's parts are no attributes of the record";

  // Texts that are none of the parts' forms are refused, and the photo stays as it is.
  for (const char* bad : {"&GPSAltitude=high", "&GPSTimeStamp=1/1%202/1", "&GPSAltitude=1/2x"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(3, query("writephototags", std::string("&PHOTO=local.jpg") + bad).status);
  }
  EXPECT_EQ(before, exiftoolGps(path("local.jpg")));
}

ino_t inodeOf(const std::string& path) {
  struct stat facts {};
  return ::stat(path.c_str(), &facts) == 0 ? facts.st_ino : 0;
}

TEST(TrackPlace, AnEditOfAPlacedPhotoWhileTheOthersArePlacedKeepsItsRecord) {
  // Many photos, so that the placing goes on well after the first one is saved; the first
  // one is then given another place by hand, on the same server.
  TempDir album;
  const auto photoPath = [&](int i) { return (album.path() / format("p%03d.jpg", i)).string(); };
  makePhoto(photoPath(0));
  setTags(photoPath(0), {"-Date=", "2024:06:01 10:05:00"});
  constexpr int kPhotos = 400;
  for (int i = 1; i < kPhotos; ++i) fs::copy_file(photoPath(0), photoPath(i));
  writeFile((album.path() / "walk.gpx").string(), kWalk);
  ASSERT_EQ(0, runVistrelo({"-catalogue", album.path().string()}).status);
  Installation installation;
  ProgramServer server(installation);
  std::string target =
      "/vlserver.cgi?ACTION=trackplace&TIMEZONE=%2B00:00&DIRECTORY=" + album.path().string() +
      "&TRACK=" + (album.path() / "walk.gpx").string();
  for (int i = 0; i < kPhotos; ++i) target += format("&PHOTO=p%03d.jpg", i);

  const ino_t before = inodeOf(photoPath(0));
  std::string placed;
  std::thread placing([&] { placed = server.get(target); });
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (inodeOf(photoPath(0)) == before && std::chrono::steady_clock::now() < until) {
    std::this_thread::yield();
  }
  const std::string edited =
      server.get("/vlserver.cgi?ACTION=writephototags&DIRECTORY=" + album.path().string() +
                 "&PHOTO=p000.jpg&Latitude=1.5&Longitude=2.5");
  placing.join();
  EXPECT_NE(std::string::npos, splitReply(edited).body.find("\"OK\"")) << edited;
  const json reply = json::parse(splitReply(placed).body);
  EXPECT_EQ(static_cast<std::size_t>(kPhotos), reply["placed"].size()) << reply["failed"];

  // The photo holds the later edit, and so does its record.
  EXPECT_TRUE(exiftoolPlace(photoPath(0)).starts_with("1.5\t2.5\t")) << exiftoolPlace(photoPath(0));
  const Album stored = readCatalogue(readFile((album.path() / "photocatalogue.js").string()));
  ASSERT_NE(nullptr, stored.photos.find("p000.jpg"));
  EXPECT_EQ("1.50000", stored.photos.find("p000.jpg")->get("Latitude").value_or(""));
  EXPECT_EQ("2.50000", stored.photos.find("p000.jpg")->get("Longitude").value_or(""));
  EXPECT_EQ("45.05000", stored.photos.find("p399.jpg")->get("Latitude").value_or(""));
}

TEST_F(TrackAlbum, SavedPlacesAreATrackTheProgramReadsAgain) {
  replyOf("trackplace", walk() + "&PHOTO=zoned.jpg&PHOTO=local.jpg");
  setTags(path("undated.jpg"), {"-Latitude=", "40.5", "-Longitude=", "-3.25"});
  ASSERT_EQ(0, runVistrelo({"-query", "ACTION=remakecatalogue&DIRECTORY=" + album()}).status);
  const json saved = replyOf("savetrack", "");
  EXPECT_EQ(json::parse(R"({"msg_result":"OK","gpx":")" + path("places.gpx") + R"(","kml":")" +
                        path("places.kml") + R"(","photos":3,"undated":1})"),
            saved);
  const std::string kml = readFile(path("places.kml"));
  // In time order, the undated last.
  const auto zoned = kml.find("<name>zoned.jpg</name><TimeStamp><when>2024-06-01T10:05:00Z");
  const auto local = kml.find("<name>local.jpg</name><TimeStamp><when>2024-06-01T10:15:00Z");
  const auto undated =
      kml.find("<name>undated.jpg</name><Point><coordinates>-3.25000,40.50000</coordinates>");
  EXPECT_TRUE(zoned < local && local < undated && undated != std::string::npos) << kml;
  EXPECT_EQ(std::string::npos, readFile(path("places.gpx")).find("undated.jpg"));

  // The saved track puts each photo back where it is.
  const json again = replyOf("trackmatch", "&TRACK=" + path("places.gpx"));
  EXPECT_EQ(2, again["fixes"]);
  EXPECT_EQ(45.15, photoOf(again, "local.jpg")["lat"]);
  EXPECT_EQ(0.0, photoOf(again, "local.jpg")["gap"]);

  // Saving again replaces our own files; a file of the user's is never replaced.
  EXPECT_EQ("OK", replyOf("savetrack", "")["msg_result"]);
  writeFile(path("places.kml"), "<kml>my own</kml>");
  auto refused = query("savetrack", "");
  EXPECT_EQ(4, refused.status) << refused.err;  // 403
  EXPECT_NE(std::string::npos,
            refused.out.find(path("places.kml") + " is not a file this program wrote"))
      << refused.out;
  EXPECT_EQ("<kml>my own</kml>", readFile(path("places.kml")));
}

}  // namespace
}  // namespace vl::testing
