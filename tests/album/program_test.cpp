// The program's album work on real folders: -thumbs and -catalogue, checked with ImageMagick
// and exiftool's readings of the corpus.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>

#include "album/catalogue.h"
#include "album_test_support.h"
#include "base/paths.h"
#include "metadata/tags.h"

namespace vl {
namespace {

using vl::testing::corpusDir;
using vl::testing::countOf;
using vl::testing::linesOf;
using vl::testing::makePhoto;
using vl::testing::oracleFields;
using vl::testing::readFile;
using vl::testing::runVistrelo;
using vl::testing::setModificationTime;
using vl::testing::TempDir;
using vl::testing::writeFile;
namespace fs = std::filesystem;

// Corpus photos an album cannot take whole: their tags cannot be read (a bad GPS entry, a
// broken header, an XMP packet Expat refuses), or ImageMagick cannot decode them without an
// error.
const std::set<std::string> unreadable{
    "ImageTestSuite_c3018ebe53d0046eecb58858ca869a99.jpg",
    "FLIR_Vue_Pro_640.jpg",
    "ImageTestSuite_754664a12e36abff7950e796c906ae39.jpg",
    "ImageTestSuite_f012a4321f00f12af6b1eee7580ffb9c.jpg",
    "ImageTestSuite_8e5e74dbf9b68a322fbb9512db837329.jpg",
    "Issue_308.jpg",
    "Leica_T_Typ_701.jpg",
    "tests_28-hex_value.jpg",
};

// One photo's tags as exiftool reads them, as text. An empty field means that exiftool found no
// such tag. `date` is the fallback for an empty `dateOriginal`.
struct OracleRow {
  std::string latitude, longitude, dateOriginal, date, description;
};

std::map<std::string, OracleRow> readOracle() {
  std::map<std::string, OracleRow> rows;
  for (const auto& fields : oracleFields()) {
    // The first field is the file name and becomes the key. The others follow in the order of
    // OracleRow's members.
    rows[fields[0]] = {fields[1], fields[2], fields[3], fields[4], fields[5]};
  }
  return rows;
}

std::map<std::string, double> modificationTimes(const std::string& directory) {
  std::map<std::string, double> times;
  for (const auto& entry : fs::directory_iterator(directory)) {
    std::string name = entry.path().filename().string();
    // Only the copies are timed. The photos and the catalogue are left out, so two results differ
    // only when a copy was made, removed or touched.
    if (name.starts_with("thumb_") || name.starts_with("lores_")) {
      times[name] = modificationTime(entry.path().string());
    }
  }
  return times;
}

TEST(AlbumProgram, ThumbsOnTheCorpus) {
  VL_REQUIRE_CORPUS();
  TempDir dir;
  std::string album = dir.path().string();
  std::vector<std::string> photos;
  for (const auto& entry : fs::directory_iterator(*corpusDir())) {
    std::string name = entry.path().filename().string();
    // The corpus folder also holds tables and notes, which are no photos.
    if (entry.path().extension() == ".tsv" || entry.path().extension() == ".md") continue;
    if (unreadable.contains(name)) continue;
    fs::copy_file(entry.path(), dir / name);
    photos.push_back(name);
  }
  auto first = runVistrelo({"debug=1", "-thumbs", album});
  ASSERT_EQ(0, first.status) << first.err;
  // The log uses the word "thumb" for both kinds of copy, hence two lines for each photo.
  EXPECT_EQ(2 * photos.size(), countOf(first.err, "Making fresh thumb "));

  // Every photo has its two copies, at their widths, without EXIF.
  std::vector<std::string> identify{"identify", "-format", "%f %w [%[exif:*]]\n"};
  std::vector<std::string> expected;
  for (const auto& photo : photos) {
    // identify answers in the order of its arguments, so the expected lines are built in the same
    // loop and can be compared as a list.
    identify.push_back(dir / ("thumb_" + photo));
    identify.push_back(dir / ("lores_" + photo));
    expected.push_back("thumb_" + photo + " 100 []");
    expected.push_back("lores_" + photo + " 800 []");
  }
  auto identified = vl::testing::run(identify);
  EXPECT_EQ(expected, linesOf(identified.out));

  // The catalogue lists every photo with the tags exiftool reads.
  auto oracle = readOracle();
  std::string catalogue = readFile(dir / "photocatalogue.js");
  Album read = readCatalogue(catalogue);
  // The equal count rules out extra entries, and the loop below then finds each photo by name.
  EXPECT_EQ(photos.size(), read.photos.size());
  for (const auto& photo : photos) {
    const PhotoRecord* record = read.photos.find(photo);
    ASSERT_NE(nullptr, record) << photo;
    const OracleRow& row = oracle.at(photo);
    for (const auto& [tag, value] :
         {std::pair{"Latitude", row.latitude}, {"Longitude", row.longitude}}) {
      // A tag that exiftool doesn't find must be absent from the record, not present with an empty
      // value.
      if (value.empty()) {
        EXPECT_FALSE(record->has(tag)) << photo << " " << tag;
      } else {
        ASSERT_TRUE(record->has(tag)) << photo << " " << tag;
        // The record rounds to five decimals, which can be off by 0.000005. The tolerance is
        // slightly wider, to allow for the rounding of the doubles.
        EXPECT_NEAR(std::stod(value), std::stod(*record->get(tag)), 0.0000051) << photo;
      }
    }
    // The date falls back to IFD 0's.
    std::string date = row.dateOriginal.empty() ? row.date : row.dateOriginal;
    // With neither date the record must have no date at all, which the empty optional stands for.
    EXPECT_EQ(date.empty() ? std::optional<std::string>() : date, record->get("DateTimeOriginal"))
        << photo;
    // The record keeps the description escaped for XML, so exiftool's plain text is escaped before
    // the comparison.
    EXPECT_EQ(row.description.empty() ? std::optional<std::string>() : xmlEscape(row.description),
              record->get("Description"))
        << photo;
    EXPECT_EQ("thumb_" + photo, record->get("thumb"));
    EXPECT_EQ(std::to_string(fileSize(dir / ("lores_" + photo))), record->get("loressize"));
    EXPECT_EQ(std::to_string(fileSize(dir / photo)), record->get("largesize"));
  }

  // A second run makes nothing and writes the same catalogue.
  auto times = modificationTimes(album);
  auto second = runVistrelo({"debug=1", "-thumbs", album});
  ASSERT_EQ(0, second.status) << second.err;
  EXPECT_EQ(0u, countOf(second.err, "Making fresh thumb"));
  // Found by the rebuild, and not looked at again when making copies.
  EXPECT_EQ(2 * photos.size(), countOf(second.err, "Found fresh thumb "));
  // Equal bytes show that the order of the photos and the form of the values do not change from
  // run to run.
  EXPECT_EQ(catalogue, readFile(dir / "photocatalogue.js"));
  EXPECT_EQ(times, modificationTimes(album));

  // A photo edited since remakes its own two copies and nothing else.
  const std::string edited = "Canon_40D.jpg";
  // Five seconds after its thumbnail the photo is newer than both of its copies, which were made
  // close together.
  setModificationTime(dir / edited, times.at("thumb_" + edited) + 5);
  auto third = runVistrelo({"debug=1", "-thumbs", album});
  ASSERT_EQ(0, third.status) << third.err;
  EXPECT_EQ(2u, countOf(third.err, "Making fresh thumb "));
  // With the total of two above, these two exact lines leave no room for a copy of another photo.
  EXPECT_EQ(1u, countOf(third.err, "Making fresh thumb " + (dir / ("thumb_" + edited)) + "\n"));
  EXPECT_EQ(1u, countOf(third.err, "Making fresh thumb " + (dir / ("lores_" + edited)) + "\n"));
  auto after = modificationTimes(album);
  for (const auto& [name, time] : times) {
    // The ending matches both copies of the edited photo, since their names are a prefix and the
    // photo's own name.
    if (name.ends_with(edited)) {
      EXPECT_GT(after.at(name), time) << name;
    } else {
      EXPECT_EQ(time, after.at(name)) << name;
    }
  }
}

TEST(AlbumProgram, CatalogueOnANewAndOnAnExistingFolder) {
  TempDir dir;
  std::string album = dir.path().string();
  makePhoto(dir / "a.jpg");
  makePhoto(dir / "b.jpg");
  // The photo has its tags before the first catalogue is made, so their absence from the record
  // below is due to the kind of run.
  auto tagged = runVistrelo({"-Latitude=", "45.5", "-Description=", "x", dir / "a.jpg"});
  ASSERT_EQ(0, tagged.status) << tagged.err;

  // A new folder: records without tags.
  auto result = runVistrelo({"debug=1", "-catalogue", album});
  ASSERT_EQ(0, result.status) << result.err;
  EXPECT_NE(std::string::npos,
            result.err.find("Preparing the photocatalogue.js file in " + album + "\n"));
  Album read = readCatalogue(readFile(dir / "photocatalogue.js"));
  EXPECT_EQ(2u, read.photos.size());
  // On a new folder -catalogue enters the photos without reading their tags. Those come with a
  // rebuild.
  EXPECT_FALSE(read.photos.find("a.jpg")->has("Latitude"));
  EXPECT_FALSE(read.photos.find("a.jpg")->has("Description"));

  // An existing catalogue keeps what only it holds, even for photos that left the folder.
  writeFile(dir / "photocatalogue.js",
            "var versionNumber = 6;\nvar title = \"Holiday\";\nvar photos =\n"
            "[{photo:\"a.jpg\",note:\"stored by the page\"},{photo:\"gone.jpg\"}]\n");
  result = runVistrelo({"-catalogue", album});
  ASSERT_EQ(0, result.status) << result.err;
  read = readCatalogue(readFile(dir / "photocatalogue.js"));
  EXPECT_EQ("Holiday", read.variables["title"]);
  EXPECT_EQ("stored by the page", read.photos.find("a.jpg")->get("note"));
  EXPECT_NE(nullptr, read.photos.find("gone.jpg"));
  // The photo missing from the catalogue is not added, so an existing catalogue is taken as it
  // stands and not matched with the folder.
  EXPECT_EQ(nullptr, read.photos.find("b.jpg"));

  // A rebuild reads the folder again: tags in, removed photos out, stored attributes kept.
  result = runVistrelo({"-thumbs", album});
  ASSERT_EQ(0, result.status) << result.err;
  read = readCatalogue(readFile(dir / "photocatalogue.js"));
  EXPECT_EQ(nullptr, read.photos.find("gone.jpg"));
  // The note survives although it can't be read from the photo, so a rebuild has to start from the
  // old record and not from an empty one.
  EXPECT_EQ("stored by the page", read.photos.find("a.jpg")->get("note"));
  EXPECT_EQ("45.50000", read.photos.find("a.jpg")->get("Latitude"));
  EXPECT_EQ("Holiday", read.variables["title"]);
  // The album is viewable: its support files are in place.
  EXPECT_TRUE(fs::is_symlink(dir / "lib"));
  EXPECT_TRUE(fs::exists(dir / "lib/gallery_src.html"));
  EXPECT_TRUE(fs::exists(dir / "cgi/vlserver.cgi"));
  EXPECT_TRUE(fs::exists(dir / "gallery.html"));
}

TEST(AlbumProgram, ACatalogueIsReadOnlyAsAFileAndABrokenOneDoesNotBlockARebuild) {
  struct Case {
    const char* name;
    // Puts the faulty catalogue at the given path. The path is free when it is called, which
    // mkfifo and create_symlink both need.
    std::function<void(const std::string&)> plant;
    const char* failure;
  };
  // A FIFO would keep a reader waiting for a writer, and /dev/zero never ends, so both have to be
  // refused by their type before any reading. The text files after them fail by a size limit or by
  // their contents.
  const Case cases[] = {
      {"a FIFO", [](const std::string& path) { ASSERT_EQ(0, ::mkfifo(path.c_str(), 0644)); },
       "is not a regular file"},
      {"a link to a device", [](const std::string& path) { fs::create_symlink("/dev/zero", path); },
       "is not a regular file"},
      {"a huge file",
       [](const std::string& path) {
         writeFile(path, "");
         // The size is one byte over the limit. The file is extended and not written, so on common
         // file systems it takes almost no disk space.
         fs::resize_file(path, (std::uintmax_t{1} << 30) + 1);
       },
       "is larger than 1 GiB"},
      {"a huge line",
       [](const std::string& path) {
         // The line holds one space more than 16 MiB, besides its brackets, while the whole file
         // stays far below the 1 GiB limit.
         writeFile(path, "var photos =\n[" + std::string((16 << 20) + 1, ' ') + "]\n");
       },
       "Catalogue line longer than 16 MiB"},
      {"an empty file", [](const std::string& path) { writeFile(path, ""); }, "Expecting ["},
      {"a garbled file", [](const std::string& path) { writeFile(path, "var photos =\n[{photo"); },
       "Unexpected end of the catalogue"},
  };
  vl::testing::RunOptions quick;
  // A run that hangs on the FIFO or the endless device is cut off here and fails the test instead
  // of stalling it.
  quick.timeoutSeconds = 20;
  for (const auto& c : cases) {
    TempDir dir;
    std::string album = dir.path().string();
    std::string catalogue = dir / "photocatalogue.js";
    makePhoto(dir / "a.jpg");
    c.plant(catalogue);
    struct stat planted;
    // lstat sees the FIFO or the link itself, and its inode number identifies that very entry
    // later.
    ASSERT_EQ(0, ::lstat(catalogue.c_str(), &planted));

    // Reading without a rebuild fails clearly, and at once.
    auto read = runVistrelo({"-catalogue", album}, quick);
    // Without a rebuild there is no other source for the album, so a catalogue that can't be read
    // ends the run.
    EXPECT_EQ(2, read.status) << c.name << read.err;
    EXPECT_NE(std::string::npos, read.err.find(c.failure)) << c.name << read.err;

    // A rebuild keeps the old file beside and builds the album from the folder.
    auto rebuilt = runVistrelo({"-thumbs", album}, quick);
    EXPECT_EQ(0, rebuilt.status) << c.name << rebuilt.err;
    EXPECT_NE(std::string::npos, rebuilt.err.find("Cannot read " + catalogue + " (ProgramError(\""))
        << c.name << rebuilt.err;
    EXPECT_NE(std::string::npos,
              rebuilt.err.find("; kept it as " + catalogue +
                               ".broken and rebuilding the album from the folder\n"))
        << c.name;
    struct stat kept;
    ASSERT_EQ(0, ::lstat((catalogue + ".broken").c_str(), &kept)) << c.name;
    // The same inode means that the old entry was renamed and not copied, which works for a FIFO
    // or a link as well as for a file.
    EXPECT_EQ(planted.st_ino, kept.st_ino) << c.name;
    // A new catalogue now stands in the old place and can be read, and it was filled from the
    // folder.
    Album built = readCatalogue(readFile(catalogue));
    EXPECT_EQ("thumb_a.jpg", built.photos.find("a.jpg")->get("thumb")) << c.name;
  }
}

// What a file system entry is, as lstat sees it, with a regular file's bytes.
struct EntryState {
  // The inode tells a replaced entry from an unchanged one even when the bytes are the same, and
  // the mode shows a change of type or permissions.
  mode_t mode = 0;
  ino_t inode = 0;
  std::int64_t modified = 0;
  std::string content;
  bool operator==(const EntryState&) const = default;
};

std::map<std::string, EntryState> snapshot(const std::string& directory) {
  std::map<std::string, EntryState> entries;
  // The walk enters real subfolders but not links to folders, so a linked "lib" is one entry and
  // its target's files are not listed.
  for (const auto& entry : fs::recursive_directory_iterator(directory)) {
    struct stat status;
    std::string path = entry.path().string();
    if (::lstat(path.c_str(), &status) != 0) continue;
    // The time is kept in nanoseconds, so a second write within the same second still shows.
    entries[path] = {status.st_mode, status.st_ino,
                     status.st_mtim.tv_sec * 1000000000 + status.st_mtim.tv_nsec,
                     S_ISREG(status.st_mode) ? readFile(path) : ""};
  }
  return entries;
}

TEST(AlbumProgram, LinksPlantedInAnAlbumAreNeverFollowed) {
  TempDir outside, dir;
  std::string album = dir.path().string();
  makePhoto(dir / "a.jpg");
  fs::create_directory(outside / "folder");
  // The files outside get a narrow mode and an old time, so a write, a change of permissions or a
  // touch through a link would each alter the snapshot.
  for (const char* name : {"page.html", "dir.txt", "script.cgi", "folder/kept.txt"}) {
    writeFile(outside / name, std::string("outside ") + name);
    ::chmod((outside / name).c_str(), 0600);
    setModificationTime(outside / name, 1000000000);
  }
  fs::create_directory(dir / "cgi");
  // Each link takes a place where the program puts a support file of its own: the start page, the
  // two files in "cgi" and the "lib" folder.
  fs::create_symlink(outside / "page.html", dir / "gallery.html");
  fs::create_symlink(outside / "dir.txt", dir / "cgi/vistrelo.dir");
  fs::create_symlink(outside / "script.cgi", dir / "cgi/vlserver.cgi");
  fs::create_symlink(outside / "folder", dir / "lib");
  auto before = snapshot(outside.path().string());

  auto result = runVistrelo({"-catalogue", album});
  ASSERT_EQ(0, result.status) << result.err;
  // The snapshot holds the paths too, so a file added to the outside folder would show as well as
  // a changed one.
  EXPECT_EQ(before, snapshot(outside.path().string()));
  // The links are the user's: they stay as they are; only our own "vistrelo.dir" is
  // written, as a file of the album's.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir / "cgi/vistrelo.dir")));
  EXPECT_EQ(outside / "page.html", fs::read_symlink(dir / "gallery.html").string());
  EXPECT_EQ(outside / "script.cgi", fs::read_symlink(dir / "cgi/vlserver.cgi").string());
  EXPECT_EQ(outside / "folder", fs::read_symlink(dir / "lib").string());

  // A "cgi" that is a link is left alone too: nothing is written into the folder it points
  // to.
  fs::remove_all(dir / "cgi");
  // Now the folder itself is the link, so a file written to "cgi" by its plain path would land
  // outside the album.
  fs::create_symlink(outside / "folder", dir / "cgi");
  result = runVistrelo({"-catalogue", album});
  EXPECT_EQ(0, result.status) << result.err;
  EXPECT_NE(std::string::npos, result.err.find("Leaving " + (dir / "cgi") + " alone: "))
      << result.err;
  EXPECT_EQ(before, snapshot(outside.path().string()));
}

// The whole page the program sends with a message, so that a test can compare the complete reply.
// The message goes in unchanged, so the texts given here contain no quotes.
std::string pageReply(const std::string& message) {
  return "<html><script>var msg_result = \"" + message + "\";\r\n</script></html>\r\n";
}

TEST(AlbumProgram, AFolderWithoutPhotosIsNotMadeIntoAnAlbum) {
  // As a home folder or "/" would be: no photo, but a "lib" folder and a page of its own.
  TempDir dir;
  std::string folder = dir.path().string();
  fs::create_directory(dir / "lib");
  writeFile(dir / "lib/libc.so", "not ours");
  writeFile(dir / "index.html", "my site");
  // A copy whose photo is gone and a name with ".jpg" in the middle both look like photos, and
  // neither may count as one.
  writeFile(dir / "thumb_a.jpg", "a preview is no photo");
  writeFile(dir / "notes.jpg.txt", "");
  const auto before = snapshot(folder);
  const std::string refused =
      "No photos in " + folder + ": only a folder with JPEG photos is made into an album";
  struct Case {
    std::vector<std::string> arguments;
    int status;
    std::string out;  // what the reply holds
  };
  // Builds the arguments for one query on this folder. The action changes from case to case, the
  // folder does not.
  auto query = [&](const std::string& action) {
    return std::vector<std::string>{"-query", "ACTION=" + action + "&DIRECTORY=" + folder};
  };
  const Case cases[] = {
      // -query's status 5 is the reply's "404 Not Found".
      {query("ensurecatalogue"), 5, pageReply(refused)},
      {query("photolist"), 5, pageReply(refused)},
      {{"-catalogue", folder}, 2, ""},
      {{"-thumbs", folder}, 2, ""},
      {query("remakecatalogue"), 5, pageReply(refused)},
      {query("makethumbnails"), 5, pageReply(refused)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments[0] + " " + c.arguments[1]);
    auto result = runVistrelo(c.arguments);
    EXPECT_EQ(c.status, result.status) << result.err;
    // The cases run from the command line leave `out` empty because they report on standard error,
    // which is checked next.
    if (!c.out.empty()) {
      EXPECT_EQ(c.out, result.out);
    }
    if (c.arguments[0] != "-query") {
      // The line breaks on both sides require the message to be a line of its own in the log.
      EXPECT_NE(std::string::npos, result.err.find("\nError: " + refused + "\n")) << result.err;
    }
    // Checked after each run, so the first action that writes anything is the one that is named.
    EXPECT_EQ(before, snapshot(folder));
  }

  // An album of ours whose photos have gone is still an album (the folder's own "lib" is
  // still left alone).
  writeFile(dir / "photocatalogue.js", "var photos =\n[{photo:\"gone.jpg\"}]\n");
  auto ensured = runVistrelo(query("ensurecatalogue"));
  EXPECT_EQ(pageReply("The album is ready, but these files in it are not ones this program "
                      "wrote and were left as they are, so the album page there may not work: "
                      "lib"),
            ensured.out)
      << ensured.err;
  auto remade = runVistrelo(query("remakecatalogue"));
  EXPECT_EQ(0, remade.status) << remade.err;
  // The rebuild finds no photo in the folder, so gone.jpg is dropped and the catalogue stays as an
  // empty one.
  EXPECT_TRUE(readCatalogue(readFile(dir / "photocatalogue.js")).photos.empty());
  EXPECT_EQ("not ours", readFile(dir / "lib/libc.so"));
}

TEST(AlbumProgram, TheUsersOwnSupportFilesAreKeptAndNamed) {
  TempDir dir, elsewhere;
  std::string album = dir.path().string();
  makePhoto(dir / "a.jpg");
  // All three support places are taken by the user: two files with contents of their own, and a
  // link to another folder.
  writeFile(dir / "gallery.html", "<html>my own start page</html>\n");
  fs::create_directory(dir / "cgi");
  writeFile(dir / "cgi/vlserver.cgi", "#!/bin/sh\necho my own script\n");
  fs::create_symlink(elsewhere.path(), dir / "lib");
  for (const char* name : {"gallery.html", "cgi/vlserver.cgi"}) {
    // The files are older than the library's, so age alone must not be a reason to replace them.
    setModificationTime(dir / name, 1000000000);
  }
  auto before = snapshot(album);
  // The program still adds its own file to "cgi", which changes the folder's modification time, so
  // the folder itself is left out of the comparison.
  before.erase(dir / "cgi");

  auto ensured = runVistrelo({"-query", "ACTION=ensurecatalogue&DIRECTORY=" + album});
  EXPECT_EQ(pageReply("The album is ready, but these files in it are not ones this program "
                      "wrote and were left as they are, so the album page there may not work: "
                      "lib, cgi/vlserver.cgi, gallery.html"),
            ensured.out)
      << ensured.err;
  auto catalogued = runVistrelo({"-catalogue", album});
  EXPECT_EQ(0, catalogued.status) << catalogued.err;
  for (const char* name : {"gallery.html", "cgi/vlserver.cgi", "lib"}) {
    // A single line for each file means that the user is told once in a run, and by its path.
    EXPECT_EQ(1u, countOf(catalogued.err, "Leaving " + (dir / name) + " alone: ")) << name;
  }
  auto after = snapshot(album);
  // Only the earlier entries are compared, since the run may add files such as the catalogue.
  for (const auto& [path, state] : before) EXPECT_EQ(state, after[path]) << path;
  EXPECT_EQ(elsewhere.path(), fs::read_symlink(dir / "lib"));
  // The link was neither replaced nor used to write into the folder behind it.
  EXPECT_TRUE(fs::is_empty(elsewhere.path()));
}

TEST(AlbumProgram, OurOwnSupportFilesFollowANewerLibrary) {
  TempDir dir;
  std::string album = dir.path().string();
  makePhoto(dir / "a.jpg");
  ASSERT_EQ(0, runVistrelo({"-catalogue", album}).status);
  // Copies of ours, older than the library and changed since, as an earlier version left
  // them: the library's copy comes over them.
  const std::pair<const char*, const char*> files[] = {
      {"gallery.html", VISTRELO_SOURCE_DIR "/lib/gallery_src.html"},
      {"cgi/vlserver.cgi", VISTRELO_SOURCE_DIR "/cgi/vlserver.cgi"},
  };
  for (const auto& [name, source] : files) {
    std::string text = readFile(source);
    // The copy keeps the first two lines of the library's file and ends with "old". The user's
    // files in the test above lack these lines and are left alone, while a copy that has them is
    // updated.
    writeFile(dir / name, text.substr(0, text.find('\n', text.find('\n') + 1) + 1) + "old\n");
    setModificationTime(dir / name, 1000000000);
  }
  auto result = runVistrelo({"-catalogue", album});
  EXPECT_EQ(0, result.status) << result.err;
  EXPECT_EQ(std::string::npos, result.err.find("Leaving ")) << result.err;
  // The whole text must be the library's again, so the copy was replaced and not patched.
  for (const auto& [name, source] : files) EXPECT_EQ(readFile(source), readFile(dir / name));
  EXPECT_EQ(VISTRELO_SOURCE_DIR "/lib", fs::read_symlink(dir / "lib").string());
}

TEST(AlbumProgram, AReadOnlyQueryWritesNothingAndAnswersTheSame) {
  TempDir dir;
  std::string album = dir.path().string();
  makePhoto(dir / "a.jpg");
  ASSERT_EQ(0, runVistrelo({"-Latitude=", "12.5", dir / "a.jpg"}).status);
  // The action comes last, so a case can add further parameters to it, as the one with PHOTO does.
  const std::string base = "DIRECTORY=" + album + "&ACTION=";
  // No album yet: a read-only run makes none.
  auto refused = runVistrelo({"-readonly", "-query", base + "ensurecatalogue"});
  EXPECT_EQ(pageReply("This album is read-only"), refused.out) << refused.err;
  EXPECT_FALSE(fs::exists(dir / "photocatalogue.js"));
  EXPECT_FALSE(fs::exists(dir / "cgi"));

  ASSERT_EQ(0, runVistrelo({"-catalogue", album}).status);
  // With old times on both files, writing them again with the same contents would still show in
  // the snapshot.
  setModificationTime(dir / "photocatalogue.js", 1000000000);
  setModificationTime(dir / "cgi/vistrelo.dir", 1000000000);
  const auto before = snapshot(album);
  // readphototags last: once it stores, the catalogue that photolist sends changes.
  const std::string actions[] = {"photolist", "ensurecatalogue", "readphototags&PHOTO=a.jpg"};
  std::map<std::string, std::string> readOnly;
  for (const auto& action : actions) {
    auto result = runVistrelo({"-readonly", "-query", base + action});
    EXPECT_EQ(0, result.status) << result.err;
    // Each reply is kept under its action, to be compared with the reply of an ordinary run.
    readOnly[action] = result.out;
    EXPECT_EQ(before, snapshot(album)) << action;
  }
  // The catalogue made above holds no tags, so this value was read from the photo itself: 12.5 in
  // its five-decimal form.
  EXPECT_NE(std::string::npos, readOnly["readphototags&PHOTO=a.jpg"].find("12.50000"));
  // Without -readonly the same replies, and readphototags stores what it read.
  for (const auto& action : actions) {
    // The same order is used again, so photolist is answered before readphototags changes what it
    // would send.
    EXPECT_EQ(readOnly[action], runVistrelo({"-query", base + action}).out) << action;
  }
  EXPECT_EQ(
      "12.50000",
      readCatalogue(readFile(dir / "photocatalogue.js")).photos.find("a.jpg")->get("Latitude"));
}

TEST(AlbumProgram, OnePhotoDoesNotStopAnAlbum) {
  VL_REQUIRE_CORPUS();
  TempDir dir;
  std::string album = dir.path().string();
  makePhoto(dir / "good.jpg");
  writeFile(dir / "empty.jpg", "");
  ASSERT_EQ(
      0,
      vl::testing::run({"convert", "-size", "20x10", "xc:red", "png:" + (dir / "png.jpg")}).status);
  // The first 300 bytes of a good photo give a file that starts as a JPEG and breaks off.
  writeFile(dir / "cut.jpg", readFile(dir / "good.jpg").substr(0, 300));
  for (const auto& name : unreadable) fs::copy_file(*corpusDir() / name, dir / name);
  // A folder with a photo's name must not stop the run either.
  fs::create_directory(dir / "folder.jpg");

  auto result = runVistrelo({"-thumbs", album});
  // Status 1 stands for an album that was made although some photos failed. The refused runs in
  // the other tests end with 2.
  EXPECT_EQ(1, result.status) << result.err;
  Album read = readCatalogue(readFile(dir / "photocatalogue.js"));
  const PhotoRecord& good = *read.photos.find("good.jpg");
  EXPECT_EQ("thumb_good.jpg", good.get("thumb"));
  EXPECT_EQ("lores_good.jpg", good.get("lores"));
  // The good photo shares the run with all the failing ones, and none of their errors may reach
  // its record.
  EXPECT_FALSE(good.has("tagerror"));
  std::size_t untagged = 0, unpreviewed = 0;
  for (const auto& [name, record] : read.photos) {
    if (name == "good.jpg") continue;
    // A photo that fails still has its file size in the record, so it is listed and not dropped.
    ASSERT_TRUE(record.has("largesize")) << name;
    // Every odd file is named in the log with what went wrong.
    if (auto error = record.get("tagerror")) {
      ++untagged;
      EXPECT_NE("", *error);
      EXPECT_NE(std::string::npos,
                result.err.find("Cannot read the tags of " + (dir / name) + ": "))
          << name;
      // A failure part of the way through leaves no half set of tags: the record has the error or
      // the tags, not both.
      for (const char* tag : {"Latitude", "Longitude", "DateTimeOriginal", "Description"}) {
        EXPECT_FALSE(record.has(tag)) << name;
      }
    }
    // One missing copy is enough to count, since both are expected for a photo that can be
    // decoded.
    if (!record.has("thumb") || !record.has("lores")) {
      ++unpreviewed;
      EXPECT_NE(std::string::npos,
                result.err.find("Cannot make the previews of " + (dir / name) + ": "))
          << name;
      // A larger copy on disk that the record doesn't mention would be left over from the failed
      // attempt.
      EXPECT_FALSE(fs::exists(dir / ("lores_" + name)) && !record.has("lores")) << name;
    }
  }
  // The lower bounds keep the loop from passing merely because no photo failed.
  EXPECT_GE(untagged, 5u);
  EXPECT_GE(unpreviewed, 5u);

  // A catalogue run reads no tags and makes nothing: nothing fails.
  result = runVistrelo({"-catalogue", album});
  EXPECT_EQ(0, result.status) << result.err;
  // Without the odd files, the next rebuild is whole again.
  for (const auto& [name, record] : read.photos) {
    // The names come from the catalogue read earlier, so what failed is removed and the good photo
    // stays.
    if (name != "good.jpg") fs::remove(dir / name);
  }
  result = runVistrelo({"-thumbs", album});
  EXPECT_EQ(0, result.status) << result.err;
}

TEST(AlbumProgram, TagsAreSetBeforeTheAlbumIsMade) {
  TempDir dir;
  std::string album = dir.path().string();
  makePhoto(dir / "a.jpg");
  // One command both sets a tag and makes the album. If the copies came first, writing the tag
  // would leave the photo newer than they are.
  auto result = runVistrelo({"debug=1", "-thumbs", "-Latitude=", "12.5", dir / "a.jpg"});
  ASSERT_EQ(0, result.status) << result.err;
  Album read = readCatalogue(readFile(dir / "photocatalogue.js"));
  EXPECT_EQ("12.50000", read.photos.find("a.jpg")->get("Latitude"));
  EXPECT_EQ("thumb_a.jpg", read.photos.find("a.jpg")->get("thumb"));
  // The copies were made from the tagged photo, so they are fresh.
  result = runVistrelo({"debug=1", "-thumbs", album});
  ASSERT_EQ(0, result.status) << result.err;
  EXPECT_EQ(0u, countOf(result.err, "Making fresh thumb"));
  // Showing tags keeps the usual order: the album work first.
  result = runVistrelo({"-catalogue", "-Latitude", dir / "a.jpg"});
  EXPECT_EQ(0, result.status) << result.err;
  // The tag is shown as the photo holds it, 12.5, while the catalogue writes it with five
  // decimals.
  EXPECT_EQ("Latitude    : 12.5\n", result.out);
}

TEST(AlbumProgram, ATagRunWithoutPhotosIsACommandLineError) {
  TempDir dir;
  std::string album = dir.path().string();
  struct Case {
    std::vector<std::string> arguments;
    const char* option;
  };
  // The message must name the first tag option on the line, not a setting such as debug=1, an
  // album option or a later tag: of "-Date+=" and "-Longitude=" it names "-Date+=".
  const Case cases[] = {
      {{"-Latitude=", "1", album}, "-Latitude="},
      {{"debug=1", "-Description", "-Date=", "2020:01:01 00:00:00"}, "-Description"},
      {{"private=2", "-Date+=", "1", "-Longitude=", "2", album}, "-Date+="},
      {{"-catalogue", "-Latitude", album}, "-Latitude"},
  };
  for (const auto& c : cases) {
    auto result = runVistrelo(c.arguments);
    EXPECT_EQ(2, result.status) << c.option;
    // The whole of standard error is compared, so the run stops before it logs anything else.
    EXPECT_EQ(std::string("No photo to apply ") + c.option + " to\n", result.err) << c.option;
    EXPECT_EQ("", result.out);
  }
  // The last case also asks for a catalogue. None is there, so the command line is checked before
  // the album work starts.
  EXPECT_FALSE(fs::exists(dir / "photocatalogue.js"));
}

TEST(AlbumProgram, ProgressOnATerminalStaysOutOfTheLog) {
  TempDir dir;
  // The album has a folder of its own, so it can be emptied later and the log file can lie outside
  // it.
  std::string album = dir / "album";
  fs::create_directory(album);
  for (int i = 0; i < 6; ++i) makePhoto(album + "/p" + std::to_string(i) + ".jpg", 400, 300);
  // script(1) gives the program a terminal for its standard error.
  std::string command = vl::testing::programPath() + " debug=1 -thumbs " + album;
  // With -e script returns the program's exit status, and its own record goes to /dev/null. What
  // the program writes to its terminal arrives in `out`, standard error included.
  auto onTerminal = vl::testing::run({"script", "-qec", command, "/dev/null"});
  ASSERT_EQ(0, onTerminal.status) << onTerminal.out;
  const std::string& screen = onTerminal.out;
  EXPECT_NE(std::string::npos, screen.find("\r0/6 photos")) << screen;
  // The last count comes with no time left, so the display reaches its end and doesn't stop at an
  // earlier photo.
  EXPECT_NE(std::string::npos, screen.find("\r6/6 photos, 0 s left")) << screen;
  // Every log line starts on a line of its own: the progress is erased before it.
  for (auto at = screen.find("Making fresh thumb"); at != std::string::npos;
       at = screen.find("Making fresh thumb", at + 1)) {
    // Three characters are needed before each match, or the substr below would start before the
    // beginning of the text.
    ASSERT_GT(at, 3u);
    // The sequence that erases to the end of the line, ESC [ K, is just three characters long, so
    // the same piece shows either that or a line break.
    std::string before = screen.substr(at - 3, 3);
    EXPECT_TRUE(before.ends_with("\n") || before == "\033[K") << screen;
  }
  // Neither into a log file nor into a pipe.
  fs::remove_all(album);
  fs::create_directory(album);
  makePhoto(album + "/p.jpg", 400, 300);
  std::string logFile = dir / "vistrelo.log";
  // Standard error is still a terminal here, but the log goes to a file, and then the progress has
  // to stay off the screen too.
  onTerminal = vl::testing::run({"script", "-qec", command + " -log " + logFile, "/dev/null"});
  ASSERT_EQ(0, onTerminal.status);
  EXPECT_EQ(std::string::npos, readFile(logFile).find("/1 photos"));
  EXPECT_EQ(std::string::npos, onTerminal.out.find("/1 photos"));
  // Without its thumbnail the photo needs work again, so the piped run has something it could have
  // shown progress for.
  fs::remove(album + "/thumb_p.jpg");
  auto piped = runVistrelo({"-thumbs", album});
  EXPECT_EQ(std::string::npos, piped.err.find("/1 photos"));
}

}  // namespace
}  // namespace vl
