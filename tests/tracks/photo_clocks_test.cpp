// The photo clocks kept between track questions: the bound on how many, which go first,
// and a photo changed since it was read.
#include <gtest/gtest.h>

#include <string>

#include "base/errors.h"
#include "metadata/fixtures.h"
#include "metadata/jpeg.h"
#include "support/test_support.h"
#include "tracks/photo_clocks.h"

namespace vl::testing {
namespace {

/// A photo taken at `date`, in the folder.
std::string datedPhoto(const TempDir& folder, const std::string& name, const std::string& date) {
  const std::string path = (folder.path() / name).string();
  writeFile(path, imageMagickJpeg(folder.path().string()));
  JpegHandle photo = jpegOpen(path);
  jpegSetDate(*photo, date);
  jpegSave(*photo, path);
  return path;
}

TEST(PhotoClocks, TheLeastRecentlyAskedGoFirstPastTheBound) {
  TempDir folder;
  const std::string a = datedPhoto(folder, "a.jpg", "2024:06:01 10:00:00");
  const std::string b = datedPhoto(folder, "b.jpg", "2024:06:01 11:00:00");
  const std::string c = datedPhoto(folder, "c.jpg", "2024:06:01 12:00:00");
  PhotoClockCache clocks(2);
  EXPECT_EQ("2024:06:01 10:00:00", clocks.clockOf(a)->dateTimeOriginal);
  EXPECT_EQ("2024:06:01 11:00:00", clocks.clockOf(b)->dateTimeOriginal);
  EXPECT_EQ("2024:06:01 10:00:00", clocks.clockOf(a)->dateTimeOriginal);  // kept, now recent
  EXPECT_EQ("2024:06:01 12:00:00", clocks.clockOf(c)->dateTimeOriginal);
  EXPECT_EQ(2u, clocks.size());
  EXPECT_TRUE(clocks.holds(a));
  EXPECT_FALSE(clocks.holds(b));
  EXPECT_TRUE(clocks.holds(c));
  // Asked again, the photo that went is read again and kept in place of the oldest.
  EXPECT_EQ("2024:06:01 11:00:00", clocks.clockOf(b)->dateTimeOriginal);
  EXPECT_EQ(2u, clocks.size());
  EXPECT_FALSE(clocks.holds(a));
}

TEST(PhotoClocks, APhotoChangedSinceItWasReadIsReadAgainAndAMissingOneIsSaid) {
  TempDir folder;
  const std::string a = datedPhoto(folder, "a.jpg", "2024:06:01 10:00:00");
  PhotoClockCache clocks(10);
  EXPECT_EQ("2024:06:01 10:00:00", clocks.clockOf(a)->dateTimeOriginal);
  {
    JpegHandle photo = jpegOpen(a);
    jpegSetDate(*photo, "2024:06:02 09:30:00");
    jpegSave(*photo, a);
  }
  EXPECT_EQ("2024:06:02 09:30:00", clocks.clockOf(a)->dateTimeOriginal);
  EXPECT_EQ(1u, clocks.size());
  EXPECT_EQ("No such photo: gone.jpg",
            failureOf([&] { clocks.clockOf((folder.path() / "gone.jpg").string()); }));
  EXPECT_THROW(clocks.clockOf(folder.path().string()), NoSuchFile);
}

}  // namespace
}  // namespace vl::testing
