// File serving through the real program: library files, files by absolute path, the
// content types, refusals, Last-Modified and 304.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <ctime>
#include <filesystem>

#include "support/program_server.h"
#include "web_test_support.h"

namespace vl::testing {
namespace {

namespace fs = std::filesystem;

// The modification time in the HTTP date form, always in UTC: 784111777 gives "Sun, 06 Nov 1994
// 08:49:37 GMT". Fractions of a second are dropped, so two writes within one second give the same
// text.
std::string lastModifiedOf(const std::string& path) {
  struct stat facts {};
  ::stat(path.c_str(), &facts);
  std::tm utc{};
  gmtime_r(&facts.st_mtime, &utc);
  char text[64];
  std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
  return text;
}

// Replies are compared as whole strings, so these two lines must keep this order.
const std::vector<std::string> inertLines{"Content-Security-Policy: sandbox",
                                          "X-Content-Type-Options: nosniff"};

// Decides whether the reply carries the inert lines: files of a folder do, files of the library do
// not.
enum class From { Folder, Library };

/// The whole reply a file of this content type gets; a folder's file is an inert document.
std::string fileReply(const std::string& path, const std::string& type, From from = From::Folder) {
  // The file is read when the expectation is built, so it must already have its final content and
  // time by then. An empty file gives "Content-length: 0" and no body.
  std::string content = readFile(path);
  std::vector<std::string> lines{"Content-length: " + std::to_string(content.size()),
                                 "Last-Modified: " + lastModifiedOf(path)};
  if (from == From::Folder) lines.insert(lines.end(), inertLines.begin(), inertLines.end());
  return replyHeader("200 OK", type, lines) + content;
}

// Just a header, with no body. Some refusals add "File not found" behind it and others do not, so
// the tests append that text where it is due.
const std::string notFoundHeader = replyHeader("404 Not Found", "text/plain");

// The tests share one running server, one installation and one folder of files. What a test writes
// stays there for those after it, so each writes the files it relies on itself.
class FileServing : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The server is started on the installation, so that must exist first; the teardown goes the
    // opposite way, so the server ends before its folders are removed.
    installation_ = new Installation;
    files_ = new TempDir;
    server_ = new ProgramServer(*installation_, {"debug=1"});
  }
  static void TearDownTestSuite() {
    delete server_;
    delete files_;
    delete installation_;
  }
  static Installation* installation_;
  static TempDir* files_;
  static ProgramServer* server_;
};

// Static members need a definition outside the class; they stay null until the suite is set up.
Installation* FileServing::installation_ = nullptr;
TempDir* FileServing::files_ = nullptr;
ProgramServer* FileServing::server_ = nullptr;

TEST_F(FileServing, LibraryFilesAndTheStartPage) {
  const std::string lib = installation_->libraryDir();
  // The root address has no file name of its own; it is answered with gallery_src.html from the
  // library.
  EXPECT_EQ(fileReply(lib + "/gallery_src.html", "text/html", From::Library), server_->get("/"));
  EXPECT_EQ(fileReply(lib + "/gallery.css", "text/css", From::Library),
            server_->get("/lib/gallery.css"));
  EXPECT_EQ(fileReply(lib + "/vl_app.js", "application/x-javascript", From::Library),
            server_->get("/lib/vl_app.js"));
  // Library paths are not decoded: this names a file whose name holds "%20".
  writeFile(lib + "/a b.gif", "GIF89a");
  // At this point only the name with a real blank exists, and the request must miss it. Once the
  // name with a literal "%20" is written, the very same request finds a file.
  EXPECT_EQ(notFoundHeader, server_->get("/lib/a%20b.gif"));
  writeFile(lib + "/a%20b.gif", "GIF89a");
  EXPECT_EQ(fileReply(lib + "/a%20b.gif", "image/gif", From::Library),
            server_->get("/lib/a%20b.gif"));
  // The action script's name under /lib/ is a library file, not an action.
  EXPECT_EQ(notFoundHeader, server_->get("/lib/vlserver.cgi?ACTION=ping"));
}

