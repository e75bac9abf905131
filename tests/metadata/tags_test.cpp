// The tag view: escaping and setting by name.
#include <gtest/gtest.h>

#include "fixtures.h"
#include "metadata/tags.h"
#include "support/test_support.h"

namespace vl::testing {
namespace {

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
      {"Longitude", "1_00.25", ""},
      {"Longitude", "1_000.25", "Longitude must be a number between -180 and 180"},
      {"Latitude", "1e1", ""},
      {"Longitude", "12abc", "Longitude must be a number between -180 and 180"},
      {"Latitude", "", "Latitude must be a number between -90 and 90"},
      {"Latitude", "__", "Latitude must be a number between -90 and 90"},
      {"latitude", "99", ""},
      {"DateTimeOriginal", "2020:02:02", ""},
      {"DateTimeOriginal", "02/02/2020",
       "Bad date 02/02/2020: a date must be on the calendar, in the years 1900 to 9999, written "
       "YYYY:MM:DD HH:MM:SS"},
      {"Description", "x &amp; y", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(failureOf([&] { setTagByName(photo, c.name, c.value); }), c.failure)
        << c.name << "=" << c.value;
  }
  EXPECT_DOUBLE_EQ(jpegGetGPS(photo, false), 10);  // "latitude" was ignored
  EXPECT_DOUBLE_EQ(jpegGetGPS(photo, true), 100.25);
  EXPECT_EQ(jpegGetDate(photo), "2020:02:02 12:00:00");
  EXPECT_EQ(jpegGetXMP(photo, "Description"), "x &amp; y");
}

}  // namespace
}  // namespace vl::testing
