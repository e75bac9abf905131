// Every photo of the corpus: read as exiftool reads it, carried through a save whole, and
// edited without touching anything else.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>

#include "fixtures.h"
#include "metadata/jpeg.h"
#include "metadata/tags.h"
#include "support/test_support.h"

namespace vl::testing {
namespace {

namespace fs = std::filesystem;

struct OracleRow {
  std::string file;
  std::optional<double> latitude, longitude;
  std::string dateOriginal, dateTime, description;
};

std::vector<OracleRow> readOracle() {
  std::vector<OracleRow> rows;
  for (const auto& fields : oracleFields()) {
    OracleRow row;
    row.file = fields[0];
    if (!fields[1].empty()) row.latitude = std::stod(fields[1]);
    if (!fields[2].empty()) row.longitude = std::stod(fields[2]);
    row.dateOriginal = fields[3];
    row.dateTime = fields[4];
    row.description = fields[5];
    rows.push_back(row);
  }
  return rows;
}

// Where this program and exiftool part ways, by design (see the corpus README).
const std::map<std::string, std::string> kCannotOpen = {
    {"ImageTestSuite_f012a4321f00f12af6b1eee7580ffb9c.jpg",
     "The file is not a JPEG photo (it has no SOI marker)"},
    {"ImageTestSuite_754664a12e36abff7950e796c906ae39.jpg",
     "The photo is damaged: a segment's length is wrong (or the file is cut short)"},
};
const std::set<std::string> kDateUnseen = {
    "ImageTestSuite_c3018ebe53d0046eecb58858ca869a99.jpg"};  // invalid TIFF header for libexif

std::string describe(const std::function<void()>& work) {
  return failureOf(work);
}

TEST(Corpus, ReadsWhatExiftoolReads) {
  VL_REQUIRE_CORPUS();
  const auto rows = readOracle();
  ASSERT_GT(rows.size(), 50u);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.file);
    const std::string path = (*corpusDir() / row.file).string();
    if (kCannotOpen.contains(row.file)) {
      EXPECT_EQ(describe([&] { jpegClose(jpegOpen(path)); }), kCannotOpen.at(row.file));
      continue;
    }
    OpenPhoto photo(path);
    // Signed rationals (FLIR_Vue_Pro_640) read as their values, 0/0 (Leica_T_Typ_701) as
    // no position, as exiftool reads them.
    for (bool isLongitude : {false, true}) {
      auto expected = isLongitude ? row.longitude : row.latitude;
      auto got = jpegFindGPS(photo, isLongitude);
      ASSERT_EQ(got.has_value(), expected.has_value());
      if (got) {
        EXPECT_NEAR(*got, *expected, 1e-6);
      }
    }
    const std::string date = kDateUnseen.contains(row.file) ? ""
                             : !row.dateOriginal.empty()    ? row.dateOriginal
                                                            : row.dateTime;
    EXPECT_EQ(jpegFindDate(photo).value_or(""), date);
    EXPECT_EQ(jpegFindXMP(photo, "Description").value_or(""), row.description);
  }
}

/// exiftool's readings of every file in a directory, one multiset of lines per file name.
struct Readings {
  std::map<std::string, std::multiset<std::string>> tags;
  std::map<std::string, std::multiset<std::string>> warnings;
};

std::map<std::string, std::multiset<std::string>> exiftoolLines(const std::string& directory,
                                                                std::vector<std::string> options) {
  std::vector<std::string> command = {"exiftool", "-a", "-G1", "-s", "-n"};
  command.insert(command.end(), options.begin(), options.end());
  command.push_back(directory);
  RunOptions slow;
  slow.timeoutSeconds = 280;
  RunResult result = run(command, slow);
  std::map<std::string, std::multiset<std::string>> lines;
  std::stringstream in(result.out);
  std::string current;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("======== ")) {
      current = fs::path(line.substr(9)).filename().string();
      lines[current];
      continue;
    }
    if (current.empty() || !line.starts_with("[")) continue;
    if (line.starts_with("[System]") || line.find("ExifToolVersion") != std::string::npos) {
      continue;
    }
    // Normalise the padding before the colon.
    const auto colon = line.find(" : ");
    std::string name = line.substr(0, colon);
    name.erase(
        std::unique(name.begin(), name.end(), [](char a, char b) { return a == ' ' && b == ' '; }),
        name.end());
    while (name.ends_with(' ')) name.pop_back();
    lines[current].insert(name + " : " +
                          (colon == std::string::npos ? "" : line.substr(colon + 3)));
  }
  return lines;
}

