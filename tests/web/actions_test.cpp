// The router and the album actions through the real program: as a server and in -query
// mode, each reply byte for byte, and the edits checked in the photos (exiftool) and the
// catalogue.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

#include "album/catalogue.h"
#include "support/program_server.h"
#include "web_test_support.h"

namespace vl::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string pageReply(const std::string& escapedMessage) {
  return "<html><script>var msg_result = \"" + escapedMessage + "\";\r\n</script></html>\r\n";
}

const std::string textHeader = replyHeader("200 OK", "text/plain");
// Replies built from stored values: data a browser may not take for a page.
const std::string storedValuesHeader =
    replyHeader("200 OK", "text/plain", {"X-Content-Type-Options: nosniff"});

/// The page reply of a failure, with its status.
std::string failurePage(const std::string& status, const std::string& escapedMessage) {
  return replyHeader(status, "text/plain") + pageReply(escapedMessage);
}
const std::string pingPage = replyHeader("200 OK", "text/plain", {"Expires:now"}) +
                             "<script>var msg_result = 'OK';</script>\r\n";
const std::string imageMagickPage =
    "<html><script>var msg_result = \"You must install ImageMagick in order to create thumbnails "
    "for web viewing\";</script></html>";

std::string tagsPage(const std::string& object) {
  return "<html><script laguage='Javascript'>\r\nvar catalogue = \r\n" + object +
         ";\r\n</script></html>\r\n";
}

std::string catalogueScript(const std::string& directory) {
  return "<script>\r\n" + readFile(directory + "/photocatalogue.js") + "</script>\r\n";
}

/// The record of a photo in the directory's catalogue file.
PhotoRecord recordOf(const std::string& directory, const std::string& photo) {
  Album album = readCatalogue(readFile(directory + "/photocatalogue.js"));
  const PhotoRecord* record = album.photos.find(photo);
  return record ? *record : PhotoRecord();
}

/// exiftool's reading: latitude, longitude, date, description ("-" when absent).
std::vector<std::string> exiftoolTags(const std::string& photo) {
  auto result = run({"exiftool", "-n", "-T", "-Composite:GPSLatitude", "-Composite:GPSLongitude",
                     "-EXIF:DateTimeOriginal", "-XMP-dc:Description", photo});
  std::vector<std::string> fields;
  std::string text = result.out.substr(0, result.out.find('\n'));
  for (std::size_t start = 0;;) {
    auto tab = text.find('\t', start);
    fields.push_back(text.substr(start, tab - start));
    if (tab == std::string::npos) break;
    start = tab + 1;
  }
  return fields;
}

/// The pixels' signature as ImageMagick computes it; "" when the file cannot be decoded.
std::string pixelSignature(const std::string& photo) {
  auto result = run({"identify", "-format", "%#", photo});
  return result.status == 0 ? result.out : "";
}

/// An album folder of copies of corpus photos.
class AlbumFolder {
 public:
  explicit AlbumFolder(const std::vector<std::string>& photos) {
    // Writable, as a user's own photos are (the corpus files are read-only).
    for (const auto& photo : photos) {
      fs::copy_file(*corpusDir() / photo, dir_.path() / photo);
      fs::permissions(dir_.path() / photo, fs::perms::owner_write, fs::perm_options::add);
    }
  }
  std::string path() const { return dir_.path().string(); }
  std::string operator/(const std::string& name) const { return dir_ / name; }

 private:
  TempDir dir_;
};

/// The target of an action request; `keys` is the rest of the query, already encoded.
std::string actionTarget(const std::string& keys) {
  return "/vlserver.cgi?" + keys;
}

