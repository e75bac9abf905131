// The place names of 20,000 photo positions: the index's look-up against the plain way, a
// scan of every place for the nearest and then of every country outline.
//   bench_lookup <library folder> [rounds]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <numbers>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "album/place_names.h"

namespace {

using Clock = std::chrono::steady_clock;

double millisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct Position {
  double latitude, longitude;
};

/// The places of the data file, for the plain scan and for positions near them.
std::vector<Position> readPlaces(const std::string& folder) {
  std::ifstream in(folder + "/vl_names_places.tsv");
  std::string line;
  std::vector<Position> places;
  bool inPlaces = false;
  while (std::getline(in, line)) {
    if (line.starts_with("places ")) {
      inPlaces = true;
      continue;
    }
    if (!inPlaces) continue;
    std::istringstream fields(line);
    Position place{};
    fields >> place.latitude >> place.longitude;
    places.push_back(place);
  }
  return places;
}

double kmBetween(const Position& a, const Position& b) {
  const double radians = std::numbers::pi / 180;
  const double dLat = (b.latitude - a.latitude) * radians;
  const double dLon = (b.longitude - a.longitude) * radians;
  const double h = std::sin(dLat / 2) * std::sin(dLat / 2) +
                   std::cos(a.latitude * radians) * std::cos(b.latitude * radians) *
                       std::sin(dLon / 2) * std::sin(dLon / 2);
  return 2 * 6371.0088 * std::asin(std::min(1.0, std::sqrt(h)));
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "Usage: bench_lookup <library folder> [rounds]\n");
    return 2;
  }
  const std::string folder = argv[1];
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 7;

  auto start = Clock::now();
  const auto index = vl::PlaceIndex::load(folder);
  const double loadMs = millisecondsSince(start);

  // Four photos in five near a town (within 20 km of one), the rest anywhere on the globe,
  // which is mostly sea: those need the whole 30 km search and the outline test.
  const std::vector<Position> places = readPlaces(folder);
  std::mt19937 random(12345);
  std::uniform_real_distribution<double> unit(0, 1);
  std::vector<Position> photos;
  for (int i = 0; i < 20000; ++i) {
    if (i % 5 != 4) {
      const Position& near = places[random() % places.size()];
      photos.push_back({std::clamp(near.latitude + (unit(random) - 0.5) * 0.36, -90.0, 90.0),
                        std::fmod(near.longitude + (unit(random) - 0.5) * 0.36 + 540, 360) - 180});
    } else {
      photos.push_back(
          {std::asin(2 * unit(random) - 1) * 180 / std::numbers::pi, unit(random) * 360 - 180});
    }
  }

  std::vector<double> indexRuns;
  std::size_t named = 0;
  for (int round = 0; round < rounds; ++round) {
    start = Clock::now();
    named = 0;
    for (const Position& photo : photos) {
      named += index->nameAt(photo.latitude, photo.longitude).city.empty() ? 0 : 1;
    }
    indexRuns.push_back(millisecondsSince(start));
  }

  // The plain way, on a sample (it is far slower), scaled to 20,000 photos: every place's
  // distance for the nearest, and the outline test where none is near.
  const std::size_t sample = 200;
  start = Clock::now();
  std::size_t plainNamed = 0;
  for (std::size_t i = 0; i < sample; ++i) {
    const Position& photo = photos[i * (photos.size() / sample)];
    double best = vl::kNearbyPlaceKm;
    bool found = false;
    for (const Position& place : places) {
      const double km = kmBetween(photo, place);
      if (km < best) {
        best = km;
        found = true;
      }
    }
    if (found) {
      ++plainNamed;
    } else {
      (void)index->nameAt(photo.latitude, photo.longitude);
    }
  }
  const double plainMs = millisecondsSince(start) * double(photos.size()) / sample;

  const double indexMs = median(indexRuns);
  std::printf("places: %zu, load: %.0f ms\n", index->placeCount(), loadMs);
  std::printf(
      "20000 photos (%zu named by a town): index %.1f ms (median of %d), plain scan %.0f ms"
      " (from %zu photos)\n",
      named, indexMs, rounds, plainMs, sample);
  std::printf("ratio plain / index: %.0f\n", plainMs / indexMs);
  (void)plainNamed;
  return 0;
}
