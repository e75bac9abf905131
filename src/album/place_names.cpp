/*
 * Turns a latitude and longitude into a place name. Loading parses two text files into flat
 * arrays, then reorders the places into a k-d tree and files each country border edge under the
 * bands of latitude it touches. A look-up goes to the tree first and falls back to the borders
 * when the tree yields nothing. After loading the index is only reached through a pointer to
 * const, so threads share it and the mutex covers just the loading and the copying of that
 * pointer.
 */
#include "album/place_names.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <numbers>
#include <string_view>
#include <unordered_map>

#include "base/errors.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/settings.h"

namespace vl {
namespace {

constexpr double kEarthRadiusKm = 6371.0088;
constexpr int kBandsPerDegree = 10;
constexpr int kBands = 180 * kBandsPerDegree;
// Marks a place whose region code is not in the region list; it must be tested before the value is
// used as an index.
constexpr std::uint32_t kNoRegion = std::numeric_limits<std::uint32_t>::max();

double radians(double degrees) {
  return degrees * std::numbers::pi / 180;
}

// Gives the unit vector of a position. Longitudes 180 and -180 land on practically the same point,
// so the tree search needs no special case at the date line.
void toSphere(double latitude, double longitude, double point[3]) {
  const double phi = radians(latitude);
  const double lambda = radians(longitude);
  point[0] = std::cos(phi) * std::cos(lambda);
  point[1] = std::cos(phi) * std::sin(lambda);
  point[2] = std::sin(phi);
}

/// The squared straight-line distance through the globe (on the unit sphere) of points
/// `km` apart on its surface: the tree compares those, which order as the distances do.
double squaredChord(double km) {
  // For 30 km the angle is 30 / 6371.0088 = 0.004709 radians and the squared chord about
  // 0.00002217.
  const double chord = 2 * std::sin(km / kEarthRadiusKm / 2);
  return chord * chord;
}

double kmOfSquaredChord(double squared) {
  // Rounding can lift the half chord of opposite points just above 1, where asin gives NaN; the
  // min prevents that.
  return 2 * std::asin(std::min(1.0, std::sqrt(squared) / 2)) * kEarthRadiusKm;
}

std::string readWhole(const std::string& path) {
  // Opened at its end, so that tellg gives the size to allocate.
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) fail("Cannot read the place names file %s (the build makes it)", path);
  std::string text(static_cast<std::size_t>(in.tellg()), '\0');
  in.seekg(0);
  if (!in.read(text.data(), static_cast<std::streamsize>(text.size()))) {
    fail("Cannot read the place names file %s (the build makes it)", path);
  }
  return text;
}

/// Reads a data file line by line, naming the file and line of whatever is wrong in it.
class LineReader {
 public:
  // The views handed out by next() and required() point into text_, so whatever must outlive the
  // reader has to be copied into a string.
  LineReader(const std::string& path) : path_(path), text_(readWhole(path)) {}

  bool next(std::string_view& line) {
    if (at_ >= text_.size()) return false;
    // A last line without a newline ends at the end of the text. A newline at the very end of the
    // file does not produce an extra empty line.
    const std::size_t end = std::min(text_.find('\n', at_), text_.size());
    line = std::string_view(text_).substr(at_, end - at_);
    at_ = end + 1;
    ++number_;
    return true;
  }
  std::string_view required() {
    std::string_view line;
    if (!next(line)) damaged("it ends too early");
    return line;
  }
  /// The count of a section header "<word> <count>".
  std::size_t section(std::string_view word) {
    const std::string_view line = required();
    // The length is checked before the character after the word is read. That blank must be there,
    // so "placesX 5" is not taken for the section "places".
    if (!line.starts_with(word) || line.size() <= word.size() || line[word.size()] != ' ') {
      damaged("a section \"" + std::string(word) + "\" belongs here");
    }
    return static_cast<std::size_t>(number(line.substr(word.size() + 1)));
  }
  // The whole text must be one number: "12x", an empty field and a leading blank are all refused.
  // from_chars ignores the locale, so the decimal sign is a point everywhere.
  double number(std::string_view text) {
    double value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) {
      damaged("\"" + std::string(text) + "\" is not a number");
    }
    return value;
  }
  // number_ has already been raised for the line last read, so the message counts from 1 and names
  // that line.
  [[noreturn]] void damaged(const std::string& why) const {
    fail("The place names file %s is damaged at line %d: %s", path_, number_, why);
  }

