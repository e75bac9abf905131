// An album published on a real web server: lighttpd, with a configuration of the test's
// own, serves a scratch album made by -thumbs from corpus photos and runs its action script
// as a CGI program, which runs a scratch installation of the real program.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <thread>

#include "support/test_support.h"
#include "web/client.h"
#include "web_test_support.h"

// POSIX leaves the declaration of this variable to the program; BackgroundProcess copies it for
// its children.
extern char** environ;

namespace vl::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Gives the first candidate that can be executed, or an empty text, which
// PublishedAlbumTest::SetUp turns into a failure.
std::string lighttpdProgram() {
  for (const char* candidate : {"/usr/sbin/lighttpd", "/usr/bin/lighttpd"}) {
    if (::access(candidate, X_OK) == 0) return candidate;
  }
  return "";
}

/// A program started in the background for a test, with its standard error in a file;
/// ended (by its own process id) when the test is done with it.
class BackgroundProcess {
 public:
  /// `environment` holds "NAME=value" texts that replace or add to this process's own.
  BackgroundProcess(std::vector<std::string> arguments, const std::string& errorLog,
                    const std::vector<std::string>& environment = {}) {
    // The child's environment is this process's own without the names about to be set, followed by
    // the given texts, so a name is not passed on twice with two values.
    std::vector<std::string> variables;
    for (char** variable = environ; *variable; ++variable) {
      std::string_view text(*variable);
      bool replaced = false;
      for (const auto& added : environment) {
        // The names are compared with their "=" included, so "ASAN_OPTIONS=detect_leaks=0"
        // replaces a variable starting with "ASAN_OPTIONS=" but not one whose name is merely
        // longer.
        replaced =
            replaced || added.substr(0, added.find('=') + 1) == text.substr(0, text.find('=') + 1);
      }
      if (!replaced) variables.emplace_back(text);
    }
    variables.insert(variables.end(), environment.begin(), environment.end());
    // The pointers are taken once the vector is complete. Adding a string later could move the
    // others and leave pointers to freed memory. posix_spawn finds the end of the list by the null
    // pointer.
    std::vector<char*> envp;
    for (auto& variable : variables) envp.push_back(variable.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, errorLog.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0644);
    // File actions run in the order they were added, so descriptor 1 is already the log file when
    // it is duplicated to 2, and both outputs land in the same file.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    // posix_spawn does not search PATH, so the first argument must be a path. It returns the error
    // number instead of setting errno. When the constructor throws, the destructor does not run,
    // so kill is not called for a process that never started.
    int error = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) throw std::runtime_error("cannot start " + arguments[0]);
  }
  // Waiting after the signal collects the child and makes sure it has ended before the owner goes
  // on to remove the folder it works in.
  ~BackgroundProcess() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;
  // With WNOHANG, waitpid gives 0 while the child is still running. Once it has ended the call
  // gives its id or -1, and both count as not running.
  bool running() { return ::waitpid(pid_, nullptr, WNOHANG) == 0; }

 private:
  pid_t pid_ = -1;
};

