// The library's KML documents, read as a KML client reads them.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/settings.h"
#include "earth/start_file.h"
#include "kml_reader.h"
#include "support/test_support.h"

namespace vl {
namespace {

using testing::kmlTexts;
using testing::readFile;
using testing::TempDir;

// The source tree's own lib folder, so the tests read the real documents and not copies of their
// text.
const std::string library = std::string(VISTRELO_SOURCE_DIR) + "/lib/";

TEST(LibraryKml, TheStartFileLinksGoogleEarthToThisServersViewAction) {
  TempDir dir;
  // The template is copied to a scratch folder and libraryDir pointed there, so the generated
  // vistrelo.kml lands beside the copy and not in the source tree.
  std::filesystem::copy_file(library + "vistrelo-in.kml", dir / "vistrelo-in.kml");
  settings().libraryDir = dir.path().string();
  // A port other than the 8282 set afterwards, so the href expected below shows that the number
  // came from the settings when the file was written.
  settings().serverPort = 8765;
  writeEarthStartFile([] { return settings().libraryDir; });
  settings().serverPort = 8282;
  settings().kmlFileName = "error.kml";
  auto texts = kmlTexts(readFile(dir / "vistrelo.kml"));
  ASSERT_TRUE(texts);
  // A path the document lacks reads as "" through operator[], which fails the comparisons below;
  // std::stod would throw on it.
  auto& t = *texts;
  EXPECT_EQ("http://127.0.0.1:8765/vlserver.cgi?ACTION=kmlskiffer", t["kml/NetworkLink/Link/href"]);
  EXPECT_EQ("LOOKAT=[lookatLat],[lookatLon]", t["kml/NetworkLink/Link/viewFormat"]);
  EXPECT_EQ("onInterval", t["kml/NetworkLink/Link/refreshMode"]);
  EXPECT_EQ("2", t["kml/NetworkLink/Link/refreshInterval"]);
  EXPECT_EQ("onStop", t["kml/NetworkLink/Link/viewRefreshMode"]);
  double afterStop = std::stod(t["kml/NetworkLink/Link/viewRefreshTime"]);
  // Any delay above 0 and up to the 2 of refreshInterval passes, for example 1.
  EXPECT_TRUE(afterStop > 0 && afterStop <= 2) << afterStop;
  // The globe flies to the placemark's view when a place arrives.
  EXPECT_EQ("1", t["kml/NetworkLink/flyToView"]);
}

TEST(LibraryKml, TheErrorDocumentSaysTheServerIsNotRunning) {
  auto texts = kmlTexts(readFile(library + "error.kml"));
  ASSERT_TRUE(texts);
  EXPECT_NE(std::string::npos, (*texts)["kml/Placemark/name"].find("server is not running"));
  EXPECT_NE(std::string::npos,
            (*texts)["kml/Placemark/description"].find("Start the server (vistrelo -daemon)"));
}

}  // namespace
}  // namespace vl
