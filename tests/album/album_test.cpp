/*
 * Runs the album code on real files in a temporary folder and checks what ends up in memory and in
 * the catalogue file. Most tests create photos, call getAlbum with or without a rescan, change
 * records, then parse photocatalogue.js again, because the table of kept albums and the file must
 * agree. Calling forgetAlbum drops the copy in memory, so the next call has to work from the file.
 * The last tests cover a write that fails midway and several threads updating one album.
 */
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <set>
#include <thread>

#include "album/album.h"
#include "album/catalogue.h"
#include "album_test_support.h"
#include "base/errors.h"
#include "base/paths.h"
#include "base/settings.h"

namespace vl {
namespace {

using vl::testing::CapturedLog;
using vl::testing::makePhoto;
using vl::testing::readFile;
using vl::testing::ScratchInstallation;
using vl::testing::setModificationTime;
using vl::testing::TempDir;
using vl::testing::writeFile;

// The result is a whole set, so a comparison fails on an unexpected extra attribute as well as on
// a missing one, whatever order the record keeps them in.
std::set<std::string> namesOf(const PhotoRecord& record) {
  std::set<std::string> names;
  for (const auto& [name, value] : record.attributes()) names.insert(name);
  return names;
}

// Only a ProgramError becomes text; an unrelated exception passes through and fails the test. The
// fallback text makes a call that wrongly succeeds show up as a readable mismatch.
std::string failureOf(const std::function<void()>& work) {
  try {
    work();
  } catch (const ProgramError& error) {
    return error.message();
  }
  return "no failure";
}

// Members are built from top to bottom, and the two path strings are derived from `dir`, so they
// must stay below it.
class AlbumTest : public ::testing::Test {
 protected:
  ScratchInstallation installation{0};
  TempDir dir;
  // Declared after `dir` and the installation, so it is destroyed before them and its cleanups run
  // while both still exist.
  std::unique_ptr<CleanupScope> cleanups = std::make_unique<CleanupScope>();
  std::string directory = dir.path().string();
  std::string catalogue = dir / "photocatalogue.js";
};

TEST(ListPhotos, KeepsJpegFilesThatAreNoPreviews) {
  TempDir dir;
  for (const char* name :
       {"IMG_1.JPG", "thumb_IMG_1.JPG", "lores_IMG_1.JPG", "Thumb_x.jpg", "a.jpeg", "b.png", ".jpg",
        "x.jpg.", "noext", "x.tar.JPEG", "c.JpG", "d.jpg.bak", "e.jpeg~"}) {
    // The files are empty, so the selection can rest on the names alone. The extension matches in
    // any case, but the preview prefix does not: "Thumb_x.jpg" stays while "thumb_IMG_1.JPG" goes.
    // A bare ".jpg" does not count as a photo.
    writeFile(dir / name, "");
  }
  std::filesystem::create_directory(dir / "folder.jpg.d");
  // The order is checked too: it is byte order, which puts the capitals of "IMG_1.JPG" and
  // "Thumb_x.jpg" before "a.jpeg".
  EXPECT_EQ((std::vector<std::string>{"IMG_1.JPG", "Thumb_x.jpg", "a.jpeg", "c.JpG", "x.tar.JPEG"}),
            listPhotos(dir.path().string()));
  std::string missing = dir / "missing";
  EXPECT_EQ("Cannot open local directory " + missing, failureOf([&] { listPhotos(missing); }));
}

TEST_F(AlbumTest, NewAlbumGetsRecordsWithoutTagsUntilRescanned) {
  makePhoto(dir / "a.jpg");
  makePhoto(dir / "b.jpg");
  // The photo holds a latitude before the album is first read, so its absence from the first
  // record shows that tags are not read without a rescan.
  auto tagged = vl::testing::runVistrelo({"-Latitude=", "45.5", dir / "a.jpg"});
  ASSERT_EQ(0, tagged.status) << tagged.err;
  // b has a fresh thumbnail, no low-resolution copy.
  makePhoto(dir / "thumb_b.jpg", 10, 8);

  auto album = getAlbum(*cleanups, false, directory);
  EXPECT_TRUE(albumIsKept(directory));
  ASSERT_EQ(2u, album->photos.size());
  using Names = std::set<std::string>;
  EXPECT_EQ((Names{"photo", "large", "largesize", "largemodtime"}),
            namesOf(*album->photos.find("a.jpg")));
  EXPECT_EQ((Names{"photo", "large", "largesize", "largemodtime", "thumb", "thumbsize"}),
            namesOf(*album->photos.find("b.jpg")));
  const PhotoRecord& a = *album->photos.find("a.jpg");
  EXPECT_EQ("a.jpg", a.get("large"));
  EXPECT_EQ(std::to_string(fileSize(dir / "a.jpg")), a.get("largesize"));
  // Seconds with one decimal.
  std::string modified = *a.get("largemodtime");
  // With one decimal the point is the last character but one: in "1500000000.5", 12 characters
  // long, it is at index 10.
  ASSERT_EQ('.', modified[modified.size() - 2]) << modified;
  // Rounding to a tenth moves the time by at most 0.05; the extra 0.001 absorbs floating-point
  // error.
  EXPECT_NEAR(modificationTime(dir / "a.jpg"), std::stod(modified), 0.051) << modified;
  // The tenth is rounded, not cut off: .46 becomes .5, where truncation would give .4.
  EXPECT_EQ("1500000000.5", modificationTimeText(1500000000.46));
  EXPECT_EQ("thumb_b.jpg", album->photos.find("b.jpg")->get("thumb"));
  // Even without a rescan, the first reading of a folder that has no catalogue writes one, byte
  // for byte the text of the returned album.
  EXPECT_EQ(formatCatalogue(*album), readFile(catalogue));

  album = getAlbum(*cleanups, true, directory);
  EXPECT_EQ("45.50000", album->photos.find("a.jpg")->get("Latitude"));
  EXPECT_EQ(formatCatalogue(*album), readFile(catalogue));
}

TEST_F(AlbumTest, AKeptAlbumIsReadAgainWhenItsCatalogueIsChangedByAnother) {
  makePhoto(dir / "a.jpg");
  writeFile(catalogue, "var photos =\n[{photo:\"a.jpg\",note:\"one\"}]\n");
  EXPECT_EQ("one", getAlbum(*cleanups, false, directory)->photos.find("a.jpg")->get("note"));
  // Both texts have the same length, so a check of the file's size alone would miss this change.
  writeFile(catalogue, "var photos =\n[{photo:\"a.jpg\",note:\"two\"}]\n");
  EXPECT_EQ("two", getAlbum(*cleanups, false, directory)->photos.find("a.jpg")->get("note"));
  // Reading wrote nothing.
  EXPECT_EQ("var photos =\n[{photo:\"a.jpg\",note:\"two\"}]\n", readFile(catalogue));

  // The rebuilt album is kept while the file is the one it wrote...
  auto rebuilt = getAlbum(*cleanups, true, directory);
  // Compares the pointers, not the contents: the second call must hand back the very same album,
  // not an equal one read from the file.
  EXPECT_EQ(rebuilt, getAlbum(*cleanups, false, directory));
  // ...and a file another process put in its place is read.
  writeFile(catalogue + ".new", "var photos =\n[{photo:\"a.jpg\",note:\"three\"}]\n");
  // A rename puts a different file under the path, unlike the writes in place above, so this
  // covers the other way a catalogue can change.
  ASSERT_EQ(0, std::rename((catalogue + ".new").c_str(), catalogue.c_str()));
  EXPECT_EQ("three", getAlbum(*cleanups, false, directory)->photos.find("a.jpg")->get("note"));

  // The text breaks off inside a record. The error must reach the caller even though an album for
  // this folder was kept a moment ago.
  writeFile(catalogue, "var photos =\n[{photo:\"a.jpg\"\n");
  EXPECT_EQ("Unexpected end of the catalogue",
            failureOf([&] { getAlbum(*cleanups, false, directory); }));
}

TEST_F(AlbumTest, RebuildDropsRemovedPhotosAndKeepsStoredAttributes) {
  makePhoto(dir / "a.jpg");
  makePhoto(dir / "b.jpg");
  getAlbum(*cleanups, false, directory);
  // One attribute is the page's own and two are names the program itself derives, so the rebuild
  // below must treat them differently although all three were stored in the same way.
  updatePhotoRecord(*cleanups, directory, "a.jpg",
                    {{"note", "stored by the page"}, {"Latitude", "12.00000"}, {"thumb", "x"}});
  updatePhotoRecord(*cleanups, directory, "b.jpg", {{"note", "gone with b"}});
  std::filesystem::remove(dir / "b.jpg");
  // From the table, and from the catalogue file alone.
  for (bool fromFile : {false, true}) {
    // The first pass rebuilds with the album still in memory; the second drops it, so the note can
    // only come from the catalogue file.
    if (fromFile) forgetAlbum(directory);
    auto album = getAlbum(*cleanups, true, directory);
    EXPECT_EQ(nullptr, album->photos.find("b.jpg"));
    const PhotoRecord& a = *album->photos.find("a.jpg");
    EXPECT_EQ("stored by the page", a.get("note"));
    // The program's own attributes are made again from the photo.
    EXPECT_FALSE(a.has("Latitude"));
    // There is no thumbnail file for this photo, so nothing gives the attribute back after the
    // stored "x" is dropped.
    EXPECT_FALSE(a.has("thumb"));
    Album written = readCatalogue(readFile(catalogue));
    EXPECT_EQ(1u, written.photos.size());
    EXPECT_EQ("stored by the page", written.photos.find("a.jpg")->get("note"));
  }
}

TEST_F(AlbumTest, AFailedRebuildLeavesTheTableAndTheCatalogueAsTheyWere) {
  makePhoto(dir / "a.jpg");
  writeFile(catalogue, "var photos =\n[{photo:\"a.jpg\",note:\"old\"}]\n");
  std::string before = readFile(catalogue);
  // The support files cannot be written, so the catalogue cannot be either.
  std::filesystem::remove_all(installation.path("cgi"));
  // A photo the old catalogue does not know makes a half-built album recognisable: it would
  // contain b.jpg.
  makePhoto(dir / "b.jpg");
  EXPECT_THROW(getAlbum(*cleanups, true, directory), SystemError);
  EXPECT_FALSE(albumIsKept(directory));
  EXPECT_EQ(before, readFile(catalogue));
  // Later readers see the catalogue, not a half-built album.
  auto album = getAlbum(*cleanups, false, directory);
  EXPECT_EQ("old", album->photos.find("a.jpg")->get("note"));
  EXPECT_EQ(nullptr, album->photos.find("b.jpg"));
}

TEST_F(AlbumTest, APhotoWhoseTagsCannotBeReadStaysWithItsError) {
  makePhoto(dir / "good.jpg");
  writeFile(dir / "empty.jpg", "");
  writeFile(dir / "text.jpg", "not a photo at all");
  auto tagged = vl::testing::runVistrelo({"-Latitude=", "3", dir / "good.jpg"});
  ASSERT_EQ(0, tagged.status);
  // Plants an old place for a photo whose tags cannot be read. The rebuild must drop it, not pass
  // it off as current beside the error.
  writeFile(catalogue, "var photos =\n[{photo:\"text.jpg\",Latitude:\"9.00000\"}]\n");
  CapturedLog log;
  auto album = getAlbum(*cleanups, true, directory);
  for (const char* photo : {"empty.jpg", "text.jpg"}) {
    const PhotoRecord& record = *album->photos.find(photo);
    // A missing attribute is turned into "", so this fails both when there is no error and when
    // its text is empty.
    EXPECT_NE("", record.get("tagerror").value_or("")) << photo;
    EXPECT_FALSE(record.has("Latitude")) << photo;
    // Facts about the file itself are still recorded when the tags fail; for empty.jpg the size is
    // "0".
    EXPECT_EQ(std::to_string(fileSize(dir / photo)), record.get("largesize")) << photo;
    EXPECT_NE(std::string::npos, log.text().find("Cannot read the tags of " + (dir / photo) + ": "))
        << log.text();
  }
  EXPECT_EQ("3.00000", album->photos.find("good.jpg")->get("Latitude"));
  EXPECT_FALSE(album->photos.find("good.jpg")->has("tagerror"));
  // Once the photo can be read, its error goes.
  std::filesystem::copy_file(dir / "good.jpg", dir / "text.jpg",
                             std::filesystem::copy_options::overwrite_existing);
  album = getAlbum(*cleanups, true, directory);
  EXPECT_FALSE(album->photos.find("text.jpg")->has("tagerror"));
}

TEST_F(AlbumTest, OneAlbumForEverySpellingOfAFolder) {
  makePhoto(dir / "a.jpg");
  std::filesystem::create_directory(dir / "sub");
  const std::string spellings[] = {directory, directory + "/", directory + "/sub/..",
                                   directory + "/."};
  auto album = getAlbum(*cleanups, true, spellings[0]);
  for (const auto& spelling : spellings) {
    EXPECT_TRUE(albumIsKept(spelling)) << spelling;
    // Equal pointers prove that all spellings share one entry. Separate entries could overwrite
    // each other's updates.
    EXPECT_EQ(album, getAlbum(*cleanups, false, spelling)) << spelling;
  }
  // Two threads updating through two spellings lose nothing of each other's.
  constexpr int updates = 25;
  // Each thread adds names under its own prefix, a0 to a24 and b0 to b24, so an update lost to the
  // other thread shows as a missing name.
  auto updater = [&](const std::string& spelling, char prefix) {
    // Each thread has its own scope, so the fixture's is never used from two threads at once.
    auto own = std::make_unique<CleanupScope>();
    for (int i = 0; i < updates; ++i) {
      updatePhotoRecord(*own, spelling, "a.jpg", {{prefix + std::to_string(i), "v"}});
    }
  };
  { std::jthread first(updater, spellings[0], 'a'), second(updater, spellings[1], 'b'); }
  // Both threads were joined at the end of the block above, so the file is read only after the
  // last update.
  Album written = readCatalogue(readFile(catalogue));
  for (char prefix : {'a', 'b'}) {
    for (int i = 0; i < updates; ++i) {
      EXPECT_TRUE(written.photos.find("a.jpg")->has(prefix + std::to_string(i)));
    }
  }
  forgetAlbum(spellings[1]);
  EXPECT_FALSE(albumIsKept(spellings[0]));
}

TEST_F(AlbumTest, UpdateOfAnUnknownPhotoFailsAndWritesNothing) {
  makePhoto(dir / "a.jpg");
  getAlbum(*cleanups, false, directory);
  // An old, fixed time makes even a rewrite with identical bytes visible, which comparing the
  // contents would miss.
  setModificationTime(catalogue, 1000000000);
  std::string before = readFile(catalogue);
  EXPECT_EQ("Cannot find data for b.jpg in " + directory + "\n", failureOf([&] {
              updatePhotoRecord(*cleanups, directory, "b.jpg", {{"x", "1"}});
            }));
  EXPECT_EQ(before, readFile(catalogue));
  EXPECT_EQ(1000000000.0, modificationTime(catalogue));
}

TEST_F(AlbumTest, UpdatesOfManyPhotosAreStoredByOneRewrite) {
  for (const char* name : {"a.jpg", "b.jpg"}) makePhoto(dir / name);
  getAlbum(*cleanups, false, directory);
  // The log line counted below is expected at this debug level. The setting is shared beyond this
  // test, so it is put back afterwards.
  settings().debugLevel = 1;
  std::map<std::string, std::exception_ptr> failures;
  {
    CapturedLog log;
    failures = updatePhotoRecords(*cleanups, directory,
                                  {{"a.jpg", {{"Latitude", "45.10000"}, {"note", "a"}}},
                                   {"gone.jpg", {{"note", "gone"}}},
                                   {"b.jpg", {{"Latitude", "45.20000"}}}});
    // The count of 3 includes the update for gone.jpg: it covers the updates asked for, not those
    // that succeed.
    EXPECT_EQ(1u, vl::testing::countOf(log.text(), "Storing 3 record updates with one rewrite"))
        << log.text();
  }
  settings().debugLevel = 0;
  // The photo without a record fails alone; the others are stored.
  ASSERT_EQ(1u, failures.size());
  EXPECT_EQ("Cannot find data for gone.jpg in " + directory + "\n",
            failureOf([&] { std::rethrow_exception(failures.at("gone.jpg")); }));
  Album written = readCatalogue(readFile(catalogue));
  EXPECT_EQ("45.10000", written.photos.find("a.jpg")->get("Latitude"));
  EXPECT_EQ("a", written.photos.find("a.jpg")->get("note"));
  EXPECT_EQ("45.20000", written.photos.find("b.jpg")->get("Latitude"));
}

TEST_F(AlbumTest, UpdateLeavesOutNamesTheCatalogueCannotHold) {
  makePhoto(dir / "a.jpg");
  getAlbum(*cleanups, false, directory);
  // Only the first name can be stored. The others have a space, a colon, no characters, braces, a
  // leading digit or a quote; they are left out without an error, and the good one is still saved.
  updatePhotoRecord(*cleanups, directory, "a.jpg",
                    {{"ok_1", "yes"},
                     {"bad name", "1"},
                     {"a:b", "2"},
                     {"", "3"},
                     {"{x}", "4"},
                     {"1st", "5"},
                     {"quote\"", "6"}});
  // Makes the check read the names back from the file, not from the record in memory.
  forgetAlbum(directory);
  auto album = getAlbum(*cleanups, false, directory);
  const PhotoRecord& record = *album->photos.find("a.jpg");
  EXPECT_EQ("yes", record.get("ok_1"));
  EXPECT_EQ((std::set<std::string>{"photo", "large", "largesize", "largemodtime", "ok_1"}),
            namesOf(record));
}

TEST_F(AlbumTest, FailedWriteLeavesTheOldCatalogue) {
  makePhoto(dir / "a.jpg");
  getAlbum(*cleanups, false, directory);
  std::string before = readFile(catalogue);
  pid_t child = ::fork();
  if (child == 0) {
    // A file size limit stands in for a full disk.
    ::signal(SIGXFSZ, SIG_IGN);
    // The note of 100000 characters cannot fit in 8192 bytes. With SIGXFSZ ignored, the write that
    // crosses the limit returns an error instead of killing the child. The limit is set in the
    // child so that it does not bind the test process.
    rlimit limit{8192, 8192};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    Album big = readCatalogue(before);
    big.photos.find("a.jpg")->set("note", std::string(100000, 'x'));
    try {
      // The child reports by exit status: 3 for the expected SystemError, 0 for a write that went
      // through. `_exit` skips destructors, so the fixture is not torn down a second time under
      // the parent.
      writeCatalogue(*cleanups, directory, big);
    } catch (const SystemError&) {
      ::_exit(3);
    }
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  // The exit status means something only after a normal exit; a child ended by a signal stops the
  // test here.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(3, WEXITSTATUS(status));
  EXPECT_EQ(before, readFile(catalogue));
  // The failed write must also clean up after itself, leaving no partly written temporary file in
  // the album folder.
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    EXPECT_EQ(std::string::npos, entry.path().filename().string().find(".tmp")) << entry.path();
  }
}

TEST_F(AlbumTest, ConcurrentUpdatesOfOneAlbumLoseNothing) {
  makePhoto(dir / "a.jpg");
  getAlbum(*cleanups, false, directory);
  // Not kept in memory: every update reads the file, changes it and writes it back.
  forgetAlbum(directory);
  constexpr int updates = 25;
  // Three threads add 25 names each to one record, 75 in all. If reading, changing and writing
  // were not one step, a thread could write back a file without another's name.
  auto updater = [&](char prefix) {
    auto own = std::make_unique<CleanupScope>();
    for (int i = 0; i < updates; ++i) {
      updatePhotoRecord(*own, directory, "a.jpg", {{prefix + std::to_string(i), "v"}});
    }
  };
  { std::jthread first(updater, 'a'), second(updater, 'b'), third(updater, 'c'); }
  Album written = readCatalogue(readFile(catalogue));
  const PhotoRecord& record = *written.photos.find("a.jpg");
  for (char prefix : {'a', 'b', 'c'}) {
    for (int i = 0; i < updates; ++i) EXPECT_TRUE(record.has(prefix + std::to_string(i)));
  }
}

}  // namespace
}  // namespace vl
