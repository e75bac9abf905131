// The place names of positions, from the data the build makes in lib/.
#include "album/place_names.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "fixtures.h"
#include "support/test_support.h"

namespace vl::testing {
namespace {

// The data is read from the source tree, where the build puts it.
const std::string kLibrary = std::string(VISTRELO_SOURCE_DIR) + "/lib";

std::shared_ptr<const PlaceIndex> libraryIndex() {
  // The static keeps the loaded index for later calls. It is null when the build made no data, so
  // a caller has to check it first.
  static const auto index = std::filesystem::exists(kLibrary + "/vl_names_places.tsv")
                                ? PlaceIndex::load(kLibrary)
                                : nullptr;
  return index;
}

/// The latitude `km` north of `latitude` on the same meridian.
double northOf(double latitude, double km) {
  // Kilometres divided by the Earth's mean radius give radians, which are then turned into
  // degrees: 30 km is about 0.27 degrees.
  return latitude + km / 6371.0088 * 180 / M_PI;
}

TEST(PlaceNames, NameTheNearestTownWithin30KmElseTheCountryElseTheSea) {
  const auto index = libraryIndex();
  if (!index) GTEST_SKIP() << "the build made no place names data (no node_modules)";
  // Edinburgh of the Seven Seas, on Tristan da Cunha: no other place within 30 km.
  const double edinburghLatitude = -37.06757;
  // This position has to match the town's entry in the data closely, since the cases at 29.9 and
  // 30.1 km leave only 100 m on either side of the limit.
  const double edinburghLongitude = -12.31155;
  struct Case {
    const char* what;
    double latitude, longitude;
    std::string text, city, region, country, code;
  };
  // The text joins the city and the country and leaves the region out. Without a city it is the
  // country alone, and without a country it is "At sea".
  const Case cases[] = {
      {"a town", 45.9237, 6.8694, "Chamonix-Mont-Blanc, France", "Chamonix-Mont-Blanc",
       "Auvergne-Rhône-Alpes", "France", "FR"},
      {"the open sea", 30, -40, "At sea", "", "", "", ""},
      // The Sahara on both sides of the border of Niger and Algeria, far from any town.
      {"south of a border", 20.3, 7.0, "Niger", "", "", "Niger", "NE"},
      {"north of that border", 20.6, 7.0, "Algeria", "", "", "Algeria", "DZ"},
      {"just within 30 km", northOf(edinburghLatitude, 29.9), edinburghLongitude,
       "Edinburgh of the Seven Seas, Saint Helena", "Edinburgh of the Seven Seas",
       "Tristan da Cunha", "Saint Helena", "SH"},
      {"just beyond 30 km", northOf(edinburghLatitude, 30.1), edinburghLongitude, "At sea", "", "",
       "", ""},
      // Chukotka on both sides of the date line, and the South Pole.
      {"west of the date line", 67, 179.9, "Russia", "", "", "Russia", "RU"},
      {"east of the date line", 67, -179.9, "Russia", "", "", "Russia", "RU"},
      {"the pole", -89.5, 0, "Antarctica", "", "", "Antarctica", "AQ"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const PlaceName name = index->nameAt(c.latitude, c.longitude);
    EXPECT_EQ(name.text(), c.text);
    EXPECT_EQ(name.city, c.city);
    EXPECT_EQ(name.region, c.region);
    EXPECT_EQ(name.country, c.country);
    EXPECT_EQ(name.countryCode, c.code);
    // Being at sea and having no country must agree, whichever way the name was found.
    EXPECT_EQ(name.atSea(), c.country.empty());
  }
  // The distance is measured from the position asked for to the town, here 12 km, within 10 m.
  EXPECT_NEAR(index->nameAt(northOf(edinburghLatitude, 12), edinburghLongitude).distanceKm, 12,
              0.01);
}

TEST(PlaceNames, AFaultyDataFileIsNamedWithWhatIsWrong) {
  TempDir dir;
  EXPECT_EQ(failureOf([&] { PlaceIndex::load(dir.path().string()); }),
            "Cannot read the place names file " + (dir / "vl_names_places.tsv") +
                " (the build makes it)");
  writeFile(dir / "vl_names_places.tsv",
            "vl_names places 1\ncountries 1\nFR\tFrance\nregions 0\nplaces 2\n"
            "45.9\t6.8\tFR\t84\tChamonix\n45.9\tsix\tFR\t84\tNowhere\n");
  EXPECT_EQ(failureOf([&] { PlaceIndex::load(dir.path().string()); }),
            "The place names file " + (dir / "vl_names_places.tsv") +
                " is damaged at line 7: \"six\" is not a number");
  writeFile(dir / "vl_names_places.tsv",
            "vl_names places 1\ncountries 1\nFR\tFrance\nregions 0\nplaces 3\n"
            "45.9\t6.8\tFR\t84\tChamonix\n");
  EXPECT_EQ(failureOf([&] { PlaceIndex::load(dir.path().string()); }),
            "The place names file " + (dir / "vl_names_places.tsv") +
                " is damaged at line 6: it ends too early");
}

}  // namespace
}  // namespace vl::testing
