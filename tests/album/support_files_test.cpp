#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "album/catalogue.h"
#include "album/support_files.h"
#include "album_test_support.h"
#include "control/errors.h"
#include "control/paths.h"
#include "control/settings.h"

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

mode_t permissionsOf(const std::string& path) {
  struct stat status;
  EXPECT_EQ(0, ::stat(path.c_str(), &status)) << path;
  return status.st_mode & 07777;
}

class SupportFilesTest : public ::testing::Test {
 protected:
  ScratchInstallation installation{1};
  TempDir dir;
  std::unique_ptr<CleanupScope> connection = std::make_unique<CleanupScope>();
  std::string album = dir.path().string();
};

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
  fs::create_directory(installation.path("cgi/sub.js"));
  std::string first;
  {
    CapturedLog log;
    writeCatalogue(*connection, album, Album{});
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
  EXPECT_EQ(settings().installDir, readFile(dir / "cgi/vistrelo.dir"));
  EXPECT_EQ(0644u, permissionsOf(dir / "cgi/vistrelo.dir"));
  EXPECT_EQ("<html>album page</html>\n", readFile(dir / "gallery.html"));
  EXPECT_TRUE(fs::exists(dir / "photocatalogue.js"));
  for (const char* copied : {"cgi/vlserver.cgi", "cgi/helper.PM", "gallery.html"}) {
    std::string path = joinPath(album, copied);
    EXPECT_EQ(1u, countOf(first, "Freshening " + path + "\n")) << first;
    EXPECT_EQ(1u, countOf(first, "Unlink error for " + path + ". Error = 2\n")) << first;
  }
  EXPECT_EQ(0u, countOf(first, "No need to freshen"));

  writeFile(dir / "cgi/vistrelo.dir", "stale");
  CapturedLog log;
  writeCatalogue(*connection, album, Album{});
  std::string second = log.text();
  EXPECT_EQ(0u, countOf(second, "Freshening")) << second;
  EXPECT_EQ(3u, countOf(second, "No need to freshen ")) << second;
  EXPECT_EQ(settings().installDir, readFile(dir / "cgi/vistrelo.dir"));
  EXPECT_TRUE(fs::is_symlink(dir / "lib"));
}

TEST_F(SupportFilesTest, LibIsCopiedWhereNoLinkCanBeMade) {
  // A copy made earlier (on a file system without links) stays a copy, and is freshened.
  fs::create_directory(dir / "lib");
  writeFile(dir / "lib/gallery_src.html", "old copy");
  setModificationTime(dir / "lib/gallery_src.html", 1000000000);
  writeFile(installation.path("lib/marker.gif"), "GIF89a");
  writeFile(installation.path("lib/notes.txt"), "not copied");
  writeCatalogue(*connection, album, Album{});
  EXPECT_FALSE(fs::is_symlink(dir / "lib"));
  EXPECT_EQ("var page = 1;\n", readFile(dir / "lib/gallery.js"));
  EXPECT_EQ("GIF89a", readFile(dir / "lib/marker.gif"));
  EXPECT_EQ("<html>album page</html>\n", readFile(dir / "lib/gallery_src.html"));
  EXPECT_FALSE(fs::exists(dir / "lib/notes.txt"));

  // The copy is freshened: a newer installation file comes over, an older one does not.
  writeFile(installation.path("lib/gallery.js"), "var page = 2;\n");
  setModificationTime(installation.path("lib/gallery.js"),
                      modificationTime(dir / "lib/gallery.js") + 10);
  writeFile(dir / "lib/marker.gif", "edited in the album");
  writeCatalogue(*connection, album, Album{});
  EXPECT_EQ("var page = 2;\n", readFile(dir / "lib/gallery.js"));
  EXPECT_EQ("edited in the album", readFile(dir / "lib/marker.gif"));
}

TEST_F(SupportFilesTest, LinkReplacesOnlyWhatTheProgramMade) {
  // Another link is replaced by the link to the installation.
  fs::create_symlink(dir / "elsewhere", dir / "lib");
  linkOrCopyDirectory(*connection, album, false, "lib");
  EXPECT_EQ(installation.path("lib"), fs::read_symlink(dir / "lib").string());

  // The user's own file or folder of that name is left alone.
  for (bool isFolder : {false, true}) {
    fs::remove_all(dir / "lib");
    if (isFolder) {
      fs::create_directory(dir / "lib");
      writeFile(dir / "lib/mine.js", "my own");
    } else {
      writeFile(dir / "lib", "my own");
    }
    CapturedLog log;
    linkOrCopyDirectory(*connection, album, true, "lib");
    EXPECT_EQ("Leaving " + (dir / "lib") + " alone: it is not a library this program made\n",
              log.text());
    EXPECT_EQ("my own", readFile(isFolder ? dir / "lib/mine.js" : dir / "lib"));
    if (isFolder) {
      EXPECT_FALSE(fs::exists(dir / "lib/gallery.js"));
    }
  }

  // A copy the program made, where copying is refused.
  fs::remove_all(dir / "lib");
  fs::create_directory(dir / "lib");
  writeFile(dir / "lib/gallery_src.html", "copy");
  CapturedLog log;
  linkOrCopyDirectory(*connection, album, false, "lib");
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
  setModificationTime(destination, 1000000010);
  freshen(*connection, source, destination);
  EXPECT_EQ("newer and different", readFile(destination));
  EXPECT_EQ(0750u, permissionsOf(destination));

  setModificationTime(source, 1000000020);
  freshen(*connection, source, destination);
  EXPECT_EQ("new", readFile(destination));
  EXPECT_EQ(0750u, permissionsOf(destination));

  // A copy that fails is only logged; permissions that cannot be set end the refresh.
  std::string blocked = dir / "blocked";
  fs::create_directory(blocked);
  CapturedLog log;
  EXPECT_THROW(freshen(*connection, source, blocked + "/missing-dir/x.cgi"), SystemError);
  EXPECT_NE(std::string::npos, log.text().find("Aborted freshening of " + blocked +
                                               "/missing-dir/x.cgi because Unix_error("))
      << log.text();
  EXPECT_THROW(freshen(*connection, installation.path("cgi/none.cgi"), destination), SystemError);
}

TEST_F(SupportFilesTest, RefreshFailureKeepsTheCatalogueUnwritten) {
  fs::remove_all(installation.path("cgi"));
  EXPECT_THROW(writeCatalogue(*connection, album, Album{}), SystemError);
  EXPECT_FALSE(fs::exists(dir / "photocatalogue.js"));

  fs::create_directory(installation.path("cgi"));
  fs::remove(installation.path("lib/gallery_src.html"));
  EXPECT_THROW(writeCatalogue(*connection, album, Album{}), SystemError);
  EXPECT_FALSE(fs::exists(dir / "photocatalogue.js"));
}

}  // namespace
}  // namespace vl
