/*
 * Checks how writing an album's catalogue also brings its support files from the installation: a
 * "lib" link or copy, the "cgi" files and the gallery page. Each fixture test plants files in a
 * scratch installation and a temporary album, calls writeCatalogue or one of the lower-level
 * functions, then compares the files, permissions, modification times and captured log. The dates
 * matter because a file is copied over an existing one when the source is newer. Ownership matters
 * too, since an entry the program does not recognise as its own must survive untouched while the
 * rest of the album is still written.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <vector>

#include "album/catalogue.h"
#include "album/support_files.h"
#include "album_test_support.h"
#include "base/errors.h"
#include "base/paths.h"
#include "base/settings.h"

namespace vl {
namespace {

using vl::testing::CapturedLog;
using vl::testing::countOf;
using vl::testing::readFile;
using vl::testing::ScratchInstallation;
using vl::testing::setModificationTime;
using vl::testing::TempDir;
using vl::testing::writeFile;
namespace fs = std::filesystem;

// Follows links, as it uses stat. The mask drops the file type and keeps the permission, setuid,
// setgid and sticky bits, so a regular file's 0100755 comes back as 0755.
mode_t permissionsOf(const std::string& path) {
  struct stat status;
  EXPECT_EQ(0, ::stat(path.c_str(), &status)) << path;
  return status.st_mode & 07777;
}

// Member order counts here. The album path is built from dir, so dir must come first, and
// destruction runs in reverse, so the cleanup scope ends while both folders still exist.
class SupportFilesTest : public ::testing::Test {
 protected:
  ScratchInstallation installation{1};
  TempDir dir;
  std::unique_ptr<CleanupScope> cleanups = std::make_unique<CleanupScope>();
  std::string album = dir.path().string();
};

// The last extension decides, whatever its case: "a.b.css" counts as css, while "a.js." ends in an
// empty extension and is refused. A name that is nothing but an extension, ".js", passes, yet "js"
// without a dot does not.
TEST(SupportFileNames, ByExtension) {
  struct Case {
    const char* name;
    bool copied;
  };
  const Case cases[] = {
      {"page.html", true}, {"PAGE.JS", true},    {"a.b.css", true}, {"x.kml", true},
      {"m.gif", true},     {"s.cgi", true},      {"l.pm", true},    {"p.jpg", true},
      {".js", true},       {"image.png", false}, {"noext", false},  {"a.js.", false},
      {"a.jpeg", false},   {"js", false},        {"a.js~", false},  {"a.JPG", true},
  };
  for (const auto& c : cases) EXPECT_EQ(c.copied, isSupportFileName(c.name)) << c.name;
}

TEST_F(SupportFilesTest, FirstWriteBringsEverythingAndTheSecondNothing) {
  writeFile(installation.path("cgi/helper.PM"), "1;\n");
  writeFile(installation.path("cgi/readme"), "not copied\n");
  writeFile(installation.path("cgi/icon.png"), "not copied\n");
  // A folder with an accepted extension shows that the name alone is not enough: entries that are
  // not files must be skipped.
  fs::create_directory(installation.path("cgi/sub.js"));
  std::string first;
  {
    // The inner block ends this capture before the second write starts its own, so the two logs
    // stay apart.
    CapturedLog log;
    writeCatalogue(*cleanups, album, Album{});
    first = log.text();
  }
  // "lib" is a link to the installation's library.
  EXPECT_TRUE(fs::is_symlink(dir / "lib"));
  EXPECT_EQ(installation.path("lib"), fs::read_symlink(dir / "lib").string());
  // "cgi" holds the listed kinds of files, with their permissions, and the installation path.
  EXPECT_EQ("#!/bin/sh\n", readFile(dir / "cgi/vlserver.cgi"));
  EXPECT_EQ(0755u, permissionsOf(dir / "cgi/vlserver.cgi"));
  EXPECT_EQ("1;\n", readFile(dir / "cgi/helper.PM"));
  EXPECT_FALSE(fs::exists(dir / "cgi/readme"));
  EXPECT_FALSE(fs::exists(dir / "cgi/icon.png"));
  EXPECT_FALSE(fs::exists(dir / "cgi/sub.js"));
  // The recorded path is the whole content, with no newline after it.
  EXPECT_EQ(settings().installDir, readFile(dir / "cgi/vistrelo.dir"));
  EXPECT_EQ(0644u, permissionsOf(dir / "cgi/vistrelo.dir"));
  EXPECT_EQ("<html>album page</html>\n", readFile(dir / "gallery.html"));
  EXPECT_TRUE(fs::exists(dir / "photocatalogue.js"));
  for (const char* copied : {"cgi/vlserver.cgi", "cgi/helper.PM", "gallery.html"}) {
    std::string path = joinPath(album, copied);
    EXPECT_EQ(1u, countOf(first, "Freshening " + path + "\n")) << first;
    // Error 2 is ENOENT. The old destination is unlinked before the copy, and on a first write
    // there is none, so the message is expected here.
    EXPECT_EQ(1u, countOf(first, "Unlink error for " + path + ". Error = 2\n")) << first;
  }
  EXPECT_EQ(0u, countOf(first, "No need to freshen"));

  // The record has no source file to compare dates with. Spoiling it shows that it is written
  // again on each catalogue write, even when nothing needs freshening.
  writeFile(dir / "cgi/vistrelo.dir", "stale");
  CapturedLog log;
  writeCatalogue(*cleanups, album, Album{});
  std::string second = log.text();
  EXPECT_EQ(0u, countOf(second, "Freshening")) << second;
  EXPECT_EQ(3u, countOf(second, "No need to freshen ")) << second;
  EXPECT_EQ(settings().installDir, readFile(dir / "cgi/vistrelo.dir"));
  EXPECT_TRUE(fs::is_symlink(dir / "lib"));
}

TEST_F(SupportFilesTest, LibIsCopiedWhereNoLinkCanBeMade) {
  // A copy made earlier (on a file system without links) stays a copy, and is freshened.
  fs::create_directory(dir / "lib");
  // The page gallery_src.html is what lets this folder pass for a library copy. An empty "lib"
  // folder is treated as the user's own in the ownership test below.
  writeFile(dir / "lib/gallery_src.html", "old copy");
  // A date far in the past makes the installation's page newer, so the old copy has to be
  // replaced.
  setModificationTime(dir / "lib/gallery_src.html", 1000000000);
  writeFile(installation.path("lib/marker.gif"), "GIF89a");
  writeFile(installation.path("lib/notes.txt"), "not copied");
  writeCatalogue(*cleanups, album, Album{});
  EXPECT_FALSE(fs::is_symlink(dir / "lib"));
  EXPECT_EQ("var page = 1;\n", readFile(dir / "lib/gallery.js"));
  EXPECT_EQ("GIF89a", readFile(dir / "lib/marker.gif"));
  EXPECT_EQ("<html>album page</html>\n", readFile(dir / "lib/gallery_src.html"));
  EXPECT_FALSE(fs::exists(dir / "lib/notes.txt"));

  // The copy is freshened: a newer installation file comes over, an older one does not.
  writeFile(installation.path("lib/gallery.js"), "var page = 2;\n");
  // Setting the date ten seconds ahead keeps the result from depending on how fast the test runs
  // or how finely the file system records time.
  setModificationTime(installation.path("lib/gallery.js"),
                      modificationTime(dir / "lib/gallery.js") + 10);
  // This write makes the album's file later than the installation's, so the edit must survive the
  // next refresh.
  writeFile(dir / "lib/marker.gif", "edited in the album");
  writeCatalogue(*cleanups, album, Album{});
  EXPECT_EQ("var page = 2;\n", readFile(dir / "lib/gallery.js"));
  EXPECT_EQ("edited in the album", readFile(dir / "lib/marker.gif"));
}

// What stands under a support file's name, as lstat and readlink see it.
std::string entryState(const std::string& path) {
  // Describes a link itself and not its target, so a dangling link is not "missing". The time goes
  // down to nanoseconds, so rewriting a file with the same bytes would normally still show as a
  // change. A folder's time likewise changes when an entry is added to it or removed.
  struct stat status;
  if (::lstat(path.c_str(), &status) != 0) return "missing";
  std::string when =
      std::to_string(status.st_mtim.tv_sec) + "." + std::to_string(status.st_mtim.tv_nsec);
  if (S_ISLNK(status.st_mode)) return "link to " + fs::read_symlink(path).string() + " " + when;
  if (S_ISDIR(status.st_mode)) return "folder " + when;
  return "file " + readFile(path) + " " + when;
}

// Each case plants one entry, asks usersOwnSupportFiles about it, writes the catalogue and checks
// that the entry was either replaced or left exactly as it was. The cases come in near pairs, to
// pin down what counts as the program's own.
TEST_F(SupportFilesTest, OnlyWhatTheProgramWroteIsReplaced) {
  // This script has no marker but is still recognised. The case that merely reads vistrelo.dir is
  // not, so mentioning that file is not sufficient proof.
  const std::string earlierScript =
      "#!/bin/sh\nhere=$(dirname \"$0\")\ninstall=$(cat \"$here/vistrelo.dir\")\n"
      "exec \"$install/vistrelo\" -query \"$QUERY_STRING\"\n";
  struct Case {
    const char* what;
    const char* name;  // in the album
    std::function<void(const std::string& path)> plant;
    bool replaced;
  };
  // Both helpers capture their argument by value, because the returned function runs later, when
  // the table is walked.
  auto file = [](std::string bytes) {
    return [bytes](const std::string& path) { writeFile(path, bytes); };
  };
  auto link = [](std::string target) {
    return [target](const std::string& path) { fs::create_symlink(target, path); };
  };
  std::string otherLibrary = dir / "other-install/lib";
  fs::create_directories(otherLibrary);
  // This page separates a link to another library, which is replaced, from a link to the user's
  // folder, which is kept.
  writeFile(otherLibrary + "/gallery_src.html", "an older installation's page");
  std::string usersFolder = dir / "my-scripts";
  fs::create_directory(usersFolder);
  writeFile(usersFolder + "/page.html", "my page");
  const Case cases[] = {
      {"the user's own page", "gallery.html", file("<html>my own page</html>\n"), false},
      {"a link of the user's", "gallery.html", link(usersFolder + "/page.html"), false},
      {"a page with our marker", "gallery.html",
       file("<!DOCTYPE html>\n<!-- Vistrelo writes this file from its library -->\nold\n"), true},
      {"our page from before the marker", "gallery.html",
       file("<html><script src=\"lib/vl_app.js\"></script></html>\n"), true},
      {"the user's own script", "cgi/vlserver.cgi", file("#!/bin/sh\necho mine\n"), false},
      {"a script that only reads vistrelo.dir", "cgi/vlserver.cgi",
       file("#!/bin/sh\ncat \"$here/vistrelo.dir\"\n"), false},
      {"our script from before the marker", "cgi/vlserver.cgi", file(earlierScript), true},
      {"a script with our marker", "cgi/vlserver.cgi",
       file("#!/bin/sh\n# Vistrelo writes this file from its library\n"), true},
      {"a link to the user's folder", "lib", link(usersFolder), false},
      {"a link to a missing folder", "lib", link(dir / "gone"), false},
      {"the user's own folder", "lib", [](const std::string& path) { fs::create_directory(path); },
       false},
      {"the user's own file", "lib", file("my notes"), false},
      {"a link to another library", "lib", link(otherLibrary), true},
      {"a link to the recorded installation, moved away", "lib",
       [&](const std::string& path) {
         // The link dangles, just like the one to "gone". What makes it replaceable is that the
         // album's record names the same installation: "moved" in vistrelo.dir matches the target
         // "moved/lib".
         writeFile(dir / "cgi/vistrelo.dir", dir / "moved");
         fs::create_symlink(dir / "moved/lib", path);
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears what the previous case left. remove_all deletes a link without following it, so the
    // user's folder and the other library remain for later cases.
    for (const char* name : {"gallery.html", "cgi", "lib", "photocatalogue.js"}) {
      fs::remove_all(dir / name);
    }
    fs::create_directory(dir / "cgi");
    std::string path = dir / c.name;
    c.plant(path);
    // With an old date the installation's file is newer, so a planted file that survives was kept
    // because of its owner and not its age. symlink_status keeps links out of this, so their
    // targets are not redated.
    if (fs::is_regular_file(fs::symlink_status(path))) setModificationTime(path, 1000000000);
    std::string before = entryState(path);

    std::vector<std::string> expectedKept;
    if (!c.replaced) expectedKept.push_back(c.name);
    EXPECT_EQ(expectedKept, usersOwnSupportFiles(album));
    CapturedLog log;
    writeCatalogue(*cleanups, album, Album{});
    std::string leftAlone = "Leaving " + path + " alone: ";
    if (c.replaced) {
      EXPECT_EQ(0u, countOf(log.text(), leftAlone)) << log.text();
      if (std::string(c.name) == "lib") {
        EXPECT_EQ(installation.path("lib"), fs::read_symlink(path).string());
      } else {
        // The gallery page has a different name in the library, while the script has the same
        // relative path on both sides.
        EXPECT_EQ(readFile(installation.path(
                      std::string(c.name) == "gallery.html" ? "lib/gallery_src.html" : c.name)),
                  readFile(path));
      }
    } else {
      EXPECT_EQ(before, entryState(path));
      EXPECT_EQ(1u, countOf(log.text(), leftAlone)) << log.text();
      EXPECT_EQ(1u, countOf(log.text(), "so the album page there may not work\n")) << log.text();
    }
    // The album is made all the same, with the rest of its support files.
    EXPECT_TRUE(fs::exists(dir / "photocatalogue.js"));
    // The record is written even when the script beside it is the user's, and it replaces the
    // "moved" path planted by the last case.
    EXPECT_EQ(settings().installDir, readFile(dir / "cgi/vistrelo.dir"));
    EXPECT_EQ(std::vector<std::string>(expectedKept), usersOwnSupportFiles(album));
  }
}

// Following the link would put program files in a folder outside the album's own "cgi", so the
// link must stay and its target must remain empty.
TEST_F(SupportFilesTest, ACgiThatIsNoFolderOfTheAlbumsIsLeftAlone) {
  std::string elsewhere = dir / "elsewhere";
  fs::create_directory(elsewhere);
  fs::create_symlink(elsewhere, dir / "cgi");
  EXPECT_EQ(std::vector<std::string>{"cgi"}, usersOwnSupportFiles(album));
  // At the default level a server's many catalogue writes say it once.
  settings().debugLevel = 0;
  // One capture spans both writes, so a count of one means the second write did not repeat the
  // message.
  CapturedLog log;
  writeCatalogue(*cleanups, album, Album{});
  writeCatalogue(*cleanups, album, Album{});
  EXPECT_EQ(1u, countOf(log.text(), "Leaving " + (dir / "cgi") + " alone: ")) << log.text();
  EXPECT_TRUE(fs::is_empty(elsewhere));
  EXPECT_EQ(elsewhere, fs::read_symlink(dir / "cgi").string());
  EXPECT_TRUE(fs::exists(dir / "photocatalogue.js"));
}

TEST_F(SupportFilesTest, AnOwnLibraryCopyStaysACopyWhereCopyingIsRefused) {
  fs::create_directory(dir / "lib");
  writeFile(dir / "lib/gallery_src.html", "copy");
  CapturedLog log;
  // The false argument refuses copying. A real folder already stands where the link would go, so
  // the call logs one line and returns without throwing or touching the copy.
  linkOrCopyDirectory(*cleanups, album, false, "lib");
  EXPECT_EQ("Aborted freshening directory lib because cannot make symlink\n", log.text());
  EXPECT_EQ("copy", readFile(dir / "lib/gallery_src.html"));
}

TEST_F(SupportFilesTest, FreshenCopiesOnlyANewerSourceAndAlwaysItsPermissions) {
  std::string source = installation.path("cgi/tool.cgi");
  std::string destination = dir / "tool.cgi";
  writeFile(source, "new");
  ::chmod(source.c_str(), 0750);
  writeFile(destination, "newer and different");
  ::chmod(destination.c_str(), 0600);
  setModificationTime(source, 1000000000);
  // The destination is ten seconds newer, so its content stays, yet its mode still goes from 0600
  // to 0750. Moving the source to 1000000020 below makes it the newer one, and the content
  // follows.
  setModificationTime(destination, 1000000010);
  freshen(*cleanups, source, destination);
  EXPECT_EQ("newer and different", readFile(destination));
  EXPECT_EQ(0750u, permissionsOf(destination));

  setModificationTime(source, 1000000020);
  freshen(*cleanups, source, destination);
  EXPECT_EQ("new", readFile(destination));
  EXPECT_EQ(0750u, permissionsOf(destination));

  // A copy that fails is only logged; permissions that cannot be set end the refresh.
  std::string blocked = dir / "blocked";
  fs::create_directory(blocked);
  CapturedLog log;
  // The parent folder does not exist, so the copy fails and is logged. Setting permissions on the
  // absent file then fails too, and that is the error thrown.
  EXPECT_THROW(freshen(*cleanups, source, blocked + "/missing-dir/x.cgi"), SystemError);
  EXPECT_NE(std::string::npos, log.text().find("Aborted freshening of " + blocked +
                                               "/missing-dir/x.cgi because Unix_error("))
      << log.text();
  EXPECT_THROW(freshen(*cleanups, installation.path("cgi/none.cgi"), destination), SystemError);
}

// Support files are refreshed before the catalogue is written, so an error there must leave no
// photocatalogue.js behind.
TEST_F(SupportFilesTest, RefreshFailureKeepsTheCatalogueUnwritten) {
  fs::remove_all(installation.path("cgi"));
  EXPECT_THROW(writeCatalogue(*cleanups, album, Album{}), SystemError);
  EXPECT_FALSE(fs::exists(dir / "photocatalogue.js"));

  // The folder is put back, though empty, so that the second failure comes from the missing
  // library page and not from "cgi" again.
  fs::create_directory(installation.path("cgi"));
  fs::remove(installation.path("lib/gallery_src.html"));
  EXPECT_THROW(writeCatalogue(*cleanups, album, Album{}), SystemError);
  EXPECT_FALSE(fs::exists(dir / "photocatalogue.js"));
}

}  // namespace
}  // namespace vl
