/*
 * Holds viewKml to its exact output with and without a view, and has Expat parse that output for
 * several ports. The last test sends the document through writeViewKml on a connection and
 * compares the header and body with what viewKml gives for the same port.
 */
#include "earth/kml.h"

#include <gtest/gtest.h>

#include "base/settings.h"
#include "earth_test_support.h"

namespace vl {
namespace {

using testing::bodyOf;
using testing::parsesAsXml;
using testing::replyOf;

const std::string declaration =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
    "<kml xmlns=\"http://earth.google.com/kml/2.0\">\r\n";

TEST(ViewKml, WithoutAViewFixesTheMarkerAtTheCentreOfTheScreen) {
  // The comparison is byte for byte, so these 44 spaces, the trailing blanks and every \r\n count.
  std::string sp44(44, ' ');
  EXPECT_EQ(declaration +
                "<ScreenOverlay>  \r\n"
                "          <Icon>http://127.0.0.1:8282/lib/marker.gif</Icon>\r\n"
                "          <overlayXY x=\"0.5\" y=\"0.5\" xunits=\"fraction\" \r\n" +
                sp44 +
                "yunits=\"fraction\"/>\r\n"
                "          <screenXY x=\"0.5\" y=\"0.5\"  xunits=\"fraction\" \r\n" +
                sp44 +
                "yunits=\"fraction\"/>\r\n"
                "           <tilt>0</tilt>\r\n"
                "       </ScreenOverlay>\r\n"
                "</kml>\r\n",
            viewKml(std::nullopt, 8282));
}

TEST(ViewKml, WithAViewFliesToItsPlacemark) {
  // Latitude comes first here, but the coordinates element puts longitude first: "45.50000",
  // "-1.25000" becomes "-1.25000,45.50000,0". The 10.0 does not appear in the expected document.
  EarthView view{"45.50000", "-1.25000", "1500", 10.0, 0.0};
  EXPECT_EQ(declaration +
                "<Placemark>\r\n"
                "                  <name>Gallery Photo</name>\r\n"
                "          <Icon>http://127.0.0.1:8282/lib/marker.gif</Icon>\r\n"
                "                  <Point><coordinates>\r\n"
                "-1.25000,45.50000,0         </coordinates></Point>\r\n"
                "  <LookAt>\r\n"
                "                     <longitude>-1.25000</longitude>\r\n"
                "                     <latitude>45.50000</latitude>\r\n"
                "                     <tilt>0</tilt>\r\n"
                "                     <range>1500</range>\r\n"
                "                  </LookAt></Placemark></kml>\r\n",
            viewKml(view, 8282));
}

TEST(ViewKml, EveryReplyIsWellFormedAndTheTextsGoInAsTheyStand) {
  for (int port : {80, 8282, 65535}) {
    // Receives Expat's complaint, so that a failed check prints the reason.
    std::string error;
    EXPECT_TRUE(parsesAsXml(viewKml(std::nullopt, port), &error)) << error;
    EXPECT_TRUE(parsesAsXml(viewKml(emptyEarthView, port), &error)) << error;
    EXPECT_NE(std::string::npos,
              viewKml(std::nullopt, port).find(":" + std::to_string(port) + "/lib/marker.gif"));
  }
  // The writer leaves checking to the actions: what it is given, it writes.
  EarthView markup{"<b>", "&", "\"'", 0.0, 0.0};
  // Only the raw text is searched, because an unescaped "&" and "<b>" would not parse. "&" is the
  // longitude and so precedes the latitude "<b>".
  std::string kml = viewKml(markup, 8282);
  EXPECT_NE(std::string::npos, kml.find("\r\n&,<b>,0 "));
  EXPECT_NE(std::string::npos, kml.find("<range>\"'</range>"));
}

TEST(WriteViewKml, SendsTheKmlTypeAndTheServersPort) {
  // writeViewKml is given no port, so it has to take it from the settings. These are shared by the
  // whole process, so 8282 is put back once the reply has been captured.
  settings().serverPort = 8383;
  std::string reply = replyOf([](Connection& c) { writeViewKml(c, std::nullopt); }, "");
  settings().serverPort = 8282;
  EXPECT_EQ(
      "HTTP/1.0 200 OK\r\nServer: Skiffer\r\nConnection: Close\r\n"
      "Content-type: application/vnd.google-earth.kml+xml kml\r\n\r\n" +
          viewKml(std::nullopt, 8383),
      reply);
  EXPECT_EQ(viewKml(std::nullopt, 8383), bodyOf(reply));
}

}  // namespace
}  // namespace vl
