// The command line's tag driver, through the real program.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "fixtures.h"
#include "support/test_support.h"

namespace vl::testing {
namespace {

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
