// The GPS position and the capture date in the EXIF block.
#include <gtest/gtest.h>
#include <libexif/exif-data.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <vector>

#include "fixtures.h"
#include "metadata/exif_patch.h"
#include "metadata/jpeg.h"
#include "metadata/tags.h"
#include "support/test_support.h"

namespace vl::testing {
namespace {

/// Reads an entry of a saved photo with libexif: format, count and bytes.
struct Entry {
  // No libexif format is -1, so this value means that the entry was not found. The tests of
  // removal rely on it.
  int format = -1;
  unsigned long components = 0;
  std::string bytes;
  ExifByteOrder order = EXIF_BYTE_ORDER_MOTOROLA;
};

// Parses the EXIF segments with libexif directly, not through the program's own find functions, so
// a mistake shared by its writer and its reader would still show. A file without an EXIF segment,
// or without the tag, gives the defaults of Entry. If several EXIF segments held the tag, the last
// would win, because each hit overwrites the result.
Entry entryOf(const std::string& file, ExifIfd ifd, int tag) {
  Entry result;
  for (const auto& s : segmentsOf(readFile(file))) {
    // The length 6 is given because the signature ends in two NULs, at which a plain C string
    // would stop.
    if (s.marker != 0xE1 || s.payload.compare(0, 6, std::string("Exif\0\0", 6)) != 0) continue;
    ExifData* data =
        exif_data_new_from_data(reinterpret_cast<const unsigned char*>(s.payload.data()),
                                static_cast<unsigned>(s.payload.size()));
    result.order = exif_data_get_byte_order(data);
    if (ExifEntry* e = exif_content_get_entry(data->ifd[ifd], static_cast<ExifTag>(tag))) {
      result.format = e->format;
      result.components = e->components;
      // The bytes are copied here because the entry belongs to data, which is released below.
      result.bytes.assign(reinterpret_cast<char*>(e->data), e->size);
    }
    exif_data_unref(data);
  }
  return result;
}

// Eight big-endian bytes, numerator first. The signed rationals in these tests use it too, since
// small non-negative numbers have the same bytes in both types.
std::string rational(std::uint32_t numerator, std::uint32_t denominator) {
  return be32(numerator) + be32(denominator);
}

// Each value is checked three times: in the open photo before saving, as raw bytes through
// libexif, and in the photo opened again.
TEST(ExifGps, StoresPowerOfTwoRationalsAndReadsThemBack) {
  // Each part uses the largest power of two, up to 2^31, as denominator for which the numerator
  // still fits 32 bits. For -33.5 that is 33 degrees over 2^26, since 33 * 2^27 is above 2^32,
  // then 30 minutes over 2^27 and 0 seconds over 2^31. The sign goes only into the reference
  // letter, so the rationals are those of 33.5.
  struct Case {
    double value;
    const char* reference;
    std::string rationals;
  } cases[] = {
      {-33.5, "S",
       rational(33u << 26, 1u << 26) + rational(30u << 27, 1u << 27) + rational(0, 1u << 31)},
      {0, "N", rational(0, 1u << 31) + rational(0, 1u << 31) + rational(0, 1u << 31)},
      {45, "N", rational(45u << 26, 1u << 26) + rational(0, 1u << 31) + rational(0, 1u << 31)},
      {1, "N", rational(1u << 31, 1u << 31) + rational(0, 1u << 31) + rational(0, 1u << 31)},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    writeFile(dir / "p.jpg", jpegWith({segment(0xE0, "JFIF")}));
    {
      OpenPhoto photo(dir / "p.jpg");
      jpegSetGPS(photo, false, c.value);
      EXPECT_DOUBLE_EQ(present(jpegFindGPS(photo, false)), c.value);
      // A latitude without a longitude is allowed: setting one must not invent the other.
      EXPECT_EQ(jpegFindGPS(photo, true), std::nullopt) << "independent";
      jpegSave(photo, dir / "p.jpg");
    }
    // A photo without EXIF gains a big-endian block with entries of the expected shape.
    Entry reference = entryOf(dir / "p.jpg", EXIF_IFD_GPS, 0x0001);
    // Tag 1 is the latitude's reference and tag 2 the latitude itself; 3 and 4 are the same pair
    // for the longitude.
    Entry coordinate = entryOf(dir / "p.jpg", EXIF_IFD_GPS, 0x0002);
    EXPECT_EQ(reference.order, EXIF_BYTE_ORDER_MOTOROLA);
    EXPECT_EQ(reference.format, EXIF_FORMAT_ASCII);
    EXPECT_EQ(reference.components, 2u);
    // The count of 2 includes the NUL behind the letter.
    EXPECT_EQ(reference.bytes, std::string(c.reference) + '\0');
    EXPECT_EQ(coordinate.format, EXIF_FORMAT_RATIONAL);
    EXPECT_EQ(coordinate.components, 3u);
    EXPECT_EQ(coordinate.bytes, c.rationals);
    OpenPhoto again(dir / "p.jpg");
    EXPECT_DOUBLE_EQ(present(jpegFindGPS(again, false)), c.value);
  }
}

TEST(ExifGps, FractionsKeepSecondsNonNegative) {
  TempDir dir;
  writeFile(dir / "p.jpg", jpegWith({}));
  OpenPhoto photo(dir / "p.jpg");
  // Values that tempt the split into degrees, minutes and seconds to go wrong. 179.99999999 is 179
  // degrees, 59 minutes and about 59.99996 seconds, so careless rounding would carry into 60
  // seconds or 180 degrees. 1e-9 leaves only a tiny part of a second.
  for (double value : {0.1, 12.3456, -98.7654, 179.99999999, 51.5624656667, 1e-9}) {
    jpegSetGPS(photo, true, value);
    EXPECT_NEAR(present(jpegFindGPS(photo, true)), value, 1e-9) << value;
  }
  // Values off the globe are refused, and nothing is stored.
  jpegSetGPS(photo, true, 7.25);
  // 4294967296 is 2^32, one more than a 32-bit numerator holds. NaN compares false with
  // everything, so a test for "below -180 or above 180" alone would let it through.
  for (double value : {4294967296.0, std::nan(""), HUGE_VAL}) {
    EXPECT_EQ(failureOf([&] { jpegSetGPS(photo, true, value); }),
              "Longitude must be a number between -180 and 180")
        << value;
  }
  EXPECT_DOUBLE_EQ(present(jpegFindGPS(photo, true)), 7.25);
}

// Runs blocks that cameras could write, and broken ones, through the latitude reader. The outcomes
// are kept apart: a missing half of the pair, or 0/0, is no position; a wrong count or a zero
// denominator under a real numerator is an error.
TEST(ExifGps, OddEntriesFailOrReadAsAbsent) {
  const std::string north = std::string("N\0", 2), lowerSouth = std::string("s\0", 2);
  const std::string ten = rational(10, 1) + rational(30, 1) + rational(0, 1);
  // A fixture entry lists the directory (3 is GPS, in libexif's numbering), the tag, the type (2
  // ASCII, 5 rational, 10 signed rational), the count and the raw bytes. Thus {3, 2, 5, 3, ten} is
  // a latitude of 10 degrees 30 minutes, which reads as 10.5.
  struct Case {
    const char* what;
    std::vector<ExifEntryFixture> entries;
    std::string read;  // the value as text, or the failure
  } cases[] = {
      {"reference missing", {{3, 2, 5, 3, ten}}, "absent"},
      {"coordinate missing", {{3, 1, 2, 2, north}}, "absent"},
      {"lower-case s reads as positive", {{3, 1, 2, 2, lowerSouth}, {3, 2, 5, 3, ten}}, "10.5"},
      {"two components",
       {{3, 1, 2, 2, north}, {3, 2, 5, 2, rational(1, 1) + rational(2, 1)}},
       "The photo's EXIF entry 0x0002 has an unexpected format"},
      {"reference of four",
       {{3, 1, 2, 4, std::string("N\0\0\0", 4)}, {3, 2, 5, 3, ten}},
       "The photo's EXIF entry 0x0001 has an unexpected format"},
      {"zero denominator",
       {{3, 1, 2, 2, north}, {3, 2, 5, 3, rational(1, 1) + rational(1, 0) + rational(0, 1)}},
       "The photo's GPS position has a zero denominator"},
      {"0/0 is a receiver without a fix",
       {{3, 1, 2, 2, std::string("\0\0", 2)},
        {3, 2, 5, 3, rational(0, 0) + rational(0, 0) + rational(0, 0)}},
       "absent"},
      {"signed rationals", {{3, 1, 2, 2, north}, {3, 2, 10, 3, ten}}, "10.5"},
      {"signed rationals, south",
       {{3, 1, 2, 2, std::string("S\0", 2)},
        {3, 2, 10, 3, rational(33, 1) + rational(30, 1) + rational(0, 1)}},
       "-33.5"},
      {"signed zero in the south reads as 0",
       {{3, 1, 2, 2, std::string("S\0", 2)},
        {3, 2, 10, 3, rational(0, 1) + rational(0, 1) + rational(0, 1000)}},
       "0"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    writeFile(dir / "p.jpg", jpegWith({segment(0xE1, exifPayload(c.entries))}));
    OpenPhoto photo(dir / "p.jpg");
    // The lambda throws the value it has read as an error text, so that values and failures come
    // back through the same string and one comparison serves both. The signed zero in the south
    // depends on this form: a negated 0.0 would print as "-0", while "0" is expected.
    std::string read = failureOf([&] {
      char text[32];
      std::snprintf(text, sizeof text, "%g", present(jpegFindGPS(photo, false)));
      throw ProgramError(text);
    });
    EXPECT_EQ(read, c.read);
  }
  // Setting over a mismatching entry fails and leaves it as it was.
  writeFile(dir / "p.jpg", jpegWith({segment(0xE1, exifPayload(cases[3].entries))}));
  // cases[3] is the latitude of two components. Inserting a case before it would change what is
  // tested here.
  OpenPhoto photo(dir / "p.jpg");
  EXPECT_EQ(failureOf([&] { jpegSetGPS(photo, false, 5); }),
            "The photo's EXIF entry 0x0002 has an unexpected format");
  // Saving after the refused edit shows that no half of it was left pending: the entry still has
  // its two components in the file.
  jpegSave(photo, dir / "p.jpg");
  EXPECT_EQ(entryOf(dir / "p.jpg", EXIF_IFD_GPS, 2).components, 2u);
}

// The whole message that a refused date must give, with the text quoted just as it was given, not
// trimmed or normalised.
std::string badDate(const std::string& given) {
  return "Bad date " + given +
         ": a date must be on the calendar, in the years 1900 to 9999, written "
         "YYYY:MM:DD HH:MM:SS";
}

// Dates are trimmed, their fields padded to full width, and missing parts filled in: a date alone
// gets noon, and a time without seconds gets 00. Anything left over behind the fields is refused,
// not cut off.
TEST(ExifDate, ChecksAndNormalisesTheText) {
  // The leap years cover the rule for centuries: 2000 has a 29 February, being divisible by 400,
  // while 1900 has none. 4294967297 is 2^32 + 1, so a day parsed into 32 bits without an overflow
  // check would wrap to 1 and pass as valid.
  struct Case {
    const char* given;
    const char* stored;  // or the failure
  } cases[] = {
      {"2005:6:7 8:9:10", "2005:06:07 08:09:10"},
      {"2005:06:07", "2005:06:07 12:00:00"},
      {"  2024:02:29   23:59:59  ", "2024:02:29 23:59:59"},
      {"2024:02:29 23:59:59 trailing", "refused"},
      {"2024:02:29 23:59:59:01", "refused"},
      {"2024:02:29x", "refused"},
      {"1900:01:01 00:00:00", "1900:01:01 00:00:00"},
      {"2011:01:01 00:00:00", "2011:01:01 00:00:00"},  // years after 2010 are dated too
      {"9999:12:31 23:59:59", "9999:12:31 23:59:59"},
      {"2009:02:31", "refused"},  // not on the calendar
      {"2009:02:29", "refused"},
      {"2000:02:29 01:02", "2000:02:29 01:02:00"},
      {"1900:02:29", "refused"},
      {"2009:04:31", "refused"},
      {"2009:01:01 25:00:00", "refused"},
      {"1899:12:31", "refused"},
      {"10000:01:01", "refused"},
      {"2005:13:01", "refused"},
      {"2005:00:01", "refused"},
      {"2005:01:32", "refused"},
      {"2005:01:01 24:00:00", "refused"},
      {"2005:01:01 12:60:00", "refused"},
      {"2005:01:01 12:00:60", "refused"},
      {"2005:01", "refused"},
      {"2005-01-01 10:00:00", "refused"},
      {"", "refused"},
      {"2005:01:01 99999999999:00:00", "refused"},  // too large for any field
      {"2005:01:4294967297", "refused"},
  };
  TempDir dir;
  writeFile(dir / "p.jpg", jpegWith({}));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    OpenPhoto photo(dir / "p.jpg");
    // As above, a stored date is thrown as a text, so it can be compared in the same way as a
    // refusal.
    std::string got = failureOf([&] {
      jpegSetDate(photo, c.given);
      throw ProgramError(present(jpegFindDate(photo)));
    });
    EXPECT_EQ(got, std::string(c.stored) == "refused" ? badDate(c.given) : c.stored);
  }
  // Stored as ASCII of 20 in the Exif IFD of a new block.
  OpenPhoto photo(dir / "p.jpg");
  jpegSetDate(photo, "2005:6:7 8:9:10");
  jpegSave(photo, dir / "p.jpg");
  Entry date = entryOf(dir / "p.jpg", EXIF_IFD_EXIF, 0x9003);
  EXPECT_EQ(date.format, EXIF_FORMAT_ASCII);
  // The 20 bytes are 19 characters and the closing NUL, which belongs to the value.
  EXPECT_EQ(date.bytes, std::string("2005:06:07 08:09:10\0", 20));
}

TEST(ExifGps, RefusesPositionsOffTheGlobe) {
  TempDir dir;
  writeFile(dir / "p.jpg", jpegWith({}));
  OpenPhoto photo(dir / "p.jpg");
  // The limits themselves are valid positions. They are stored first so that the refusals below
  // can be shown to leave them alone.
  jpegSetGPS(photo, false, -90);
  jpegSetGPS(photo, true, 180);
  for (double value : {90.000001, -91.0, 1000.0, std::nan("")}) {
    EXPECT_EQ(failureOf([&] { jpegSetGPS(photo, false, value); }),
              "Latitude must be a number between -90 and 90")
        << value;
  }
  for (double value : {180.000001, -360.0, std::nan("")}) {
    EXPECT_EQ(failureOf([&] { jpegSetGPS(photo, true, value); }),
              "Longitude must be a number between -180 and 180")
        << value;
  }
  EXPECT_DOUBLE_EQ(present(jpegFindGPS(photo, false)), -90);
  EXPECT_DOUBLE_EQ(present(jpegFindGPS(photo, true)), 180);
}

TEST(ExifEdit, SettingReplacesEntriesOfAnotherShape) {
  // Phones and cameras that write signed rationals, dates of 19 or 21 characters: the new
  // values are written as standard entries, which read back.
  const std::string south = std::string("S\0", 2);
  const std::string zero = rational(0, 1) + rational(0, 1) + rational(0, 1000);
  // 19 characters leave no room for the closing NUL, and 21 bring one too many. Both have to be
  // readable, and both must become the standard 20 when written.
  for (const unsigned dateLength : {19u, 21u}) {
    SCOPED_TRACE(dateLength);
    TempDir dir;
    // The explicit length picks 19 or 21 bytes from the same literal, NULs included.
    const std::string date = std::string("2001:02:03 04:05:06\0\0", dateLength);
    writeFile(dir / "p.jpg",
              jpegWith({segment(0xE1, exifPayload({{3, 1, 2, 2, south},
                                                   {3, 2, 10, 3, zero},
                                                   {2, 0x9003, 2, dateLength, date}}))}));
    {
      OpenPhoto photo(dir / "p.jpg");
      EXPECT_EQ(present(jpegFindDate(photo)), "2001:02:03 04:05:06");
      jpegSetGPS(photo, false, 12.5);
      jpegSetDate(photo, "2020:01:02 03:04:05");
      jpegSave(photo, dir / "p.jpg");
    }
    Entry coordinate = entryOf(dir / "p.jpg", EXIF_IFD_GPS, 2);
    EXPECT_EQ(coordinate.format, EXIF_FORMAT_RATIONAL);
    // Three unsigned rationals replace the signed ones, so the type of the old entry must not be
    // carried over to the new value.
    EXPECT_EQ(coordinate.components, 3u);
    Entry written = entryOf(dir / "p.jpg", EXIF_IFD_EXIF, 0x9003);
    EXPECT_EQ(written.format, EXIF_FORMAT_ASCII);
    EXPECT_EQ(written.bytes, std::string("2020:01:02 03:04:05\0", 20));
    OpenPhoto again(dir / "p.jpg");
    EXPECT_DOUBLE_EQ(present(jpegFindGPS(again, false)), 12.5);
    EXPECT_EQ(present(jpegFindDate(again)), "2020:01:02 03:04:05");
  }
}

// Shifts a date by an increment in the form of a date. A leading minus applies to all of its
// fields, a single field may not carry a sign, and the time may be left out. A result outside the
// years 1900 to 9999 is refused.
TEST(ExifDate, ShiftsWithCalendarCarry) {
  // Fields of the increment may exceed their usual range: 400 days and 48 hours are 402 days,
  // which takes 2019:01:15 to 2020:02:21. Months count over the year, so 13 months back from
  // January 2019 is December 2017. 2147483647 is the largest 32-bit int, so adding such fields in
  // that type would overflow before the range could be checked.
  struct Case {
    const char* date;
    const char* amount;
    const char* shifted;  // or the failure
  } cases[] = {
      {"2020:01:01 00:00:00", "0000:00:00 01:30:00", "2020:01:01 01:30:00"},
      {"2020:03:01 00:30:00", "-0000:00:01 00:00:00", "2020:02:29 00:30:00"},
      {"2020:12:31 23:59:59", "0000:00:00 00:00:01", "2021:01:01 00:00:00"},
      {"2021:03:01 00:00:00", "-0000:00:00 00:00:01", "2021:02:28 23:59:59"},
      {"2020:01:31 10:00:00", "0000:01:00", "2020:02:29 10:00:00"},  // the day stays in the month
      {"2019:11:15 10:00:00", "0001:02:00 00:00:00", "2021:01:15 10:00:00"},
      {"2019:01:15 10:00:00", " -0000:13:00 00:00:00", "2017:12:15 10:00:00"},
      {"2019:01:15 10:00:00", "0000:00:400 48:00:00", "2020:02:21 10:00:00"},
      {"1900:01:01 00:00:00", "-0000:00:00 00:00:01",
       "The date 1900:01:01 00:00:00 shifted by -0000:00:00 00:00:01 falls outside the years "
       "1900 to 9999"},
      {"2019:01:15 10:00:00", "0000:00:-1 00:00:00",
       "Bad date increment 0000:00:-1 00:00:00: write it as YYYY:MM:DD HH:MM:SS"},
      {"2019:01:15 10:00:00", "1:30", "Bad date increment 1:30: write it as YYYY:MM:DD HH:MM:SS"},
      {"2019:01:15 10:00:00", "0000:00:00 99999999999:00:00",
       "Bad date increment 0000:00:00 99999999999:00:00: write it as YYYY:MM:DD HH:MM:SS"},
      {"2019:01:15 10:00:00", "2147483647:00:00",
       "The date 2019:01:15 10:00:00 shifted by 2147483647:00:00 falls outside the years 1900 to "
       "9999"},
      {"2019:01:15 10:00:00", "-0000:00:2147483647 2147483647:2147483647:2147483647",
       "The date 2019:01:15 10:00:00 shifted by -0000:00:2147483647 "
       "2147483647:2147483647:2147483647 falls outside the years 1900 to 9999"},
      {"2019:01:15 10:00:00", "0000:00:01 00:00:00 later",
       "Bad date increment 0000:00:01 00:00:00 later: write it as YYYY:MM:DD HH:MM:SS"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.date) + " + " + c.amount);
    writeFile(dir / "p.jpg", jpegWith({}));
    OpenPhoto photo(dir / "p.jpg");
    jpegSetDate(photo, c.date);
    // A shift that fails throws before the second line; one that works ends in the throw of the
    // new date.
    std::string got = failureOf([&] {
      EXPECT_TRUE(jpegShiftDate(photo, c.amount));
      throw ProgramError(present(jpegFindDate(photo)));
    });
    EXPECT_EQ(got, c.shifted);
    // All the successful results start with "20" and the failures with "The" or "Bad", so this
    // picks out the failures. A new case that lands in another century would be taken for one.
    if (!got.starts_with("20")) {
      EXPECT_EQ(present(jpegFindDate(photo)), c.date) << "left as it was";
    }
  }
  // A photo without a date has nothing to shift; one whose date is no date cannot be shifted.
  writeFile(dir / "p.jpg", jpegWith({}));
  OpenPhoto none(dir / "p.jpg");
  // A missing date is no error: the shift returns false and does not throw.
  EXPECT_FALSE(jpegShiftDate(none, "0000:00:00 01:00:00"));
  // A blank date, as some cameras write, and one with a field too large for any number.
  for (const char* stored : {"    :  :     :  :  ", "2020:01:99999999999"}) {
    SCOPED_TRACE(stored);
    // Both texts are 19 characters long, so a length of 20 takes in the literal's own NUL and
    // gives an entry of the standard size. Only the content is odd.
    writeFile(
        dir / "q.jpg",
        jpegWith({segment(0xE1, exifPayload({{2, 0x9003, 2, 20, std::string(stored, 20)}}))}));
    OpenPhoto odd(dir / "q.jpg");
    // The failure quotes the stored text, blanks included, so the NUL must be gone from it by
    // then.
    EXPECT_EQ(failureOf([&] { (void)jpegShiftDate(odd, "0000:00:00 01:00:00"); }),
              "The photo's date " + std::string(stored) + " is not one that can be shifted");
  }
}

TEST(ExifDate, ReadsDateTimeWhenThereIsNoOriginal) {
  TempDir dir;
  const std::string modified = std::string("2001:02:03 04:05:06\0", 20);
  // Tag 0x0132 in IFD 0 is DateTime, usually the time of the last change. It serves as the capture
  // date only while DateTimeOriginal is missing.
  writeFile(dir / "p.jpg", jpegWith({segment(0xE1, exifPayload({{0, 0x0132, 2, 20, modified}}))}));
  OpenPhoto photo(dir / "p.jpg");
  EXPECT_EQ(present(jpegFindDate(photo)), "2001:02:03 04:05:06");
  // Setting writes DateTimeOriginal only; DateTime stays.
  jpegSetDate(photo, "2020:01:01 00:00:00");
  jpegSave(photo, dir / "p.jpg");
  // The old value must survive byte for byte, although the date that the program reads from now on
  // is the new one.
  EXPECT_EQ(entryOf(dir / "p.jpg", EXIF_IFD_0, 0x0132).bytes, modified);
  OpenPhoto again(dir / "p.jpg");
  EXPECT_EQ(present(jpegFindDate(again)), "2020:01:01 00:00:00");
}

TEST(ExifDate, AShiftMovesEachDateFromItsOwnValueAndRemovalLeavesNone) {
  // Building a std::string from the C string drops the NUL, so it is put back to make the 20 bytes
  // of an EXIF date.
  auto text = [](const char* date) { return std::string(date) + std::string(1, '\0'); };
  TempDir dir;
  writeFile(dir / "p.jpg",
            jpegWith({segment(0xE1, exifPayload({{0, 0x0132, 2, 20, text("2001:02:03 04:05:06")},
                                                 {2, 0x9003, 2, 20, text("2000:01:01 10:00:00")},
                                                 {2, 0x9004, 2, 20, text("2000:01:02 10:00:00")},
                                                 {2, 0x927C, 7, 8, "MAKERNOT"}}))}));
  {
    OpenPhoto photo(dir / "p.jpg");
    // The three dates differ, so writing one shifted value into all of them would be noticed. Ten
    // and a half hours back from 2000:01:01 10:00:00 also crosses the day, the month and the year,
    // to 1999:12:31 23:30:00.
    EXPECT_TRUE(jpegShiftDate(photo, "-0000:00:00 10:30:00"));
    jpegSetZone(photo, "+01:00");
    jpegSave(photo, dir / "p.jpg");
  }
  EXPECT_EQ(entryOf(dir / "p.jpg", EXIF_IFD_0, 0x0132).bytes, text("2001:02:02 17:35:06"));
  EXPECT_EQ(entryOf(dir / "p.jpg", EXIF_IFD_EXIF, 0x9003).bytes, text("1999:12:31 23:30:00"));
  EXPECT_EQ(entryOf(dir / "p.jpg", EXIF_IFD_EXIF, 0x9004).bytes, text("2000:01:01 23:30:00"));
  // The zone is written once for each of the three dates: DateTime, DateTimeOriginal and
  // DateTimeDigitized.
  for (int zone : {0x9010, 0x9011, 0x9012}) {
    EXPECT_EQ(entryOf(dir / "p.jpg", EXIF_IFD_EXIF, zone).bytes, text("+01:00"));
  }
  {
    OpenPhoto photo(dir / "p.jpg");
    EXPECT_EQ(jpegFindZone(photo), "+01:00");
    jpegClearDate(photo);
    EXPECT_EQ(jpegFindDate(photo), std::nullopt);
    jpegSave(photo, dir / "p.jpg");
  }
  // All three dates have to go. If DateTime were left, jpegFindDate would fall back to it and the
  // photo would still have a date.
  for (auto [ifd, tag] :
       {std::pair{EXIF_IFD_0, 0x0132}, {EXIF_IFD_EXIF, 0x9003}, {EXIF_IFD_EXIF, 0x9004}}) {
    EXPECT_EQ(entryOf(dir / "p.jpg", ifd, tag).format, -1) << std::hex << tag;
  }
  EXPECT_EQ(entryOf(dir / "p.jpg", EXIF_IFD_EXIF, 0x927C).bytes, "MAKERNOT");
  OpenPhoto again(dir / "p.jpg");
  EXPECT_EQ(jpegFindDate(again), std::nullopt);
  EXPECT_EQ(jpegFindZone(again), "+01:00") << "the zone is a tag of its own";
  // Hours beyond the zones in use, an hour of one digit, a missing sign, minutes of 60, negative
  // minutes and a missing colon are all refused.
  for (const char* zone : {"+15:00", "-13:00", "+1:00", "01:00", "+01:60", "+01:-5", "+01 00"}) {
    EXPECT_NE(failureOf([&] { jpegSetZone(again, zone); }).find("Bad time zone"), std::string::npos)
        << zone;
  }
}

// exifBlockHolds tells whether the edits can be found in a finished block. The date is present in
// every block built here; only the type and count of the pointer that leads to it change.
TEST(ExifEdit, AnEditBehindAPointerOtherReadersDoNotFollowIsNotHeld) {
  auto entry = [](unsigned tag, unsigned type, unsigned count, std::uint32_t value) {
    // One directory entry of 12 bytes: tag, type, count, and a value or offset.
    return be16(tag) + be16(type) + be32(count) + be32(value);
  };
  const std::string date = std::string("2020:01:01 00:00:00\0", 20);
  auto block = [&](unsigned pointerType, unsigned pointerCount) {
    // Offsets count from "MM", not from the Exif signature. The header takes 8 bytes and a
    // directory with one entry 2 + 12 + 4 = 18, so the Exif IFD lies at 8 + 18 = 26 and the date
    // at 26 + 18 = 44.
    std::string tiff = "MM" + be16(42) + be32(8);
    tiff += be16(1) + entry(0x8769, pointerType, pointerCount, 26) + be32(0);  // IFD 0 at 8
    tiff += be16(1) + entry(0x9003, 2, 20, 44) + be32(0);                      // Exif IFD at 26
    return std::string("Exif\0\0", 6) + tiff + date;                           // value at 44
  };
  const std::vector<ExifEdit> edit = {
      {false, 0x9003, 2, 20, std::vector<std::uint8_t>(date.begin(), date.end())}};
  struct Case {
    // Only one LONG (type 4) or one IFD offset (type 13) counts as a pointer. Two LONGs, an ASCII
    // text or a SHORT do not, even though the offset in the entry is right.
    unsigned type, count;
    bool held;
  } const cases[] = {{4, 1, true}, {13, 1, true}, {4, 2, false}, {2, 1, false}, {3, 1, false}};
  for (const auto& c : cases) {
    const std::string bytes = block(c.type, c.count);
    EXPECT_EQ(exifBlockHolds(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(),
                             false, edit),
              c.held)
        << "pointer type " << c.type << ", count " << c.count;
  }
}

TEST(ExifEdit, TheThumbnailsPointerFollowsTheRewrittenDirectory) {
  auto entry = [](unsigned tag, unsigned type, unsigned count, std::uint32_t value) {
    return be16(tag) + be16(type) + be32(count) + be32(value);
  };
  // IFD 0 and IFD 1 both point to the Exif IFD at 44. Adding the date makes that directory longer,
  // so it is written at another place; a pointer left at 44 would give the thumbnail the old
  // directory.
  std::string tiff = "MM" + be16(42) + be32(8);
  tiff += be16(1) + entry(0x8769, 4, 1, 44) + be32(26);         // IFD 0 at 8, IFD 1 next
  tiff += be16(1) + entry(0x8769, 4, 1, 44) + be32(0);          // IFD 1 at 26: the same Exif IFD
  tiff += be16(1) + entry(0x9000, 7, 4, 0x30323230) + be32(0);  // Exif IFD at 44: "0220"
  const std::string payload = std::string("Exif\0\0", 6) + tiff;
  const std::string date = std::string("2020:01:01 00:00:00\0", 20);
  const std::vector<ExifEdit> edits = {
      {false, 0x9003, 2, 20, std::vector<std::uint8_t>(date.begin(), date.end())}};
  std::vector<std::uint8_t> out;
  ASSERT_TRUE(patchExifBlock(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size(),
                             false, edits, out));
  auto u32 = [&](std::size_t at) {
    // Reads four big-endian bytes, skipping the 6 of the signature. The first byte is widened to
    // unsigned before the shift by 24, which could overflow an int; the result of the whole
    // expression is then unsigned as well.
    return std::uint32_t{out[6 + at]} << 24 | out[6 + at + 1] << 16 | out[6 + at + 2] << 8 |
           out[6 + at + 3];
  };
  // The value field of the first entry: the directory's offset, 2 bytes of entry count, then 8
  // bytes of tag, type and count. IFD 0 at 8 thus has its pointer at 18, and IFD 1 at 26 has its
  // own at 36.
  const std::uint32_t rewritten = u32(8 + 2 + 8);
  EXPECT_NE(rewritten, 44u);
  EXPECT_EQ(u32(26 + 2 + 8), rewritten);
  // The finished block also has to pass the check that looks for the edits in it.
  EXPECT_TRUE(exifBlockHolds(out.data(), out.size(), false, edits));
}

TEST(ExifEdit, AddsEntriesWithoutMovingTheRest) {
  // A block with a maker note, whose inner offsets count from the start of the block, and a
  // GPS IFD without coordinates: after the edits the old bytes are all still in place.
  TempDir dir;
  // The three entries give the block an IFD 0, an Exif IFD and a GPS IFD, so both of the
  // directories edited below exist already and have to grow.
  std::string block = exifPayload({{0, 0x010F, 2, 6, std::string("Maker\0", 6)},
                                   {2, 0x927C, 7, 8, "MAKERNOT"},
                                   {3, 0x0000, 1, 4, std::string("\2\2\0\0", 4)}});
  writeFile(dir / "p.jpg", jpegWith({segment(0xE1, block)}));
  {
    OpenPhoto photo(dir / "p.jpg");
    jpegSetGPS(photo, false, 10);
    jpegSetGPS(photo, true, 20);
    jpegSetDate(photo, "2020:01:01 00:00:00");
    jpegSave(photo, dir / "p.jpg");
  }
  const auto segments = segmentsOf(readFile(dir / "p.jpg"));
  ASSERT_FALSE(segments.empty());
  const std::string& written = segments.front().payload;
  // The loop below reads the new block at each index of the old one, so it must be at least as
  // long.
  ASSERT_GE(written.size(), block.size());
  // Every byte of the old block is where it was, but for the pointers to rewritten IFDs.
  std::size_t differing = 0;
  for (std::size_t i = 0; i < block.size(); ++i) differing += written[i] != block[i];
  // The edits add entries to the Exif IFD and to the GPS IFD. Each of these has one pointer of 4
  // bytes, so at most 2 * 4 = 8 old bytes may differ.
  EXPECT_LE(differing, 8u);
  EXPECT_EQ(entryOf(dir / "p.jpg", EXIF_IFD_EXIF, 0x927C).bytes, "MAKERNOT");
  EXPECT_EQ(entryOf(dir / "p.jpg", EXIF_IFD_GPS, 0x0000).bytes, std::string("\2\2\0\0", 4));
  OpenPhoto again(dir / "p.jpg");
  EXPECT_DOUBLE_EQ(present(jpegFindGPS(again, false)), 10);
  EXPECT_DOUBLE_EQ(present(jpegFindGPS(again, true)), 20);
  EXPECT_EQ(present(jpegFindDate(again)), "2020:01:01 00:00:00");
}

TEST(ExifEdit, ReferenceInPlaceSurvivesTheRewrittenIfd) {
  // The GPS IFD has the reference letter but no coordinate: the letter is changed where it
  // is, and the IFD is then written again with the new coordinate.
  TempDir dir;
  writeFile(dir / "p.jpg",
            jpegWith({segment(0xE1, exifPayload({{3, 0x0003, 2, 2, std::string("E\0", 2)}}))}));
  {
    OpenPhoto photo(dir / "p.jpg");
    // A negative longitude turns the stored E into W. If the rewritten directory took its entries
    // from the block as it was before that change, the position would read back as +5.5.
    jpegSetGPS(photo, true, -5.5);
    jpegSave(photo, dir / "p.jpg");
  }
  OpenPhoto again(dir / "p.jpg");
  EXPECT_DOUBLE_EQ(present(jpegFindGPS(again, true)), -5.5);
}

TEST(ExifEdit, RefusesWhatItCannotWriteFaithfully) {
  // The GPS IFD hangs off the Exif IFD instead of IFD 0. libexif reads it there; an edit
  // that could not be read back as written is refused, and the photo stays as it was.
  auto entry = [](unsigned tag, unsigned type, unsigned count, std::uint32_t value) {
    return be16(tag) + be16(type) + be32(count) + be32(value);
  };
  // IFD 0 lies at 8 and the Exif IFD at 26. The GPS IFD at 44 has four entries, so it takes 2 + 4
  // * 12 + 4 = 54 bytes and ends at 98, where the latitude's three rationals start; their 24 bytes
  // put the longitude's at 122. Changing the number of entries moves all the offsets behind them.
  std::string tiff = "MM" + be16(42) + be32(8);
  tiff += be16(1) + entry(0x8769, 4, 1, 26) + be32(0);  // IFD 0 -> Exif IFD at 26
  tiff += be16(1) + entry(0x8825, 4, 1, 44) + be32(0);  // Exif IFD -> GPS IFD at 44
  // Values of up to 4 bytes stand in the entry itself, at its left: 0x4E000000 is "N" and
  // 0x45000000 is "E", each followed by NULs.
  tiff += be16(4) + entry(1, 2, 2, 0x4E000000) + entry(2, 5, 3, 98) + entry(3, 2, 2, 0x45000000) +
          entry(4, 5, 3, 122) + be32(0);
  tiff += be32(10) + be32(1) + be32(0) + be32(1) + be32(0) + be32(1);  // 10 degrees
  tiff += be32(20) + be32(1) + be32(0) + be32(1) + be32(0) + be32(1);  // 20 degrees
  const std::string bytes = jpegWith({segment(0xE1, std::string("Exif\0\0", 6) + tiff)});
  TempDir dir;
  writeFile(dir / "p.jpg", bytes);
  OpenPhoto photo(dir / "p.jpg");
  EXPECT_DOUBLE_EQ(present(jpegFindGPS(photo, false)), 10);
  jpegSetGPS(photo, false, 5);
  const std::string failure = failureOf([&] { jpegSave(photo, dir / "p.jpg"); });
  // Either outcome is accepted, but nothing in between: a save that succeeds must read back as 5,
  // and one that fails must leave every byte of the file.
  if (failure.empty()) {
    OpenPhoto again(dir / "p.jpg");
    EXPECT_DOUBLE_EQ(present(jpegFindGPS(again, false)), 5) << "written, so it must read back";
  } else {
    EXPECT_EQ(failure, "The photo's EXIF block cannot be edited without losing parts of it");
    EXPECT_TRUE(readFile(dir / "p.jpg") == bytes);
  }
}

/// exiftool's readings of a photo ("Group:Tag=value" lines), or its warnings with -validate.
std::vector<std::string> exiftoolReadings(const std::string& file, bool warnings = false) {
  // -a keeps duplicate tags, -G1 names the exact group of each, and -n gives plain numbers, so a
  // latitude prints as 45.5 and can be compared as text.
  std::vector<std::string> command = {"exiftool", "-a", "-G1", "-s", "-n", "-q"};
  if (warnings) command.insert(command.end(), {"-validate", "-warning", "-error"});
  command.push_back(file);
  const RunResult result = run(command);
  std::vector<std::string> lines;
  std::string line;
  for (char c : result.out) {
    if (c != '\n') {
      line += c;
      continue;
    }
    // "[Group]  Tag  : value", made "Group:Tag=value"; file facts change with every save.
    const auto close = line.find(']');
    // The first " : " ends the tag, so a value that contains the same characters stays whole. A
    // line such as "[GPS]  GPSLatitude  : 45.5" becomes "GPS:GPSLatitude=45.5".
    const auto colon = line.find(" : ");
    if (close != std::string::npos && colon != std::string::npos) {
      std::string group = line.substr(1, close - 1);
      std::string tag = line.substr(close + 1, colon - close - 1);
      tag.erase(0, tag.find_first_not_of(' '));
      tag.erase(tag.find_last_not_of(' ') + 1);
      // File times, sizes and the tool's own version say nothing about the photo's metadata and
      // would make the comparisons fail.
      if (group != "System" && group != "File" && tag != "ExifToolVersion") {
        lines.push_back(group + ":" + tag + "=" + line.substr(colon + 3));
      }
    }
    line.clear();
  }
  return lines;
}

bool hasPrefix(const std::vector<std::string>& lines, const std::string& prefix) {
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& l) { return l.starts_with(prefix); });
}