TEST_F(FileServing, FilesByAbsolutePathWithTheirContentTypes) {
  // Both folders must exist before the loop writes into them. The dot in "a.b" is there to be
  // mistaken for the start of an extension.
  fs::create_directories(files_->path() / "My Photos");
  fs::create_directories(files_->path() / "a.b");
  // Upper-case extensions count like lower-case ones. An unknown extension, none at all, a leading
  // dot or a dot in the folder's name all end as text/plain: "a.b/c" has no extension of "b/c".
  const std::pair<const char*, const char*> cases[] = {
      {"My Photos/a.jpg", "image/jpeg"},
      {"IMG_1.JPG", "image/jpeg"},
      {"x.jpe", "image/jpeg"},
      {"x.jpeg", "image/jpeg"},
      {"x.css", "text/css"},
      {"x.gif", "image/gif"},
      {"x.htm", "text/html"},
      {"x.HTML", "text/html"},
      {"x.js", "application/x-javascript"},
      {"x.kml", "application/vnd.google-earth.kml+xml kml"},
      {"x.png", "image/png"},
      {"x.svg", "image/svg+xml"},
      {"x.json", "application/json"},
      {"x.mjs", "text/javascript"},
      {"x.webp", "image/webp"},
      {"x.ico", "image/x-icon"},
      {"x.woff2", "font/woff2"},
      {"x.txt", "text/plain"},
      {"x.pdf", "text/plain"},
      {"readme", "text/plain"},
      {".hidden", "text/plain"},
      {"a.b/c", "text/plain"},
      {"empty.jpg", "image/jpeg"},
  };
  for (const auto& [name, type] : cases) {
    SCOPED_TRACE(name);
    std::string path = *files_ / name;
    // Each file holds its own name, so a reply with another file's content would be noticed. The
    // empty one must still get a full 200 reply with length 0.
    writeFile(path, std::string(name) == "empty.jpg" ? "" : std::string("content of ") + name);
    std::string target = path;
    // Blanks would break the request line, so each becomes "%20". The replacement holds no blank,
    // so the search comes to an end.
    for (auto space = target.find(' '); space != std::string::npos; space = target.find(' ')) {
      target.replace(space, 1, "%20");
    }
    EXPECT_EQ(fileReply(path, type), server_->get(target));
  }
  // The log shows the extension as it is spelled, JPG, although the type was chosen without regard
  // to case.
  EXPECT_TRUE(
      server_->logShows("Sending file " + (*files_ / "IMG_1.JPG") + " with extension JPG\n"));
}

TEST_F(FileServing, WhatCannotBeServed) {
  std::string photos = *files_ / "photos";
  fs::create_directories(photos);
  writeFile(*files_ / "x.txt", "outside");
  // A missing file gets a body with its 404, unlike the directory, the FIFO and the device below,
  // which get the bare header.
  EXPECT_EQ(notFoundHeader + "File not found\r\n", server_->get(*files_ / "nothing.jpg"));
  EXPECT_TRUE(server_->logShows("Do not understand request " + (*files_ / "nothing.jpg") + "\n"));
  // A directory exists but is no file: never an empty "200 OK".
  EXPECT_EQ(notFoundHeader, server_->get(photos));
  EXPECT_TRUE(server_->logShows("Cannot send " + photos + ": Is a directory\n"));
  // Nor is a FIFO (which would hold the thread in open) or a device that never ends.
  std::string fifo = *files_ / "fifo.jpg";
  // Nothing ever opens this FIFO for writing, so a plain open for reading would block without end.
  ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0644));
  EXPECT_EQ(notFoundHeader, server_->get(fifo));
  EXPECT_EQ(notFoundHeader, server_->get("/dev/zero"));
  EXPECT_TRUE(server_->logShows("Cannot send /dev/zero: not a file\n"));
  // A path that cannot be decoded is the client's fault.
  EXPECT_EQ(replyHeader("400 Bad Request", "text/plain"), server_->get(*files_ / "x%zz.txt"));
  // A broken escape in the query is refused like one in the path; "%4" lacks its second digit.
  EXPECT_EQ(replyHeader("400 Bad Request", "text/plain"), server_->get("/x?k=%4"));
  // After all of these the server still answers.
  EXPECT_EQ(fileReply(*files_ / "x.txt", "text/plain"), server_->get(*files_ / "x.txt"));
}

