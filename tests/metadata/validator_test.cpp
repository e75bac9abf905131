// Setting a place and a date adds no warning of exiftool's validator, on photos with odd structures
// that cameras do write.
#include <gtest/gtest.h>

#include <sstream>

#include "fixtures.h"
#include "metadata/jpeg.h"
#include "support/test_support.h"

namespace vl::testing {
namespace {

/// exiftool's validator warnings for a photo, one a line, in the order it gives them.
std::vector<std::string> validatorWarnings(const std::string& path) {
  RunResult result = run({"exiftool", "-validate", "-warning", "-a", "-s3", path});
  EXPECT_EQ(result.status, 0) << result.err;
  std::vector<std::string> warnings;
  std::stringstream in(result.out);
  std::string line;
  std::getline(in, line);  // "OK" or "<n> Warnings"
  while (std::getline(in, line)) warnings.push_back(line);
  return warnings;
}

/// A JPEG of ImageMagick's whose SOF leaves the height to a DNL marker after the scan.
std::string heightInDnl(std::string jpeg, int height) {
  for (std::size_t p = 2; p + 9 < jpeg.size();) {
    const auto marker = static_cast<unsigned char>(jpeg[p + 1]);
    if (marker == 0xDA) break;
    if (marker == 0xC0 || marker == 0xC2) jpeg.replace(p + 5, 2, be16(0));
    p += 2 +
         (static_cast<unsigned char>(jpeg[p + 2]) << 8 | static_cast<unsigned char>(jpeg[p + 3]));
  }
  return jpeg.insert(jpeg.size() - 2, "\xFF\xDC" + be16(4) + be16(static_cast<unsigned>(height)));
}

std::string entry(unsigned tag, unsigned type, std::uint32_t count, const std::string& value) {
  return be16(tag) + be16(type) + be32(count) + value + std::string(4 - value.size(), '\0');
}

/// An EXIF block as a Kodak professional back writes it: the Exif IFD's Interop pointer
/// refers back to IFD 0. IFD 0 at 8 holds 6 entries; the Exif IFD follows it at 82.
std::string interopBackToIfd0() {
  const std::uint32_t exifIfd = 8 + 2 + 6 * 12 + 4 + 16;
  std::string tiff = "MM" + be16(42) + be32(8) + be16(6);
  tiff += entry(0x011A, 5, 1, be32(86));  // XResolution, in the room after IFD 0
  tiff += entry(0x011B, 5, 1, be32(94));  // YResolution
  tiff += entry(0x0128, 3, 1, be16(2));
  tiff += entry(0x0131, 2, 4, "DCS");
  tiff += entry(0x0213, 3, 1, be16(1));
  tiff += entry(0x8769, 4, 1, be32(exifIfd));
  tiff += be32(0) + be32(72) + be32(1) + be32(72) + be32(1);
  tiff += be16(5);
  tiff += entry(0x9000, 7, 4, "0220");
  tiff += entry(0x9101, 7, 4, std::string("\1\2\3\0", 4));
  tiff += entry(0xA000, 7, 4, "0100");
  tiff += entry(0xA001, 3, 1, be16(1));
  tiff += entry(0xA005, 4, 1, be32(8));
  tiff += be32(0);
  return std::string("Exif\0\0", 6) + tiff;
}

TEST(ValidatorWarnings, SettingPlaceAndDateAddsNone) {
  TempDir dir;
  const std::string magick = imageMagickJpeg(dir.path().string(), 32, 24);
  struct Case {
    const char* name;
    std::string photo;
    const char* exifHeight;  // exiftool's reading of ExifImageHeight after the save
  } cases[] = {
      {"height in a DNL marker, no EXIF", heightInDnl(magick, 24), "24"},
      {"height in a DNL marker, EXIF without an Exif IFD",
       heightInDnl(magick.substr(0, 2) + segment(0xE1, exifPayload({{0, 0x010F, 2, 4, "DCS"}})) +
                       magick.substr(2),
                   24),
       "24"},
      {"Interop pointer back to IFD 0",
       magick.substr(0, 2) + segment(0xE1, interopBackToIfd0()) + magick.substr(2), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir / "photo.jpg";
    writeFile(path, c.photo);
    const auto before = validatorWarnings(path);
    {
      OpenPhoto photo(path);
      jpegSetGPS(photo, false, 12.5);
      jpegSetGPS(photo, true, 3.25);
      // A date makes the Exif IFD where there is none, and moves the one there is.
      jpegSetDate(photo, "2024:05:06 07:08:09");
      jpegSave(photo, path);
    }
    EXPECT_EQ(validatorWarnings(path), before);
    EXPECT_EQ(run({"exiftool", "-s3", "-ExifImageHeight", path}).out,
              *c.exifHeight ? std::string(c.exifHeight) + "\n" : "");
    OpenPhoto again(path);
    EXPECT_DOUBLE_EQ(present(jpegFindGPS(again, false)), 12.5);
    EXPECT_DOUBLE_EQ(present(jpegFindGPS(again, true)), 3.25);
  }
}

}  // namespace
}  // namespace vl::testing