 private:
  std::string path_;
  std::string text_;
  std::size_t at_ = 0;
  std::size_t number_ = 0;
};

/// The tab-separated fields of a line, at most as many as `parts` holds (the last takes the
/// rest of the line); gives how many there were.
template <std::size_t N>
std::size_t fields(std::string_view line, std::array<std::string_view, N>& parts) {
  // With room for five, "a<tab>b" gives 2 and leaves parts[2] onwards as they were, possibly from
  // an earlier line. Callers must therefore check the count before using a field.
  std::size_t count = 0;
  while (count + 1 < N) {
    const std::size_t tab = line.find('\t');
    if (tab == std::string_view::npos) break;
    parts[count++] = line.substr(0, tab);
    line.remove_prefix(tab + 1);
  }
  parts[count++] = line;
  return count;
}

double axisValue(const PlaceIndex::Place& place, int axis) {
  return axis == 0 ? place.x : axis == 1 ? place.y : place.z;
}

}  // namespace

std::string PlaceName::text() const {
  if (atSea()) return "At sea";
  if (city.empty()) return country;
  return city + ", " + country;
}

std::shared_ptr<const PlaceIndex> PlaceIndex::load(const std::string& folder) {
  auto index = std::make_shared<PlaceIndex>();
  index->readPlaces(joinPath(folder, "vl_names_places.tsv"));
  index->readOutlines(joinPath(folder, "vl_names_countries.tsv"));
  // Last, because it moves the places around. It may do so freely: names, regions and countries
  // are referred to from a place, never the other way.
  index->buildTree(0, index->places_.size(), 0);
  return index;
}

void PlaceIndex::readPlaces(const std::string& path) {
  LineReader reader(path);
  if (reader.required() != "vl_names places 1") reader.damaged("its first line is not its kind");
  std::map<std::string, std::uint16_t, std::less<>> countryIndex;
  std::array<std::string_view, 5> parts;
  const std::size_t countryCount = reader.section("countries");
  for (std::size_t i = 0; i < countryCount; ++i) {
    if (fields(reader.required(), parts) < 2) reader.damaged("a country needs a code and a name");
    // The index is the size before the push_back below, so the two steps must stay in this order.
    // If a code occurs twice the first entry keeps it, while the second still takes a slot, which
    // keeps later indices right.
    countryIndex.emplace(parts[0], static_cast<std::uint16_t>(countries_.size()));
    countries_.push_back({std::string(parts[0]), std::string(parts[1])});
  }
  std::unordered_map<std::string, std::uint32_t> regionIndex;
  const std::size_t regionCount = reader.section("regions");
  for (std::size_t i = 0; i < regionCount; ++i) {
    if (fields(reader.required(), parts) < 2) reader.damaged("a region needs a code and a name");
    regionIndex.emplace(parts[0], static_cast<std::uint32_t>(regionNames_.size()));
    regionNames_.emplace_back(parts[1]);
  }
  const std::size_t placeCount = reader.section("places");
  places_.reserve(placeCount);
  std::string regionKey;
  for (std::size_t i = 0; i < placeCount; ++i) {
    if (fields(reader.required(), parts) != 5) reader.damaged("a place needs five fields");
    const double latitude = reader.number(parts[0]);
    const double longitude = reader.number(parts[1]);
    if (std::abs(latitude) > 90 || std::abs(longitude) > 180) reader.damaged("off the globe");
    auto country = countryIndex.find(parts[2]);
    if (country == countryIndex.end()) {
      // A code the country list lacks still names the country by its code.
      country = countryIndex.emplace(parts[2], static_cast<std::uint16_t>(countries_.size())).first;
      countries_.push_back({std::string(parts[2]), std::string(parts[2])});
    }
    // Region codes are looked up as country, point, region: "FR" and "84" give "FR.84".
    regionKey.assign(parts[2]).append(".").append(parts[3]);
    const auto region = regionIndex.find(regionKey);
    Place place{};
    double point[3];
    toSphere(latitude, longitude, point);
    place.x = point[0];
    place.y = point[1];
    place.z = point[2];
    // The offset where the name is about to start: with "Paris" first at 0, the next name starts
    // at 6, after the NUL.
    place.name = static_cast<std::uint32_t>(names_.size());
    place.region = region == regionIndex.end() ? kNoRegion : region->second;
    place.country = country->second;
    names_.append(parts[4]).push_back('\0');
    places_.push_back(place);
  }
}

