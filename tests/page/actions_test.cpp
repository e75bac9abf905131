// The album page's read-only actions, byte for byte as a -query run answers them.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <climits>
#include <cstdlib>
#include <filesystem>

#include "support/test_support.h"
#include "web/connection.h"
#include "web/page_actions.h"

namespace vl {
namespace {

namespace fs = std::filesystem;
using vl::testing::readFile;
using vl::testing::TempDir;
using vl::testing::writeFile;

// Runs one page action without a server and gives its reply as text: the connection writes to a
// file in a temporary folder, and the target is parsed into its url before the action is called.
// The connection goes away before the file is closed and read, so what it writes up to its end is
// included. The tests compare these replies with JSON written out in full, line end included, or
// search them for a part.
std::string answer(void (*action)(Connection&), const std::string& target) {
  TempDir out;
  int fd = ::open((out / "reply").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  {
    auto connection = newConnection(fd);
    parseUrl(target, connection->url);
    action(*connection);
  }
  ::close(fd);
  return readFile(out / "reply");
}

// The reply names folders by their resolved paths, and a temporary folder may be reached through a
// symbolic link. The path must exist, or fs::canonical throws.
std::string resolved(const fs::path& path) {
  return fs::canonical(path).string();
}

TEST(PageActions, FoldersListsSubFoldersAsJson) {
  TempDir dir;
  fs::create_directories(dir.path() / "a \"quoted\"\tname");
  fs::create_directories(dir.path() / "album");
  writeFile(dir / "album/photocatalogue.js", "");
  writeFile(dir / "album/p.jpg", "");
  // This name is not UTF-8, and the folder is missing from the expected list.
  fs::create_directories(dir.path() / "bad\xff name");
  std::string folder = resolved(dir.path());
  // The flags describe each folder's own content: "album" holds a photo and a catalogue, while the
  // folder above it holds only folders and has both false.
  EXPECT_EQ("{\"msg_result\":\"OK\",\"folder\":\"" + folder + "\",\"parent\":\"" +
                resolved(dir.path().parent_path()) +
                "\",\"photos\":false,\"catalogue\":false,\"folders\":["
                "{\"name\":\"a \\\"quoted\\\"\\tname\",\"photos\":false,\"catalogue\":false},"
                "{\"name\":\"album\",\"photos\":true,\"catalogue\":true}]}\r\n",
            answer(foldersAction, "/vlserver.cgi?ACTION=folders&DIRECTORY=" + dir.path().string()));
}

TEST(PageActions, FoldersFailuresAreMessages) {
  EXPECT_EQ("{\"msg_result\":\"Cannot open local directory /no/such/folder\"}\r\n",
            answer(foldersAction, "/vlserver.cgi?ACTION=folders&DIRECTORY=/no/such/folder"));
  // The first part of the path, once unescaped, is an http address, which makes the album remote;
  // the local DIRECTORY does not change that.
  EXPECT_EQ("{\"msg_result\":\"The folders of a remote album cannot be listed\"}\r\n",
            answer(foldersAction, "/http%3A%2F%2Fbox%2Fa/vlserver.cgi?ACTION=folders&DIRECTORY=/"));
  // Without a folder: the user's home folder.
  EXPECT_NE(std::string::npos,
            answer(foldersAction, "/vlserver.cgi?ACTION=folders").find("\"msg_result\":\"OK\""));
}

TEST(PageActions, FoldersListTrackFilesWhenAsked) {
  TempDir dir;
  fs::create_directories(dir.path() / "walks.gpx");  // a folder, whatever its name
  // The names are made out of order and come back sorted. The ending counts in capitals too, as in
  // a.KML, while the hidden track and the other kinds of file are left out.
  for (const char* name : {"b.gpx", "a.KML", "c.nmea", ".hidden.gpx", "notes.txt", "p.jpg"}) {
    writeFile(dir / name, "");
  }
  const std::string target = "/vlserver.cgi?ACTION=folders&DIRECTORY=" + dir.path().string();
  const std::string tracks = answer(foldersAction, target + "&FILES=tracks");
  EXPECT_NE(
      std::string::npos,
      tracks.find("\"folders\":[{\"name\":\"walks.gpx\",\"photos\":false,\"catalogue\":false}],"
                  "\"files\":[\"a.KML\",\"b.gpx\",\"c.nmea\"]}"))
      << tracks;
  // The other uses of the listing are as they were.
  EXPECT_EQ(std::string::npos, answer(foldersAction, target).find("files"));
  // An unknown kind of file is refused, not ignored, so no list of folders comes back.
  EXPECT_EQ("{\"msg_result\":\"Invalid FILES=photos: only tracks are listed\"}\r\n",
            answer(foldersAction, target + "&FILES=photos"));
}

TEST(PageActions, ProgressWithoutRunningWork) {
  TempDir dir;
  // With no work running, every field is still there, with empty or zero values.
  EXPECT_EQ(
      "{\"msg_result\":\"OK\",\"running\":false,\"stage\":\"\",\"done\":0,\"total\":0}\r\n",
      answer(progressAction, "/vlserver.cgi?ACTION=progress&DIRECTORY=" + dir.path().string()));
  // Unlike the folder list, progress has no folder to fall back on.
  EXPECT_EQ("{\"msg_result\":\"Cannot find DIRECTORY\"}\r\n",
            answer(progressAction, "/vlserver.cgi?ACTION=progress"));
}

// Each escape in the target tests one rule: %22, %5C and %0A get short escapes, %1F a numbered
// one, and %7F stays as it is. The lone %FF is replaced by U+FFFD, while %C3%BC is valid UTF-8 and
// passes unchanged.
TEST(PageActions, MessagesAreJsonStringsWhateverTheyName) {
  // Quotes, a backslash and control characters take JSON's escapes; a path that is not
  // UTF-8 still gives JSON the page can parse.
  EXPECT_EQ(
      "{\"msg_result\":\"Cannot open local directory /no/\\\"q\\\\\\n\\u001f\x7f \xEF\xBF\xBD "
      "\xC3\xBC\"}\r\n",
      answer(foldersAction,
             "/vlserver.cgi?ACTION=folders&DIRECTORY=/no/%22q%5C%0A%1F%7F%20%FF%20%C3%BC"));
}

}  // namespace
}  // namespace vl