TEST(ExifGps, RemovingThePlaceTakesAllGpsEntriesAndKeepsTheRest) {
  if (run({"exiftool", "-ver"}).status != 0) GTEST_SKIP() << "exiftool is not installed";
  TempDir dir;
  const std::string file = dir / "p.jpg";
  writeFile(file, imageMagickJpeg(dir.path().string(), 32, 24));
  // The position is written to both the EXIF block and the XMP packet, along with an altitude and
  // a time that belong to it. The make, the date and the description are there to show that the
  // removal stops at the GPS entries.
  ASSERT_EQ(run({"exiftool", "-q", "-overwrite_original", "-GPSLatitude=45.5", "-GPSLatitudeRef=N",
                 "-GPSLongitude=6.25", "-GPSLongitudeRef=E", "-GPSAltitude=1200",
                 "-GPSTimeStamp=10:20:30", "-Make=Maker", "-DateTimeOriginal=2021:06:15 10:20:30",
                 "-XMP-dc:Description=Kept", "-XMP-exif:GPSLatitude=45.5",
                 "-XMP-exif:GPSLongitude=6.25", file})
                .status,
            0);
  const auto before = exiftoolReadings(file);
  // Without these two, the checks after the removal would pass on a photo that never had a
  // position.
  ASSERT_TRUE(hasPrefix(before, "GPS:GPSLatitude="));
  ASSERT_TRUE(hasPrefix(before, "XMP-exif:GPSLatitude="));
  const auto warningsBefore = exiftoolReadings(file, true);
  const std::string gpsBytes = readFile(file);

  struct Case {
    const char* name;
    std::function<void(JpegImage&)> edit;
  } cases[] = {
      {"removed", [](JpegImage& p) { jpegRemoveGPS(p); }},
      {"removed twice, by an empty value",
       [](JpegImage& p) {
         // An empty text and a blank one both mean removal, and setTagByName returns an empty
         // string when it succeeds.
         EXPECT_EQ(setTagByName(p, "Latitude", " "), "");
         EXPECT_EQ(setTagByName(p, "Longitude", ""), "");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The photo with its position is put back each time, since the case before has removed it.
    writeFile(file, gpsBytes);
    {
      OpenPhoto photo(file);
      c.edit(photo);
      jpegSave(photo, file);
    }
    const auto after = exiftoolReadings(file);
    // Composite tags are worked out by exiftool from the others, so one that is left shows that a
    // position can still be found somewhere in the photo.
    EXPECT_FALSE(hasPrefix(after, "GPS:")) << ::testing::PrintToString(after);
    EXPECT_FALSE(hasPrefix(after, "Composite:GPS"));
    EXPECT_FALSE(hasPrefix(after, "XMP-exif:GPS"));
    // Everything but the GPS entries reads as it did.
    std::vector<std::string> kept;
    for (const auto& l : before) {
      if (!l.starts_with("GPS:") && !l.starts_with("Composite:GPS") &&
          !l.starts_with("XMP-exif:GPS")) {
        kept.push_back(l);
      }
    }
    // The lists are compared in order, so an entry that is lost, added or moved makes this fail.
    EXPECT_EQ(after, kept);
    // The removal adds no warning to those the photo had.
    EXPECT_EQ(exiftoolReadings(file, true), warningsBefore);
    OpenPhoto again(file);
    EXPECT_FALSE(jpegFindGPS(again, false));
    EXPECT_FALSE(jpegFindGPS(again, true));
  }

  // The old values are cleared, not only unlinked: the altitude's 1200/1 is gone.
  const std::string altitude = be32(1200) + be32(1);
  // The bytes must occur exactly once at the start; otherwise finding none later would prove
  // nothing, for instance if the value had been stored in the other byte order.
  ASSERT_EQ(countOf(gpsBytes, altitude), 1u);
  EXPECT_EQ(countOf(readFile(file), altitude), 0u);

  // A place set again after a removal, in the same edit, is written as any other.
  writeFile(file, gpsBytes);
  {
    OpenPhoto photo(file);
    jpegRemoveGPS(photo);
    // The removal must not reach the values set after it. The new position has other signs and
    // numbers than the old one, so a leftover of 45.5 north or 6.25 east would be noticed.
    jpegSetGPS(photo, false, -12.5);
    jpegSetGPS(photo, true, 33);
    jpegSave(photo, file);
  }
  OpenPhoto placed(file);
  EXPECT_DOUBLE_EQ(present(jpegFindGPS(placed, false)), -12.5);
  EXPECT_DOUBLE_EQ(present(jpegFindGPS(placed, true)), 33);
}

TEST(ExifGps, RemovingFromAPhotoWithoutAPlaceChangesNothing) {
  TempDir dir;
  const std::string file = dir / "p.jpg";
  const std::string block = exifPayload({{0, 0x010F, 2, 6, std::string("Maker\0", 6)}});
  // One photo has an EXIF block without a GPS directory and the other has no EXIF block at all.
  // Neither may gain an empty directory or a new block from the removal, so the files are compared
  // byte by byte.
  for (const std::string& bytes :
       {jpegWith({segment(0xE1, block)}), jpegWith({segment(0xE0, "JFIF")})}) {
    writeFile(file, bytes);
    {
      OpenPhoto photo(file);
      jpegRemoveGPS(photo);
      jpegSave(photo, file);
    }
    EXPECT_EQ(readFile(file), bytes);
  }
}

// Altitude, time and date of the receiver go through a text and back. Fractions keep their terms:
// 632/10 is not reduced to 316/5 or written as 63.2, since either would give other bytes when
// stored again.
TEST(ExifGps, TheReceiversPartsReadAsTextsThatGiveThemBackExactly) {
  struct Case {
    // The altitude takes two entries, and the reference byte becomes the sign of the text: 25/2
    // with a reference of 1, which means below sea level, reads as "-25/2". The date's 11 bytes
    // are ten characters and a NUL.
    GpsPart part;
    std::vector<ExifEntryFixture> entries;  // the first is the part's value
    const char* text;
  } cases[] = {
      {GpsPart::altitude,
       {{EXIF_IFD_GPS, 0x0006, EXIF_FORMAT_RATIONAL, 1, rational(632, 10)},
        {EXIF_IFD_GPS, 0x0005, EXIF_FORMAT_BYTE, 1, std::string(1, '\0')}},
       "632/10"},
      {GpsPart::altitude,
       {{EXIF_IFD_GPS, 0x0006, EXIF_FORMAT_RATIONAL, 1, rational(25, 2)},
        {EXIF_IFD_GPS, 0x0005, EXIF_FORMAT_BYTE, 1, std::string(1, '\1')}},
       "-25/2"},
      {GpsPart::timeStamp,
       {{EXIF_IFD_GPS, 0x0007, EXIF_FORMAT_RATIONAL, 3,
         rational(15, 1) + rational(50, 1) + rational(962, 100)}},
       "15/1 50/1 962/100"},
      {GpsPart::dateStamp,
       {{EXIF_IFD_GPS, 0x001D, EXIF_FORMAT_ASCII, 11, std::string("2013:01:19\0", 11)}},
       "2013:01:19"},
  };
  TempDir dir;
  const std::string given = dir / "given.jpg", made = dir / "made.jpg";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    writeFile(given, jpegWith({segment(0xE1, exifPayload(c.entries))}));
    EXPECT_EQ(c.text, present(jpegFindGPSPart(OpenPhoto(given), c.part)));
    // Written into a photo without EXIF, the text gives the same entries.
    writeFile(made, jpegWith({segment(0xE0, "JFIF")}));
    {
      OpenPhoto photo(made);
      // The target has no EXIF block, so the entries compared below can only come from the text.
      jpegSetGPSPart(photo, c.part, c.text);
      jpegSave(photo, made);
    }
    for (const auto& entry : c.entries) {
      // For the altitude this checks the reference too: the sign in the text must turn back into
      // the byte 0 or 1.
      const Entry read = entryOf(made, EXIF_IFD_GPS, entry.tag);
      EXPECT_EQ(entry.format, read.format) << entry.tag;
      EXPECT_EQ(entry.bytes, read.bytes) << entry.tag;
    }
    // A blank text removes the part (the altitude with its reference).
    {
      OpenPhoto photo(made);
      jpegSetGPSPart(photo, c.part, " ");
      EXPECT_EQ(std::nullopt, jpegFindGPSPart(photo, c.part));
      jpegSave(photo, made);
    }
    // The reference must go with the altitude, as it would otherwise stay behind with nothing to
    // refer to.
    for (const auto& entry : c.entries)
      EXPECT_EQ(-1, entryOf(made, EXIF_IFD_GPS, entry.tag).format);
  }
}

TEST(ExifGps, TextsThatAreNoneOfThePartsFormsAreRefusedAndChangeNothing) {
  // The forms are strict: fractions of whole numbers only, one space between the three of a time,
  // none at its end, and a minus only for the altitude. 4294967296 is 2^32, one too many for a
  // 32-bit numerator. The dates fail by a control character and by a length of 40.
  struct Case {
    GpsPart part;
    std::string text;
  } cases[] = {
      {GpsPart::altitude, "high"},          {GpsPart::altitude, "12.5"},
      {GpsPart::altitude, "1/2x"},          {GpsPart::altitude, "-"},
      {GpsPart::altitude, "+1/2"},          {GpsPart::altitude, "4294967296/1"},
      {GpsPart::timeStamp, "1/1 2/1"},      {GpsPart::timeStamp, "1/1  2/1 3/1"},
      {GpsPart::timeStamp, "1/1 2/1 3/1 "}, {GpsPart::timeStamp, "-1/1 2/1 3/1"},
      {GpsPart::dateStamp, "2013\x01"},     {GpsPart::dateStamp, std::string(40, '1')},
  };
  TempDir dir;
  writeFile(dir / "p.jpg", jpegWith({segment(0xE0, "JFIF")}));
  OpenPhoto photo(dir / "p.jpg");
  // Each part gets a valid value first, so the end of the test can show that the refusals left it
  // alone.
  jpegSetGPSPart(photo, GpsPart::altitude, "7/1");
  jpegSetGPSPart(photo, GpsPart::timeStamp, "1/1 2/1 3/1");
  jpegSetGPSPart(photo, GpsPart::dateStamp, "2024:06:01");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The beginning of the message is enough here, because the rest may differ from part to part.
    EXPECT_TRUE(failureOf([&] { jpegSetGPSPart(photo, c.part, c.text); }).starts_with("Bad GPS "));
  }
  EXPECT_EQ("7/1", jpegFindGPSPart(photo, GpsPart::altitude));
  EXPECT_EQ("1/1 2/1 3/1", jpegFindGPSPart(photo, GpsPart::timeStamp));
  EXPECT_EQ("2024:06:01", jpegFindGPSPart(photo, GpsPart::dateStamp));
}

