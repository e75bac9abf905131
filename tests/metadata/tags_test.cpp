// The tag view: escaping, records, setting by name, and the command line's driver.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>

#include "fixtures.h"
#include "metadata/tags.h"
#include "support/test_support.h"
#include "web/connection.h"

namespace vl::testing {
namespace {

namespace fs = std::filesystem;

TEST(XmlEscape, ReplacesInOrder) {
  struct Case {
    std::string text, escaped;
  } cases[] = {
      {"a\r\nb", "a&#xD;b"},
      {"a\nb\rc", "a&#xD;b&#xD;c"},
      {"&amp;", "&amp;amp;"},
      {"say \"<hi>\"", "say &#x22;&lt;hi&gt;&#x22;"},
      {"back\\slash 'quote'", "back\\slash 'quote'"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(xmlEscape(c.text), c.escaped) << c.text;
}

TEST(LoadTags, FillsTheRecordWithWhatThePhotoHas) {
  TempDir dir;
  writeFile(dir / "bare.jpg", jpegWith({segment(0xE0, "JFIF")}));
  writeFile(dir / "tagged.jpg", jpegWith({segment(0xE0, "JFIF")}));
  {
    OpenPhoto photo(dir / "tagged.jpg");
    jpegSetGPS(photo, false, 45);
    jpegSetGPS(photo, true, -0.123456);
    jpegSetDate(photo, "2021:3:4 5:6:7");
    jpegSetXMP(photo, "Description", xmlEscape("A & B"));
    jpegSave(photo, dir / "tagged.jpg");
  }
  Connection connection(2);
  PhotoRecord record;
  record.set("Latitude", "stale");
  record.set("photo", "kept.jpg");
  loadTagsIntoRecord(connection, dir / "bare.jpg", record);
  EXPECT_EQ(record.attributes(), (PhotoRecord::Table{{"photo", "kept.jpg"}}));
  loadTagsIntoRecord(connection, dir / "tagged.jpg", record);
  EXPECT_EQ(record.attributes(), (PhotoRecord::Table{{"photo", "kept.jpg"},
                                                     {"Latitude", "45.00000"},
                                                     {"Longitude", "-0.12346"},
                                                     {"DateTimeOriginal", "2021:03:04 05:06:07"},
                                                     {"Description", "A &amp; B"}}));
  runCleanups(connection);
  // A scan of many photos in one piece of work does not keep them open.
  struct rlimit saved {};
  ::getrlimit(RLIMIT_NOFILE, &saved);
  struct rlimit few = saved;
  few.rlim_cur = 64;
  ::setrlimit(RLIMIT_NOFILE, &few);
  const std::string failure = failureOf([&] {
    for (int i = 0; i < 200; ++i) loadTagsIntoRecord(connection, dir / "tagged.jpg", record);
  });
  ::setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_EQ(failure, "");
  EXPECT_EQ(record.get("Latitude"), "45.00000");
  runCleanups(connection);
  EXPECT_EQ(failureOf([&] { loadTagsIntoRecord(connection, dir / "none.jpg", record); }),
            "File does not exist");
  // A structural error is not an absent tag: it stops the filling.
  writeFile(dir / "odd.jpg",
            jpegWith({segment(0xE1, xmpPayload("<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF>"
                                               "<rdf:Description xmlns:dc='http://purl.org/dc/"
                                               "elements/1.1/'><dc:description/>"
                                               "</rdf:Description></rdf:RDF></x:xmpmeta>"))}));
  EXPECT_EQ(failureOf([&] { loadTagsIntoRecord(connection, dir / "odd.jpg", record); }),
            "Error -9");
}

TEST(SetTagByName, SetsKnownTagsAndIgnoresOthers) {
  TempDir dir;
  writeFile(dir / "p.jpg", jpegWith({}));
  OpenPhoto photo(dir / "p.jpg");
  struct Case {
    const char* name;
    const char* value;
    const char* failure;
  } cases[] = {
      {"Latitude", " -12.5", ""},
      {"Longitude", "1_000.25", ""},
      {"Latitude", "1e1", ""},
      {"Longitude", "12abc", "float_of_string"},
      {"Latitude", "", "float_of_string"},
      {"Latitude", "__", "float_of_string"},
      {"latitude", "99", ""},
      {"DateTimeOriginal", "2020:02:02", ""},
      {"DateTimeOriginal", "02/02/2020", "Error -8"},
      {"Description", "x &amp; y", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(failureOf([&] { setTagByName(photo, c.name, c.value); }), c.failure)
        << c.name << "=" << c.value;
  }
  EXPECT_DOUBLE_EQ(jpegGetGPS(photo, false), 10);  // "latitude" was ignored
  EXPECT_DOUBLE_EQ(jpegGetGPS(photo, true), 1000.25);
  EXPECT_EQ(jpegGetDate(photo), "2020:02:02 12:00:00");
  EXPECT_EQ(jpegGetXMP(photo, "Description"), "x &amp; y");
}

struct Photo {
  std::string path;
  struct stat facts;
};

struct stat factsOf(const std::string& path) {
  struct stat facts {};
  ::stat(path.c_str(), &facts);
  return facts;
}

TEST(TagCommand, ShowsAndSetsThroughTheProgram) {
  TempDir dir;
  writeFile(dir / "a.jpg", jpegWith({segment(0xE0, "JFIF")}));
  writeFile(dir / "b.jpg", jpegWith({segment(0xE0, "JFIF")}));
  // Showing on a bare photo: four lines with empty values; the file is not written.
  const auto before = factsOf(dir / "a.jpg");
  auto shown = runVistrelo({"-Description", "-Latitude", "-Longitude", "-Date", dir / "a.jpg"});
  EXPECT_EQ(shown.status, 0) << shown.err;
  EXPECT_EQ(shown.out, "Description     : \nLatitude    : \nLongitude    : \nDate        : \n");
  EXPECT_EQ(factsOf(dir / "a.jpg").st_ino, before.st_ino);
  EXPECT_EQ(factsOf(dir / "a.jpg").st_mtim.tv_nsec, before.st_mtim.tv_nsec);

  // Setting on two photos: each written once; a value shown is the one before the set.
  auto set = runVistrelo({"-Latitude", "-Latitude=", "45", "-Longitude=", "-33.5",
                          "-Date=", "2024:2:29 1:2:3", "-Description=", "A & B\r\nC", dir / "a.jpg",
                          dir / "b.jpg", "-Date+=", "1"});
  EXPECT_EQ(set.status, 0) << set.err;
  EXPECT_EQ(set.out, "Latitude    : \nLatitude    : \n");
  EXPECT_NE(set.err.find("Unimplemented: incrementing the date\n"), std::string::npos);
  for (const char* name : {"a.jpg", "b.jpg"}) {
    EXPECT_EQ(xmpPacketsOf(readFile(dir / name)).size(), 1u);
    auto shownAfter = runVistrelo({"-Description", "-Latitude", "-Longitude", "-Date", dir / name});
    EXPECT_EQ(shownAfter.out,
              "Description     : A &amp; B&#xD;C\nLatitude    : 45.\n"
              "Longitude    : -33.5\nDate        : 2024:02:29 01:02:03\n")
        << name;
  }
  const auto packet = xmpPacketsOf(readFile(dir / "a.jpg")).at(0);
  EXPECT_NE(packet.find(">A &amp; B&#xD;C</rdf:li>"), std::string::npos);

  // Several photos: the most recent on the command line comes first; a broken one ends the
  // run with its error.
  writeFile(dir / "broken.jpg", "not a photo");
  auto order = runVistrelo({"-Latitude", dir / "broken.jpg", dir / "a.jpg"});
  EXPECT_EQ(order.out, "Latitude    : 45.\n");
  EXPECT_EQ(order.status, 2);
  EXPECT_NE(order.err.find("Caught exception ProgramError(\"Error -2\")"), std::string::npos);
  auto bad = runVistrelo({"-Date=", "2005:13:01", dir / "b.jpg"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.err.find("Bad date 2005:13:01"), std::string::npos);
}

}  // namespace
}  // namespace vl::testing
