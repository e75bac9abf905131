/*
 * Calls the request handlers for the exchange with Google Earth directly, with a query string and
 * no server. The handlers share earthViews(), which holds the last reported view and a pending
 * one: kmlskiffer stores the report and delivers the pending view, getfromgoogle reads the report,
 * and seeongoogle sets the pending view. The fixture empties this state around each test.
 * InstalledEarth adds a display and a recording KML application, so that its tests also see
 * whether Google Earth was started.
 */
#include "earth/actions.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/errors.h"
#include "base/settings.h"
#include "earth/desktop.h"
#include "earth_test_support.h"

namespace vl {
namespace {

using testing::bodyOf;
using testing::CapturedLog;
using testing::coordinatesPage;
using testing::eventually;
using testing::noCoordinates;
using testing::readFile;
using testing::replyOf;
using testing::ScratchDesktop;
using testing::TempDir;
using testing::VirtualDisplay;
using testing::writeFile;
using testing::writeRecordingHandler;

// Turns the handler's ProgramError into its message, and a run without one into a fixed text, so
// that a missing failure shows up as a mismatch with both texts. Other exceptions pass through and
// fail the test.
std::string failureOf(void (*handler)(Connection&), const std::string& query) {
  try {
    replyOf(handler, query);
  } catch (const ProgramError& error) {
    return error.message();
  }
  return "(no failure)";
}

const std::string okHeader = "HTTP/1.0 200 OK\r\nServer: Skiffer\r\nConnection: Close\r\n";

// The pages are compared byte by byte, so the single space before var matters here, as do the
// three in earthStatusPage.
const std::string seeOnGooglePage =
    "<html><script language='Javascript'>\r\n var msg_result = 'OK';\r\n</script></html>\r\n";

std::string earthStatusPage(const std::string& installed) {
  return "<html><script language='Javascript'>\r\n   var msg_result = 'OK';\r\n"
         "  var earth_installed = '" +
         installed + "';\r\n</script></html>\r\n";
}

// Views and settings belong to the whole process, so a view left by one test would otherwise be
// sent in the next. The port set here is the 8282 that the expected documents are built with.
class EarthActions : public ::testing::Test {
 protected:
  void SetUp() override {
    earthViews().clear();
    settings().serverPort = 8282;
  }
  void TearDown() override { earthViews().clear(); }
};

TEST_F(EarthActions, KmlskifferKeepsTheReportedViewOrRefusesTheValue) {
  struct Case {
    const char* query;
    const char* failure;  // nullptr: accepted as 48.85840, 2.29450
  };
  // One comma before or after the pair is tolerated, but an empty part between the numbers is not:
  // ",48.8584,2.2945" passes and "48.8584,,2.2945" fails. The %2C case shows that the value is
  // decoded before it is split.
  const Case cases[] = {
      {"ACTION=kmlskiffer", "Cannot find LOOKAT"},
      {"LOOKAT=48.8584", "Invalid LOOKAT data: 48.8584"},
      {"LOOKAT=1,2,3", "Invalid LOOKAT data: 1,2,3"},
      {"LOOKAT=a,b", "Invalid LOOKAT data: a,b"},
      {"LOOKAT=48.8584,", "Invalid LOOKAT data: 48.8584,"},
      {"LOOKAT=48.8584,,2.2945", "Invalid LOOKAT data: 48.8584,,2.2945"},
      {"LOOKAT=,", "Invalid LOOKAT data: ,"},
      {"LOOKAT=", "Invalid LOOKAT data: "},
      {"LOOKAT=48.8584,2.2945x", "Invalid LOOKAT data: 48.8584,2.2945x"},
      {"LOOKAT=48.8584,2.2945", nullptr},
      {"LOOKAT=,48.8584,2.2945", nullptr},
      {"LOOKAT=48.8584,2.2945,", nullptr},
      {"LOOKAT=48.8584%2C2.2945&ACTION=kmlskiffer", nullptr},
      {"LOOKAT=48.858400,2.294500", nullptr},
  };
  for (const auto& c : cases) {
    // Starting empty for each query makes the check for no report below speak for this query
    // alone.
    earthViews().clear();
    if (c.failure) {
      EXPECT_EQ(c.failure, failureOf(kmlskiffer, c.query)) << c.query;
      EXPECT_FALSE(earthViews().lastReport()) << c.query;
    } else {
      std::string reply = replyOf(kmlskiffer, c.query);
      EXPECT_EQ(viewKml(std::nullopt, 8282), bodyOf(reply)) << c.query;
      auto last = earthViews().lastReport();
      ASSERT_TRUE(last) << c.query;
      // Coordinates are kept as text with five decimals, so 48.8584 and 48.858400 both become
      // 48.85840. LOOKAT brings no range, and 5.0 is filled in.
      EXPECT_EQ("48.85840", last->lat);
      EXPECT_EQ("2.29450", last->lng);
      EXPECT_EQ("5.0", last->range);
      EXPECT_EQ(0.0, last->sentAt);
      // The two seconds allow for the time between the handler's look at the clock and this one.
      EXPECT_NEAR(static_cast<double>(std::time(nullptr)), last->recordedAt, 2.0);
    }
  }
}

TEST_F(EarthActions, APendingViewIsSentOnceThenTheCentreMarker) {
  // The last two values are the time of recording and the time of sending; 0.0 for the latter
  // means not sent yet.
  earthViews().setPending({"45.5", "-1.25", "2000", 100.0, 0.0});
  std::string first = bodyOf(replyOf(kmlskiffer, "LOOKAT=10,20"));
  // The expected view has zero for both times and still gives the same document, because the times
  // do not appear in it.
  EXPECT_EQ(viewKml(EarthView{"45.5", "-1.25", "2000", 0, 0}, 8282), first);
  // KML writes the longitude before the latitude, the reverse of LOOKAT and of the fields in
  // EarthView.
  EXPECT_NE(std::string::npos, first.find("\r\n-1.25,45.5,0 "));
  // The view was stamped as sent by the first request, so this one finds its sending time reached,
  // empties the slot and gets the centre marker.
  EXPECT_EQ(viewKml(std::nullopt, 8282), bodyOf(replyOf(kmlskiffer, "LOOKAT=10,20")));
  EXPECT_FALSE(earthViews().pending());
  EXPECT_EQ(viewKml(std::nullopt, 8282), bodyOf(replyOf(kmlskiffer, "LOOKAT=10,20")));
}

TEST_F(EarthActions, APendingViewIsSentAgainWhileTheClockIsBeforeItsFirstSending) {
  EarthViews views;
  EXPECT_FALSE(views.viewToSend(1000.0));
  views.setPending({"1", "2", "3", 900.0, 0.0});
  auto first = views.viewToSend(1000.0);
  ASSERT_TRUE(first);
  // The first sending stamps the view with the time passed in and leaves it in the slot.
  EXPECT_EQ(1000.0, first->sentAt);
  // The clock set back: the globe may not have had it yet.
  auto again = views.viewToSend(400.0);
  // 400 lies before the stamp of 1000, so the view goes out again and the stamp stays that of the
  // first sending.
  ASSERT_TRUE(again);
  EXPECT_EQ(1000.0, again->sentAt);
  // A time equal to the stamp already counts as sent: nothing is returned and the slot is emptied.
  EXPECT_FALSE(views.viewToSend(1000.0));
  EXPECT_FALSE(views.pending());
  // A new position replaces the old one also before it was sent.
  views.setPending({"5", "6", "7", 1001.0, 0.0});
  views.setPending({"8", "9", "10", 1002.0, 0.0});
  auto replaced = views.viewToSend(1003.0);
  ASSERT_TRUE(replaced);
  EXPECT_EQ("8", replaced->lat);
}

TEST_F(EarthActions, SeeongoogleRefusesMissingAndMalformedCoordinatesBeforeAnySlotChanges) {
  ScratchDesktop desktop;  // nothing installed: only the pending view matters here
  earthViews().setPending({"1", "2", "3", 1.0, 0.0});
  struct Case {
    const char* query;
    const char* failure;
  };
  // All four parameters have to be present before their values are looked at. In the last case it
  // is the latitude that is refused, since an empty RANGE alone is accepted and replaced by 5.0.
  const Case cases[] = {
      {"LATITUDE=45.5&LONGITUDE=-1.25&RANGE=2000", "Missing coordinates"},
      {"ONTOP=true&LONGITUDE=-1.25&RANGE=2000", "Missing coordinates"},
      {"ONTOP=true&LATITUDE=45.5&RANGE=2000", "Missing coordinates"},
      {"ONTOP=true&LATITUDE=45.5&LONGITUDE=-1.25", "Missing coordinates"},
      {"ONTOP=true&LATITUDE=45.5%3C%2Fcoordinates%3E&LONGITUDE=-1.25&RANGE=2000",
       "Invalid coordinates"},
      {"ONTOP=true&LATITUDE=45.5&LONGITUDE=%27%2Balert(1)%2B%27&RANGE=2000", "Invalid coordinates"},
      {"ONTOP=true&LATITUDE=45.5&LONGITUDE=-1.25&RANGE=far", "Invalid coordinates"},
      {"ONTOP=true&LATITUDE=north&LONGITUDE=-1.25&RANGE=", "Invalid coordinates"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.failure, failureOf(seeongoogle, c.query)) << c.query;
    // The view set before the loop must survive each refusal, so a handler that stored first and
    // checked later would fail here.
    EXPECT_EQ((EarthView{"1", "2", "3", 1.0, 0.0}), earthViews().pending()) << c.query;
  }
}

TEST_F(EarthActions, NotInstalledPagesStillKeepThePosition) {
  ScratchDesktop desktop;
  // The pages below hold only without a KML application, so this stops the test if the scratch
  // environment still shows one.
  ASSERT_FALSE(earthInstalled());
  EXPECT_EQ(okHeader + "Content-type: text/plain\r\n\r\n" +
                "<html><script language='Javascript'>\r\n"
                "   var msg_result = 'You do not seem to have Google Earth installed';\r\n"
                "</script></html>\r\n",
            replyOf(seeongoogle, "ONTOP=false&RANGE=&LONGITUDE=-1.25&LATITUDE=45.5"));
  // The recording time cannot be known in advance and is copied from the result itself; the
  // comparison is about the other fields, among them the empty RANGE turned into 5.0.
  EXPECT_EQ((EarthView{"45.5", "-1.25", "5.0", earthViews().pending()->recordedAt, 0.0}),
            earthViews().pending());
  // getfromgoogle's page has no line end after its message.
  EXPECT_EQ(
      "<html><script language='Javascript'>\r\n"
      "   var msg_result = 'You do not seem to have Google Earth installed';"
      "</script></html>\r\n",
      bodyOf(replyOf(getfromgoogle, "")));
  EXPECT_EQ(earthStatusPage("false"), bodyOf(replyOf(earthstatus, "")));
}

/// A desktop whose KML application records what it was handed, on a display without Google
/// Earth's window: each start of Google Earth shows in the record.
class InstalledEarth : public EarthActions {
 protected:
  // The base comes first, as it resets the shared views and port. The handler script then becomes
  // the default application for KML in the scratch desktop.
  void SetUp() override {
    EarthActions::SetUp();
    settings().libraryDir = library.path().string();
    settings().kmlDirectory = library.path().string();
    settings().kmlFileName = "vistrelo.kml";
    writeFile(library / "vistrelo.kml", "<kml/>");
    desktop.registerKmlHandler("vistrelo-test-globe.desktop",
                               writeRecordingHandler(desktop.dir() / "globe", record));
  }
  // These settings outlive the fixture, so the file name is put back for later tests.
  void TearDown() override {
    settings().kmlFileName = "error.kml";
    EarthActions::TearDown();
  }
  // Gives an empty text as long as nothing was started, so it can be polled and can also show that
  // no start took place.
  std::string started() { return std::filesystem::exists(record) ? readFile(record) : ""; }