void PlaceIndex::readOutlines(const std::string& path) {
  LineReader reader(path);
  if (reader.required() != "vl_names countries 1") reader.damaged("its first line is not its kind");
  // Every band exists even when no edge falls into it, as outlineAt indexes the bands unchecked.
  bands_.resize(static_cast<std::size_t>(kBands));
  std::string_view line;
  std::vector<float> ring;
  while (reader.next(line)) {
    if (line.empty()) continue;
    std::array<std::string_view, 3> parts;
    if (fields(line, parts) != 3) reader.damaged("an outline needs a code, a name and its rings");
    const auto outline = static_cast<std::uint16_t>(outlines_.size());
    outlines_.push_back({std::string(parts[0]), std::string(parts[1])});
    std::string_view rings = parts[2];
    while (!rings.empty()) {
      const std::size_t blank = std::min(rings.find(' '), rings.size());
      std::string_view text = rings.substr(0, blank);
      // The min keeps the last ring, which no blank follows, from removing more than is left.
      rings.remove_prefix(std::min(blank + 1, rings.size()));
      ring.clear();
      while (!text.empty()) {
        const std::size_t comma = std::min(text.find(','), text.size());
        ring.push_back(static_cast<float>(reader.number(text.substr(0, comma))));
        text.remove_prefix(std::min(comma + 1, text.size()));
      }
      if (ring.size() % 2 != 0 || ring.size() < 6) reader.damaged("a ring needs three points");
      const std::size_t points = ring.size() / 2;
      // j trails i by one and starts at the last point, so the ring closes itself: four points
      // give the edges 0-3, 1-0, 2-1 and 3-2.
      for (std::size_t i = 0, j = points - 1; i < points; j = i++) {
        const Edge edge{ring[2 * i], ring[2 * i + 1], ring[2 * j], ring[2 * j + 1], outline};
        const auto band = [](float latitude) {
          // Latitude 90 works out as band 1800, one past the end, and is clamped to 1799.
          // outlineAt uses the same formula; the two must change together.
          return std::clamp(static_cast<int>(std::floor((latitude + 90) * kBandsPerDegree)), 0,
                            kBands - 1);
        };
        const int low = band(std::min(edge.y1, edge.y2));
        const int high = band(std::max(edge.y1, edge.y2));
        // An edge is copied into each band it touches, so a look-up needs one band only: from
        // 45.05 to 45.32 degrees it goes into bands 1350 to 1353.
        for (int b = low; b <= high; ++b) bands_[static_cast<std::size_t>(b)].push_back(edge);
      }
    }
  }
}

// The tree lives in the array itself: the median of a range on the axis is its root, the
// halves before and after it its subtrees, the axis turning with the depth.
void PlaceIndex::buildTree(std::size_t from, std::size_t to, int axis) {
  if (to - from < 2) return;
  // searchTree computes the same middle and turns the axes in the same order; a change to either
  // must be made in both. A range of 0 to 5 has its root at 2 and the halves 0 to 2 and 3 to 5,
  // ends excluded.
  const std::size_t middle = from + (to - from) / 2;
  std::nth_element(
      places_.begin() + static_cast<std::ptrdiff_t>(from),
      places_.begin() + static_cast<std::ptrdiff_t>(middle),
      places_.begin() + static_cast<std::ptrdiff_t>(to),
      [axis](const Place& a, const Place& b) { return axisValue(a, axis) < axisValue(b, axis); });
  buildTree(from, middle, (axis + 1) % 3);
  buildTree(middle + 1, to, (axis + 1) % 3);
}

// `best` and `bestDistance` carry the result through the recursion. The caller starts bestDistance
// at the largest squared chord it accepts, and `best` stays untouched when no place is strictly
// nearer.
void PlaceIndex::searchTree(std::size_t from, std::size_t to, int axis, const double point[3],
                            std::size_t& best, double& bestDistance) const {
  if (from >= to) return;
  const std::size_t middle = from + (to - from) / 2;
  const Place& place = places_[middle];
  const double dx = place.x - point[0];
  const double dy = place.y - point[1];
  const double dz = place.z - point[2];
  const double distance = dx * dx + dy * dy + dz * dz;
  if (distance < bestDistance) {
    bestDistance = distance;
    best = middle;
  }
  const double offset = point[axis] - axisValue(place, axis);
  const int nextAxis = (axis + 1) % 3;
  // The half the point lies in first; the other only when the splitting plane is nearer
  // than the best place found so far.
  if (offset < 0) {
    searchTree(from, middle, nextAxis, point, best, bestDistance);
    // Tested after the first half was searched, since that may have shrunk bestDistance. The
    // squared offset is the least squared distance anything beyond the plane can have.
    if (offset * offset < bestDistance) {
      searchTree(middle + 1, to, nextAxis, point, best, bestDistance);
    }
  } else {
    searchTree(middle + 1, to, nextAxis, point, best, bestDistance);
    if (offset * offset < bestDistance)
      searchTree(from, middle, nextAxis, point, best, bestDistance);
  }
}