Readings readAll(const std::string& directory) {
  Readings readings;
  readings.tags = exiftoolLines(directory, {});
  readings.warnings = exiftoolLines(directory, {"-validate", "-warning", "-error"});
  return readings;
}

/// Lines of `a` missing from `b`, leaving out those that contain one of `ignored`.
std::vector<std::string> missingFrom(const std::multiset<std::string>& a,
                                     const std::multiset<std::string>& b,
                                     const std::vector<std::string>& ignored) {
  std::vector<std::string> missing;
  std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(missing));
  std::erase_if(missing, [&](const std::string& line) {
    return std::any_of(ignored.begin(), ignored.end(),
                       [&](const std::string& i) { return line.find(i) != std::string::npos; });
  });
  return missing;
}

// Positions in the file, which move with the segments before them (the EXIF block now
// comes first), not values of the photo.
const std::vector<std::string> kFilePositions = {
    "[File]",       "ThumbnailOffset", "PreviewImageStart",
    "StripOffsets", "MPImageStart",    "[ExifTool] Validate"};

std::vector<std::string> plus(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class CorpusCopies : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!corpusDir()) GTEST_SKIP() << "no ../shared/corpus";
    fs::create_directory(dir_ / "before");
    fs::create_directory(dir_ / "after");
    for (const auto& entry : fs::directory_iterator(*corpusDir())) {
      const auto name = entry.path().filename().string();
      std::string lower = name;
      std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
      if (!lower.ends_with(".jpg")) continue;
      names_.push_back(name);
      // The corpus is write-protected, and a save refuses such a photo; copies are ours.
      for (const char* side : {"before/", "after/"}) {
        fs::copy_file(entry.path(), dir_ / (side + name));
        fs::permissions(dir_ / (side + name), fs::perms::owner_write, fs::perm_options::add);
      }
    }
    std::sort(names_.begin(), names_.end());
  }
  std::string before(const std::string& name) const { return dir_ / ("before/" + name); }
  std::string after(const std::string& name) const { return dir_ / ("after/" + name); }

  TempDir dir_;
  std::vector<std::string> names_;
};

bool isJfifSegment(const FoundSegment& s) {
  return s.marker == 0xE0 && (s.payload.compare(0, 5, std::string("JFIF\0", 5)) == 0 ||
                              s.payload.compare(0, 5, std::string("JFXX\0", 5)) == 0);
}

bool isExifSegment(const FoundSegment& s) {
  return s.marker == 0xE1 && s.payload.compare(0, 6, std::string("Exif\0\0", 6)) == 0;
}

TEST_F(CorpusCopies, UnchangedSaveKeepsEverything) {
  for (const auto& name : names_) {
    SCOPED_TRACE(name);
    const std::string original = readFile(before(name));
    if (kCannotOpen.contains(name)) {
      EXPECT_EQ(describe([&] { jpegClose(jpegOpen(after(name))); }), kCannotOpen.at(name));
      EXPECT_TRUE(readFile(after(name)) == original);
      continue;
    }
    {
      OpenPhoto photo(after(name));
      jpegSave(photo, after(name));
    }
    const std::string saved = readFile(after(name));
    std::string restBefore, restAfter;
    auto segmentsBefore = segmentsOf(original, &restBefore);
    auto segmentsAfter = segmentsOf(saved, &restAfter);
    EXPECT_TRUE(restBefore == restAfter) << "the image data and what follows it";
    // The EXIF block moves to the front, behind a leading JFIF header; everything else keeps
    // its bytes and its order.
    std::vector<FoundSegment> expected;
    auto next = segmentsBefore.begin();
    for (; next != segmentsBefore.end() && isJfifSegment(*next); ++next) expected.push_back(*next);
    auto exifBefore = std::find_if(segmentsBefore.begin(), segmentsBefore.end(), isExifSegment);
    if (exifBefore != segmentsBefore.end()) expected.push_back(*exifBefore);
    for (; next != segmentsBefore.end(); ++next) {
      if (next != exifBefore) expected.push_back(*next);
    }
    ASSERT_EQ(segmentsAfter.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ(segmentsAfter[i].marker, expected[i].marker) << "segment " << i;
      EXPECT_TRUE(segmentsAfter[i].payload == expected[i].payload) << "segment " << i;
    }
  }
  const Readings was = readAll((dir_.path() / "before").string());
  const Readings now = readAll((dir_.path() / "after").string());
  for (const auto& name : names_) {
    SCOPED_TRACE(name);
    if (kCannotOpen.contains(name)) continue;
    EXPECT_EQ(missingFrom(was.tags.at(name), now.tags.at(name),
                          plus(kFilePositions, {"Skipped unknown 2 bytes"})),
              std::vector<std::string>{});
    EXPECT_EQ(missingFrom(now.tags.at(name), was.tags.at(name), kFilePositions),
              std::vector<std::string>{});
    // Stray bytes between segments are not carried over (Issue_308 shows them); nothing new may
    // appear.
    EXPECT_EQ(missingFrom(now.warnings.at(name), was.warnings.at(name), {"[ExifTool] Validate"}),
              std::vector<std::string>{});
  }
}

