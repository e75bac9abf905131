// The tag view: escaping and setting by name.
#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string_view>

#include "fixtures.h"
#include "metadata/tags.h"
#include "support/test_support.h"

namespace vl::testing {
namespace {

// Checks how tag text is escaped for XML, and how setTagByName parses, refuses and stores a value
// and what it answers, against what jpegFindGPS, jpegFindDate and jpegFindXMP read back. The
// escaping is checked on strings alone, the rest on a photo in a temporary folder. One test puts
// every case to a single open photo, the next saves and reopens it for each case, so a case meets
// what earlier ones left.
TEST(XmlEscape, ReplacesInOrder) {
  // An ampersand is escaped whatever follows it, so &amp; becomes &amp;amp;, while the references
  // put in for line breaks and quotes are not escaped again. CR LF counts as one break.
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

// An accepted value and an unknown name both give an empty failure; the reads after the loop tell
// them apart. Underscores in a number are skipped: 1_000.25 is 1000.25, past the limit of 180.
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
      {"Latitude", "-", "Latitude must be a number between -90 and 90"},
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
  // Latitude went to -12.5 and then to 10 by 1e1; the refused "-" and "__" after it changed
  // nothing.
  EXPECT_DOUBLE_EQ(present(jpegFindGPS(photo, false)), 10);  // "latitude" was ignored
  EXPECT_DOUBLE_EQ(present(jpegFindGPS(photo, true)), 100.25);
  EXPECT_EQ(present(jpegFindDate(photo)), "2020:02:02 12:00:00");
  EXPECT_EQ(present(jpegFindXMP(photo, "Description")), "x &amp; y");
  // An empty coordinate, either one, removes the whole place.
  EXPECT_EQ(setTagByName(photo, "Longitude", ""), "");
  EXPECT_FALSE(jpegFindGPS(photo, false));
  EXPECT_FALSE(jpegFindGPS(photo, true));
}

TEST(SetTagByName, GivesTheValueAsReadingTheSavedPhotoGivesIt) {
  TempDir dir;
  writeFile(dir / "p.jpg", jpegWith({}));
  struct Case {
    const char* name;
    const char* value;
    std::optional<std::string> stored;
  } cases[] = {
      {"Latitude", "45.50000000001", "45.50000"},
      {"Latitude", "-12.345678", "-12.34568"},
      {"Longitude", "1_00.25", "100.25000"},
      {"DateTimeOriginal", "2020:2:3", "2020:02:03 12:00:00"},
      {"Description", "x &amp; y", "x &amp; y"},
      {"Description", "a & b <c>", "a &amp; b &lt;c&gt;"},
      // The page's forms of line breaks, quotes and tabs, and references XML does not know.
      {"Description", "two&#xA;lines&#13;", "two&#xD;lines&#xD;"},
      {"Description", "&#x22;q&#34; &quot;", "&#x22;q&#x22; &#x22;"},
      {"Description", "tab&#x9;&#233;&apos;", "tab\t\xC3\xA9'"},
      {"Description", "&unknown; &#xZZ; &#0; &#X41;",
       "&amp;unknown; &amp;#xZZ; &amp;#0; &amp;#X41;"},
      {"Description", "</script>", "&lt;/script&gt;"},
      {"latitude", "99", std::nullopt},
  };
  for (const auto& c : cases) {
    std::optional<std::string> stored;
    {
      OpenPhoto photo(dir / "p.jpg");
      stored = setTagByName(photo, c.name, c.value);
      jpegSave(photo, dir / "p.jpg");
    }
    EXPECT_EQ(stored, c.stored) << c.name << "=" << c.value;
    // An ignored name gives no value, so there is nothing to read back.
    if (!c.stored) continue;
    OpenPhoto saved(dir / "p.jpg");
    // As the album's tag reader forms them.
    std::string read;
    if (std::string_view(c.name).starts_with("L")) {
      char text[64];
      // The second letter tells the names apart: the o of Longitude asks for the longitude.
      // Rounding to five decimals makes -12.345678 into -12.34568.
      std::snprintf(text, sizeof text, "%.5f", *jpegFindGPS(saved, c.name[1] == 'o'));
      read = text;
    } else if (std::string_view(c.name) == "DateTimeOriginal") {
      read = *jpegFindDate(saved);
    } else {
      // The description is read as plain characters, so it is escaped again to compare with the
      // stored form.
      read = xmlEscape(jpegFindXMP(saved, "Description").value_or(""));
    }
    EXPECT_EQ(read, *c.stored) << c.name << "=" << c.value;
  }
}

}  // namespace
}  // namespace vl::testing