/// Waits until something accepts connections on the loopback `port`.
bool waitForListener(int port, BackgroundProcess& process) {
  // Polls every 20 ms for up to 10 seconds, but gives up as soon as the process has ended, so a
  // server that refuses its configuration fails the test at once.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline && process.running()) {
    int fd = connectTo(port);
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

/// One HTTP reply, split into its status line, header lines and body.
struct Reply {
  std::string statusLine;
  std::string headers;  // every header line, each ending with "\n"
  std::string body;
};

// Without an empty line ending the header, all three fields stay empty. For "HTTP/1.0 200 OK\r\nA:
// 1\r\n\r\nx" the status ends at 15 and the header at 21, so the four characters from 17 are the
// header lines and the body starts at 25.
Reply splitReply(const std::string& text) {
  Reply reply;
  auto headerEnd = text.find("\r\n\r\n");
  if (headerEnd == std::string::npos) return reply;
  auto statusEnd = text.find("\r\n");
  reply.statusLine = text.substr(0, statusEnd);
  std::string lines = text.substr(statusEnd + 2, headerEnd - statusEnd - 2) + "\r\n";
  // Each round moves the first line over with "\n" in place of CR LF and cuts it off, so the
  // search starts again at the front until no line end is left.
  for (auto at = lines.find("\r\n"); at != std::string::npos; at = lines.find("\r\n")) {
    reply.headers += lines.substr(0, at) + "\n";
    lines.erase(0, at + 2);
  }
  reply.body = text.substr(headerEnd + 4);
  return reply;
}

// The page that carries an action's message to the album page. The tests compare it byte for byte,
// line ends included, and the message goes in without escaping.
std::string pageReply(const std::string& message) {
  return "<html><script>var msg_result = \"" + message + "\";\r\n</script></html>\r\n";
}

// The tests count on the second photo holding a position: readphototags is expected to give
// Latitude 43.46745 for it.
const char* const albumPhotos[] = {"Canon_40D.jpg", "gps_DSCN0010.jpg"};

/// A scratch installation of the real program (the program, lib/ and cgi/ as an installed
/// copy lays them out), an album folder it made with -thumbs, and a web site with a link to
/// that folder as its "album", served by lighttpd on a free loopback port.
class PublishedAlbum {
 public:
  PublishedAlbum()
      : install_(root_ / "install"),
        site_(root_ / "site"),
        album_(root_ / "photos/trip"),
        port_(freePort()) {
    // The steps build on each other: the installation must be there before -thumbs can run from
    // it, the album before the link to it, and the configuration before the server starts.
    fs::create_directories(install_);
    fs::copy_file(programPath(), install_ + "/vistrelo");
    fs::copy(std::string(VISTRELO_SOURCE_DIR) + "/lib", install_ + "/lib",
             fs::copy_options::recursive);
    fs::copy(std::string(VISTRELO_SOURCE_DIR) + "/cgi", install_ + "/cgi",
             fs::copy_options::recursive);
    fs::create_directories(album_);
    for (const char* photo : albumPhotos) {
      fs::copy_file(*corpusDir() / photo, album_ + "/" + photo);
      // A copy takes over the permissions of the corpus file, which may be read-only. The owner's
      // write bit is added so that the tests with writing allowed can change the photo.
      fs::permissions(album_ + "/" + photo, fs::perms::owner_write, fs::perm_options::add);
    }
    // Run from the scratch installation and not from programPath. This run leaves behind the
    // thumbnails, the catalogue and the cgi folder that the tests ask the web server for.
    auto made = run({install_ + "/vistrelo", "-thumbs", album_});
    if (made.status != 0) throw std::runtime_error("-thumbs failed: " + made.err);
    fs::create_directories(site_);
    // The album lies outside the document root and is reached through this link, so its files are
    // served under /album/.
    fs::create_directory_symlink(album_, site_ + "/album");
    writeFile(root_ / "lighttpd.conf", configuration());
    // -D keeps lighttpd in the foreground. Otherwise it would detach, and the process id held by
    // BackgroundProcess would belong to a parent that has already ended.
    server_ = std::make_unique<BackgroundProcess>(
        std::vector<std::string>{lighttpdProgram(), "-D", "-f", root_ / "lighttpd.conf"},
        root_ / "lighttpd.log");
    if (!waitForListener(port_, *server_)) {
      throw std::runtime_error("lighttpd did not start: " + readFile(root_ / "lighttpd.log"));
    }
  }

  int port() const { return port_; }
  const std::string& install() const { return install_; }
  const std::string& album() const { return album_; }
  std::string site() const { return site_; }
  std::string catalogue() const { return readFile(album_ + "/photocatalogue.js"); }
  // The presence of this empty file is the switch. The script runs anew for every request, so the
  // change counts from the next action on without restarting the server.
  void allowWriting() const { writeFile(album_ + "/cgi/allow-writing", ""); }
  /// The web server's reply to a GET of `target`, sent as it stands.
  Reply get(const std::string& target) const {
    // HTTP/1.0 makes the server close the connection after one reply and keeps it from sending the
    // body in chunks, so the text can be split as it is.
    return splitReply(
        testing::exchange(port_, "GET " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n"));
  }
  Reply action(const std::string& query) const { return get("/album/cgi/vlserver.cgi?" + query); }
  /// Every file of the album folder with its bytes.
  std::map<std::string, std::string> snapshot() const {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(album_)) {
      // is_regular_file follows links, so links are left out separately. Comparing two of these
      // maps shows added, removed and changed files, but not a file rewritten with the same bytes.
      if (entry.is_regular_file() && !entry.is_symlink()) {
        files[entry.path().string()] = readFile(entry.path().string());
      }
    }
    return files;
  }

 private:
  // Uses site_, port_ and root_, so the constructor calls it after those are set. The empty text
  // in cgi.assign makes lighttpd run a .cgi file itself instead of handing it to an interpreter.
  std::string configuration() const {
    return "server.document-root = \"" + site_ +
           "\"\n"
           "server.bind = \"127.0.0.1\"\n"
           "server.port = " +
           std::to_string(port_) +
           "\n"
           "server.modules = (\"mod_setenv\", \"mod_cgi\")\n"
           "server.errorlog = \"" +
           root_ / "lighttpd.log" +
           "\"\n"
           "cgi.assign = (\".cgi\" => \"\")\n"
           // The sanitizer builds' leak check at exit is the test binaries' business.
           "setenv.add-environment = (\"ASAN_OPTIONS\" => \"detect_leaks=0\")\n"
           "mimetype.assign = (\".jpg\" => \"image/jpeg\", \".js\" => "
           "\"application/javascript\", \".html\" => \"text/html\")\n";
  }

  // The order of the members matters: root_ comes first because the paths are built from it, and
  // server_ last so that lighttpd is stopped before the folder is removed.
  TempDir root_;
  std::string install_, site_, album_;
  int port_;
  std::unique_ptr<BackgroundProcess> server_;
};

/// The real program as the local server, under a name of its own (a server start ends the
/// other copies of its name), in a scratch installation, on a free port.
class LocalServer {
 public:
  explicit LocalServer(const std::vector<std::string>& options = {}) : port_(freePort()) {
    // Process id and counter together make the name unique, such as vistrelo-local-4711-2 for the
    // second server of process 4711, so servers started by one test program or by several at once
    // do not end each other.
    static int started = 0;
    std::string name =
        "vistrelo-local-" + std::to_string(::getpid()) + "-" + std::to_string(++started);
    fs::copy(std::string(VISTRELO_SOURCE_DIR) + "/lib", dir_ / "lib", fs::copy_options::recursive);
    fs::copy_file(programPath(), dir_ / name);
    std::vector<std::string> arguments{dir_ / name, "-nobrowser", "-port", std::to_string(port_)};
    arguments.insert(arguments.end(), options.begin(), options.end());
    // The leak check is switched off through the environment, replacing any ASAN_OPTIONS inherited
    // from the test run.
    server_ = std::make_unique<BackgroundProcess>(
        arguments, dir_ / "server.log", std::vector<std::string>{"ASAN_OPTIONS=detect_leaks=0"});
    if (!waitForListener(port_, *server_)) {
      throw std::runtime_error("the local server did not start: " + log());
    }
  }
  std::string log() const { return readFile(dir_ / "server.log"); }
  Reply get(const std::string& target) const { return splitReply(raw(target)); }
  // The reply unsplit. A test that expects nothing at all needs this, because splitReply gives
  // empty fields for an empty reply and for a malformed one alike.
  std::string raw(const std::string& target) const {
    return testing::exchange(port_, "GET " + target + " HTTP/1.0\r\nHost: 127.0.0.1:" +
                                        std::to_string(port_) + "\r\n\r\n");
  }

 private:
  TempDir dir_;
  int port_;
  // Declared last so that the server is stopped before dir_, which holds its program and its log,
  // is removed.
  std::unique_ptr<BackgroundProcess> server_;
};

class PublishedAlbumTest : public ::testing::Test {
 protected:
  // The corpus check must come first, since the PublishedAlbum constructor dereferences
  // corpusDir(). When either check fails, SetUp returns with album_ null and the test body is not
  // run.
  void SetUp() override {
    VL_REQUIRE_CORPUS();
    ASSERT_NE("", lighttpdProgram()) << "lighttpd is missing: run scripts/setup.sh";
    album_ = std::make_unique<PublishedAlbum>();
  }
  std::unique_ptr<PublishedAlbum> album_;
};

/// The header lines the relay writes after its status line for a remote reply of that
/// content type and length.
std::string relayedHeader(const std::string& type, const std::string& length) {
  // The relay spells its names "Content-type" and "Content-length", unlike lighttpd, so the
  // expected text is written out here. An empty length means that the line is left out altogether.
  return "Server: Skiffer\nConnection: Close\nContent-type: " + type + "\n" +
         (length.empty() ? "" : "Content-length: " + length + "\n") +
         "Content-Security-Policy: sandbox\nX-Content-Type-Options: nosniff\n";
}

/// The value of the header line `name` (as lighttpd spells it) in `headers`.
std::string headerValue(const std::string& headers, const std::string& name) {
  // The search heeds case, and a missing header gives an empty text. For "Content-Length: 12\n" at
  // position 0 the value starts at 14 + 2 = 16 and runs to the line end, giving "12".
  auto at = headers.find(name + ": ");
  if (at == std::string::npos) return "";
  at += name.size() + 2;
  return headers.substr(at, headers.find('\n', at) - at);
}

TEST_F(PublishedAlbumTest, TheRelayPassesTheWebServersStatusTypeAndBodyOn) {
  TempDir scratch;
  // The mixed-case host name checks that the relay does not depend on how the name is spelled.
  std::string base = "http://LocalHost:" + std::to_string(album_->port()) + "/album/";
  struct Case {
    std::string name, statusLine, type, body;
  };
  const Case cases[] = {
      {"thumb_Canon_40D.jpg", "HTTP/1.0 200 OK", "image/jpeg",
       readFile(album_->album() + "/thumb_Canon_40D.jpg")},
      {"lores_gps_DSCN0010.jpg", "HTTP/1.0 200 OK", "image/jpeg",
       readFile(album_->album() + "/lores_gps_DSCN0010.jpg")},
      // lighttpd names the catalogue a script, and its 404 page HTML: both go as text.
      {"photocatalogue.js", "HTTP/1.0 200 OK", "text/plain", album_->catalogue()},
      {"missing.jpg", "HTTP/1.0 404 Not Found", "text/plain", ""},
  };
  for (const auto& c : cases) {
    std::string outputPath = scratch / c.name;
    int output = ::open(outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    {
      // proxyUrl writes to whatever descriptor the Connection holds, so a file can stand in for a
      // browser's socket. The block ends the Connection before the descriptor is closed and the
      // file read back.
      Connection connection(output);
      connection.sendsHeaders = true;
      proxyUrl(connection, base + c.name);
    }
    ::close(output);
    // The same file fetched without the relay gives the length and the body that the relayed reply
    // must have.
    auto direct = splitReply(
        exchange(album_->port(), "GET /album/" + c.name + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n"));
    auto relayed = splitReply(readFile(outputPath));
    EXPECT_EQ(c.statusLine, relayed.statusLine) << c.name;
    EXPECT_EQ(relayedHeader(c.type, headerValue(direct.headers, "Content-Length")), relayed.headers)
        << c.name;
    EXPECT_EQ(direct.body, relayed.body) << c.name;
    // Comparing with the bytes on disk notices an error that both replies share. The missing file
    // has no such bytes, as the text of lighttpd's 404 page is not fixed here.
    if (!c.body.empty()) {
      EXPECT_EQ(c.body, relayed.body) << c.name;
    }
  }
}

TEST_F(PublishedAlbumTest, RefusesWhatAVisitorMustNotDo) {
  auto before = album_->snapshot();
  struct Case {
    // Cases that name no status expect 400. The 403 cases are the writing actions, which exist on
    // a published album but are switched off.
    std::string query, message, statusLine = "HTTP/1.0 400 Bad Request";
  };
  const std::string forbidden = "HTTP/1.0 403 Forbidden";
  // Escapes and repeats must not get past the check: d%69e is die with its "i" escaped, a die
  // after a ping is still refused, and in the last case the second PHOTO decodes to ../x.jpg. A
  // query without an ACTION is refused like an unavailable one.
  const Case cases[] = {
      {"ACTION=die", "This action is not available on a published album"},
      {"ACTION=ping&ACTION=die", "This action is not available on a published album"},
      {"ACTION=d%69e", "This action is not available on a published album"},
      {"ACTION=seeongoogle&LATITUDE=1&LONGITUDE=2&RANGE=3&ONTOP=1",
       "This action is not available on a published album"},
      {"ACTION=kmlskiffer&LOOKAT=1,2,3", "This action is not available on a published album"},
      {"DIRECTORY=/tmp", "This action is not available on a published album"},
      {"ACTION=writephototags&PHOTO=Canon_40D.jpg&Latitude=1&Longitude=2",
       "This album is read-only", forbidden},
      // lighttpd decodes the escapes of letters before the script sees the query.
      {"ACTION=writephotot%61gs&PHOTO=Canon_40D.jpg&Latitude=1", "This album is read-only",
       forbidden},
      {"ACTION=remakecatalogue", "This album is read-only", forbidden},
      {"ACTION=makethumbnails&DIRECTORY=/tmp", "This album is read-only", forbidden},
      {"ACTION=readphototags&PHOTO=../album/Canon_40D.jpg", "File does not exist"},
      {"ACTION=readphototags&PHOTO=..%2Falbum%2FCanon_40D.jpg", "File does not exist"},
      {"ACTION=readphototags&PHOTO=Canon_40D.jpg&PHOTO=%2e%2e%2fx.jpg", "File does not exist"},
  };
  for (const auto& c : cases) {
    auto reply = album_->action(c.query);
    EXPECT_EQ(c.statusLine, reply.statusLine) << c.query;
    EXPECT_NE(std::string::npos, reply.headers.find("Content-Type: text/plain\n")) << c.query;
    EXPECT_EQ(pageReply(c.message), reply.body) << c.query;
  }
  EXPECT_EQ(before, album_->snapshot());
}

TEST_F(PublishedAlbumTest, AnAlbumWithoutCatalogueIsNotMadeByAVisitor) {
  // With the catalogue gone, these reading actions would have to write a new one to answer, so on
  // a read-only album they are refused.
  fs::remove(album_->album() + "/photocatalogue.js");
  for (const char* action : {"ensurecatalogue", "photolist", "readphototags&PHOTO=Canon_40D.jpg"}) {
    EXPECT_EQ(pageReply("This album is read-only"),
              album_->action(std::string("ACTION=") + action).body)
        << action;
  }
  EXPECT_FALSE(fs::exists(album_->album() + "/photocatalogue.js"));
}

TEST_F(PublishedAlbumTest, ReadingActionsWriteNothingUnlessWritingIsAllowed) {
  // The files a reading action used to rewrite, with their modification times.
  auto stored = [&] {
    std::map<std::string, std::string> state;
    for (const char* name : {"photocatalogue.js", "cgi/vistrelo.dir"}) {
      std::string path = album_->album() + "/" + name;
      struct stat status;
      if (::stat(path.c_str(), &status) != 0) continue;
      // The modification time goes in down to the nanosecond so that a rewrite with the same bytes
      // shows up, which snapshot cannot see. A file that does not exist is left out, so its later
      // appearance also counts as a change.
      state[name] = readFile(path) + "@" + std::to_string(status.st_mtim.tv_sec) + "." +
                    std::to_string(status.st_mtim.tv_nsec);
    }
    return state;
  };
  const std::string queries[] = {
      "ACTION=readphototags&PHOTO=Canon_40D.jpg",
      "ACTION=readphototags&PHOTO=gps_DSCN0010.jpg",
      "ACTION=photolist",
      "ACTION=ensurecatalogue",
  };
  auto before = stored();
  auto files = album_->snapshot();
  std::map<std::string, std::string> readOnlyReplies;
  for (const auto& query : queries) {
    auto reply = album_->action(query);
    EXPECT_EQ("HTTP/1.0 200 OK", reply.statusLine) << query;
    readOnlyReplies[query] = reply.body;
    // Checked after every query, so that a failure names the action that wrote.
    EXPECT_EQ(before, stored()) << query;
  }
  EXPECT_EQ(files, album_->snapshot());
  EXPECT_NE(std::string::npos,
            readOnlyReplies["ACTION=readphototags&PHOTO=gps_DSCN0010.jpg"].find("Latitude"));
  EXPECT_EQ(pageReply("OK"), readOnlyReplies["ACTION=ensurecatalogue"]);

  // With writing on, the same actions say the same (readphototags stores what it read).
  album_->allowWriting();
  for (const auto& query : queries) {
    EXPECT_EQ(readOnlyReplies[query], album_->action(query).body) << query;
  }
  // Shows that stored() does notice a write and that the queries above can cause one. Without it
  // the read-only half could pass with a check that sees nothing.
  EXPECT_NE(before["photocatalogue.js"], stored()["photocatalogue.js"]);
}

TEST_F(PublishedAlbumTest, ShellMetacharactersInTheQueryDoNothing) {
  auto before = album_->snapshot();
  const std::string marker = "marker";
  // ${IFS} stands for a blank, because a real one would end the target in the request line. The
  // marker is a relative name, so a command that did run would leave its file in its working
  // folder. The last query starts with a dash, which a program would read as an option if it
  // arrived as an argument.
  const std::string queries[] = {
      "ACTION=ping;touch${IFS}" + marker,
      "ACTION=$(touch${IFS}" + marker + ")",
      "ACTION=`touch${IFS}" + marker + "`",
      "ACTION=readphototags&PHOTO=x';touch${IFS}" + marker + ";'",
      "ACTION=readphototags&PHOTO=$(touch${IFS}" + marker + ")",
      "ACTION=readphototags&PHOTO=*",
      "ACTION=ping&DIRECTORY=|touch${IFS}" + marker,
      "ACTION=ping&a=%22&b=%5c&d=%27",
      "-daemon&ACTION=ping",
  };
  for (const auto& query : queries) {
    auto reply = album_->action(query);
    // The queries fail in different ways, or not at all, so any of these statuses will do. What
    // counts is that a proper reply comes and no command runs.
    EXPECT_TRUE(reply.statusLine == "HTTP/1.0 200 OK" ||
                reply.statusLine == "HTTP/1.0 400 Bad Request" ||
                reply.statusLine == "HTTP/1.0 404 Not Found" ||
                reply.statusLine == "HTTP/1.0 500 Internal Server Error")
        << query << ": " << reply.statusLine;
    EXPECT_NE(std::string::npos, reply.headers.find("Content-Type: text/")) << query;
  }
  // The iterator does not follow links to folders, so the walk through the site stops at its
  // "album" link and the album needs a walk of its own.
  for (const auto& folder : {album_->site(), album_->album()}) {
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
      EXPECT_EQ(std::string::npos, entry.path().string().find(marker)) << entry.path();
    }
  }
  EXPECT_EQ(before, album_->snapshot());
}

TEST_F(PublishedAlbumTest, QueriesNoWebServerPassesAreRefusedToo) {
  // Run as a web server runs it, for the bytes that lighttpd refuses before the script.
  for (const std::string query :
       {"ACTION=ping\nACTION=die", "ACTION=ping x", "ACTION=ping\xff", "ACTION=pi\tng"}) {
    RunOptions options;
    // These variables are how a web server hands a request to a CGI program. Setting them directly
    // gets a line feed, a blank, a tab and the byte 0xff into the query.
    options.extraEnvironment = {"QUERY_STRING=" + query, "GATEWAY_INTERFACE=CGI/1.1",
                                "REQUEST_METHOD=GET"};
    auto result = run({album_->album() + "/cgi/vlserver.cgi"}, options);
    EXPECT_EQ(0, result.status);
    // The page has 54 bytes around the message, so with the 18 of this one the Content-Length is
    // 72. The script writes a "Status:" line, which a web server turns into the status line of its
    // reply.
    std::string page = pageReply("Cannot parse query");
    EXPECT_EQ(
        "Status: 400 Bad Request\r\nContent-Type: text/plain\r\nX-Content-Type-Options: "
        "nosniff\r\nContent-Length: " +
            std::to_string(page.size()) + "\r\n\r\n" + page,
        result.out)
        << query;
  }
}

/// The owner's view: the real program as the local server relays the published album.
class RemoteAlbumTest : public PublishedAlbumTest {
 protected:
  void SetUp() override {
    PublishedAlbumTest::SetUp();
    // A return or a failed assertion in the base SetUp ends only that function. Without this check
    // the lines below would use a null album_.
    if (IsSkipped() || HasFatalFailure()) return;
    local_ = std::make_unique<LocalServer>(std::vector<std::string>{"debug=1"});
    address_ = "http://127.0.0.1:" + std::to_string(album_->port()) + "/album";
  }
  /// The local path of a file of the remote album.
  std::string remotePath(const std::string& rest) const { return "/" + escaped(address_) + rest; }
  std::string direct(const std::string& target) const {
    return testing::exchange(album_->port(),
                             "GET " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
  }
  std::unique_ptr<LocalServer> local_;
  std::string address_;
};

TEST_F(RemoteAlbumTest, TheLocalServerRelaysTheRemoteAlbum) {
  // The catalogue through photolist, and the files by their remote paths.
  struct Case {
    // The two targets must give the same reply, one from lighttpd and one through the local
    // server. For photolist of a remote album that means the catalogue file as it is, without the
    // script tags that the album's own script puts around it.
    std::string direct, relayed, type;
  };
  const Case cases[] = {
      {"/album/photocatalogue.js", "/vlserver.cgi?ACTION=photolist&DIRECTORY=" + escaped(address_),
       "text/plain"},
      {"/album/thumb_Canon_40D.jpg", remotePath("/thumb_Canon_40D.jpg"), "image/jpeg"},
      {"/album/lores_gps_DSCN0010.jpg", remotePath("/lores_gps_DSCN0010.jpg"), "image/jpeg"},
      {"/album/gps_DSCN0010.jpg", remotePath("/gps_DSCN0010.jpg"), "image/jpeg"},
      {"/album/no_such_photo.jpg", remotePath("/no_such_photo.jpg"), "text/plain"},
  };
  for (const auto& c : cases) {
    // The local variable hides the member function of the same name, hence the this->.
    auto direct = splitReply(this->direct(c.direct));
    auto relayed = local_->get(c.relayed);
    EXPECT_EQ(direct.statusLine, relayed.statusLine) << c.direct;
    EXPECT_EQ(relayedHeader(c.type, headerValue(direct.headers, "Content-Length")), relayed.headers)
        << c.direct;
    EXPECT_EQ(direct.body, relayed.body) << c.direct;
  }
  // Actions other than die and Google Earth's go to the remote album's own script.
  auto ping = local_->get(remotePath("/cgi/vlserver.cgi?ACTION=ping"));
  EXPECT_EQ("HTTP/1.0 200 OK", ping.statusLine);
  EXPECT_NE(std::string::npos, ping.headers.find("X-Content-Type-Options: nosniff\n"));
  EXPECT_EQ("<script>var msg_result = 'OK';</script>\r\n", ping.body);
  auto tags =
      local_->get(remotePath("/cgi/vlserver.cgi?ACTION=readphototags&PHOTO=gps_DSCN0010.jpg"));
  EXPECT_NE(std::string::npos, tags.body.find("Latitude:\"43.46745\"")) << tags.body;
  auto refused = local_->get(
      remotePath("/cgi/vlserver.cgi?ACTION=writephototags&PHOTO=gps_DSCN0010.jpg&Latitude=1"));
  // The read-only answer shows that the remote album's own script decided about the write.
  EXPECT_EQ(pageReply("This album is read-only"), refused.body);
  // Google Earth's actions run here, on the owner's machine.
  auto local = local_->get(
      remotePath("/cgi/vlserver.cgi?ACTION=seeongoogle&LATITUDE=1&LONGITUDE=2&RANGE=3&ONTOP=0"));
  // The relay adds this header to what it passes on, so its absence shows that the local server
  // made the reply itself.
  EXPECT_EQ(std::string::npos, local.headers.find("Content-Security-Policy")) << local.headers;
  EXPECT_EQ(std::string::npos, local.body.find("lighttpd")) << local.body;
}

TEST_F(RemoteAlbumTest, FailuresOfTheRemoteAlbumReachTheAlbumPage) {
  // The port was free a moment ago and nothing is started on it, so a connection is refused at
  // once.
  int closedPort = freePort();
  struct Case {
    std::string directory, message;
  };
  // The top-level name "invalid" is reserved and never resolves, so the first case fails at the
  // name lookup and the second at the connection.
  const Case cases[] = {
      {"http://nohost.invalid/album", "Cannot find server nohost.invalid"},
      {"http://127.0.0.1:" + std::to_string(closedPort) + "/album", "Cannot connect to server"},
  };
  for (const auto& c : cases) {
    auto reply = local_->get("/vlserver.cgi?ACTION=photolist&DIRECTORY=" + escaped(c.directory));
    EXPECT_EQ("HTTP/1.0 500 Error", reply.statusLine) << c.directory;
    EXPECT_EQ(pageReply(c.message), reply.body) << c.directory;
  }
  // A relayed file of an unknown server: the request ends with nothing written.
  EXPECT_EQ("", local_->raw("/" + escaped("http://nohost.invalid/album") + "/thumb_x.jpg"));
}

/// The three digits of a reply's status.
std::string statusCode(const Reply& reply) {
  // "HTTP/1.0 " has 9 characters, so "HTTP/1.0 404 Not Found" gives "404". A reply that starts in
  // another way gives an empty text, which matches no expected status.
  return reply.statusLine.substr(0, 9) == "HTTP/1.0 " ? reply.statusLine.substr(9, 3) : "";
}

TEST_F(PublishedAlbumTest, EveryFailureIsAnsweredWithItsReasonAndStatus) {
  // The same failures through the local server and through the published album's script,
  // with writing allowed: each answered with its reason and a status that is not success.
  album_->allowWriting();
  LocalServer local;
  const std::string album = album_->album();
  const std::string canon = album + "/Canon_40D.jpg", gps = album + "/gps_DSCN0010.jpg";
  // All write bits are taken from the GPS photo for the 403 case. The other photo stays writable,
  // so its cases can fail through their values alone.
  fs::permissions(gps, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  const std::string canonBytes = readFile(canon), gpsBytes = readFile(gps);
  const std::string latitude = "Latitude must be a number between -90 and 90";
  const std::string write = "ACTION=writephototags&PHOTO=Canon_40D.jpg&";
  struct Case {
    std::string query, status, message;
    bool throughScript = true;  // false: lighttpd refuses it first, or the script answers it
  };
  // The values sit at the edges of the checks: NaN compares false with any bound, 1e400 is too
  // large for a double, 90.0000001 is just past the limit, and 30 February has the right form but
  // is no date.
  const Case cases[] = {
      {write + "Latitude=abc", "400", latitude},
      {write + "Latitude=NaN", "400", latitude},
      {write + "Latitude=1e400", "400", latitude},
      {write + "Latitude=90.0000001", "400", latitude},
      {write + "Longitude=-180.5", "400", "Longitude must be a number between -180 and 180"},
      {write + "DateTimeOriginal=2020:02:30", "400",
       "Bad date 2020:02:30: a date must be on the calendar, in the years 1900 to 9999, written "
       "YYYY:MM:DD HH:MM:SS"},
      {write + "Description=bell%07", "400",
       "The caption may not hold control characters or bytes that are not UTF-8", false},
      {write + "Description=" + std::string(65300, 'x'), "400",
       "The caption is too long to fit in the photo", false},
      {"ACTION=writephototags&PHOTO=gps_DSCN0010.jpg&Latitude=1", "403",
       "The photo is write-protected"},
      {"ACTION=writephototags&PHOTO=missing.jpg&Latitude=1", "404", "No such photo: missing.jpg"},
      {"ACTION=readphototags&PHOTO=missing.jpg", "404", "No such photo: missing.jpg"},
      {"ACTION=readphototags", "400", "Cannot find PHOTO"},
      {"ACTION=writephototags&PHOTO=..&Latitude=1", "400", "Invalid PHOTO .."},
      {"ACTION=Ping", "400", "Invalid ACTION=Ping for vlserver.cgi", false},
      {"DIRECTORY=" + escaped(album), "400", "Missing ACTION for vlserver.cgi", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query.substr(0, 80));
    // The local server learns the album from DIRECTORY. The script gets the query without it, as
    // it works on the album it belongs to.
    auto served = local.get("/vlserver.cgi?DIRECTORY=" + escaped(album) + "&" + c.query);
    // Only the digits are compared, because the words after them differ between the two servers:
    // the local one says "500 Error" where lighttpd says "500 Internal Server Error".
    EXPECT_EQ(c.status, statusCode(served));
    EXPECT_EQ(pageReply(c.message), served.body);
    EXPECT_NE(std::string::npos, local.log().find(": " + c.message + "\n")) << local.log();
    if (!c.throughScript) continue;
    auto published = album_->action(c.query);
    EXPECT_EQ(c.status, statusCode(published));
    EXPECT_NE(std::string::npos, published.headers.find("Content-Type: text/plain\n"));
    EXPECT_EQ(pageReply(c.message), published.body);
  }
  // The log line at the default level names the photo and the reason.
  EXPECT_NE(std::string::npos, local.log().find("writephototags failed for " + gps +
                                                ": The photo is write-protected\n"))
      << local.log();
  EXPECT_NE(std::string::npos,
            local.log().find("writephototags failed for " + canon + ": " + latitude + "\n"));
  // Compared inside EXPECT_TRUE so that a failure does not print whole photos.
  EXPECT_TRUE(readFile(canon) == canonBytes);
  EXPECT_TRUE(readFile(gps) == gpsBytes);
  // The album work of a folder that is not there.
  for (const char* action : {"remakecatalogue", "makethumbnails", "ensurecatalogue", "photolist"}) {
    auto reply = local.get(std::string("/vlserver.cgi?ACTION=") + action + "&DIRECTORY=/nowhere/x");
    EXPECT_EQ("404", statusCode(reply)) << action;
    EXPECT_EQ(pageReply("Cannot open local directory /nowhere/x"), reply.body) << action;
  }
}

TEST_F(PublishedAlbumTest, AFullDiskIsSaid) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small disk needs root";
  TempDir disk;
  if (run({"mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", disk.path().string()}).status != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs";
  }
  // Declared after disk, so it is destroyed first and the mount is gone when TempDir removes its
  // folder. The -l option detaches the mount even while something still uses it.
  struct Unmount {
    std::string path;
    ~Unmount() { run({"umount", "-l", path}); }
  } unmount{disk.path().string()};
  const std::string photo = disk / "Canon_40D.jpg";
  fs::copy_file(album_->album() + "/Canon_40D.jpg", photo);
  // The catalogue, the script and the permission to write must be in place before the disk is
  // filled, as there is no room for them afterwards.
  ASSERT_EQ(0, run({album_->install() + "/vistrelo", "-catalogue", disk.path().string()}).status);
  writeFile(disk / "cgi/allow-writing", "");
  {
    // Whatever room is left is taken.
    int fd = ::open((disk / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    const std::string block(4096, '\0');
    // Writes blocks of 4096 bytes until one fails, so the photo's rewrite finds no room.
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    ::close(fd);
  }
  const std::string bytes = readFile(photo);
  const std::string page = pageReply("The disk is full");
  // The local server has a scratch folder of its own, so its log can still be written while the
  // album's disk is full.
  LocalServer local;
  auto served =
      local.get("/vlserver.cgi?ACTION=writephototags&DIRECTORY=" + escaped(disk.path().string()) +
                "&PHOTO=Canon_40D.jpg&Latitude=1");
  EXPECT_EQ("HTTP/1.0 507 Insufficient Storage", served.statusLine);
  EXPECT_EQ(page, served.body);
  EXPECT_NE(std::string::npos,
            local.log().find("writephototags failed for " + photo + ": The disk is full\n"))
      << local.log();
  RunOptions options;
  options.extraEnvironment = {"QUERY_STRING=ACTION=writephototags&PHOTO=Canon_40D.jpg&Latitude=1",
                              "GATEWAY_INTERFACE=CGI/1.1", "REQUEST_METHOD=GET"};
  // Started directly, since lighttpd serves the other album and not this disk.
  EXPECT_EQ(
      "Status: 507 Insufficient Storage\r\nContent-Type: text/plain\r\n"
      "X-Content-Type-Options: nosniff\r\nContent-Length: " +
          std::to_string(page.size()) + "\r\n\r\n" + page,
      run({disk / "cgi/vlserver.cgi"}, options).out);
  // The failed write must leave the photo as it was, neither cut short nor half rewritten.
  EXPECT_TRUE(readFile(photo) == bytes);
}

TEST_F(PublishedAlbumTest, TheScriptWorksOnItsOwnAlbumWhateverDirectorySays) {
  TempDir other;
  auto before = album_->catalogue();
  for (const std::string& directory :
       {other.path().string(), std::string("/etc"), std::string("")}) {
    // DIRECTORY names an empty folder, a system folder and nothing in turn, and the reply must be
    // this album's catalogue each time.
    auto reply = album_->action("ACTION=photolist&DIRECTORY=" + escaped(directory));
    EXPECT_EQ("HTTP/1.0 200 OK", reply.statusLine) << directory;
    // Data for the page's reader, never a page of the publisher's site.
    EXPECT_NE(std::string::npos, reply.headers.find("Content-Type: text/plain\n")) << directory;
    EXPECT_NE(std::string::npos, reply.headers.find("X-Content-Type-Options: nosniff\n"))
        << directory;
    EXPECT_EQ("<script>\r\n" + before + "</script>\r\n", reply.body) << directory;
  }
  EXPECT_TRUE(fs::is_empty(other.path()));
  auto ping = album_->action("ACTION=ping");
  EXPECT_EQ("<script>var msg_result = 'OK';</script>\r\n", ping.body);
}

TEST_F(PublishedAlbumTest, WritingOnceThePublisherAllowsIt) {
  TempDir other;
  const std::string query =
      "ACTION=writephototags&PHOTO=Canon_40D.jpg&Latitude=45.5&Longitude=-1.25&DIRECTORY=" +
      escaped(other.path().string());
  // The same query is sent before and after writing is allowed, so the permission alone makes the
  // difference.
  EXPECT_EQ(pageReply("This album is read-only"), album_->action(query).body);
  album_->allowWriting();
  auto reply = album_->action(query);
  EXPECT_EQ("HTTP/1.0 200 OK", reply.statusLine);
  EXPECT_EQ(pageReply("OK"), reply.body);
  // Reads the position back from the photo itself, as the OK reply does not prove that it was
  // stored. The catalogue must carry it too, because the album page takes its data from there.
  auto shown = run({programPath(), "-Latitude", "-Longitude", album_->album() + "/Canon_40D.jpg"});
  EXPECT_NE(std::string::npos, shown.out.find("45.5")) << shown.out << shown.err;
  EXPECT_NE(std::string::npos, album_->catalogue().find("Latitude:\"45.5")) << album_->catalogue();
  EXPECT_TRUE(fs::is_empty(other.path()));
  // die stays refused.
  EXPECT_EQ(pageReply("This action is not available on a published album"),
            album_->action("ACTION=die").body);
}

}  // namespace
}  // namespace vl::testing