  VirtualDisplay display{false};
  ScratchDesktop desktop;
  TempDir library;
  // Built from desktop, so it must stay declared after it.
  std::string record = desktop.dir() / "started";
};

TEST_F(InstalledEarth, GetfromgoogleGivesTheLastReportAndStartsGoogleEarthWithoutOne) {
  ASSERT_TRUE(earthInstalled());
  // Without a report the page carries the noCoordinates message and zeros, and the same request
  // starts Google Earth.
  EXPECT_EQ(coordinatesPage(noCoordinates, "0.0", "0.0", "0.0"),
            bodyOf(replyOf(getfromgoogle, "ACTION=getfromgoogle")));
  // The application runs in a process of its own, so its record is awaited. The script writes one
  // line for each argument, hence the line break after the path.
  EXPECT_TRUE(eventually([&] { return started() == library / "vistrelo.kml\n"; })) << started();

  replyOf(kmlskiffer, "LOOKAT=48.8584,2.2945");
  EXPECT_EQ(coordinatesPage("OK", "48.85840", "2.29450", "5.0"),
            bodyOf(replyOf(getfromgoogle, "")));
  // Asking does not use the report up.
  replyOf(getfromgoogle, "");
  EXPECT_EQ(coordinatesPage("OK", "48.85840", "2.29450", "5.0"),
            bodyOf(replyOf(getfromgoogle, "")));
}

TEST_F(InstalledEarth, EarthstatusSaysSoWithoutStartingIt) {
  EXPECT_EQ(earthStatusPage("true"), bodyOf(replyOf(earthstatus, "ACTION=earthstatus")));
  // A start that must not happen cannot be waited for, so a wrong one gets 200 ms to show itself.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ("", started());
}

TEST_F(InstalledEarth, SeeongoogleKeepsThePlaceForTheNextKmlReply) {
  CapturedLog log;
  EXPECT_EQ(okHeader + "Content-type: text/plain\r\n\r\n" + seeOnGooglePage,
            replyOf(seeongoogle, "ONTOP=true&RANGE=2000&LONGITUDE=-1.25&LATITUDE=45.5"));
  EXPECT_TRUE(eventually([&] { return started() == library / "vistrelo.kml\n"; })) << started();
  // The view reported in this request, 1,2, is not what comes back; the reply carries the place
  // stored before.
  EXPECT_EQ(viewKml(EarthView{"45.5", "-1.25", "2000", 0, 0}, 8282),
            bodyOf(replyOf(kmlskiffer, "LOOKAT=1,2")));

  // Without a latitude the pending view stays; Google Earth is only made sure of.
  earthViews().setPending({"7", "8", "9", 1.0, 0.0});
  // LATITUDE is present but empty, which differs from leaving it out: the latter is refused as
  // missing coordinates.
  EXPECT_EQ(seeOnGooglePage,
            bodyOf(replyOf(seeongoogle, "ONTOP=false&RANGE=&LONGITUDE=3&LATITUDE=")));
  EXPECT_EQ((EarthView{"7", "8", "9", 1.0, 0.0}), earthViews().pending());
  EXPECT_NE(std::string::npos, log.text().find("make sure GEarth is started\n"));
}

}  // namespace
}  // namespace vl
