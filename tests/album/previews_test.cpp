/*
 * Checks how the two smaller copies of a photo, a "thumb_" file 100 pixels wide and a "lores_"
 * file 800 pixels wide, are judged fresh, made and entered in the photo's record. Some tests call
 * makePreviews and touchPreviews on a temporary folder, while others run the whole program and
 * then read its log, its photocatalogue.js and the files it left. Freshness compares modification
 * times, so the tests set these times themselves instead of waiting. FakeConverter replaces
 * ImageMagick where the exact calls or a failing exit matter, and SmallFileSystem provides a disk
 * that can be filled. The PreviewMemory tests cover the reading of JPEG frame headers and the
 * memory estimate built on them.
 */
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <set>

#include "album/album.h"
#include "album/catalogue.h"
#include "album/previews.h"
#include "album_test_support.h"
#include "base/errors.h"
#include "base/paths.h"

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

// The half second lets a case move a copy by a fraction and stay within the same whole second.
constexpr double photoTime = 1500000000.5;

TEST(Previews, RegisteredOnlyWhileFresh) {
  struct Case {
    const char* name;
    double thumbAge;  // seconds after the photo; NAN when the file is missing
    double loresAge;
    bool thumb;
    bool lores;
  };
  // A copy is fresh from the photo's own time onwards, and each copy is judged alone. The age of
  // -0.25 puts the copy at .25 and the photo at .5 of the same second, so comparing whole seconds
  // would wrongly call it fresh.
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
    // The record starts with values from an earlier run. They must be cleared when a copy is stale
    // or missing, or the catalogue would go on naming it.
    PhotoRecord record;
    record.set("thumb", "left over");
    record.set("thumbsize", "1");
    record.set("lores", "left over");
    record.set("loressize", "1");
    makePreviews(record, dir.path().string(), "p.jpg", false);
    EXPECT_EQ(c.thumb ? "thumb_p.jpg" : std::optional<std::string>(), record.get("thumb"))
        << c.name;
    // The sizes are the byte counts of the files written above, held as text: "1234" gives 4 and
    // "123456" gives 6.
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
  // The photo was written just now and the copy is dated years back, so it is stale until it is
  // touched.
  setModificationTime(dir / "thumb_p.jpg", photoTime - 10);
  touchPreviews(dir.path().string(), "p.jpg");
  EXPECT_GE(modificationTime(dir / "thumb_p.jpg"), modificationTime(dir / "p.jpg"));
  // Touching renews copies that exist and creates none.
  EXPECT_FALSE(fs::exists(dir / "lores_p.jpg"));
  PhotoRecord record;
  makePreviews(record, dir.path().string(), "p.jpg", false);
  // The touched copy is now accepted without being made again.
  EXPECT_EQ("thumb_p.jpg", record.get("thumb"));
}

TEST(Previews, MadeByImageMagickAtTheirWidthsWithoutMetadata) {
  ASSERT_TRUE(imageMagickFound());
  ScratchInstallation installation{0};
  TempDir dir;
  // Only the width is fixed, not the longer side: the photo 300 wide and 1000 high also gets
  // copies 100 and 800 wide, the second one enlarged.
  makePhoto(dir / "wide.jpg", 1200, 900);
  makePhoto(dir / "tall.jpg", 300, 1000);
  // The tags give the wide photo EXIF and XMP, without which finding none in its copies would
  // prove nothing.
  auto tagged = runVistrelo({"-Latitude=", "10", "-Description=", "tagged", dir / "wide.jpg"});
  ASSERT_EQ(0, tagged.status) << tagged.err;
  auto cleanups = std::make_unique<CleanupScope>();
  makeAlbumThumbnails(*cleanups, dir.path().string());
  auto identified =
      vl::testing::run({"identify", "-format", "%f %w [%[exif:*]]\n", dir / "thumb_wide.jpg",
                        dir / "lores_wide.jpg", dir / "thumb_tall.jpg", dir / "lores_tall.jpg"});
  ASSERT_EQ(0, identified.status) << identified.err;
  // Empty brackets mean that identify found no EXIF entry in that copy.
  EXPECT_EQ((std::vector<std::string>{"thumb_wide.jpg 100 []", "lores_wide.jpg 800 []",
                                      "thumb_tall.jpg 100 []", "lores_tall.jpg 800 []"}),
            linesOf(identified.out));
  // Nothing of the photo's metadata is left (the photo itself has EXIF and XMP).
  auto metadataOf = [](const std::string& path) {
    return vl::testing::run({"exiftool", "-q", "-q", "-s", "-EXIF:all", "-XMP:all", path}).out;
  };
  // The photo itself must yield some output, which shows that an empty answer for the copies means
  // no metadata and not a failed exiftool.
  EXPECT_NE("", metadataOf(dir / "wide.jpg"));
  EXPECT_EQ("", metadataOf(dir / "thumb_wide.jpg"));
  EXPECT_EQ("", metadataOf(dir / "lores_wide.jpg"));
  Album album = readCatalogue(readFile(dir / "photocatalogue.js"));
  const PhotoRecord& wide = *album.photos.find("wide.jpg");
  EXPECT_EQ("lores_wide.jpg", wide.get("lores"));
  // The record holds the copy's size in bytes as text, taken from the finished file.
  EXPECT_EQ(std::to_string(fileSize(dir / "lores_wide.jpg")), wide.get("loressize"));
  EXPECT_EQ("10.00000", wide.get("Latitude"));
}