TEST(ExifGps, PartsSetAfterThePlaceIsRemovedComeAloneIntoTheFile) {
  // A receiver's place with an altitude; Undo of a placing gives back a photo that had only
  // an altitude: the removal and the part in one edit.
  const std::string ten = rational(10, 1) + rational(30, 1) + rational(0, 1);
  TempDir dir;
  const std::string file = dir / "p.jpg";
  // Besides the position and the altitude there is tag 0x001E, a SHORT that no later step sets, so
  // it shows whether the removal took the whole directory.
  writeFile(
      file,
      jpegWith({segment(
          0xE1, exifPayload({{EXIF_IFD_GPS, 0x0001, EXIF_FORMAT_ASCII, 2, std::string("N\0", 2)},
                             {EXIF_IFD_GPS, 0x0002, EXIF_FORMAT_RATIONAL, 3, ten},
                             {EXIF_IFD_GPS, 0x0006, EXIF_FORMAT_RATIONAL, 1, rational(100, 1)},
                             {EXIF_IFD_GPS, 0x001E, EXIF_FORMAT_SHORT, 1, be16(1)}}))}));
  {
    OpenPhoto photo(file);
    // The order matters: the removal drops all GPS entries, the altitude of 100/1 among them, and
    // the part set after it is the only one to be written.
    jpegRemoveGPS(photo);
    jpegSetGPSPart(photo, GpsPart::altitude, "7/2");
    jpegSave(photo, file);
  }
  OpenPhoto again(file);
  EXPECT_EQ(std::nullopt, jpegFindGPS(again, false));
  EXPECT_EQ("7/2", jpegFindGPSPart(again, GpsPart::altitude));
  // Reads the file through libexif as well, since an entry such as 0x001E would not show in the
  // position or in the altitude.
  for (int tag : {0x0001, 0x0002, 0x001E}) {
    EXPECT_EQ(-1, entryOf(file, EXIF_IFD_GPS, tag).format) << "tag " << tag << " came back";
  }
}

}  // namespace
}  // namespace vl::testing
