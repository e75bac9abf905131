#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "album/album.h"
#include "album/catalogue.h"
#include "album/previews.h"
#include "album_test_support.h"
#include "control/paths.h"

namespace vl {
namespace {

using vl::testing::countOf;
using vl::testing::linesOf;
using vl::testing::makePhoto;
using vl::testing::readFile;
using vl::testing::RunResult;
using vl::testing::runVistrelo;
using vl::testing::ScratchInstallation;
using vl::testing::setModificationTime;
using vl::testing::TempDir;
using vl::testing::writeFile;
namespace fs = std::filesystem;

constexpr double photoTime = 1500000000.5;

TEST(Previews, RegisteredOnlyWhileFresh) {
  struct Case {
    const char* name;
    double thumbAge;  // seconds after the photo; NAN when the file is missing
    double loresAge;
    bool thumb;
    bool lores;
  };
  const Case cases[] = {
      {"equal times are fresh", 0, 0, true, true}, {"newer copies", 100, 3, true, true},
      {"only a thumbnail", 1, NAN, true, false},   {"photo edited since", -1, -0.25, false, false},
      {"one stale", 5, -5, true, false},           {"none", NAN, NAN, false, false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    writeFile(dir / "p.jpg", "photo");
    setModificationTime(dir / "p.jpg", photoTime);
    if (!std::isnan(c.thumbAge)) {
      writeFile(dir / "thumb_p.jpg", "1234");
      setModificationTime(dir / "thumb_p.jpg", photoTime + c.thumbAge);
    }
    if (!std::isnan(c.loresAge)) {
      writeFile(dir / "lores_p.jpg", "123456");
      setModificationTime(dir / "lores_p.jpg", photoTime + c.loresAge);
    }
    PhotoRecord record;
    record.set("thumb", "left over");
    record.set("thumbsize", "1");
    record.set("lores", "left over");
    record.set("loressize", "1");
    makePreviews(record, dir.path().string(), "p.jpg", false);
    EXPECT_EQ(c.thumb ? "thumb_p.jpg" : std::optional<std::string>(), record.get("thumb"))
        << c.name;
    EXPECT_EQ(c.thumb ? "4" : std::optional<std::string>(), record.get("thumbsize")) << c.name;
    EXPECT_EQ(c.lores ? "lores_p.jpg" : std::optional<std::string>(), record.get("lores"))
        << c.name;
    EXPECT_EQ(c.lores ? "6" : std::optional<std::string>(), record.get("loressize")) << c.name;
    // Nothing is made or removed without `make`.
    EXPECT_EQ(!std::isnan(c.thumbAge), fs::exists(dir / "thumb_p.jpg")) << c.name;
    EXPECT_EQ(!std::isnan(c.loresAge), fs::exists(dir / "lores_p.jpg")) << c.name;
  }
}

TEST(Previews, TouchMakesExistingCopiesFreshAgain) {
  TempDir dir;
  writeFile(dir / "p.jpg", "photo");
  writeFile(dir / "thumb_p.jpg", "t");
  setModificationTime(dir / "thumb_p.jpg", photoTime - 10);
  touchPreviews(dir.path().string(), "p.jpg");
  EXPECT_GE(modificationTime(dir / "thumb_p.jpg"), modificationTime(dir / "p.jpg"));
  EXPECT_FALSE(fs::exists(dir / "lores_p.jpg"));
  PhotoRecord record;
  makePreviews(record, dir.path().string(), "p.jpg", false);
  EXPECT_EQ("thumb_p.jpg", record.get("thumb"));
}

TEST(Previews, MadeByImageMagickAtTheirWidthsWithoutMetadata) {
  ASSERT_TRUE(imageMagickFound());
  ScratchInstallation installation{0};
  TempDir dir;
  makePhoto(dir / "wide.jpg", 1200, 900);
  makePhoto(dir / "tall.jpg", 300, 1000);
  auto tagged = runVistrelo({"-Latitude=", "10", "-Description=", "tagged", dir / "wide.jpg"});
  ASSERT_EQ(0, tagged.status) << tagged.err;
  auto connection = std::make_unique<CleanupScope>();
  makeAlbumThumbnails(*connection, dir.path().string());
  auto identified =
      vl::testing::run({"identify", "-format", "%f %w [%[exif:*]]\n", dir / "thumb_wide.jpg",
                        dir / "lores_wide.jpg", dir / "thumb_tall.jpg", dir / "lores_tall.jpg"});
  ASSERT_EQ(0, identified.status) << identified.err;
  EXPECT_EQ((std::vector<std::string>{"thumb_wide.jpg 100 []", "lores_wide.jpg 800 []",
                                      "thumb_tall.jpg 100 []", "lores_tall.jpg 800 []"}),
            linesOf(identified.out));
  // Nothing of the photo's metadata is left (the photo itself has EXIF and XMP).
  auto metadataOf = [](const std::string& path) {
    return vl::testing::run({"exiftool", "-q", "-q", "-s", "-EXIF:all", "-XMP:all", path}).out;
  };
  EXPECT_NE("", metadataOf(dir / "wide.jpg"));
  EXPECT_EQ("", metadataOf(dir / "thumb_wide.jpg"));
  EXPECT_EQ("", metadataOf(dir / "lores_wide.jpg"));
  Album album = readCatalogue(readFile(dir / "photocatalogue.js"));
  const PhotoRecord& wide = *album.photos.find("wide.jpg");
  EXPECT_EQ("lores_wide.jpg", wide.get("lores"));
  EXPECT_EQ(std::to_string(fileSize(dir / "lores_wide.jpg")), wide.get("loressize"));
  EXPECT_EQ("10.00000", wide.get("Latitude"));
}

// A converter of our own on PATH: it answers the version query, records each call and its
// working directory, and copies the photo while exiting with an error (or, when told,
// writes nothing).
class FakeConverter {
 public:
  explicit FakeConverter(bool writes = true) {
    fs::create_directory(bin_ / "bin");
    std::string script =
        "#!/bin/sh\n"
        "if [ \"$1\" = -version ]; then echo 'Fake converter 1.0'; exit 0; fi\n"
        "echo \"$PWD|$*\" >> " +
        calls() + "\n" + (writes ? "cp \"$4\" \"$5\"\n" : "") + "exit 3\n";
    writeFile(bin_ / "bin/convert", script);
    ::chmod((bin_ / "bin/convert").c_str(), 0755);
  }
  std::string path() const { return bin_ / "bin"; }
  std::string calls() const { return bin_ / "calls"; }
  RunResult run(const std::vector<std::string>& arguments) const {
    vl::testing::RunOptions options;
    options.extraEnvironment = {"PATH=" + path() + ":/usr/bin:/bin"};
    return runVistrelo(arguments, options);
  }

 private:
  TempDir bin_;
};

TEST(Previews, AnyConverterTakingTheArgumentsWillDo) {
  FakeConverter converter;
  TempDir dir;
  makePhoto(dir / "a b.jpg");
  auto result = converter.run({"debug=1", "-thumbs", dir.path().string()});
  ASSERT_EQ(0, result.status) << result.err;
  EXPECT_NE(std::string::npos,
            result.err.find("Using ImageMagick " + converter.path() + "/convert\n"));
  // The version query's output is no part of the program's own.
  EXPECT_EQ("", result.out);
  // Bare names, run in the album directory; an exit status that is no success still
  // registers the copy it wrote.
  EXPECT_EQ(dir.path().string() + "|-strip -geometry 100x a b.jpg thumb_a b.jpg\n" +
                dir.path().string() + "|-strip -geometry 800x a b.jpg lores_a b.jpg\n",
            readFile(converter.calls()));
  Album album = readCatalogue(readFile(dir / "photocatalogue.js"));
  EXPECT_EQ("thumb_a b.jpg", album.photos.find("a b.jpg")->get("thumb"));
  EXPECT_EQ("lores_a b.jpg", album.photos.find("a b.jpg")->get("lores"));
  EXPECT_EQ(1u, countOf(result.err, "Making fresh thumb " + (dir / "thumb_a b.jpg") + "\n"));
}

TEST(Previews, AStaleCopyTheConverterLeftAsItWasIsNoCopy) {
  FakeConverter converter(false);
  TempDir dir;
  makePhoto(dir / "a.jpg");
  writeFile(dir / "thumb_a.jpg", "old");
  setModificationTime(dir / "thumb_a.jpg", modificationTime(dir / "a.jpg") - 100);
  auto result = converter.run({"-thumbs", dir.path().string()});
  EXPECT_EQ(2, result.status);
  EXPECT_NE(
      std::string::npos,
      result.err.find("Caught exception ProgramError(\"Cannot create thumbnail. (Error 3)\")"))
      << result.err;
  EXPECT_EQ("old", readFile(dir / "thumb_a.jpg"));
}

TEST(Previews, WithoutImageMagickFreshCopiesStillCount) {
  TempDir dir;
  makePhoto(dir / "a.jpg");
  writeFile(dir / "thumb_a.jpg", "t");
  writeFile(dir / "lores_a.jpg", "l");
  // No converter anywhere on PATH (and none in the working directory).
  vl::testing::RunOptions noConverter;
  noConverter.workingDirectory = dir.path().string();
  noConverter.extraEnvironment = {"PATH=/nonexistent"};
  auto result = runVistrelo({"-thumbs", dir.path().string()}, noConverter);
  ASSERT_EQ(0, result.status) << result.err;
  EXPECT_NE(std::string::npos, result.err.find("Without ImageMagick\n"));
  Album album = readCatalogue(readFile(dir / "photocatalogue.js"));
  EXPECT_EQ("thumb_a.jpg", album.photos.find("a.jpg")->get("thumb"));
  EXPECT_EQ("lores_a.jpg", album.photos.find("a.jpg")->get("lores"));

  makePhoto(dir / "b.jpg");
  result = runVistrelo({"-thumbs", dir.path().string()}, noConverter);
  EXPECT_EQ(2, result.status);
  EXPECT_NE(std::string::npos,
            result.err.find("Caught exception ProgramError(\"You cannot create thumbnails because "
                            "we cannot run ImageMagick from the command line\")"))
      << result.err;
  // The catalogue alone still works.
  result = runVistrelo({"-catalogue", dir.path().string()}, noConverter);
  EXPECT_EQ(0, result.status) << result.err;
}

}  // namespace
}  // namespace vl
