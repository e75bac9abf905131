// The Google Earth actions through the real program's server, and end to end with the
// tests' own KML client started by the desktop on the network-link document.
#include <signal.h>

#include <gtest/gtest.h>

#include <regex>

#include "earth/desktop.h"
#include "earth/kml.h"
#include "earth_test_support.h"
#include "support/program_server.h"

namespace vl {
namespace {

using testing::bodyOf;
using testing::coordinatesPage;
using testing::countOf;
using testing::eventually;
using testing::Installation;
using testing::noCoordinates;
using testing::ProgramServer;
using testing::readFile;
using testing::ScratchDesktop;
using testing::VirtualDisplay;

/// The program served from a scratch installation, with the desktop's own opener (which
/// starts the KML application) in place of the installation's stand-in.
struct EarthProgram {
  EarthProgram(std::vector<std::string> environment, std::vector<std::string> arguments = {})
      : server(installation, std::move(arguments), static_cast<uid_t>(-1),
               withOwnPath(std::move(environment))) {}
  static std::vector<std::string> withOwnPath(std::vector<std::string> environment) {
    const char* path = std::getenv("PATH");
    environment.push_back(std::string("PATH=") + (path ? path : "/usr/bin:/bin"));
    return environment;
  }
  std::string get(const std::string& target) const {
    return server.get(target, "Host: 127.0.0.1\r\n");
  }
  int port() const { return server.port(); }
  std::string log() const { return server.log(); }
  std::string libraryDir() const { return installation.libraryDir(); }

