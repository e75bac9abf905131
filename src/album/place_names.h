// The name of the place a photo was taken: the nearest town within 30 km with its region and
// country, else the country the position lies in, else the open sea.
//
// Contract:
// - The names come from two files the build makes in the library folder from GeoNames and
//   Natural Earth data (vl_names_places.tsv, vl_names_countries.tsv). placeNameAt reads them
//   at its first call (once for the process, threads wait for that first read) and keeps them.
// - A look-up is a k-d tree search for the nearest place (great-circle distance) and, only
//   when none is near enough, a point-in-outline test on the country outlines.
// - Raises ProgramError when the files are missing or damaged, naming the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "metadata/jpeg.h"

namespace vl {

/// How far a place may be from the photo and still name it.
inline constexpr double kNearbyPlaceKm = 30;

struct PlaceName {
  std::string city;  // "" when no place is near enough
  std::string region;
  std::string country;      // "" at sea
  std::string countryCode;  // two letters; "" where none is known
  /// Kilometres from the place named by `city`.
  double distanceKm = 0;

  bool atSea() const { return country.empty(); }
  /// "Chamonix-Mont-Blanc, France", "France", or "At sea".
  std::string text() const;
};

class PlaceIndex {
 public:
  /// Reads vl_names_places.tsv and vl_names_countries.tsv in `folder`.
  static std::shared_ptr<const PlaceIndex> load(const std::string& folder);

  PlaceName nameAt(double latitude, double longitude) const;
  std::size_t placeCount() const { return places_.size(); }

  struct Place {
    double x, y, z;  // on the unit sphere
    std::uint32_t name;
    std::uint32_t region;   // index into regionNames_, or none
    std::uint16_t country;  // index into countries_
  };
  struct Country {
    std::string code;
    std::string name;
  };
  struct Edge {
    float x1, y1, x2, y2;  // longitude, latitude
    std::uint16_t outline;
  };

 private:
  void readPlaces(const std::string& path);
  void readOutlines(const std::string& path);
  void buildTree(std::size_t from, std::size_t to, int axis);
  void searchTree(std::size_t from, std::size_t to, int axis, const double point[3],
                  std::size_t& best, double& bestDistance) const;
  /// The outline holding the position, or -1.
  int outlineAt(double latitude, double longitude) const;

  std::vector<Place> places_;  // in k-d tree order
  std::string names_;          // the places' names, each ended by a NUL
  std::vector<std::string> regionNames_;
  std::vector<Country> countries_;
  std::vector<Country> outlines_;
  /// The outlines' edges by band of latitude (kBandsPerDegree a degree, from the South Pole).
  std::vector<std::vector<Edge>> bands_;
};

/// The name of the place at the position, from the library folder's data.
PlaceName placeNameAt(double latitude, double longitude);

/// Names the photo's position and stores the names in its XMP (jpegSetLocation) unless the
/// position is at sea; nothing when the photo has no position. The caller saves the photo
/// when a name was stored.
std::optional<PlaceName> storePlaceNames(JpegImage& photo);

}  // namespace vl
