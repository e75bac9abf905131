// Any bytes as a photo: opening, reading and setting every tag and saving must never crash,
// and a photo that saved must open again with the values that were set.
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

#include "base/errors.h"
#include "metadata/jpeg.h"
#include "metadata/tags.h"

namespace {

std::string scratch(const char* name) {
  static const std::string directory = [] {
    std::string pattern = "/tmp/vl-jpeg-fuzz-XXXXXX";
    if (!::mkdtemp(pattern.data())) std::abort();
    return pattern;
  }();
  return directory + "/" + name;
}

void writeAll(const std::string& path, const std::uint8_t* data, std::size_t size) {
  FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) std::abort();
  if (size && std::fwrite(data, 1, size, file) != size) std::abort();
  std::fclose(file);
}

template <class Work>
bool attempt(Work&& work) {
  try {
    work();
    return true;
  } catch (const vl::ProgramError&) {
    return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vl::jpegSetVerbosity(0);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input = scratch("in.jpg");
  const std::string output = scratch("out.jpg");
  writeAll(input, data, size);
  vl::JpegHandle image;
  if (!attempt([&] { image = vl::jpegOpen(input); })) return 0;
  for (bool isLongitude : {false, true}) attempt([&] { vl::jpegFindGPS(*image, isLongitude); });
  attempt([&] { vl::jpegFindDate(*image); });
  attempt([&] { vl::jpegFindZone(*image); });
  attempt([&] { vl::jpegFindXMP(*image, "Description"); });
  // The receiver's parts as read, each given back after a try with the input's text.
  constexpr vl::GpsPart kParts[] = {vl::GpsPart::altitude, vl::GpsPart::dateStamp,
                                    vl::GpsPart::timeStamp};
  std::optional<std::string> parts[3];
  for (int i = 0; i < 3; ++i) attempt([&] { parts[i] = vl::jpegFindGPSPart(*image, kParts[i]); });

  // Values to set, taken from the last bytes so that they vary with the input.
  const std::uint8_t a = size ? data[size - 1] : 0, b = size > 1 ? data[size - 2] : 0;
  const double latitude = (a - 128) * 0.7031 + b / 256.0;
  const double longitude = (b - 128) * 1.4062 - a / 512.0;
  const std::string text(reinterpret_cast<const char*>(data), std::min<std::size_t>(size, 40));
  // One input in four removes the place instead of setting it.
  const bool placeRemoved = (a & 3) == 0 && attempt([&] { vl::jpegRemoveGPS(*image); });
  const bool latitudeSet =
      !placeRemoved && attempt([&] { vl::jpegSetGPS(*image, false, latitude); });
  const bool longitudeSet =
      !placeRemoved && attempt([&] { vl::jpegSetGPS(*image, true, longitude); });
  attempt([&] { vl::jpegSetDate(*image, text); });
  attempt([&] { vl::jpegSetDate(*image, "2024:02:29 13:14:15"); });
  attempt([&] { (void)vl::jpegShiftDate(*image, text); });
  attempt([&] { vl::jpegSetZone(*image, text); });
  const bool zoneSet = attempt([&] { vl::jpegSetZone(*image, "+02:00"); });
  const bool dateCleared = (a & 1) && attempt([&] { vl::jpegClearDate(*image); });
  attempt([&] { vl::setTagByName(*image, "Description", text); });
  bool partGiven[3] = {false, false, false};
  for (int i = 0; i < 3; ++i) {
    attempt([&] { vl::jpegSetGPSPart(*image, kParts[i], text); });
    if (parts[i]) partGiven[i] = attempt([&] { vl::jpegSetGPSPart(*image, kParts[i], *parts[i]); });
  }
  // The place names go into whatever packet the input holds, beside its other properties.
  attempt([&] { vl::jpegSetLocation(*image, {text, "Région", "", "FR"}); });
  const bool saved = attempt([&] { vl::jpegSave(*image, output); });
  vl::jpegClose(std::move(image));
  if (!saved) return 0;

  vl::JpegHandle again;
  if (!attempt([&] { again = vl::jpegOpen(output); })) std::abort();  // a save must reopen
  if (latitudeSet) {
    auto read = vl::jpegFindGPS(*again, false);
    if (!read || std::fabs(*read - latitude) > 1e-6) std::abort();
  }
  if (longitudeSet) {
    auto read = vl::jpegFindGPS(*again, true);
    if (!read || std::fabs(*read - longitude) > 1e-6) std::abort();
  }
  if (placeRemoved) {
    for (bool isLongitude : {false, true}) {
      std::optional<double> read;
      attempt([&] { read = vl::jpegFindGPS(*again, isLongitude); });
      if (read) std::abort();
    }
  }
  attempt([&] { vl::jpegFindDate(*again); });
  if (dateCleared) {
    std::optional<std::string> date;
    if (attempt([&] { date = vl::jpegFindDate(*again); }) && date) std::abort();
  }
  if (zoneSet) {
    std::optional<std::string> zone;
    if (attempt([&] { zone = vl::jpegFindZone(*again); }) && zone != "+02:00") std::abort();
  }
  attempt([&] { vl::jpegFindXMP(*again, "Description"); });
  for (int i = 0; i < 3; ++i) {
    std::optional<std::string> read;
    if (partGiven[i] &&
        (!attempt([&] { read = vl::jpegFindGPSPart(*again, kParts[i]); }) || read != parts[i])) {
      std::abort();  // what was read is what comes back
    }
  }
  vl::jpegClose(std::move(again));
  return 0;
}