TEST_F(CorpusCopies, SettingTheFourTagsChangesOnlyThem) {
  const std::string kCannotEditExif =
      "The photo's EXIF block cannot be edited without losing parts of it";
  const std::string description = "Caf\xC3\xA9 & <friends>";
  // Files whose tags cannot be set, and why.
  const std::map<std::string, std::string> refused = {
      // XMP cut short: carried through, not rewritten.
      {"Issue_308.jpg",
       "The photo's XMP packet cannot be read, so its Description cannot be changed"},
      // EXIF blocks libexif cannot read whole; rewriting them would lose the rest.
      {"ImageTestSuite_c3018ebe53d0046eecb58858ca869a99.jpg", kCannotEditExif},
      {"ImageTestSuite_8e5e74dbf9b68a322fbb9512db837329.jpg", kCannotEditExif},
  };
  std::set<std::string> edited;
  for (const auto& name : names_) {
    SCOPED_TRACE(name);
    if (kCannotOpen.contains(name)) continue;
    const std::string original = readFile(before(name));
    const std::string failure = describe([&] {
      OpenPhoto photo(after(name));
      jpegSetGPS(photo, false, 12.3456);
      jpegSetGPS(photo, true, -98.7654);
      jpegSetDate(photo, "2024:02:29 13:14:15");
      jpegSetZone(photo, "+02:00");
      jpegSetXMP(photo, "Description", xmlEscape(description));
      jpegSave(photo, after(name));
    });
    if (refused.contains(name)) {
      EXPECT_EQ(failure, refused.at(name));
      EXPECT_TRUE(readFile(after(name)) == original) << "a refused edit leaves the photo";
      continue;
    }
    EXPECT_EQ(failure, "");
    edited.insert(name);
  }
  const Readings was = readAll((dir_.path() / "before").string());
  const Readings now = readAll((dir_.path() / "after").string());
  const std::vector<std::string> changed = {
      "[GPS] GPSLatitudeRef", "[GPS] GPSLatitude :", "[GPS] GPSLongitudeRef",
      "[GPS] GPSLongitude :", "[ExifIFD] DateTimeOriginal", "[ExifIFD] CreateDate",
      "[XMP-dc] Description", "[Composite] GPS", "[Composite] SubSecDateTimeOriginal",
      "[Composite] DateTimeOriginal", "[Composite] SubSecCreateDate",
      "[Composite] SubSecModifyDate", "[ExifIFD] OffsetTime",
      // The zones came with EXIF 2.31: an older block claims that version now.
      "[ExifIFD] ExifVersion",
      // A fresh packet names its toolkit, and files without EXIF get a block with its byte order.
      "[XMP-x] XMPToolkit", "[File] ExifByteOrder"};
  // What a block or directory the program creates must hold; these may appear, never go.
  const std::vector<std::string> created = {
      "[GPS] GPSVersionID",        "[IFD0] XResolution",
      "[IFD0] YResolution",        "[IFD0] ResolutionUnit",
      "[IFD0] YCbCrPositioning",   "[ExifIFD] ExifVersion",
      "[ExifIFD] FlashpixVersion", "[ExifIFD] ComponentsConfiguration",
      "[ExifIFD] ColorSpace",      "[ExifIFD] ExifImageWidth",
      "[ExifIFD] ExifImageHeight"};
  for (const auto& name : edited) {
    SCOPED_TRACE(name);
    const auto& tags = now.tags.at(name);
    EXPECT_TRUE(tags.contains("[GPS] GPSLatitude : 12.3456"));
    EXPECT_TRUE(tags.contains("[GPS] GPSLatitudeRef : N"));
    EXPECT_TRUE(tags.contains("[GPS] GPSLongitude : 98.7654"));
    EXPECT_TRUE(tags.contains("[GPS] GPSLongitudeRef : W"));
    EXPECT_TRUE(tags.contains("[ExifIFD] DateTimeOriginal : 2024:02:29 13:14:15"));
    EXPECT_TRUE(tags.contains("[ExifIFD] CreateDate : 2024:02:29 13:14:15"));
    EXPECT_TRUE(tags.contains("[ExifIFD] OffsetTimeOriginal : +02:00"));
    EXPECT_TRUE(tags.contains("[XMP-dc] Description : " + description));
    // A warning may go (an empty GPS IFD is empty no more); nothing else may.
    EXPECT_EQ(missingFrom(was.tags.at(name), tags,
                          plus(kFilePositions, plus(changed, {"[ExifTool] Warning"}))),
              std::vector<std::string>{});
    EXPECT_EQ(missingFrom(tags, was.tags.at(name), plus(kFilePositions, plus(changed, created))),
              std::vector<std::string>{});
    // What a validator says of the photo: nothing it did not say before. One camera gives
    // the thumbnail's IFD a second Exif IFD of its own, which keeps its older version, and
    // the validator holds that version against the zones of the first.
    std::vector<std::string> validatorIgnores = {"[ExifTool] Validate"};
    if (name == "Olympus_mu_Digital_800.JPG") validatorIgnores.push_back("requires ExifVersion");
    EXPECT_EQ(missingFrom(now.warnings.at(name), was.warnings.at(name), validatorIgnores),
              std::vector<std::string>{});
    // Another reader takes the packet whole: nothing it did not complain of before (some
    // maker notes and one packet with a duplicate property it rejects as they came).
    RunResult read = run({"exiv2", "-px", after(name)});
    const RunResult readBefore = run({"exiv2", "-px", before(name)});
    std::multiset<std::string> complaints, complaintsBefore;
    std::stringstream lines(read.err), linesBefore(readBefore.err);
    for (std::string line; std::getline(lines, line);) complaints.insert(line);
    for (std::string line; std::getline(linesBefore, line);) complaintsBefore.insert(line);
    EXPECT_EQ(missingFrom(complaints, complaintsBefore, {}), std::vector<std::string>{});
    if (!complaintsBefore.contains("Warning: Failed to decode XMP metadata.")) {
      EXPECT_NE(read.out.find("lang=\"x-default\" " + description), std::string::npos);
    }
  }
}

