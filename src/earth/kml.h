// The KML that answers Google Earth's network-link calls: a placemark that flies to one
// view, or, with no view, the marker image fixed at the centre of the screen.
//
// The view's texts go into the document as they stand (the caller checks them); the
// marker image is named by its address on this server.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "web/connection.h"
#include "web/file_serving.h"

namespace vl {

/// One view as exchanged between the album page, the server and Google Earth.
struct EarthView {
  std::string lat;
  std::string lng;
  std::string range;
  double recordedAt = 0.0;  // seconds since 1970
  double sentAt = 0.0;      // first sent to Google Earth; 0.0 while not yet sent

  bool operator==(const EarthView&) const = default;
};

/// Latitude, longitude and range "0.0", never recorded or sent.
extern const EarthView emptyEarthView;

/// The whole KML reply body for `view` (none: the centre marker), the marker image served
/// on `port`.
std::string viewKml(const std::optional<EarthView>& view, int port);

/// Writes the reply header (Ok, kmlContentType) and viewKml for the server's port.
void writeViewKml(Connection& connection, const std::optional<EarthView>& view);

}  // namespace vl