// A converter of our own on PATH: it answers the version query, records each call and its
// working directory, copies the photo (unless told to write nothing) and exits with
// `status`.
class FakeConverter {
 public:
  explicit FakeConverter(bool writes = true, int status = 0) {
    fs::create_directory(bin_ / "bin");
    // A call looks like "-strip -geometry 100x photo copy", so the fourth argument is the photo
    // and the fifth is the copy. The version query exits before the line that records calls, which
    // keeps it out of the list.
    std::string script =
        "#!/bin/sh\n"
        "if [ \"$1\" = -version ]; then echo 'Fake converter 1.0'; exit 0; fi\n"
        "echo \"$PWD|$*\" >> " +
        calls() + "\n" + (writes ? "cp \"$4\" \"$5\"\n" : "") + "exit " + std::to_string(status) +
        "\n";
    // The search along PATH needs an executable file, so the script gets its mode right after it
    // is written.
    writeFile(bin_ / "bin/convert", script);
    ::chmod((bin_ / "bin/convert").c_str(), 0755);
  }
  std::string path() const { return bin_ / "bin"; }
  std::string calls() const { return bin_ / "calls"; }
  // The script's folder stands first on PATH and so wins over an installed convert. The system
  // folders stay behind it because the script itself needs cp.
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
  // Bare names, run in the album directory.
  EXPECT_EQ(dir.path().string() + "|-strip -geometry 100x a b.jpg thumb_a b.jpg\n" +
                dir.path().string() + "|-strip -geometry 800x a b.jpg lores_a b.jpg\n",
            readFile(converter.calls()));
  Album album = readCatalogue(readFile(dir / "photocatalogue.js"));
  EXPECT_EQ("thumb_a b.jpg", album.photos.find("a b.jpg")->get("thumb"));
  EXPECT_EQ("lores_a b.jpg", album.photos.find("a b.jpg")->get("lores"));
  EXPECT_EQ(1u, countOf(result.err, "Making fresh thumb " + (dir / "thumb_a b.jpg") + "\n"));
}

TEST(Previews, OnlyAConverterThatSucceedsMakesACopy) {
  struct Case {
    bool writes;
    int status;
    const char* failure;
  } cases[] = {
      {true, 3, "Error 3"},  // half a picture, perhaps: what it wrote is no copy
      {false, 3, "Error 3"},
      {false, 0, "nothing written"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failure + std::string(c.writes ? ", written" : ""));
    FakeConverter converter(c.writes, c.status);
    TempDir dir;
    makePhoto(dir / "a.jpg");
    writeFile(dir / "thumb_a.jpg", "old");
    // The old thumbnail is dated 100 seconds before the photo, so it is stale and the run has to
    // try to replace it.
    setModificationTime(dir / "thumb_a.jpg", modificationTime(dir / "a.jpg") - 100);
    auto result = converter.run({"-thumbs", dir.path().string()});
    EXPECT_NE(std::string::npos,
              result.err.find("Cannot make the previews of " + (dir / "a.jpg") +
                              ": ProgramError(\"Cannot create thumbnail. (" + c.failure + ")\")"))
        << result.err;
    // The stale thumbnail goes as well: after a failure there is neither an old copy nor a partial
    // new one.
    EXPECT_FALSE(fs::exists(dir / "thumb_a.jpg"));
    EXPECT_FALSE(fs::exists(dir / "lores_a.jpg"));
    Album album = readCatalogue(readFile(dir / "photocatalogue.js"));
    // The photo keeps its place in the catalogue, just without the attributes of a copy.
    EXPECT_FALSE(album.photos.find("a.jpg")->has("thumbsize"));
  }
}

