// The photo's place in words in its XMP packet, as exiftool (and so Lightroom and digiKam)
// reads it back.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "fixtures.h"
#include "support/test_support.h"

namespace vl::testing {
namespace {

/// exiftool's XMP readings of a photo, "Group:Tag" to every value it read under that name.
std::multimap<std::string, std::string> xmpReadings(const std::string& file) {
  const RunResult result = run({"exiftool", "-a", "-G1", "-s", "-q", "-XMP:all", file});
  std::multimap<std::string, std::string> readings;
  std::size_t start = 0;
  for (std::size_t end; (end = result.out.find('\n', start)) != std::string::npos;
       start = end + 1) {
    const std::string line = result.out.substr(start, end - start);
    const auto close = line.find(']');
    const auto colon = line.find(" : ");
    if (close == std::string::npos || colon == std::string::npos) continue;
    std::string tag = line.substr(close + 1, colon - close - 1);
    tag.erase(0, tag.find_first_not_of(' '));
    tag.erase(tag.find_last_not_of(' ') + 1);
    readings.emplace(line.substr(1, close - 1) + ":" + tag, line.substr(colon + 3));
  }
  return readings;
}

std::vector<std::string> valuesOf(const std::multimap<std::string, std::string>& readings,
                                  const std::string& key) {
  std::vector<std::string> values;
  for (auto [at, end] = readings.equal_range(key); at != end; ++at) values.push_back(at->second);
  return values;
}

const PhotoLocation kChamonix{"Chamonix-Mont-Blanc", "Auvergne-Rhône-Alpes", "France", "FR"};

void setLocation(const std::string& file, const PhotoLocation& location) {
  OpenPhoto photo(file);
  jpegSetLocation(photo, location);
  jpegSave(photo, file);
}

bool haveExiftool() {
  return run({"exiftool", "-ver"}).status == 0;
}

TEST(PhotoLocation, ReplacesALightroomPhotosFieldsAndKeepsEverythingElse) {
  if (!haveExiftool()) GTEST_SKIP() << "exiftool is not installed";
  const auto corpus = corpusDir();
  if (!corpus) GTEST_SKIP() << "the photo corpus is absent";
  TempDir dir;
  const std::string file = dir / "p.jpg";
  // City Mainz, State Rheinland-Pfalz, Country Deutschland, CountryCode DE, a caption and
  // many other photoshop: and Iptc4xmpCore: fields.
  writeFile(file, readFile((*corpus / "Canon_EOS_7D.jpg").string()));
  auto before = xmpReadings(file);
  ASSERT_EQ(valuesOf(before, "XMP-photoshop:City"), std::vector<std::string>{"Mainz"});
  const std::string original = readFile(file);

  setLocation(file, kChamonix);
  auto after = xmpReadings(file);
  EXPECT_EQ(valuesOf(after, "XMP-photoshop:City"), std::vector<std::string>{kChamonix.city});
  EXPECT_EQ(valuesOf(after, "XMP-photoshop:State"), std::vector<std::string>{kChamonix.region});
  EXPECT_EQ(valuesOf(after, "XMP-photoshop:Country"), std::vector<std::string>{"France"});
  EXPECT_EQ(valuesOf(after, "XMP-iptcCore:CountryCode"), std::vector<std::string>{"FR"});
  // Everything else of the packet reads as it did: the caption, the headline, the studio.
  for (auto* reading : {&before, &after}) {
    for (const char* key : {"XMP-photoshop:City", "XMP-photoshop:State", "XMP-photoshop:Country",
                            "XMP-iptcCore:CountryCode"}) {
      reading->erase(key);
    }
  }
  EXPECT_EQ(after, before);
  EXPECT_EQ(valuesOf(after, "XMP-dc:Description"), std::vector<std::string>{"mit blauem Kleid"});
  // Every other segment, and the image data, byte for byte.
  std::string restBefore;
  std::string restAfter;
  auto segmentsBefore = segmentsOf(original, &restBefore);
  auto segmentsAfter = segmentsOf(readFile(file), &restAfter);
  EXPECT_EQ(restAfter, restBefore);
  auto notXmp = [](const std::vector<FoundSegment>& segments) {
    std::vector<std::string> kept;
    for (const auto& found : segments) {
      if (found.marker == 0xE1 && found.payload.starts_with("http://ns.adobe.com/xap/1.0/")) {
        continue;
      }
      kept.push_back(std::to_string(found.marker) + ":" + found.payload);
    }
    return kept;
  };
  EXPECT_EQ(notXmp(segmentsAfter), notXmp(segmentsBefore));

  // Written again, with only a country (no town near): the town and region go, no field is
  // doubled.
  setLocation(file, {"", "", "Niger", "NE"});
  after = xmpReadings(file);
  EXPECT_TRUE(valuesOf(after, "XMP-photoshop:City").empty());
  EXPECT_TRUE(valuesOf(after, "XMP-photoshop:State").empty());
  EXPECT_EQ(valuesOf(after, "XMP-photoshop:Country"), std::vector<std::string>{"Niger"});
  EXPECT_EQ(valuesOf(after, "XMP-iptcCore:CountryCode"), std::vector<std::string>{"NE"});
  EXPECT_EQ(valuesOf(after, "XMP-dc:Description"), std::vector<std::string>{"mit blauem Kleid"});
}

TEST(PhotoLocation, WritesAPacketWhereThereWasNoneAndReplacesFieldsGivenAsAttributes) {
  if (!haveExiftool()) GTEST_SKIP() << "exiftool is not installed";
  TempDir dir;
  struct Case {
    const char* what;
    std::string bytes;
  };
  const Case cases[] = {
      {"no XMP", imageMagickJpeg(dir.path().string())},
      // Fields as attributes of the description, under prefixes of the writer's own.
      {"attributes",
       jpegWith(
           {segment(0xE1, xmpPayload("<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF "
                                     "xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'>"
                                     "<rdf:Description rdf:about='' "
                                     "xmlns:ps='http://ns.adobe.com/photoshop/1.0/' "
                                     "xmlns:ic='http://iptc.org/std/Iptc4xmpCore/1.0/xmlns/' "
                                     "ps:City='Old town' ps:Headline='Kept' ic:CountryCode='XX'/>"
                                     "</rdf:RDF></x:xmpmeta>"))})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string file = dir / "p.jpg";
    writeFile(file, c.bytes);
    // A name with the characters XML escapes comes back as it was.
    setLocation(file, {"Saint-Jean <&> d'Arc", "Région", "France", "FR"});
    const auto readings = xmpReadings(file);
    EXPECT_EQ(valuesOf(readings, "XMP-photoshop:City"),
              std::vector<std::string>{"Saint-Jean <&> d'Arc"});
    EXPECT_EQ(valuesOf(readings, "XMP-photoshop:State"), std::vector<std::string>{"Région"});
    EXPECT_EQ(valuesOf(readings, "XMP-iptcCore:CountryCode"), std::vector<std::string>{"FR"});
    if (std::string(c.what) == "attributes") {
      EXPECT_EQ(valuesOf(readings, "XMP-photoshop:Headline"), std::vector<std::string>{"Kept"});
    }
    // Our own reader opens it again, and a caption set afterwards joins the same packet.
    {
      OpenPhoto photo(file);
      jpegSetXMP(photo, "Description", "Caption");
      jpegSave(photo, file);
    }
    EXPECT_EQ(valuesOf(xmpReadings(file), "XMP-photoshop:City"),
              std::vector<std::string>{"Saint-Jean <&> d'Arc"});
    EXPECT_EQ(xmpPacketsOf(readFile(file)).size(), 1u);
  }
}

TEST(PhotoLocation, RefusesTextNoPacketMayHold) {
  TempDir dir;
  const std::string file = dir / "p.jpg";
  writeFile(file, jpegWith({segment(0xE0, "JFIF")}));
  const std::string bytes = readFile(file);
  OpenPhoto photo(file);
  EXPECT_EQ(failureOf([&] {
              jpegSetLocation(photo, {"Bad\x01", "", "France", "FR"});
            }),
            "The place name for City may not hold control characters or bytes that are not UTF-8");
  EXPECT_EQ(failureOf([&] {
              jpegSetLocation(photo, {"", "", "\xff", "FR"});
            }),
            "The place name for Country may not hold control characters or bytes that are not "
            "UTF-8");
  EXPECT_EQ(readFile(file), bytes);
}

}  // namespace
}  // namespace vl::testing