TEST(Router, TheCasesOfTheTable) {
  Installation installation;
  ProgramServer server(installation, {"debug=1"});
  struct Case {
    const char* target;
    std::string reply;
    const char* logged;
  };
  const Case cases[] = {
      {"/vlserver.cgi?ACTION=ping", pingPage, nullptr},
      {"/tmp/album/vlserver.cgi?ACTION=ping", pingPage, nullptr},
      {"/tmp/album/vlserverXcgi?ACTION=ping", pingPage, nullptr},
      {"/tmp/album/vlserver.cgi/more?ACTION=ping", pingPage, nullptr},
      // Failures before the reply are answered with their reason and a status; the log
      // names the action, what it worked on and the reason.
      {"/tmp/album/vlserver.cgi", failurePage("400 Bad Request", "Missing ACTION for vlserver.cgi"),
       "The request failed for /tmp/album/vlserver.cgi: Missing ACTION for vlserver.cgi\n"},
      {"/tmp/album/vlserver.cgi?ACTION=Ping",
       failurePage("400 Bad Request", "Invalid ACTION=Ping for vlserver.cgi"),
       "Ping failed for /tmp/album/vlserver.cgi: Invalid ACTION=Ping for vlserver.cgi\n"},
      // What a request gave stands in the reply and the log as script string text, which no
      // markup or line break survives.
      {"/tmp/album/vlserver.cgi?ACTION=%3C/script%3E%0A",
       failurePage("400 Bad Request", "Invalid ACTION=\\x3C/script\\x3E\\n for vlserver.cgi"),
       "\\x3C/script\\x3E\\n failed for /tmp/album/vlserver.cgi: Invalid "
       "ACTION=\\x3C/script\\x3E\\n for vlserver.cgi\n"},
      // A remote album's actions go to its own server, but for die and Google Earth's.
      {"/http%3A%2F%2Fbox.invalid%2Fa/vlserver.cgi?ACTION=ping", "",
       "respond aborted with ProgramError(\"Cannot find server box.invalid"},
      {"/http%3A%2F%2Fbox.invalid%2Fa/thumb_x.jpg", "",
       "respond aborted with ProgramError(\"Cannot find server box.invalid"},
      {"/http%3A%2F%2Fbox%2Fa/vlserver.cgi?ACTION=seeongoogle&LATITUDE=1&LONGITUDE=2",
       failurePage("500 Error", "Missing coordinates"), ": Missing coordinates\n"},
      {"/http%3A%2F%2Fbox%2Fa/vlserver.cgi?ACTION=kmlskiffer&LOOKAT=1",
       failurePage("500 Error", "Invalid LOOKAT data: 1"), ": Invalid LOOKAT data: 1\n"},
      {"/vlserver.cgi?ACTION=kmlskiffer", failurePage("500 Error", "Cannot find LOOKAT"),
       "kmlskiffer failed for /vlserver.cgi: Cannot find LOOKAT\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(c.reply, server.get(c.target));
    if (c.logged) {
      EXPECT_TRUE(server.logShows(c.logged));
    }
  }
  // die ends the server with status 2 and writes nothing.
  EXPECT_EQ("", server.get("/x/vlserver.cgi?ACTION=die"));
  // SIGCONT changes nothing: the server has ended, and stop only collects its status.
  EXPECT_EQ(2, server.stop(SIGCONT));
}

TEST(Query, EveryAlbumActionRepliesOnStandardOutputOnly) {
  VL_REQUIRE_CORPUS();
  Installation installation;
  AlbumFolder album({"FujiFilm_FinePixS1Pro_1.jpg", "Casio_QV-7000SX.jpg", "Canon_40D.jpg"});
  const std::string directory = "DIRECTORY=" + album.path();
  auto query = [&](const std::string& text) { return installation.query(text); };

  auto ensured = query("ACTION=ensurecatalogue&" + directory);
  EXPECT_EQ(0, ensured.status);
  EXPECT_EQ(pageReply("OK"), ensured.out);
  ASSERT_TRUE(fs::exists(album / "photocatalogue.js"));

  auto listed = query("ACTION=photolist&" + directory);
  EXPECT_EQ(catalogueScript(album.path()), listed.out);
  auto unreachable = query("ACTION=photolist&DIRECTORY=http://box.invalid/a");
  EXPECT_EQ(pageReply("Cannot find server box.invalid"), unreachable.out);
  EXPECT_EQ(6, unreachable.status) << "a reply of 500";

  auto remade = query("ACTION=remakecatalogue&" + directory);
  EXPECT_EQ(0, remade.status);
  EXPECT_EQ(catalogueScript(album.path()), remade.out);
  EXPECT_EQ("Communications",
            recordOf(album.path(), "FujiFilm_FinePixS1Pro_1.jpg").get("Description").value_or(""));

  auto thumbs = query("ACTION=makethumbnails&" + directory);
  EXPECT_EQ(0, thumbs.status) << thumbs.err;
  EXPECT_EQ(catalogueScript(album.path()), thumbs.out);
  EXPECT_TRUE(fs::exists(album / "thumb_Canon_40D.jpg"));
  auto noConverter = installation.query("ACTION=makethumbnails&" + directory, {"PATH=/nowhere"});
  EXPECT_EQ(imageMagickPage, noConverter.out);

  EXPECT_EQ(tagsPage("{DateTimeOriginal:\"2002:07:13 15:58:28\",Description:\"Communications\","
                     "Latitude:\"54.98967\",Longitude:\"-1.91417\"}"),
            query("ACTION=readphototags&" + directory + "&PHOTO=FujiFilm_FinePixS1Pro_1.jpg").out);
  EXPECT_EQ(tagsPage("{}"),
            query("ACTION=readphototags&" + directory + "&PHOTO=Casio_QV-7000SX.jpg").out);

  auto written = query("ACTION=writephototags&" + directory +
                       "&PHOTO=Casio_QV-7000SX.jpg&Latitude=45.5&Longitude=-1.25");
  EXPECT_EQ(0, written.status);
  EXPECT_EQ(pageReply("OK"), written.out);
  EXPECT_EQ((std::vector<std::string>{"45.5", "-1.25", "-", "-"}),
            exiftoolTags(album / "Casio_QV-7000SX.jpg"));

  // A caption with quotes, a line break, a tab and non-ASCII text goes into the photo as it
  // is and comes back in its stored form; a control character cannot be stored at all.
  const std::string caption = "&Description=say%20%22hi%22%0Aline%09tab%20caf%C3%A9";
  EXPECT_EQ(
      pageReply("OK"),
      query("ACTION=writephototags&" + directory + "&PHOTO=Casio_QV-7000SX.jpg" + caption).out);
  EXPECT_EQ("say \"hi\"\nline\ttab caf\xc3\xa9",
            run({"exiftool", "-b", "-XMP-dc:Description", album / "Casio_QV-7000SX.jpg"}).out);
  EXPECT_EQ(tagsPage("{Description:\"say \\x26#x22;hi\\x26#x22;\\x26#xD;line\\ttab caf\xc3\xa9\","
                     "Latitude:\"45.50000\",Longitude:\"-1.25000\"}"),
            query("ACTION=readphototags&" + directory + "&PHOTO=Casio_QV-7000SX.jpg").out);
  // An empty coordinate, even one alone, removes the place: from the photo and its record.
  EXPECT_EQ(
      pageReply("OK"),
      query("ACTION=writephototags&" + directory + "&PHOTO=Casio_QV-7000SX.jpg&Latitude=").out);
  EXPECT_EQ("-", exiftoolTags(album / "Casio_QV-7000SX.jpg").at(0));
  EXPECT_EQ("-", exiftoolTags(album / "Casio_QV-7000SX.jpg").at(1));
  const PhotoRecord unplaced = recordOf(album.path(), "Casio_QV-7000SX.jpg");
  EXPECT_FALSE(unplaced.has("Latitude"));
  EXPECT_FALSE(unplaced.has("Longitude"));
  EXPECT_TRUE(unplaced.has("Description"));

  const std::string before = readFile(album / "Casio_QV-7000SX.jpg");
  auto control = query("ACTION=writephototags&" + directory +
                       "&PHOTO=Casio_QV-7000SX.jpg&Description=bell%07");
  EXPECT_EQ(3, control.status);
  EXPECT_EQ(pageReply("The caption may not hold control characters or bytes that are not UTF-8"),
            control.out);
  EXPECT_EQ(before, readFile(album / "Casio_QV-7000SX.jpg"));

  // A shift moves the dates by the amount; the record keeps the date it gave, not the amount.
  EXPECT_EQ(pageReply("OK"), query("ACTION=writephototags&" + directory +
                                   "&PHOTO=FujiFilm_FinePixS1Pro_1.jpg"
                                   "&DateTimeShift=-0:0:1%2016:00:00")
                                 .out);
  EXPECT_EQ("2002:07:11 23:58:28", exiftoolTags(album / "FujiFilm_FinePixS1Pro_1.jpg").at(2));
  const PhotoRecord shifted = recordOf(album.path(), "FujiFilm_FinePixS1Pro_1.jpg");
  EXPECT_EQ("2002:07:11 23:58:28", shifted.get("DateTimeOriginal"));
  EXPECT_FALSE(shifted.has("DateTimeShift"));

  EXPECT_EQ(pingPage.substr(pingPage.find("<script>")), query("ACTION=ping").out);

  // Failures before the reply are answered on standard output with their reason; the exit
  // status tells the action script the reply's status (3 is 400, 5 is 404, 6 is 500).
  struct Failure {
    std::string query;
    int status;
    const char* message;
  };
  for (const auto& failure : std::vector<Failure>{
           {"PHOTO=x.jpg", 3, "Missing ACTION for vlserver.cgi"},
           {"ACTION=Ping", 3, "Invalid ACTION=Ping for vlserver.cgi"},
           {"ACTION=readphototags&" + directory, 3, "Cannot find PHOTO"},
           {"ACTION=readphototags&" + directory + "&PHOTO=gone.jpg", 5, "No such photo: gone.jpg"},
           {"ACTION=writephototags&" + directory + "&PHOTO=../x.jpg&Latitude=1", 3,
            "Invalid PHOTO ../x.jpg"},
           {"ACTION=writephototags&" + directory + "&PHOTO=Canon_40D.jpg&Latitude=north", 3,
            "Latitude must be a number between -90 and 90"},
           {"ACTION=writephototags&" + directory +
                "&PHOTO=Casio_QV-7000SX.jpg&DateTimeShift=0:0:0%201:00",
            3, "The photo has no date to shift"},
           {"ACTION=writephototags&" + directory + "&PHOTO=Canon_40D.jpg&DateTimeShift=soon", 3,
            "Bad date increment soon: write it as YYYY:MM:DD HH:MM:SS"},
           {"ACTION=seeongoogle&LATITUDE=1&LONGITUDE=2", 6, "Missing coordinates"}}) {
    SCOPED_TRACE(failure.query);
    auto failed = query(failure.query);
    EXPECT_EQ(failure.status, failed.status);
    EXPECT_EQ(pageReply(failure.message), failed.out);
    EXPECT_NE(std::string::npos, failed.err.find(std::string(": ") + failure.message + "\n"))
        << failed.err;
  }
  auto died = query("ACTION=die");
  EXPECT_EQ(2, died.status);
  EXPECT_EQ("", died.out);
  // The photo whose edit failed was not touched.
  EXPECT_EQ(readFile(*corpusDir() / "Canon_40D.jpg"), readFile(album / "Canon_40D.jpg"));
}

TEST(Query, PlaceNamesOfAnAlbumAndWrittenIntoAPhotoOnRequest) {
  VL_REQUIRE_CORPUS();
  if (!fs::exists(fs::path(VISTRELO_SOURCE_DIR) / "lib/vl_names_places.tsv")) {
    GTEST_SKIP() << "the build made no place names data (no node_modules)";
  }
  Installation installation;
  // Horsley (its packet says "Ubited Kingdom"), a photo without a place, and one put at sea.
  AlbumFolder album({"FujiFilm_FinePixS1Pro_1.jpg", "Casio_QV-7000SX.jpg", "Canon_40D.jpg"});
  const std::string directory = "DIRECTORY=" + album.path();
  auto query = [&](const std::string& text) { return installation.query(text); };
  ASSERT_EQ(0, query("ACTION=remakecatalogue&" + directory).status);
  ASSERT_EQ(pageReply("OK"), query("ACTION=writephototags&" + directory +
                                   "&PHOTO=Canon_40D.jpg&Latitude=30&Longitude=-40")
                                 .out);

  const std::string horsley =
      R"({"text":"Horsley, United Kingdom","city":"Horsley","region":"England",)"
      R"("country":"United Kingdom","code":"GB"})";
  const std::string sea = R"({"text":"At sea","city":"","region":"","country":"","code":""})";
  auto named = query("ACTION=placenames&" + directory);
  EXPECT_EQ(0, named.status);
  EXPECT_EQ(R"({"msg_result":"OK","places":[)" + sea + "," + horsley +
                R"(],"photos":{"Canon_40D.jpg":0,"FujiFilm_FinePixS1Pro_1.jpg":1}})" + "\r\n",
            named.out);
  auto one = query("ACTION=placenames&" + directory + "&PHOTO=FujiFilm_FinePixS1Pro_1.jpg");
  EXPECT_NE(std::string::npos, one.out.find(R"("places":[)" + horsley +
                                            R"(],"photos":{"FujiFilm_FinePixS1Pro_1.jpg":0}})"));

  // Written on request: the names replace the packet's own, the caption stays.
  EXPECT_EQ(pageReply("OK"), query("ACTION=writephototags&" + directory +
                                   "&PHOTO=FujiFilm_FinePixS1Pro_1.jpg&PlaceNames=1")
                                 .out);
  EXPECT_EQ("Horsley\tEngland\tUnited Kingdom\tGB\tCommunications\n",
            run({"exiftool", "-T", "-XMP-photoshop:City", "-XMP-photoshop:State",
                 "-XMP-photoshop:Country", "-XMP-iptcCore:CountryCode", "-XMP-dc:Description",
                 album / "FujiFilm_FinePixS1Pro_1.jpg"})
                .out);
  EXPECT_FALSE(recordOf(album.path(), "FujiFilm_FinePixS1Pro_1.jpg").has("PlaceNames"));
  // At sea or without a place nothing is written, and the reply says why.
  for (const auto& [photo, why] :
       {std::pair{"Canon_40D.jpg", "The photo's place is at sea: no place names were written"},
        std::pair{"Casio_QV-7000SX.jpg", "The photo has no place to name"}}) {
    const std::string before = readFile(album / photo);
    auto refused = query("ACTION=writephototags&" + directory + "&PHOTO=" + photo +
                         "&Description=lost&PlaceNames=1");
    EXPECT_EQ(3, refused.status) << photo;
    EXPECT_EQ(pageReply(why), refused.out);
    EXPECT_EQ(before, readFile(album / photo)) << photo;
  }
}

TEST(Query, AMessageReachesThePageAsTheTextItWas) {
  Installation installation;
  // /nowhere/say "hi"\ LF TAB SOH café, as the page encodes it.
  auto result = installation.query(
      "ACTION=ensurecatalogue&DIRECTORY=/nowhere/say%20%22hi%22%5C%20%0A%09%01%20caf%C3%A9");
  EXPECT_EQ(5, result.status) << "a reply of 404";
  EXPECT_EQ(
      pageReply("Cannot open local directory /nowhere/say \\\"hi\\\"\\\\ \\n\\t\\x01 caf\xc3\xa9"),
      result.out);
  EXPECT_EQ(pageReply("Cannot find DIRECTORY"), installation.query("ACTION=photolist").out);
}

TEST(MakeThumbnails, NamesThePhotosLeftWithoutPreviews) {
  VL_REQUIRE_CORPUS();
  Installation installation;
  AlbumFolder album({"Canon_40D.jpg"});
  writeFile(album / "broken.jpg", "not a photo");
  auto made = installation.query("ACTION=makethumbnails&DIRECTORY=" + album.path());
  EXPECT_EQ(0, made.status) << made.err;
  EXPECT_TRUE(fs::exists(album / "thumb_Canon_40D.jpg"));
  // The catalogue the page reads, then the photos it could not give previews to.
  EXPECT_EQ(catalogueScript(album.path()) +
                "<script>var msg_result = \"The previews of 1 photo could not be made: broken.jpg "
                "(the log says why)\";</script>\r\n",
            made.out);
  EXPECT_NE(std::string::npos, made.err.find("Cannot make the previews of " + album / "broken.jpg"))
      << made.err;
}

TEST(WritePhotoTags, EndToEndThroughTheServer) {
  VL_REQUIRE_CORPUS();
  Installation installation;
  AlbumFolder album({"Casio_QV-7000SX.jpg", "Canon_40D.jpg"});
  ProgramServer server(installation, {"debug=1"});
  const std::string directory = "DIRECTORY=" + album.path();
  std::string made = server.get(actionTarget("ACTION=makethumbnails&" + directory));
  ASSERT_EQ(0u, made.find(storedValuesHeader + "<script>\r\n")) << made;
  const std::string photo = album / "Casio_QV-7000SX.jpg";
  const std::string thumb = album / "thumb_Casio_QV-7000SX.jpg";
  const std::string lores = album / "lores_Casio_QV-7000SX.jpg";
  const std::string thumbBytes = readFile(thumb), loresBytes = readFile(lores);
  struct stat thumbBefore {};
  ::stat(thumb.c_str(), &thumbBefore);
  const std::size_t logBefore = server.log().size();
  const std::string oldModTime =
      recordOf(album.path(), "Casio_QV-7000SX.jpg").get("largemodtime").value_or("");
  std::this_thread::sleep_for(200ms);

  EXPECT_EQ(textHeader + pageReply("OK"),
            server.get(actionTarget("ACTION=writephototags&" + directory +
                                    "&PHOTO=Casio_QV-7000SX.jpg&Latitude=45.5&Longitude=-1.25"
                                    "&DateTimeOriginal=2024:05:06%2007:08:09"
                                    "&Description=A%20%26amp%3B%20B&Rating=5")));
  EXPECT_EQ((std::vector<std::string>{"45.5", "-1.25", "2024:05:06 07:08:09", "A & B"}),
            exiftoolTags(photo));
  ASSERT_TRUE(server.logShows("Ignoring setting of unknown attribute Rating\n"));
  // "OK" came once the record was stored, with the tags as the photo holds them (as a later
  // read of its tags gives them).
  PhotoRecord record = recordOf(album.path(), "Casio_QV-7000SX.jpg");
  EXPECT_EQ("45.50000", record.get("Latitude"));
  EXPECT_EQ("-1.25000", record.get("Longitude"));
  EXPECT_EQ("A &amp; B", record.get("Description"));
  EXPECT_EQ("5", record.get("Rating"));
  EXPECT_NE(oldModTime, record.get("largemodtime"));
  struct stat photoFacts {};
  ::stat(photo.c_str(), &photoFacts);
  char expectedTime[64];
  std::snprintf(expectedTime, sizeof expectedTime, "%.1f",
                static_cast<double>(photoFacts.st_mtim.tv_sec) +
                    static_cast<double>(photoFacts.st_mtim.tv_nsec) * 1e-9);
  EXPECT_EQ(expectedTime, record.get("largemodtime"));
  // The previews were touched, not remade: the same files, now newer than the photo.
  struct stat thumbAfter {
  }, photoAfter{};
  ::stat(thumb.c_str(), &thumbAfter);
  ::stat(photo.c_str(), &photoAfter);
  EXPECT_EQ(thumbBefore.st_ino, thumbAfter.st_ino);
  EXPECT_EQ(thumbBytes, readFile(thumb));
  EXPECT_EQ(loresBytes, readFile(lores));
  EXPECT_GE(thumbAfter.st_mtim.tv_sec, photoAfter.st_mtim.tv_sec);
  EXPECT_EQ("thumb_Casio_QV-7000SX.jpg", record.get("thumb"));
  EXPECT_EQ("lores_Casio_QV-7000SX.jpg", record.get("lores"));
  EXPECT_EQ(std::string::npos, server.log().find("Making fresh thumb", logBefore));
}

TEST(WritePhotoTags, DozensAtOnceOnOnePhotoKeepEveryEdit) {
  VL_REQUIRE_CORPUS();
  Installation installation;
  AlbumFolder album({"Casio_QV-7000SX.jpg"});
  ProgramServer server(installation);
  const std::string directory = "DIRECTORY=" + album.path();
  ASSERT_EQ(textHeader + pageReply("OK"),
            server.get(actionTarget("ACTION=ensurecatalogue&" + directory)));
  const int edits = 48;
  const char* tags[] = {"Latitude=10.5", "Longitude=20.25", "Description=caption",
                        "DateTimeOriginal=2020:01:02%2003:04:05"};
  std::vector<std::thread> clients;
  std::atomic<int> answered{0};
  for (int i = 0; i < edits; ++i) {
    clients.emplace_back([&, i] {
      std::string reply = server.get(actionTarget("ACTION=writephototags&" + directory +
                                                  "&PHOTO=Casio_QV-7000SX.jpg&" + tags[i % 4] +
                                                  "&key" + std::to_string(i) + "=v"));
      if (reply == textHeader + pageReply("OK")) ++answered;
    });
  }
  for (auto& client : clients) client.join();
  EXPECT_EQ(edits, answered.load());
  EXPECT_EQ((std::vector<std::string>{"10.5", "20.25", "2020:01:02 03:04:05", "caption"}),
            exiftoolTags(album / "Casio_QV-7000SX.jpg"));
  // Every "OK" came once its record was stored.
  PhotoRecord record = recordOf(album.path(), "Casio_QV-7000SX.jpg");
  for (int i = 0; i < edits; ++i) EXPECT_TRUE(record.has("key" + std::to_string(i))) << i;
  EXPECT_EQ("10.50000", record.get("Latitude"));
  EXPECT_EQ("caption", record.get("Description"));
}

TEST(WritePhotoTags, WritersInSeveralProcessesKeepEveryRecord) {
  // Each published album's script run is a process of its own (the program's -query, as
  // the script runs it); the server beside them writes the same album.
  struct Case {
    const char* name;
    int scriptRuns, serverWrites;
  };
  const Case cases[] = {
      {"twelve script runs at once", 12, 0},
      {"script runs and the server's clients at once", 12, 24},
  };
  Installation installation;
  TempDir scratch;
  ASSERT_EQ(0, run({"convert", "-size", "32x24", "xc:gray", scratch / "base.jpg"}).status);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir album;
    const int photos = c.scriptRuns + c.serverWrites;
    auto photoName = [](int i) { return "p" + std::to_string(100 + i) + ".jpg"; };
    for (int i = 0; i < photos; ++i) fs::copy_file(scratch / "base.jpg", album / photoName(i));
    const std::string directory = "DIRECTORY=" + album.path().string();
    ASSERT_EQ(0, installation.query("ACTION=remakecatalogue&" + directory).status);
    ProgramServer server(installation);
    auto write = [&](int i) {
      return "ACTION=writephototags&" + directory + "&PHOTO=" + photoName(i) +
             "&Description=caption%20" + std::to_string(i) + "&visitor=" + std::to_string(i);
    };
    std::atomic<int> answered{0};
    std::vector<std::thread> writers;
    for (int i = 0; i < c.scriptRuns; ++i) {
      writers.emplace_back([&, i] {
        if (installation.query(write(i)).out == pageReply("OK")) ++answered;
      });
    }
    for (int i = c.scriptRuns; i < photos; ++i) {
      writers.emplace_back([&, i] {
        if (server.get(actionTarget(write(i))) == textHeader + pageReply("OK")) ++answered;
      });
    }
    for (auto& writer : writers) writer.join();
    EXPECT_EQ(photos, answered.load());
    for (int i = 0; i < photos; ++i) {
      PhotoRecord record = recordOf(album.path(), photoName(i));
      EXPECT_EQ("caption " + std::to_string(i), record.get("Description")) << photoName(i);
      EXPECT_EQ(std::to_string(i), record.get("visitor")) << photoName(i);
    }
  }
}