// The files of a folder, by name.
std::set<std::string> filesOf(const std::string& directory) {
  // The folder is listed in no fixed order, and the set makes two listings comparable. Subfolders
  // such as "lib" count as one name and are not entered.
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

TEST(Previews, NamesReachImageMagickAsNames) {
  ASSERT_TRUE(imageMagickFound());
  TempDir dir;
  // Each photo has a height of its own, so that a copy shows which photo it came from.
  const std::vector<std::string> names{"x%d.jpg",  "x0.jpg",       "*.jpg",     "?.jpg",
                                       "[ab].jpg", "a.jpg",        "-dash.jpg", "+plus.jpg",
                                       "@at.jpg",  "a b;$(x).jpg", "x[0].jpg",  "jpg:x.jpg"};
  std::map<std::string, int> heights;
  for (std::size_t i = 0; i < names.size(); ++i) {
    // The twelve heights run from 40 to 128 in steps of 8, so no two photos share one.
    int height = 40 + 8 * static_cast<int>(i);
    // The photo is made under a plain name and renamed afterwards, so the odd name first meets a
    // converter in the run under test.
    makePhoto(dir / "source.jpg", 200, height);
    fs::rename(dir / "source.jpg", dir / names[i]);
    heights[names[i]] = height;
  }
  auto result = runVistrelo({"debug=3", "-thumbs", dir.path().string()});
  ASSERT_EQ(0, result.status) << result.err;
  std::set<std::string> expected{"photocatalogue.js", "gallery.html", "lib", "cgi"};
  // identify is given each copy on its standard input: it would misread the names too.
  auto sizeOf = [](const std::string& path) {
    vl::testing::RunOptions options;
    options.input = readFile(path);
    return vl::testing::run({"identify", "-format", "%w %h", "jpg:-"}, options).out;
  };
  for (const auto& name : names) {
    expected.insert({name, "thumb_" + name, "lores_" + name});
    // A width of 200 becomes 100, so the height is halved, with the added 100 rounding the
    // division: 48 gives 4900 / 200 = 24.
    EXPECT_EQ("100 " + std::to_string((heights[name] * 100 + 100) / 200),
              sizeOf(dir / ("thumb_" + name)))
        << name;
    // Going from 200 to 800 multiplies the height by four, so 40 becomes 160.
    EXPECT_EQ("800 " + std::to_string(heights[name] * 4), sizeOf(dir / ("lores_" + name))) << name;
  }
  // Nothing else was written.
  EXPECT_EQ(expected, filesOf(dir.path().string()));
  // Both copies of a photo come from one decode, made with the larger copy's size hint.
  EXPECT_EQ(names.size(), countOf(result.err, "jpeg:size="));
  // This count equals the count of all size hints above, so each hint in the log is the 800 one
  // and no photo was decoded a second time for its thumbnail.
  EXPECT_EQ(names.size(), countOf(result.err, "jpeg:size=800x1"));
  // Each converter is held to its share of memory.
  EXPECT_EQ(names.size(), countOf(result.err, "-limit, memory, "));
  EXPECT_EQ(names.size(), countOf(result.err, "-limit, map, "));
}

TEST(Previews, OnlyTheMissingCopyIsMadeAndFromItsOwnSizeHint) {
  ASSERT_TRUE(imageMagickFound());
  TempDir dir;
  makePhoto(dir / "p.jpg", 1600, 1200);
  auto first = runVistrelo({"-thumbs", dir.path().string()});
  ASSERT_EQ(0, first.status) << first.err;
  std::string lores = readFile(dir / "lores_p.jpg");
  // Only the thumbnail is missing now, while the larger copy is still fresh.
  fs::remove(dir / "thumb_p.jpg");
  auto second = runVistrelo({"debug=3", "-thumbs", dir.path().string()});
  ASSERT_EQ(0, second.status) << second.err;
  EXPECT_EQ(1u, countOf(second.err, "jpeg:size="));
  // The single hint is for 100 pixels, so the missing thumbnail is decoded for its own width and
  // not for the 800 of the copy that is already there.
  EXPECT_EQ(1u, countOf(second.err, "jpeg:size=100x1"));
  EXPECT_EQ(1u, countOf(second.err, "Making fresh thumb "));
  // The bytes are unchanged, so the fresh copy was not written again.
  EXPECT_EQ(lores, readFile(dir / "lores_p.jpg"));
  auto identified = vl::testing::run({"identify", "-format", "%w %h", dir / "thumb_p.jpg"});
  // The photo of 1600 by 1200 keeps its proportions: 1200 * 100 / 1600 = 75.
  EXPECT_EQ("100 75", identified.out);
}

// What must stay the same in a file that a link points to. The comparison includes the time, so
// rewriting the same bytes or a mere touch is noticed too.
struct FileState {
  bool isLink = false;
  std::string content;
  double modified = 0;
  bool operator==(const FileState&) const = default;
};

FileState stateOf(const std::string& path) {
  struct stat status;
  // A missing entry gives the default state. lstat looks at the entry itself, so a link is
  // reported as a link, with no content.
  if (::lstat(path.c_str(), &status) != 0) return {};
  return {S_ISLNK(status.st_mode), S_ISREG(status.st_mode) ? readFile(path) : "",
          modificationTime(path)};
}

TEST(Previews, APlantedLinkIsReplacedNeverWrittenThrough) {
  TempDir outside, dir;
  makePhoto(dir / "p.jpg", 200, 100);
  double photo = modificationTime(dir / "p.jpg");
  // One link to an older file (a stale copy) and one to a newer one (it would look fresh).
  writeFile(outside / "older", "keep me");
  // The two ages lead down different paths: the older file looks like a copy to be remade, and the
  // newer one like a copy that could be accepted as it is.
  setModificationTime(outside / "older", photo - 100);
  writeFile(outside / "newer", "keep me too");
  setModificationTime(outside / "newer", photo + 100);
  fs::create_symlink(outside / "older", dir / "thumb_p.jpg");
  fs::create_symlink(outside / "newer", dir / "lores_p.jpg");
  // The states are taken before the run, once the contents and times are final.
  FileState older = stateOf(outside / "older"), newer = stateOf(outside / "newer");

  auto result = runVistrelo({"-thumbs", dir.path().string()});
  ASSERT_EQ(0, result.status) << result.err;
  EXPECT_EQ(older, stateOf(outside / "older"));
  EXPECT_EQ(newer, stateOf(outside / "newer"));
  // Both links have become real files, including the one whose target looked fresh.
  EXPECT_FALSE(fs::is_symlink(dir / "thumb_p.jpg"));
  EXPECT_FALSE(fs::is_symlink(dir / "lores_p.jpg"));
  auto identified =
      vl::testing::run({"identify", "-format", "%w\n", dir / "thumb_p.jpg", dir / "lores_p.jpg"});
  EXPECT_EQ("100\n800\n", identified.out);

  // Touching a photo's copies touches only copies of its own.
  fs::remove(dir / "thumb_p.jpg");
  // The target is older than the photo, so a touch that followed the link would change its time
  // and show up in the comparison.
  fs::create_symlink(outside / "older", dir / "thumb_p.jpg");
  touchPreviews(dir.path().string(), "p.jpg");
  EXPECT_EQ(older, stateOf(outside / "older"));
}

TEST(Previews, APhotoImageMagickCannotDecodeLeavesNoCopy) {
  ASSERT_TRUE(imageMagickFound());
  TempDir dir;
  makePhoto(dir / "good.jpg");
  writeFile(dir / "empty.jpg", "");
  // The "png:" prefix sets the format in spite of the file name, which gives a valid picture that
  // is not a JPEG.
  auto png = vl::testing::run({"convert", "-size", "40x30", "xc:red", "png:" + (dir / "png.jpg")});
  ASSERT_EQ(0, png.status);
  // The first 200 bytes keep the start of a real JPEG but not its whole picture.
  writeFile(dir / "cut.jpg", readFile(dir / "good.jpg").substr(0, 200));
  // The same record serves all four photos, so anything a failed attempt entered would still be
  // seen in the next checks.
  PhotoRecord record;
  for (const char* photo : {"empty.jpg", "png.jpg", "cut.jpg"}) {
    EXPECT_THROW(makePreviews(record, dir.path().string(), photo, true), ProgramError) << photo;
    EXPECT_FALSE(record.has("thumb")) << photo;
    EXPECT_FALSE(record.has("lores")) << photo;
  }
  // After three failures the same record and folder still take a good photo's copies.
  makePreviews(record, dir.path().string(), "good.jpg", true);
  EXPECT_EQ("thumb_good.jpg", record.get("thumb"));
  // Only the good photo's copies, and no temporary file left behind.
  EXPECT_EQ((std::set<std::string>{"good.jpg", "thumb_good.jpg", "lores_good.jpg", "empty.jpg",
                                   "png.jpg", "cut.jpg"}),
            filesOf(dir.path().string()));
}

// A small file system of its own, mounted while it lives (only root can).
class SmallFileSystem {
 public:
  explicit SmallFileSystem(const std::string& size) {
    // Without root nothing is mounted and mounted() stays false, which lets the test skip itself.
    if (::geteuid() != 0) return;
    auto mounted =
        vl::testing::run({"mount", "-t", "tmpfs", "-o", "size=" + size, "tmpfs", dir_ / ""});
    mounted_ = mounted.status == 0;
  }
  // The destructor's body runs before the members are destroyed, so the file system is unmounted
  // before TempDir removes the folder beneath it.
  ~SmallFileSystem() {
    if (mounted_) vl::testing::run({"umount", dir_ / ""});
  }
  // A copy would unmount the same folder a second time, so copying is ruled out.
  SmallFileSystem(const SmallFileSystem&) = delete;
  SmallFileSystem& operator=(const SmallFileSystem&) = delete;
  bool mounted() const { return mounted_; }
  std::string path() const { return dir_.path().string(); }

 private:
  TempDir dir_;
  bool mounted_ = false;
};

TEST(Previews, AFullDiskLeavesNoEmptyCopy) {
  SmallFileSystem disk("4m");
  if (!disk.mounted()) GTEST_SKIP() << "needs root to mount a small file system";
  std::string album = disk.path();
  // The plasma picture is rich in detail and compresses poorly, which makes the larger copy too
  // big for the room left below. The fixed seed repeats the same picture in each run.
  auto made = vl::testing::run({"convert", "-seed", "3", "-size", "1600x1200", "plasma:fractal",
                                "-quality", "90", album + "/p.jpg"});
  ASSERT_EQ(0, made.status) << made.err;
  // Room for the catalogue and the support files, not for the 800-pixel copy.
  struct statvfs space;
  ASSERT_EQ(0, ::statvfs(album.c_str(), &space));
  // The free blocks times the block size give the bytes left. The product is formed in 64 bits.
  std::uint64_t room = std::uint64_t{space.f_bavail} * space.f_frsize;
  // The room is unsigned, so without this check a disk with less than 48 KiB free would make the
  // subtraction below wrap to a huge length.
  ASSERT_GT(room, 48u * 1024);
  writeFile(album + "/filler", std::string(room - 48 * 1024, 'x'));

  auto result = runVistrelo({"-thumbs", album});
  EXPECT_NE(std::string::npos, result.err.find("Cannot make the previews of " + album + "/p.jpg"))
      << result.err;
  // Both copies come from the one failed run: neither is kept, nor any temporary file.
  EXPECT_EQ(
      (std::set<std::string>{"p.jpg", "filler", "photocatalogue.js", "gallery.html", "lib", "cgi"}),
      filesOf(album));
  Album read = readCatalogue(readFile(album + "/photocatalogue.js"));
  // The failed copies are missing from the record as well, so the catalogue doesn't offer files
  // that are not there.
  EXPECT_FALSE(read.photos.find("p.jpg")->has("thumbsize"));
  EXPECT_FALSE(read.photos.find("p.jpg")->has("loressize"));
  // With room again, the next run makes the missing copy.
  fs::remove(album + "/filler");
  result = runVistrelo({"-thumbs", album});
  EXPECT_EQ(0, result.status) << result.err;
  EXPECT_GT(fileSize(album + "/lores_p.jpg"), 0);
}

TEST(PreviewMemory, FrameHeadersOfRealPhotos) {
  TempDir dir;
  struct Case {
    std::vector<std::string> options;
    JpegFrame frame;
  };
  // The last number is the decoder's coefficients for each pixel, in eighths. A component at full
  // size counts 8: 4:2:0 has one such component and two at a quarter, 8 + 2 + 2 = 12. In the same
  // way 4:2:2 gives 8 + 4 + 4 = 16, 4:4:4 gives 24 and gray gives 8.
  const Case cases[] = {
      {{"-sampling-factor", "4:2:0"}, {320, 200, false, 12}},
      {{"-sampling-factor", "4:4:4", "-interlace", "JPEG"}, {320, 200, true, 24}},
      {{"-colorspace", "Gray"}, {320, 200, false, 8}},
      {{"-sampling-factor", "4:2:2", "-interlace", "JPEG"}, {320, 200, true, 16}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> convert{"convert", "-size", "320x200", "gradient:red-blue"};
    convert.insert(convert.end(), c.options.begin(), c.options.end());
    convert.push_back(dir / "p.jpg");
    ASSERT_EQ(0, vl::testing::run(convert).status);
    // An EXIF block stands before the frame, as in camera photos.
    ASSERT_EQ(0, runVistrelo({"-Latitude=", "1", dir / "p.jpg"}).status);
    std::string bytes = readFile(dir / "p.jpg");
    auto frame = readJpegFrame(bytes);
    ASSERT_TRUE(frame) << c.options[1];
    EXPECT_EQ(c.frame.width, frame->width);
    EXPECT_EQ(c.frame.height, frame->height);
    EXPECT_EQ(c.frame.progressive, frame->progressive) << c.options[1];
    EXPECT_EQ(c.frame.coefficientEighths, frame->coefficientEighths) << c.options[1];
    // A head cut before the frame says nothing.
    auto frameStart = bytes.find("\xFF\xC0");
    // A baseline frame begins with FF C0 and a progressive one with FF C2, and the cases hold both
    // kinds.
    if (frameStart == std::string::npos) frameStart = bytes.find("\xFF\xC2");
    // Six bytes take in the marker, the length, the precision and the first half of the height, so
    // the size can't be known yet.
    EXPECT_FALSE(readJpegFrame(std::string_view(bytes).substr(0, frameStart + 6)));
  }
  EXPECT_FALSE(readJpegFrame("GIF89a"));
  EXPECT_FALSE(readJpegFrame(""));
}

TEST(PreviewMemory, LargeProgressivePhotosNeedTheirCoefficients) {
  // A camera photo decodes at a quarter of its width for the 800-pixel copy.
  std::uint64_t camera = previewMemoryNeed({4000, 3000, false, 12}, 800);
  // A quarter of 4000 is 1000, still wide enough for 800, while an eighth would be 500 and too
  // narrow.
  EXPECT_LT(camera, 64u << 20);
  // A 20000 x 20000 progressive photo holds 1.2 GB of coefficients in its decoder.
  std::uint64_t huge = previewMemoryNeed({20000, 20000, true, 12}, 800);
  // The photo has 400 million pixels at 12 / 8 coefficients of two bytes each, which makes 1.2
  // billion bytes. The bound is 1200 MiB, or about 1.26 billion, so the estimate has to count more
  // than the coefficients.
  EXPECT_GT(huge, 1200u << 20);
  // Doubling the coefficients outweighs the much smaller copy, because a progressive photo's
  // coefficients are held whole whatever the width asked for.
  EXPECT_GT(previewMemoryNeed({20000, 20000, true, 24}, 100), huge);
  // A photo narrower than the copy is decoded whole.
  EXPECT_GT(previewMemoryNeed({400, 300, false, 12}, 800), 400u * 300 * 8);
}

TEST(Previews, WithoutImageMagickFreshCopiesStillCount) {
  TempDir dir;
  makePhoto(dir / "a.jpg");
  // The copies are written after the photo, so they are fresh although their contents are no
  // pictures.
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
  // The new photo has no copies, so this time a converter is really needed and the run ends with
  // status 2.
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
