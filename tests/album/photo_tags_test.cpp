// A photo's tags in its album record.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include "album/photo_tags.h"
#include "fixtures.h"
#include "metadata/tags.h"
#include "support/test_support.h"

namespace vl::testing {
namespace {

// One record is filled from several photos in turn, so each call is also checked against what the
// call before it left behind.
TEST(LoadTags, FillsTheRecordWithWhatThePhotoHas) {
  TempDir dir;
  writeFile(dir / "bare.jpg", jpegWith({segment(0xE0, "JFIF")}));
  writeFile(dir / "tagged.jpg", jpegWith({segment(0xE0, "JFIF")}));
  {
    // The block ends the photo's life before the saved file is read again below.
    OpenPhoto photo(dir / "tagged.jpg");
    // The flag picks the coordinate: false sets the latitude and true the longitude, as the
    // expected record shows.
    jpegSetGPS(photo, false, 45);
    jpegSetGPS(photo, true, -0.123456);
    jpegSetDate(photo, "2021:3:4 5:6:7");
    jpegSetXMP(photo, "Description", xmlEscape("A & B"));
    jpegSave(photo, dir / "tagged.jpg");
  }
  PhotoRecord record;
  // A tag left from another photo must go, while an attribute that is no tag must stay.
  record.set("Latitude", "stale");
  record.set("photo", "kept.jpg");
  loadTagsIntoRecord(dir / "bare.jpg", record);
  EXPECT_EQ(record.attributes(), (PhotoRecord::Table{{"photo", "kept.jpg"}}));
  loadTagsIntoRecord(dir / "tagged.jpg", record);
  // Coordinates are rounded to five decimals, so -0.123456 becomes -0.12346. The date gains its
  // leading zeros, and the description stays in its XML-escaped form.
  EXPECT_EQ(record.attributes(), (PhotoRecord::Table{{"photo", "kept.jpg"},
                                                     {"Latitude", "45.00000"},
                                                     {"Longitude", "-0.12346"},
                                                     {"DateTimeOriginal", "2021:03:04 05:06:07"},
                                                     {"Description", "A &amp; B"}}));
  // A scan of many photos in one piece of work does not keep them open.
  struct rlimit saved {};
  ::getrlimit(RLIMIT_NOFILE, &saved);
  struct rlimit few = saved;
  // Two hundred loads under a soft limit of 64 descriptors would fail if each one left its file
  // open.
  few.rlim_cur = 64;
  ::setrlimit(RLIMIT_NOFILE, &few);
  // The failure is caught as text, so the old limit is restored before anything is asserted.
  const std::string failure = failureOf([&] {
    for (int i = 0; i < 200; ++i) loadTagsIntoRecord(dir / "tagged.jpg", record);
  });
  ::setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_EQ(failure, "");
  EXPECT_EQ(record.get("Latitude"), "45.00000");
  EXPECT_EQ(failureOf([&] { loadTagsIntoRecord(dir / "none.jpg", record); }),
            "File does not exist");
  // A structural error is not an absent tag: it stops the filling.
  writeFile(dir / "odd.jpg",
            jpegWith({segment(0xE1, xmpPayload("<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF>"
                                               "<rdf:Description xmlns:dc='http://purl.org/dc/"
                                               "elements/1.1/'><dc:description/>"
                                               "</rdf:Description></rdf:RDF></x:xmpmeta>"))}));
  EXPECT_EQ(failureOf([&] { loadTagsIntoRecord(dir / "odd.jpg", record); }),
            "The photo's XMP dc:description has no rdf:Alt list");
}

}  // namespace
}  // namespace vl::testing