TEST(WritePhotoTags, APhotoSavedWithoutItsRecordIsNotAnsweredOK) {
  // A photo put into the folder after its catalogue was made has no record to store.
  Installation installation;
  TempDir album;
  ASSERT_EQ(0, run({"convert", "-size", "32x24", "xc:gray", album / "a.jpg"}).status);
  const std::string directory = "DIRECTORY=" + album.path().string();
  ASSERT_EQ(pageReply("OK"), installation.query("ACTION=ensurecatalogue&" + directory).out);
  fs::copy_file(album / "a.jpg", album / "new.jpg");
  auto written =
      installation.query("ACTION=writephototags&" + directory + "&PHOTO=new.jpg&Latitude=12.5");
  EXPECT_EQ(pageReply("The photo is saved, but the album could not store its new tags: Cannot "
                      "find data for new.jpg in " +
                      album.path().string()),
            written.out);
  EXPECT_EQ("12.5", exiftoolTags(album / "new.jpg").at(0));
}

TEST(WritePhotoTags, AServerKilledDuringABurstLeavesEveryPhotoWhole) {
  VL_REQUIRE_CORPUS();
  Installation installation;
  const std::vector<std::string> photos{"Casio_QV-7000SX.jpg", "Canon_40D.jpg",
                                        "FujiFilm_FinePixS1Pro_1.jpg", "Apple_iPhone_4.jpg"};
  AlbumFolder album(photos);
  std::map<std::string, std::string> signatures;
  for (const auto& photo : photos) signatures[photo] = pixelSignature(album / photo);
  const std::string directory = "DIRECTORY=" + album.path();
  {
    ProgramServer server(installation);
    ASSERT_EQ(textHeader + pageReply("OK"),
              server.get(actionTarget("ACTION=ensurecatalogue&" + directory)));
    std::atomic<bool> stop{false};
    std::vector<std::thread> clients;
    for (int i = 0; i < 8; ++i) {
      clients.emplace_back([&, i] {
        for (int n = 0; !stop; ++n) {
          try {
            server.get(actionTarget(
                "ACTION=writephototags&" + directory + "&PHOTO=" + photos[(i + n) % photos.size()] +
                "&Latitude=" + std::to_string(n % 80) + "&Description=burst%20" +
                std::to_string(n) + "&n=" + std::to_string(n)));
          } catch (const std::exception&) {
            // The server is gone.
          }
        }
      });
    }
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(128 + SIGKILL, server.stop(SIGKILL));
    stop = true;
    for (auto& client : clients) client.join();
  }
  int written = 0;
  for (const auto& photo : photos) {
    SCOPED_TRACE(photo);
    EXPECT_EQ(signatures[photo], pixelSignature(album / photo));
    auto tags = exiftoolTags(album / photo);
    ASSERT_EQ(4u, tags.size());
    if (tags[3].starts_with("burst ")) ++written;
  }
  // The burst did write (so the kill came among writes, not before them).
  EXPECT_GT(written, 0);
  EXPECT_NO_THROW(readCatalogue(readFile(album / "photocatalogue.js")));

  // Temporaries as killed runs leave them (of a process that is gone), and one that a live
  // process (this one) is writing.
  pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  const std::string dead = "." + std::to_string(gone) + ".1.tmp";
  const std::string live = ".photocatalogue.js." + std::to_string(::getpid()) + ".1.tmp";
  for (const auto& name : {".photocatalogue.js" + dead, ".thumb_Canon_40D.jpg" + dead, live}) {
    writeFile(album / name, "partial");
  }
  ProgramServer again(installation);
  EXPECT_EQ(storedValuesHeader + catalogueScript(album.path()),
            again.get(actionTarget("ACTION=photolist&" + directory)));
  EXPECT_EQ(textHeader + pageReply("OK"),
            again.get(actionTarget("ACTION=writephototags&" + directory +
                                   "&PHOTO=Canon_40D.jpg&Description=after")));
  std::set<std::string> temporaries;
  for (const auto& entry : fs::directory_iterator(album.path())) {
    std::string name = entry.path().filename().string();
    if (name.ends_with(".tmp")) temporaries.insert(name);
  }
  // The killed server's and the planted dead ones are gone; the live one stays.
  EXPECT_EQ(std::set<std::string>{live}, temporaries);
  EXPECT_EQ("after", recordOf(album.path(), "Canon_40D.jpg").get("Description"));
}

}  // namespace
}  // namespace vl::testing