  Installation installation;
  ProgramServer server;
};

const std::string kmlHeader =
    "HTTP/1.0 200 OK\r\nServer: Skiffer\r\nConnection: Close\r\n"
    "Content-type: application/vnd.google-earth.kml+xml kml\r\n\r\n";
const std::string pageHeader =
    "HTTP/1.0 200 OK\r\nServer: Skiffer\r\nConnection: Close\r\nContent-type: text/plain\r\n\r\n";

/// The page of an action's failure, answered before its reply.
std::string failurePage(const std::string& message) {
  return "HTTP/1.0 500 Error\r\nServer: Skiffer\r\nConnection: Close\r\nContent-type: "
         "text/plain\r\n\r\n<html><script>var msg_result = \"" +
         message + "\";\r\n</script></html>\r\n";
}

/// A server on a desktop without a KML application.
class EarthServer : public ::testing::Test {
 protected:
  ScratchDesktop desktop;
};

TEST_F(EarthServer, AnswersTheActionsTableOfCases) {
  EarthProgram server(desktop.environment(), {"debug=1"});
  const std::string overlay = kmlHeader + viewKml(std::nullopt, server.port());
  struct Case {
    const char* target;
    std::string reply;
    const char* logged;  // a failure's reason, as its reply and the log give it
  };
  const Case cases[] = {
      {"/vlserver.cgi?ACTION=getfromgoogle",
       pageHeader + "<html><script language='Javascript'>\r\n"
                    "   var msg_result = 'You do not seem to have Google Earth installed';"
                    "</script></html>\r\n",
       nullptr},
      {"/vlserver.cgi?ACTION=kmlskiffer", failurePage("Cannot find LOOKAT"), "Cannot find LOOKAT"},
      {"/vlserver.cgi?ACTION=kmlskiffer&LOOKAT=48.8584",
       failurePage("Invalid LOOKAT data: 48.8584"), "Invalid LOOKAT data: 48.8584"},
      {"/vlserver.cgi?ACTION=kmlskiffer&LOOKAT=1,2,3", failurePage("Invalid LOOKAT data: 1,2,3"),
       "Invalid LOOKAT data: 1,2,3"},
      {"/vlserver.cgi?ACTION=kmlskiffer&LOOKAT=a,b", failurePage("Invalid LOOKAT data: a,b"),
       "Invalid LOOKAT data: a,b"},
      {"/vlserver.cgi?ACTION=kmlskiffer&LOOKAT=,48.8584,2.2945", overlay, nullptr},
      {"/vlserver.cgi?ACTION=kmlskiffer&LOOKAT=48.8584,2.2945,", overlay, nullptr},
      {"/vlserver.cgi?LOOKAT=48.8584,2.2945&ACTION=kmlskiffer", overlay, nullptr},
      {"/vlserver.cgi?ACTION=seeongoogle&LATITUDE=45.5&LONGITUDE=-1.25&RANGE=2000",
       failurePage("Missing coordinates"), "Missing coordinates"},
      {"/vlserver.cgi?ACTION=seeongoogle&ONTOP=false&LATITUDE=45.5%27&LONGITUDE=-1.25&RANGE=2000",
       failurePage("Invalid coordinates"), "Invalid coordinates"},
      {"/vlserver.cgi?ACTION=seeongoogle&ONTOP=false&LATITUDE=45.5&LONGITUDE=-1.25&RANGE=2000",
       pageHeader + "<html><script language='Javascript'>\r\n"
                    "   var msg_result = 'You do not seem to have Google Earth installed';\r\n"
                    "</script></html>\r\n",
       nullptr},
      // Not installed, yet the place is kept: the globe's next call flies there, once.
      {"/vlserver.cgi?ACTION=kmlskiffer&LOOKAT=1,2",
       kmlHeader + viewKml(EarthView{"45.5", "-1.25", "2000", 0, 0}, server.port()), nullptr},
      {"/vlserver.cgi?ACTION=kmlskiffer&LOOKAT=1,2", overlay, nullptr},
      // A remote album's page asks the local server.
      {"/http%3A%2F%2Fbox%2Fa/vlserver.cgi?ACTION=kmlskiffer&LOOKAT=1,2", overlay, nullptr},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.reply, server.get(c.target)) << c.target;
    if (c.logged) {
      EXPECT_TRUE(eventually([&] {
        return server.log().find(" failed for /vlserver.cgi: " + std::string(c.logged) + "\n") !=
               std::string::npos;
      })) << c.target
          << server.log();
    }
  }
}

TEST_F(EarthServer, GoogleEarthFollowsTheNetworkLinkEndToEnd) {
  VirtualDisplay display{true};
  std::string record = desktop.dir() / "globe-record";
  desktop.registerKmlHandler("vistrelo-test-globe.desktop", EARTH_LINK_CLIENT);
  auto environment = desktop.environment();
  environment.push_back("DISPLAY=" + display.name());
  environment.push_back("LINK_CLIENT_RECORD=" + record);
  environment.push_back("LINK_CLIENT_VIEW=10,20");
  EarthProgram server(environment);
  auto recorded = [&] { return std::filesystem::exists(record) ? readFile(record) : ""; };
  struct ClientStop {
    std::function<std::string()> recorded;
    ~ClientStop() {
      std::smatch pid;
      std::string text = recorded();
      if (std::regex_search(text, pid, std::regex("^pid ([0-9]+)\n"))) {
        ::kill(std::stoi(pid[1]), SIGTERM);
      }
    }
  } stopClient{recorded};

  // No report yet: the page is told to retry, and Google Earth is started on the document.
  EXPECT_EQ(pageHeader + coordinatesPage(noCoordinates, "0.0", "0.0", "0.0"),
            server.get("/vlserver.cgi?ACTION=getfromgoogle"));
  ASSERT_TRUE(eventually([&] { return countOf(recorded(), "overlay\n") >= 1; })) << recorded();
  std::string port = std::to_string(server.port());
  EXPECT_NE(std::string::npos,
            recorded().find("document " + server.libraryDir() + "/vistrelo.kml\n"))
      << recorded();
  EXPECT_NE(std::string::npos,
            recorded().find("link href=http://127.0.0.1:" + port +
                            "/vlserver.cgi?ACTION=kmlskiffer viewFormat=LOOKAT=[lookatLat],"
                            "[lookatLon] refreshMode=onInterval refreshInterval=2 "
                            "viewRefreshMode=onStop viewRefreshTime=1\n"))
      << recorded();

  // The globe's view comes back to the page.
  EXPECT_EQ(pageHeader + coordinatesPage("OK", "10.00000", "20.00000", "5.0"),
            server.get("/vlserver.cgi?ACTION=getfromgoogle"));

  // A place from the page: the next call flies there, the one after shows the marker, and
  // the globe then reports the place it flew to.
  EXPECT_EQ(pageHeader +
                "<html><script language='Javascript'>\r\n var msg_result = 'OK';\r\n"
                "</script></html>\r\n",
            server.get("/vlserver.cgi?ACTION=seeongoogle&ONTOP=false&RANGE=2000&LONGITUDE=-1.25"
                       "&LATITUDE=45.5"));
  ASSERT_TRUE(eventually([&] {
    return std::regex_search(recorded(), std::regex("placemark 45.5,-1.25 range 2000\n"
                                                    "(.*\n)*overlay\n"));
  })) << recorded();
  EXPECT_TRUE(eventually([&] {
    return server.get("/vlserver.cgi?ACTION=getfromgoogle") ==
           pageHeader + coordinatesPage("OK", "45.50000", "-1.25000", "5.0");
  }));
  // Running, Google Earth was brought forward, not started again.
  EXPECT_EQ(1u, countOf(recorded(), "document "));
  testing::XClient observer;
  EarthWindow globe = findEarthWindow();
  EXPECT_NE(0u, globe);
  EXPECT_TRUE(eventually([&] { return observer.activeWindow() == globe; }));
}

}  // namespace
}  // namespace vl
