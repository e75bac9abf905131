// The folder browser's listing, and the progress of running album work.
#include <gtest/gtest.h>
#include <filesystem>
#include <set>
#include <thread>

#include "album/album.h"
#include "album/album_test_support.h"
#include "album/folders.h"
#include "album/previews.h"
#include "base/cleanup_scope.h"
#include "base/errors.h"

namespace vl {
namespace {

namespace fs = std::filesystem;
using vl::testing::makePhoto;
using vl::testing::ScratchInstallation;
using vl::testing::TempDir;
using vl::testing::writeFile;

TEST(Folders, ListsSubFoldersWithWhatTheyHold) {
  TempDir dir;
  fs::create_directories(dir.path() / "trip" / "day 1");
  makePhoto(dir / "trip/p.JPG");
  fs::create_directories(dir.path() / "album");
  writeFile(dir / "album/photocatalogue.js", "");
  fs::create_directories(dir.path() / "previews only");
  // The expected list below shows this folder without " photos", so a thumb_ file alone must not
  // count as a photo.
  writeFile(dir / "previews only/thumb_a.jpg", "");
  fs::create_directories(dir.path() / ".hidden");
  // This file lies in the listed folder itself and is what makes listing.hasPhotos true; being
  // empty does not matter.
  writeFile(dir / "notes.jpg", "");
  // A link to a folder is listed under its own name with what its target holds, while the dangling
  // link and .hidden must not appear at all.
  fs::create_directory_symlink(dir.path() / "trip", dir.path() / "link to trip");
  fs::create_symlink(dir.path() / "nowhere", dir.path() / "dangling");

  // Any spelling of the folder gives its resolved path.
  FolderListing listing = listFolders(dir / "trip/..");
  EXPECT_EQ(fs::canonical(dir.path()).string(), listing.folder);
  EXPECT_EQ(fs::canonical(dir.path()).parent_path().string(), listing.parent);
  EXPECT_TRUE(listing.hasPhotos);
  EXPECT_FALSE(listing.hasCatalogue);
  std::vector<std::string> seen;
  for (const auto& entry : listing.folders) {
    seen.push_back(entry.name + (entry.hasPhotos ? " photos" : "") +
                   (entry.hasCatalogue ? " catalogue" : ""));
  }
  // The vector comparison also fixes the order, here by name, and shows that a catalogue file does
  // not make its folder count as holding photos.
  EXPECT_EQ((std::vector<std::string>{"album catalogue", "link to trip photos", "previews only",
                                      "trip photos"}),
            seen);

  // The root has no parent, which the listing reports as an empty string.
  EXPECT_EQ("", listFolders("/").parent);
  EXPECT_EQ("/", listFolders("/tmp").parent);
  EXPECT_FALSE(listFolders("").folder.empty());
}

TEST(Folders, AFolderThatCannotBeListedIsRefused) {
  TempDir dir;
  writeFile(dir / "file", "");
  // One path does not exist and the other is a plain file; both must fail with the same message,
  // which repeats the path as it was given.
  for (const std::string& bad : {dir / "missing", dir / "file"}) {
    try {
      listFolders(bad);
      ADD_FAILURE() << bad;
    } catch (const ProgramError& error) {
      EXPECT_EQ("Cannot open local directory " + bad, error.message());
    }
  }
}

TEST(Previews, ProgressOfTheRunningWorkIsKnownWhileItRuns) {
  ScratchInstallation installation{0};
  TempDir dir;
  for (int i = 0; i < 6; ++i) makePhoto(dir / ("p" + std::to_string(i) + ".jpg"), 900, 700);
  EXPECT_FALSE(albumProgress(dir.path().string()));
  std::atomic<bool> finished{false};
  // The main thread polls while this one works, so the flag they share is atomic. Checks before
  // the join must not leave the test early: destroying a joinable std::thread ends the whole
  // program.
  std::thread work([&] {
    CleanupScope scope;
    makeAlbumThumbnails(scope, dir.path().string());
    finished = true;
  });
  std::set<std::string> stages;
  std::string lastStage;
  std::size_t lastDone = 0;
  while (!finished) {
    // Another spelling of the same folder finds the same work.
    if (auto progress = albumProgress(dir / "./")) {
      // Progress can exist before its stage has a name; such a sample is skipped, and the next
      // poll follows without the pause.
      if (progress->stage.empty()) continue;
      stages.insert(progress->stage);
      EXPECT_LE(progress->done, progress->total);
      EXPECT_EQ(6u, progress->total);
      // The photos are read first, then their copies made; within a stage the count grows.
      if (progress->stage == lastStage) {
        // Counts are compared only within one stage, because a new stage may start again from a
        // lower number.
        EXPECT_GE(progress->done, lastDone);
      }
      // Once "previews" has been seen, no later sample may name another stage.
      if (lastStage == "previews") {
        EXPECT_EQ("previews", progress->stage);
      }
      lastStage = progress->stage;
      lastDone = progress->done;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The flag is set while scope is still alive in the thread, so only the join ensures that its
  // destructor has run before the last check for progress.
  work.join();
  // This needs at least one poll to fall within the previews stage.
  EXPECT_TRUE(stages.count("previews"));
  EXPECT_FALSE(albumProgress(dir.path().string()));
}

}  // namespace
}  // namespace vl
