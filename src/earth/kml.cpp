/*
 * Builds the KML reply as one string with CRLF line ends and sends it behind the reply header.
 * viewKml touches no connection or settings: it wraps one of two fragments, each appended to the
 * same string by a local helper, in the kml root. writeViewKml supplies the port from the settings
 * and does the output. The view's two times never reach the document.
 */
#include "earth/kml.h"

#include "base/settings.h"

namespace vl {

// The extern declaration in the header gives this const external linkage; without it the object
// would be local to this file.
const EarthView emptyEarthView{"0.0", "0.0", "0.0", 0.0, 0.0};

namespace {

std::string spaces(std::size_t count) {
  return std::string(count, ' ');
}

void appendPlacemark(std::string& out, const EarthView& view, const std::string& port) {
  out += "<Placemark>\r\n" + spaces(18) + "<name>Gallery Photo</name>\r\n" + spaces(10) +
         "<Icon>http://127.0.0.1:" + port + "/lib/marker.gif</Icon>\r\n" + spaces(18) +
         "<Point><coordinates>\r\n";
  // KML wants longitude before latitude, then altitude: lat "48.1" and lng "11.5" give
  // "11.5,48.1,0".
  out += view.lng + "," + view.lat + ",0";
  out += spaces(9) + "</coordinates></Point>\r\n";
  out += spaces(2) + "<LookAt>\r\n" + spaces(21) + "<longitude>" + view.lng + "</longitude>\r\n" +
         spaces(21) + "<latitude>" + view.lat + "</latitude>\r\n" + spaces(21) +
         "<tilt>0</tilt>\r\n" + spaces(21) + "<range>" + view.range + "</range>\r\n" + spaces(18) +
         "</LookAt>";
  out += "</Placemark>";
}

void appendOverlay(std::string& out, const std::string& port) {
  // Ends in "/>", so it also closes whichever element it is appended to.
  const std::string fractionUnits =
      "xunits=\"fraction\" \r\n" + spaces(44) + "yunits=\"fraction\"/>\r\n";
  out += "<ScreenOverlay>" + spaces(2) + "\r\n" + spaces(10) + "<Icon>http://127.0.0.1:" + port +
         "/lib/marker.gif</Icon>\r\n" + spaces(10) + "<overlayXY x=\"0.5\" y=\"0.5\" " +
         fractionUnits + spaces(10) + "<screenXY x=\"0.5\" y=\"0.5\"" + spaces(2) + fractionUnits +
         spaces(11) + "<tilt>0</tilt>\r\n" + spaces(7) + "</ScreenOverlay>\r\n";
}

}  // namespace

std::string viewKml(const std::optional<EarthView>& view, int port) {
  const std::string portText = std::to_string(port);
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
      "<kml xmlns=\"http://earth.google.com/kml/2.0\">\r\n";
  // Only an absent view selects the overlay; emptyEarthView passed here still gives a placemark,
  // at 0.0,0.0.
  if (view) {
    appendPlacemark(out, *view, portText);
  } else {
    appendOverlay(out, portText);
  }
  out += "</kml>\r\n";
  return out;
}

void writeViewKml(Connection& connection, const std::optional<EarthView>& view) {
  writeReplyHeader(connection, ReplyStatus::Ok, kmlContentType);
  // One write for the whole document: the client gets the same bytes, in one segment
  // instead of a dozen small ones.
  writeRaw(connection.output, viewKml(view, settings().serverPort));
}

}  // namespace vl