TEST_F(CorpusCopies, RemovingThePlaceTakesOnlyTheGpsEntries) {
  std::set<std::string> edited;
  for (const auto& name : names_) {
    SCOPED_TRACE(name);
    if (kCannotOpen.contains(name)) continue;
    const std::string original = readFile(before(name));
    const std::string failure = describe([&] {
      OpenPhoto photo(after(name));
      jpegRemoveGPS(photo);
      jpegSave(photo, after(name));
    });
    if (!failure.empty()) {
      // Only a block that cannot be edited faithfully is refused, and left as it was.
      EXPECT_EQ(failure, "The photo's EXIF block cannot be edited without losing parts of it");
      EXPECT_TRUE(readFile(after(name)) == original);
      continue;
    }
    edited.insert(name);
  }
  EXPECT_GT(edited.size(), 50u);
  const Readings was = readAll((dir_.path() / "before").string());
  const Readings now = readAll((dir_.path() / "after").string());
  const std::vector<std::string> gps = {"[GPS]", "[Composite] GPS", "[XMP-exif] GPS"};
  // A maker note's own copy of the position, carried through byte for byte as every maker
  // note is (this camera's holds 0, 0 and says it is not valid).
  const std::set<std::string> makerNotePosition = {"FLIR_Vue_Pro_640.jpg"};
  for (const auto& name : edited) {
    SCOPED_TRACE(name);
    const auto& tags = now.tags.at(name);
    for (const auto& line : tags) {
      const bool position =
          line.starts_with("[GPS] GPSLatitude") || line.starts_with("[GPS] GPSLongitude") ||
          line.starts_with("[XMP-exif] GPS") || line.starts_with("[Composite] GPSPosition") ||
          line.starts_with("[Composite] GPSLatitude") ||
          line.starts_with("[Composite] GPSLongitude");
      EXPECT_FALSE(position && !makerNotePosition.contains(name)) << line;
    }
    // The GPS entries go (and a warning about them may go too); nothing else changes.
    EXPECT_EQ(missingFrom(was.tags.at(name), tags,
                          plus(kFilePositions, plus(gps, {"[ExifTool] Warning"}))),
              std::vector<std::string>{});
    EXPECT_EQ(missingFrom(tags, was.tags.at(name), kFilePositions), std::vector<std::string>{});
    EXPECT_EQ(missingFrom(now.warnings.at(name), was.warnings.at(name), {"[ExifTool] Validate"}),
              std::vector<std::string>{});
    OpenPhoto photo(after(name));
    EXPECT_FALSE(jpegFindGPS(photo, false));
    EXPECT_FALSE(jpegFindGPS(photo, true));
  }
}

}  // namespace
}  // namespace vl::testing
