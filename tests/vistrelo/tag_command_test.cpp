// The command line's tag driver, through the real program.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <random>
#include <thread>

#include "fixtures.h"
#include "support/program_copy.h"
#include "support/test_support.h"

namespace vl::testing {
namespace {

struct Photo {
  std::string path;
  struct stat facts;
};

struct stat factsOf(const std::string& path) {
  struct stat facts {};
  ::stat(path.c_str(), &facts);
  return facts;
}

TEST(TagCommand, ShowsAndSetsThroughTheProgram) {
  TempDir dir;
  writeFile(dir / "a.jpg", jpegWith({segment(0xE0, "JFIF")}));
  writeFile(dir / "b.jpg", jpegWith({segment(0xE0, "JFIF")}));
  // Showing on a bare photo: four lines with empty values; the file is not written.
  const auto before = factsOf(dir / "a.jpg");
  auto shown = runVistrelo({"-Description", "-Latitude", "-Longitude", "-Date", dir / "a.jpg"});
  EXPECT_EQ(shown.status, 0) << shown.err;
  EXPECT_EQ(shown.out, "Description     : \nLatitude    : \nLongitude    : \nDate        : \n");
  EXPECT_EQ(factsOf(dir / "a.jpg").st_ino, before.st_ino);
  EXPECT_EQ(factsOf(dir / "a.jpg").st_mtim.tv_nsec, before.st_mtim.tv_nsec);

  // Setting on two photos: each written once; a value shown is the one before the set.
  auto set = runVistrelo({"-Latitude", "-Latitude=", "45", "-Longitude=", "-33.5",
                          "-Date=", "2024:2:28 1:2:3", "-Description=", "A & B\r\nC", dir / "a.jpg",
                          dir / "b.jpg", "-Date+=", "0000:00:01 00:00:00"});
  EXPECT_EQ(set.status, 0) << set.err;
  EXPECT_EQ(set.out, "Latitude    : \nLatitude    : \n");
  for (const char* name : {"a.jpg", "b.jpg"}) {
    EXPECT_EQ(xmpPacketsOf(readFile(dir / name)).size(), 1u);
    auto shownAfter = runVistrelo({"-Description", "-Latitude", "-Longitude", "-Date", dir / name});
    EXPECT_EQ(shownAfter.out,
              "Description     : A &amp; B&#xD;C\nLatitude    : 45.\n"
              "Longitude    : -33.5\nDate        : 2024:02:29 01:02:03\n")  // a day on
        << name;
  }
  const auto packet = xmpPacketsOf(readFile(dir / "a.jpg")).at(0);
  EXPECT_NE(packet.find(">A &amp; B&#xD;C</rdf:li>"), std::string::npos);

  auto bad = runVistrelo({"-Date=", "2005:13:01", dir / "b.jpg"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.err.find("Bad date 2005:13:01"), std::string::npos);
}

TEST(TagCommand, RemovesThePlaceOfEachPhotoAndKeepsTheRest) {
  TempDir dir;
  for (const char* name : {"a.jpg", "b.jpg"}) {
    writeFile(dir / name, jpegWith({segment(0xE0, "JFIF")}));
    ASSERT_EQ(runVistrelo(
                  {"-Latitude=", "45", "-Longitude=", "6", "-Date=", "2024:2:28 1:2:3", dir / name})
                  .status,
              0);
  }
  auto removed = runVistrelo({"-RemovePlace", dir / "a.jpg", dir / "b.jpg"});
  EXPECT_EQ(removed.status, 0) << removed.err;
  for (const char* name : {"a.jpg", "b.jpg"}) {
    EXPECT_EQ(runVistrelo({"-Latitude", "-Longitude", "-Date", dir / name}).out,
              "Latitude    : \nLongitude    : \nDate        : 2024:02:28 01:02:03\n")
        << name;
  }
  // Set in the same run, the new place is what stays.
  EXPECT_EQ(
      runVistrelo({"-RemovePlace", "-Latitude=", "-1", "-Longitude=", "2", dir / "a.jpg"}).status,
      0);
  EXPECT_EQ(runVistrelo({"-Latitude", "-Longitude", dir / "a.jpg"}).out,
            "Latitude    : -1.\nLongitude    : 2.\n");
  EXPECT_EQ(runVistrelo({"-RemovePlace"}).err, "No photo to apply -RemovePlace to\n");
}

TEST(TagCommand, WritesThePlaceNamesOfEachPhotoAndSaysWhereThereAreNone) {
  if (!std::filesystem::exists(std::string(VISTRELO_SOURCE_DIR) + "/lib/vl_names_places.tsv")) {
    GTEST_SKIP() << "the build made no place names data (no node_modules)";
  }
  if (run({"exiftool", "-ver"}).status != 0) GTEST_SKIP() << "exiftool is not installed";
  TempDir dir;
  for (const char* name : {"town.jpg", "sea.jpg", "none.jpg"}) {
    writeFile(dir / name, jpegWith({segment(0xE0, "JFIF")}));
  }
  ASSERT_EQ(runVistrelo({"-Description=", "Kept", dir / "town.jpg"}).status, 0);
  ASSERT_EQ(runVistrelo({"-Latitude=", "30", "-Longitude=", "-40", dir / "sea.jpg"}).status, 0);
  const std::string seaBytes = readFile(dir / "sea.jpg");
  // A place set in the same run is the one named.
  auto named = runVistrelo(
      {"-Latitude=", "45.9237", "-Longitude=", "6.8694", "-PlaceNames", dir / "town.jpg"});
  EXPECT_EQ(named.status, 0) << named.err;
  EXPECT_EQ(named.out, "Place names : Chamonix-Mont-Blanc, Auvergne-Rhône-Alpes, France (FR)\n");
  auto others = runVistrelo({"-PlaceNames", dir / "none.jpg", dir / "sea.jpg"});
  EXPECT_EQ(others.status, 0) << others.err;
  EXPECT_EQ(others.out,
            "Place names : none written: the photo's place is at sea\n"
            "Place names : none written: the photo has no place\n");
  EXPECT_EQ(readFile(dir / "sea.jpg"), seaBytes);
  const auto read = run({"exiftool", "-s3", "-XMP-photoshop:City", "-XMP-photoshop:State",
                         "-XMP-photoshop:Country", "-XMP-iptcCore:CountryCode",
                         "-XMP-dc:Description", dir / "town.jpg"});
  EXPECT_EQ(read.out, "Chamonix-Mont-Blanc\nAuvergne-Rhône-Alpes\nFrance\nFR\nKept\n");
  EXPECT_EQ(runVistrelo({"-PlaceNames"}).err, "No photo to apply -PlaceNames to\n");
}

TEST(TagCommand, AShowingRunSharesThePhotoWithReadersAndWaitsForASave) {
  using namespace std::chrono_literals;
  TempDir dir;
  writeFile(dir / "a.jpg", jpegWith({segment(0xE0, "JFIF")}));
  const std::string photo = dir / "a.jpg";
  int held = ::open(photo.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  RunOptions quick;
  quick.timeoutSeconds = 10;

  // Another reader holds the photo: the run reads at once.
  ASSERT_EQ(0, ::flock(held, LOCK_SH));
  auto shown = runVistrelo({"-Latitude", photo}, quick);
  EXPECT_EQ(0, shown.status) << shown.err;
  EXPECT_EQ("Latitude    : \n", shown.out);

  // A save under way: the run waits for its end.
  ASSERT_EQ(0, ::flock(held, LOCK_EX));
  std::atomic<bool> finished{false};
  std::thread reader([&] {
    shown = runVistrelo({"-Latitude", photo}, quick);
    finished = true;
  });
  EXPECT_TRUE(waitForLockWaiter(photo));
  EXPECT_FALSE(finished);
  ::close(held);
  reader.join();
  EXPECT_EQ(0, shown.status) << shown.err;
}

TEST(TagCommand, EveryPhotoIsAttemptedAndEachFailureNamed) {
  // Twenty photos, each at its own latitude, with broken ones among them: the good ones are
  // all tagged, the output comes in the order of today (most recent first), each failure
  // names its photo, and the run ends with status 2.
  TempDir dir;
  std::vector<std::string> arguments = {"-Latitude", "-Latitude=", "7"};
  std::string expected;
  for (int i = 1; i <= 20; ++i) {
    const std::string name = dir / ("p" + std::to_string(i) + ".jpg");
    if (i % 7 == 0) {
      writeFile(name, "not a photo");
    } else {
      writeFile(name, jpegWith({segment(0xE0, "JFIF")}, std::string(200000, 's')));
      ASSERT_EQ(runVistrelo({"-Latitude=", std::to_string(i), name}).status, 0);
      expected = "Latitude    : " + std::to_string(i) + ".\n" + expected;
    }
    arguments.push_back(name);
  }
  auto result = runVistrelo(arguments);
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(result.out, expected);
  const std::string notJpeg =
      " failed: ProgramError(\"The file is not a JPEG photo (it has no SOI marker)\")\n";
  const std::string p14 = "Tagging " + dir / "p14.jpg" + notJpeg;
  const std::string p7 = "Tagging " + dir / "p7.jpg" + notJpeg;
  ASSERT_NE(result.err.find(p14), std::string::npos) << result.err;
  EXPECT_LT(result.err.find(p14), result.err.find(p7)) << "in the order of the photos";
  for (int i = 1; i <= 20; ++i) {
    if (i % 7 == 0) continue;
    EXPECT_EQ(runVistrelo({"-Latitude", dir / ("p" + std::to_string(i) + ".jpg")}).out,
              "Latitude    : 7.\n");
  }
}

std::vector<std::string> namesIn(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.push_back(entry.path().filename());
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(TagCommand, AKilledRunLeavesEveryPhotoWholeAndTheNextOneFinishesTheWork) {
  // Runs over thirty photos, killed at random moments while their saves are in flight: each
  // photo is as it was or as a whole save leaves it, never anything between. A run after
  // them saves every photo and leaves none of the killed runs' new copies behind.
  TempDir dir;
  const std::string old = jpegWith({segment(0xE0, "JFIF")}, std::string(3 << 20, 'o'));
  writeFile(dir / "model.jpg", old);
  ASSERT_EQ(runVistrelo({"-Latitude=", "48.5", dir / "model.jpg"}).status, 0);
  const std::string fresh = readFile(dir / "model.jpg");
  std::filesystem::remove(dir / "model.jpg");
  std::vector<std::string> arguments = {"-Latitude=", "48.5"}, names;
  for (int i = 0; i < 30; ++i) {
    names.push_back("p" + std::to_string(i) + ".jpg");
    arguments.push_back(dir / names.back());
  }
  std::sort(names.begin(), names.end());
  ProgramCopy copy(uniqueName("vistrelo"));
  std::mt19937 random(2024);
  int sawOld = 0, sawNew = 0;
  for (int trial = 0; trial < 10; ++trial) {
    for (const auto& name : names) writeFile(dir / name, old);
    std::vector<ino_t> written;
    for (const auto& name : names) written.push_back(factsOf(dir / name).st_ino);
    BackgroundRun killed(copy, arguments);
    // Half the kills come while the first saves write their copies, half once a save is
    // done and others are under way.
    if (trial % 2 == 1) {
      ASSERT_TRUE(waitUntil([&] {
        for (std::size_t i = 0; i < names.size(); ++i) {
          if (factsOf(dir / names[i]).st_ino != written[i]) return true;
        }
        return false;
      }));
    }
    ::usleep(static_cast<useconds_t>(random() % 30000));
    killed.stop(SIGKILL);
    for (const auto& name : names) {
      const std::string now = readFile(dir / name);
      ASSERT_TRUE(now == old || now == fresh)
          << "trial " << trial << ": " << name << " has " << now.size() << " bytes";
      (now == old ? sawOld : sawNew)++;
    }
  }

  EXPECT_GT(sawOld, 0) << "no save was interrupted";
  EXPECT_GT(sawNew, 0) << "no save completed";

  const auto finished = copy(arguments);
  EXPECT_EQ(finished.status, 0) << finished.err;
  for (const auto& name : names) EXPECT_TRUE(readFile(dir / name) == fresh) << name;
  EXPECT_EQ(namesIn(dir.path()), names);
}

TEST(TagCommand, APhotoInAFolderTheUserMayWriteButNotListIsSaved) {
  // The run's folders are flushed at its end; one this user cannot open for that is left to
  // the system, and the photo placed in it is no failure.
  const auto user = otherUserId();
  if (!user) GTEST_SKIP() << "needs root";
  TempDir dir;
  ::chmod(dir.path().c_str(), 0711);
  const std::string folder = dir / "drop", photo = dir / "drop/p.jpg";
  std::filesystem::create_directory(folder);
  writeFile(photo, jpegWith({segment(0xE0, "JFIF")}));
  ASSERT_EQ(::chown(folder.c_str(), *user, *user), 0);
  ASSERT_EQ(::chown(photo.c_str(), *user, *user), 0);
  ::chmod(folder.c_str(), 0300);
  const auto result = run(asUser(*user, {programPath(), "-Latitude=", "10", photo}));
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(runVistrelo({"-Latitude", photo}).out, "Latitude    : 10.\n");
}

TEST(TagCommand, IncrementsTheDateOfEachPhoto) {
  TempDir dir;
  for (const char* name : {"a.jpg", "b.jpg", "none.jpg"}) {
    writeFile(dir / name, jpegWith({segment(0xE0, "JFIF")}));
  }
  ASSERT_EQ(runVistrelo({"-Date=", "2020:12:31 23:00:00", dir / "a.jpg"}).status, 0);
  ASSERT_EQ(runVistrelo({"-Date=", "2021:03:01 00:10:00", dir / "b.jpg"}).status, 0);
  const std::string untouched = readFile(dir / "none.jpg");
  // Ninety minutes on, then a day back, as a camera clock is put right for a whole batch.
  auto later = runVistrelo(
      {"-Date+=", "0000:00:00 01:30:00", dir / "a.jpg", dir / "b.jpg", dir / "none.jpg"});
  EXPECT_EQ(later.status, 2);
  EXPECT_NE(later.err.find("Tagging " + dir / "none.jpg" +
                           " failed: ProgramError(\"The photo has no date to increment\")"),
            std::string::npos)
      << later.err;
  EXPECT_TRUE(readFile(dir / "none.jpg") == untouched) << "left as it was";
  auto earlier =
      runVistrelo({"-Date+=", "-0000:00:01 00:00:00", "-Date", dir / "a.jpg", dir / "b.jpg"});
  EXPECT_EQ(earlier.status, 0) << earlier.err;
  EXPECT_EQ(earlier.out, "Date        : 2021:03:01 01:40:00\nDate        : 2021:01:01 00:30:00\n");
  EXPECT_EQ(runVistrelo({"-Date", dir / "a.jpg", dir / "b.jpg"}).out,
            "Date        : 2021:02:28 01:40:00\nDate        : 2020:12:31 00:30:00\n");
  auto wrong = runVistrelo({"-Date+=", "an hour", dir / "a.jpg"});
  EXPECT_EQ(wrong.status, 2);
  EXPECT_NE(wrong.err.find("Bad date increment an hour"), std::string::npos);
}

/// exiftool's date and zone tags of a photo, "-" for each one it does not find.
std::string exiftoolDates(const std::string& path) {
  return run({"exiftool", "-s3", "-f", "-DateTimeOriginal", "-CreateDate", "-ModifyDate",
              "-OffsetTime", "-OffsetTimeOriginal", "-OffsetTimeDigitized", path})
      .out;
}

// Every step on a camera's photo (with a ModifyDate of its own) and on one without EXIF,
// read back as another tool reads it.
TEST(TagCommand, DatesGoWhereOtherToolsReadThem) {
  VL_REQUIRE_CORPUS();
  TempDir dir;
  const std::string camera = dir / "camera.jpg", bare = dir / "bare.jpg";
  writeFile(camera, readFile((*corpusDir() / "Canon_40D.jpg").string()));
  writeFile(bare, imageMagickJpeg(dir.path().string()));
  struct Step {
    std::vector<std::string> options;
    std::string camera, bare;  // exiftool's readings after the step
  } const steps[] = {
      {{"-Date=", "2021:06:15 10:20:30", "-TimeZone=", "+02:00"},
       "2021:06:15 10:20:30\n2021:06:15 10:20:30\n2008:07:31 10:38:11\n+02:00\n+02:00\n+02:00\n",
       "2021:06:15 10:20:30\n2021:06:15 10:20:30\n-\n+02:00\n+02:00\n+02:00\n"},
      // A camera clock put right: every date moves, the zone stays.
      {{"-Date+=", "0:0:0 1:30:0"},
       "2021:06:15 11:50:30\n2021:06:15 11:50:30\n2008:07:31 12:08:11\n+02:00\n+02:00\n+02:00\n",
       "2021:06:15 11:50:30\n2021:06:15 11:50:30\n-\n+02:00\n+02:00\n+02:00\n"},
      {{"-TimeZone=", "-05:30"},
       "2021:06:15 11:50:30\n2021:06:15 11:50:30\n2008:07:31 12:08:11\n-05:30\n-05:30\n-05:30\n",
       "2021:06:15 11:50:30\n2021:06:15 11:50:30\n-\n-05:30\n-05:30\n-05:30\n"},
      {{"-Date=", "", "-TimeZone=", ""}, "-\n-\n-\n-\n-\n-\n", "-\n-\n-\n-\n-\n-\n"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.options.at(0) + " " + step.options.at(1));
    std::vector<std::string> arguments = step.options;
    arguments.insert(arguments.end(), {camera, bare});
    auto result = runVistrelo(arguments);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(exiftoolDates(camera), step.camera);
    EXPECT_EQ(exiftoolDates(bare), step.bare);
    for (const auto& path : {camera, bare}) {
      EXPECT_EQ(run({"exiftool", "-validate", "-s3", path}).out, "OK\n") << path;
    }
  }
  EXPECT_EQ(runVistrelo({"-Date", camera}).out, "Date        : \n");
  auto wrong = runVistrelo({"-TimeZone=", "+15:00", camera});
  EXPECT_EQ(wrong.status, 2);
  EXPECT_NE(wrong.err.find("Bad time zone +15:00"), std::string::npos) << wrong.err;
}

}  // namespace
}  // namespace vl::testing
