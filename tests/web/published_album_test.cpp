// An album published on a real web server: lighttpd, with a configuration of the test's
// own, serves a scratch album made by -thumbs from corpus photos and runs its action script
// as a CGI program, which runs a scratch installation of the real program.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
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

extern char** environ;

namespace vl::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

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
    std::vector<std::string> variables;
    for (char** variable = environ; *variable; ++variable) {
      std::string_view text(*variable);
      bool replaced = false;
      for (const auto& added : environment) {
        replaced =
            replaced || added.substr(0, added.find('=') + 1) == text.substr(0, text.find('=') + 1);
      }
      if (!replaced) variables.emplace_back(text);
    }
    variables.insert(variables.end(), environment.begin(), environment.end());
    std::vector<char*> envp;
    for (auto& variable : variables) envp.push_back(variable.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, errorLog.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    int error = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) throw std::runtime_error("cannot start " + arguments[0]);
  }
  ~BackgroundProcess() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;
  bool running() { return ::waitpid(pid_, nullptr, WNOHANG) == 0; }

 private:
  pid_t pid_ = -1;
};

/// Waits until something accepts connections on the loopback `port`.
bool waitForListener(int port, BackgroundProcess& process) {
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

Reply splitReply(const std::string& text) {
  Reply reply;
  auto headerEnd = text.find("\r\n\r\n");
  if (headerEnd == std::string::npos) return reply;
  auto statusEnd = text.find("\r\n");
  reply.statusLine = text.substr(0, statusEnd);
  std::string lines = text.substr(statusEnd + 2, headerEnd - statusEnd - 2) + "\r\n";
  for (auto at = lines.find("\r\n"); at != std::string::npos; at = lines.find("\r\n")) {
    reply.headers += lines.substr(0, at) + "\n";
    lines.erase(0, at + 2);
  }
  reply.body = text.substr(headerEnd + 4);
  return reply;
}

std::string pageReply(const std::string& message) {
  return "<html><script>var msg_result = \"" + message + "\";\r\n</script></html>\r\n";
}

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
    fs::create_directories(install_);
    fs::copy_file(programPath(), install_ + "/vistrelo");
    fs::copy(std::string(VISTRELO_SOURCE_DIR) + "/lib", install_ + "/lib",
             fs::copy_options::recursive);
    fs::copy(std::string(VISTRELO_SOURCE_DIR) + "/cgi", install_ + "/cgi",
             fs::copy_options::recursive);
    fs::create_directories(album_);
    for (const char* photo : albumPhotos) {
      fs::copy_file(*corpusDir() / photo, album_ + "/" + photo);
      fs::permissions(album_ + "/" + photo, fs::perms::owner_write, fs::perm_options::add);
    }
    auto made = run({install_ + "/vistrelo", "-thumbs", album_});
    if (made.status != 0) throw std::runtime_error("-thumbs failed: " + made.err);
    fs::create_directories(site_);
    fs::create_directory_symlink(album_, site_ + "/album");
    writeFile(root_ / "lighttpd.conf", configuration());
    server_ = std::make_unique<BackgroundProcess>(
        std::vector<std::string>{lighttpdProgram(), "-D", "-f", root_ / "lighttpd.conf"},
        root_ / "lighttpd.log");
    if (!waitForListener(port_, *server_)) {
      throw std::runtime_error("lighttpd did not start: " + readFile(root_ / "lighttpd.log"));
    }
  }

  int port() const { return port_; }
  const std::string& album() const { return album_; }
  std::string site() const { return site_; }
  std::string catalogue() const { return readFile(album_ + "/photocatalogue.js"); }
  void allowWriting() const { writeFile(album_ + "/cgi/allow-writing", ""); }
  /// The web server's reply to a GET of `target`, sent as it stands.
  Reply get(const std::string& target) const {
    return splitReply(
        testing::exchange(port_, "GET " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n"));
  }
  Reply action(const std::string& query) const { return get("/album/cgi/vlserver.cgi?" + query); }
  /// Every file of the album folder with its bytes.
  std::map<std::string, std::string> snapshot() const {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(album_)) {
      if (entry.is_regular_file() && !entry.is_symlink()) {
        files[entry.path().string()] = readFile(entry.path().string());
      }
    }
    return files;
  }

 private:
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

  TempDir root_;
  std::string install_, site_, album_;
  int port_;
  std::unique_ptr<BackgroundProcess> server_;
};

class PublishedAlbumTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VL_REQUIRE_CORPUS();
    ASSERT_NE("", lighttpdProgram()) << "lighttpd is missing: run scripts/setup.sh";
    album_ = std::make_unique<PublishedAlbum>();
  }
  std::unique_ptr<PublishedAlbum> album_;
};