TEST_F(FileServing, AFoldersAlbumPageIsTheLibrarysAndItsOtherFilesAreInert) {
  // A shared album whose gallery.html and lib/ are its maker's, changed.
  const std::string lib = installation_->libraryDir();
  std::string album = *files_ / "Shared Album";
  fs::create_directories(album + "/lib");
  writeFile(album + "/gallery.html", "<script>document.title = 'planted'</script>");
  writeFile(album + "/lib/vl_core.js", "fetch('/planted')");
  writeFile(album + "/lib/extra.js", "fetch('/planted')");
  writeFile(album + "/page.html", "<script>fetch('/planted')</script>");
  writeFile(album + "/drawing.svg", "<svg xmlns='http://www.w3.org/2000/svg'><script/></svg>");
  // The request needs the blank of "Shared Album" escaped, while the files are written under the
  // real name.
  const std::string target = files_->path().string() + "/Shared%20Album";
  struct PageCase {
    const char* name;
    std::string target, reply;
  };
  // A name decides whose file is sent. gallery.html and those names under lib/ that the library
  // also holds come from the library, without the inert lines, so the album's planted versions
  // never go out. extra.js exists only in the album and is sent from there, inert. The last case
  // shows that the folder must exist for its album page to be given.
  const PageCase cases[] = {
      {"the album page", target + "/gallery.html",
       fileReply(lib + "/gallery_src.html", "text/html", From::Library)},
      {"a script of its lib/ the library holds", target + "/lib/vl_core.js",
       fileReply(lib + "/vl_core.js", "application/x-javascript", From::Library)},
      {"a style sheet of its lib/", target + "/lib/gallery.css",
       fileReply(lib + "/gallery.css", "text/css", From::Library)},
      {"a script only the folder has", target + "/lib/extra.js",
       fileReply(album + "/lib/extra.js", "application/x-javascript")},
      {"an HTML file", target + "/page.html", fileReply(album + "/page.html", "text/html")},
      {"an SVG file", target + "/drawing.svg", fileReply(album + "/drawing.svg", "image/svg+xml")},
      {"the album page of no folder", files_->path().string() + "/No%20Such%20Album/gallery.html",
       notFoundHeader + "File not found\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.reply, server_->get(c.target));
  }
}

TEST_F(FileServing, PathsAndHeadersAreReadStrictly) {
  std::string summer = *files_ / "Summer... 2019";
  fs::create_directories(summer);
  // Both this name and its folder's contain "..", but neither is a segment of just two dots, so a
  // plain search for ".." would refuse them by mistake.
  writeFile(summer + "/...jpg", "dots");
  // This file must exist for the NUL case: "x.jpg%00.html" decodes to a name that a C call would
  // read as "x.jpg", and a file would be found there.
  writeFile(*files_ / "x.jpg", "photo");
  const std::string dots = files_->path().string() + "/Summer...%202019/...jpg";
  const std::string refusedDots =
      replyHeader("400 Bad Request", "text/plain") + "The path contains ..\r\n";
  const std::string forbidden = replyHeader("403 Forbidden", "text/plain");
  const std::string own = "127.0.0.1:" + std::to_string(server_->port());
  struct StrictCase {
    const char* name;
    std::string target, headerLines, reply;
  };
  // The foreign host is given this server's real port, so only its name can be the reason for the
  // 403. Header values follow the colon directly, as HTTP allows; the last case shows that this
  // form is also accepted for the server's own address.
  const StrictCase cases[] = {
      {"dots inside names", dots, "", fileReply(summer + "/...jpg", "image/jpeg")},
      {"a .. segment", files_->path().string() + "/Summer...%202019/../x.jpg", "", refusedDots},
      {"a .. segment made of escapes", files_->path().string() + "/Summer...%202019/%2e%2e/x.jpg",
       "", refusedDots},
      {"a .. segment under /lib/", "/lib/../../../../../../etc/hostname", "", refusedDots},
      {"a NUL that would cut the name short", files_->path().string() + "/x.jpg%00.html", "",
       replyHeader("400 Bad Request", "text/plain") + "The path contains a NUL byte\r\n"},
      {"a foreign host without a blank", dots,
       "Host:evil.example:" + std::to_string(server_->port()) + "\r\n", forbidden},
      {"a foreign origin without a blank", dots, "Origin:http://evil.example\r\n", forbidden},
      {"this server without a blank", dots, "Host:" + own + "\r\nOrigin:http://" + own + "\r\n",
       fileReply(summer + "/...jpg", "image/jpeg")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.reply, server_->get(c.target, c.headerLines));
  }
  // The log writes the zero byte as a backslash and a 0, so the message is not cut off there.
  EXPECT_TRUE(server_->logShows("Requested file " + files_->path().string() +
                                "/x.jpg\\0.html contains a NUL byte\n"));
}

TEST_F(FileServing, AFileWhoseSizeTheKernelDoesNotKnowGoesOutWithItsTrueLength) {
  // /proc files say they are empty, /sys files that they fill a page; their bytes are made
  // as they are read.
  for (const std::string path : {"/proc/self/mountinfo", "/sys/devices/system/cpu/online"}) {
    SCOPED_TRACE(path);
    // Either file may be absent on some systems, and such a path is passed over.
    if (!fs::exists(path)) continue;
    // The length is compared with the body received and not with a reading of the test's own,
    // since /proc/self is a different process for the server than for the test.
    Reply reply = splitReply(server_->get(path));
    ASSERT_NE(std::string::npos, reply.header.find("HTTP/1.0 200 OK\r\n"));
    EXPECT_NE("", reply.body);
    EXPECT_NE(
        std::string::npos,
        reply.header.find("\r\nContent-length: " + std::to_string(reply.body.size()) + "\r\n"));
  }
  // Beyond what is read whole, such a file goes out without a length, to its end.
  std::string sparse = *files_ / "sparse.bin";
  writeFile(sparse, "");
  // Growing an empty file this way gives 1048576 bytes that read as zeros without their being
  // written.
  fs::resize_file(sparse, 1 << 20);
  Reply reply = splitReply(server_->get(sparse));
  EXPECT_EQ(std::string(1 << 20, '\0'), reply.body);
  // Without a length, the client learns the end of the body from the closing of the connection.
  EXPECT_EQ(std::string::npos, reply.header.find("Content-length"));
}

TEST_F(FileServing, LastModifiedAndNotModified) {
  std::string path = *files_ / "thumb_a.jpg";
  writeFile(path, "first preview");
  std::string date = lastModifiedOf(path);
  // A 304 repeats the type, the date and the inert lines, but has neither a length nor a body.
  const std::string notModified =
      replyHeader("304 Not Modified", "image/jpeg",
                  {"Last-Modified: " + date, "Content-Security-Policy: sandbox",
                   "X-Content-Type-Options: nosniff"});
  EXPECT_EQ(fileReply(path, "image/jpeg"), server_->get(path));
  EXPECT_EQ(notModified, server_->get(path, "If-Modified-Since: " + date + "\r\n"));
  EXPECT_EQ(notModified, server_->get(path, "if-modified-since: " + date + "\r\n"));
  // A date older than the file means that the client's copy is out of date, so the whole file is
  // sent.
  EXPECT_EQ(fileReply(path, "image/jpeg"),
            server_->get(path, "If-Modified-Since: Sun, 06 Nov 1994 08:49:37 GMT\r\n"));
  // A remade preview has a new time and is sent again.
  writeFile(path, "second preview, remade");
  // HTTP dates have whole seconds, so a rewrite within the same second would look unchanged.
  // Moving the time 5 seconds ahead forces a new date; UTIME_OMIT leaves the access time alone.
  timespec times[2] = {{0, UTIME_OMIT}, {std::time(nullptr) + 5, 0}};
  ::utimensat(AT_FDCWD, path.c_str(), times, 0);
  ASSERT_NE(date, lastModifiedOf(path));
  EXPECT_EQ(fileReply(path, "image/jpeg"),
            server_->get(path, "If-Modified-Since: " + date + "\r\n"));
}

TEST(FileServingPermissions, TheStartFileIsServedFromWhereItWasWritten) {
  uid_t nobody = nobodyWhenRoot();
  if (nobody == static_cast<uid_t>(-1)) GTEST_SKIP() << "needs root and an unprivileged account";
  // The library is root's and cannot be written by the server's user: the start file goes to
  // that user's state folder, and /lib/ still serves it.
  Installation installation;
  // This opens the installation so that the other account can use it; the chmod after it must come
  // second, to take the right to write in the library away again.
  installation.openToEveryone();
  ::chmod(installation.libraryDir().c_str(), 0755);
  TempDir state;
  ::chown(state.path().c_str(), nobody, static_cast<gid_t>(-1));
  ProgramServer server(installation, {}, nobody, {"XDG_STATE_HOME=" + state.path().string()});
  std::string written = state / "vistrelo/vistrelo.kml";
  ASSERT_TRUE(fs::exists(written)) << server.log();
  EXPECT_FALSE(fs::exists(installation.libraryDir() + "/vistrelo.kml"));
  // The start file must name the port this server really listens on.
  EXPECT_NE(std::string::npos, readFile(written).find(std::to_string(server.port())));
  EXPECT_EQ(fileReply(written, "application/vnd.google-earth.kml+xml kml", From::Library),
            server.getAs(nobody, "/lib/vistrelo.kml"));
}

TEST(FileServingPermissions, AFileWithoutReadPermissionIsNotFound) {
  uid_t nobody = nobodyWhenRoot();
  // Root may read a file whatever its mode, so as root the test needs another account for the
  // server; an ordinary user can serve as itself.
  if (::geteuid() != 0) {
    // An ordinary user cannot read a file made unreadable; that is the case itself.
    nobody = ::geteuid();
  } else if (nobody == static_cast<uid_t>(-1)) {
    GTEST_SKIP() << "root, and no unprivileged account to serve as";
  }
  Installation installation;
  TempDir files;
  std::string secret = files / "secret.jpg";
  std::string open = files / "open.jpg";
  writeFile(secret, "not for you");
  writeFile(open, "for everyone");
  ::chmod(secret.c_str(), 0200);
  ::chmod(open.c_str(), 0644);
  ::chmod(files.path().c_str(), 0755);
  installation.openToEveryone();
  // True only when root lends the server another account. Otherwise -1 is passed on, and the
  // requests are made as the current user.
  bool asOther = nobody != ::geteuid();
  ProgramServer server(installation, {}, asOther ? nobody : static_cast<uid_t>(-1));
  auto get = [&](const std::string& target) {
    return asOther ? server.getAs(nobody, target) : server.get(target);
  };
  EXPECT_EQ(notFoundHeader, get(secret)) << server.log();
  EXPECT_TRUE(server.logShows("Cannot send " + secret + ": Permission denied\n"));
  // The readable neighbour proves that the folder itself can be reached, so the 404 above is due
  // to the file's own mode.
  EXPECT_EQ(fileReply(open, "image/jpeg"), get(open));
}

}  // namespace
}  // namespace vl::testing