// Even-odd ray casting eastwards, over the edges of the position's band only: an outline's
// rings, holes among them, take turns at holding the point. Rings that cross the date line
// run on past 180 degrees, so a position is also tried 360 degrees further east.
int PlaceIndex::outlineAt(double latitude, double longitude) const {
  const auto band = static_cast<std::size_t>(
      std::clamp(static_cast<int>(std::floor((latitude + 90) * kBandsPerDegree)), 0, kBands - 1));
  for (const double x : {longitude, longitude + 360}) {
    std::vector<bool> inside(outlines_.size(), false);
    for (const Edge& edge : bands_[band]) {
      // An end exactly at the latitude counts as below it, so a corner shared by two edges is not
      // counted twice. Level edges are skipped too, which keeps the division below from being by
      // zero.
      if ((edge.y1 > latitude) == (edge.y2 > latitude)) continue;
      // An edge from (2, 40) to (6, 50) crosses latitude 45 at longitude 4: a position at 3 flips
      // its outline, one at 5 does not.
      const double crossing =
          edge.x1 + (edge.x2 - edge.x1) * (latitude - edge.y1) / (double(edge.y2) - edge.y1);
      if (x < crossing) inside[edge.outline] = !inside[edge.outline];
    }
    // Where outlines overlap, the one earlier in the file wins.
    const auto found = std::find(inside.begin(), inside.end(), true);
    if (found != inside.end()) return static_cast<int>(found - inside.begin());
  }
  return -1;
}

PlaceName PlaceIndex::nameAt(double latitude, double longitude) const {
  double point[3];
  toSphere(latitude, longitude, point);
  // The size of the array stands for "none found", which also holds for an empty index. Starting
  // from the 30 km limit lets the search skip distant halves from the outset.
  std::size_t best = places_.size();
  double bestDistance = squaredChord(kNearbyPlaceKm);
  searchTree(0, places_.size(), 0, point, best, bestDistance);
  PlaceName name;
  if (best < places_.size()) {
    const Place& place = places_[best];
    const Country& country = countries_[place.country];
    name.city = std::string(names_.c_str() + place.name);
    if (place.region != kNoRegion) name.region = regionNames_[place.region];
    name.country = country.name;
    name.countryCode = country.code;
    name.distanceKm = kmOfSquaredChord(bestDistance);
    return name;
  }
  // Only the country is filled in here; without an outline the name stays empty, which is what
  // atSea() tests.
  if (const int outline = outlineAt(latitude, longitude); outline >= 0) {
    name.country = outlines_[static_cast<std::size_t>(outline)].name;
    name.countryCode = outlines_[static_cast<std::size_t>(outline)].code;
  }
  return name;
}

PlaceName placeNameAt(double latitude, double longitude) {
  // Read at the first call only; a failed read is tried again by the next call, so that a
  // library completed later is found without a restart.
  static std::mutex lock;
  static std::shared_ptr<const PlaceIndex> index;
  std::shared_ptr<const PlaceIndex> current;
  {
    std::lock_guard guard(lock);
    if (!index) index = PlaceIndex::load(settings().libraryDir);
    current = index;
  }
  // Outside the lock, so look-ups run side by side; `current` keeps the index alive meanwhile.
  return current->nameAt(latitude, longitude);
}

// A position at sea still gives a name but leaves the photo untouched, so a caller has to ask
// atSea() to learn whether anything was stored.
std::optional<PlaceName> storePlaceNames(JpegImage& photo) {
  const auto latitude = jpegFindGPS(photo, false);
  const auto longitude = jpegFindGPS(photo, true);
  if (!latitude || !longitude) return std::nullopt;
  PlaceName name = placeNameAt(*latitude, *longitude);
  if (!name.atSea()) {
    jpegSetLocation(photo, {name.city, name.region, name.country, name.countryCode});
  }
  return name;
}

}  // namespace vl