TEST_F(PublishedAlbumTest, TheRelayPassesTheWebServersRepliesOn) {
  TempDir scratch;
  std::string base = "http://LocalHost:" + std::to_string(album_->port()) + "/album/";
  struct Case {
    std::string name, statusLine, body;
  };
  const Case cases[] = {
      {"thumb_Canon_40D.jpg", "HTTP/1.0 200 OK",
       readFile(album_->album() + "/thumb_Canon_40D.jpg")},
      {"lores_gps_DSCN0010.jpg", "HTTP/1.0 200 OK",
       readFile(album_->album() + "/lores_gps_DSCN0010.jpg")},
      {"photocatalogue.js", "HTTP/1.0 200 OK", album_->catalogue()},
      {"missing.jpg", "HTTP/1.0 404 Not Found", ""},
  };
  for (const auto& c : cases) {
    std::string outputPath = scratch / c.name;
    int output = ::open(outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    {
      Connection connection(output);
      proxyUrl(connection, base + c.name);
    }
    ::close(output);
    std::string direct =
        exchange(album_->port(), "GET /album/" + c.name + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
    auto relayed = splitReply(readFile(outputPath));
    EXPECT_EQ(c.statusLine, relayed.statusLine) << c.name;
    EXPECT_EQ(0u, relayed.headers.find("Content-Security-Policy: sandbox\n")) << c.name;
    if (!c.body.empty()) {
      EXPECT_EQ(c.body, relayed.body) << c.name;
    }
    // Apart from the added line and the date, the very bytes lighttpd sends.
    auto withoutDate = [](std::string headers) {
      auto date = headers.find("Date: ");
      return headers.erase(date, headers.find('\n', date) - date);
    };
    EXPECT_EQ("Content-Security-Policy: sandbox\n" + withoutDate(splitReply(direct).headers),
              withoutDate(relayed.headers))
        << c.name;
  }
}

TEST_F(PublishedAlbumTest, RefusesWhatAVisitorMustNotDo) {
  auto before = album_->snapshot();
  struct Case {
    std::string query, message;
  };
  const Case cases[] = {
      {"ACTION=die", "This action is not available on a published album"},
      {"ACTION=ping&ACTION=die", "This action is not available on a published album"},
      {"ACTION=d%69e", "This action is not available on a published album"},
      {"ACTION=seeongoogle&LATITUDE=1&LONGITUDE=2&RANGE=3&ONTOP=1",
       "This action is not available on a published album"},
      {"ACTION=kmlskiffer&LOOKAT=1,2,3", "This action is not available on a published album"},
      {"DIRECTORY=/tmp", "This action is not available on a published album"},
      {"ACTION=writephototags&PHOTO=Canon_40D.jpg&Latitude=1&Longitude=2",
       "This album is read-only"},
      // lighttpd decodes the escapes of letters before the script sees the query.
      {"ACTION=writephotot%61gs&PHOTO=Canon_40D.jpg&Latitude=1", "This album is read-only"},
      {"ACTION=remakecatalogue", "This album is read-only"},
      {"ACTION=makethumbnails&DIRECTORY=/tmp", "This album is read-only"},
      {"ACTION=readphototags&PHOTO=../album/Canon_40D.jpg", "File does not exist"},
      {"ACTION=readphototags&PHOTO=..%2Falbum%2FCanon_40D.jpg", "File does not exist"},
      {"ACTION=readphototags&PHOTO=Canon_40D.jpg&PHOTO=%2e%2e%2fx.jpg", "File does not exist"},
  };
  for (const auto& c : cases) {
    auto reply = album_->action(c.query);
    EXPECT_EQ("HTTP/1.0 200 OK", reply.statusLine) << c.query;
    EXPECT_NE(std::string::npos, reply.headers.find("Content-Type: text/plain\n")) << c.query;
    EXPECT_EQ(pageReply(c.message), reply.body) << c.query;
  }
  EXPECT_EQ(before, album_->snapshot());
}

TEST_F(PublishedAlbumTest, AnAlbumWithoutCatalogueIsNotMadeByAVisitor) {
  fs::remove(album_->album() + "/photocatalogue.js");
  for (const char* action : {"ensurecatalogue", "photolist", "readphototags&PHOTO=Canon_40D.jpg"}) {
    EXPECT_EQ(pageReply("This album is read-only"),
              album_->action(std::string("ACTION=") + action).body)
        << action;
  }
  EXPECT_FALSE(fs::exists(album_->album() + "/photocatalogue.js"));
}

TEST_F(PublishedAlbumTest, ShellMetacharactersInTheQueryDoNothing) {
  auto before = album_->snapshot();
  const std::string marker = "marker";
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
    EXPECT_TRUE(reply.statusLine == "HTTP/1.0 200 OK" ||
                reply.statusLine == "HTTP/1.0 500 Internal Server Error")
        << query << ": " << reply.statusLine;
    EXPECT_NE(std::string::npos, reply.headers.find("Content-Type: text/plain\n")) << query;
  }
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
    options.extraEnvironment = {"QUERY_STRING=" + query, "GATEWAY_INTERFACE=CGI/1.1",
                                "REQUEST_METHOD=GET"};
    auto result = run({album_->album() + "/cgi/vlserver.cgi"}, options);
    EXPECT_EQ(0, result.status);
    std::string page = pageReply("Cannot parse query");
    EXPECT_EQ("Status: 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                  std::to_string(page.size()) + "\r\n\r\n" + page,
              result.out)
        << query;
  }
}

}  // namespace
}  // namespace vl::testing
