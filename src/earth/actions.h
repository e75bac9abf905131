// The three actions that exchange views between the album page, the server and Google
// Earth, and the two view slots they share.
//
// seeongoogle keeps the album page's position as the pending view and starts Google Earth
// or brings it forward; kmlskiffer (Google Earth's network link) reports the globe's view
// and gets the pending view once, then the centre marker; getfromgoogle gives the album
// page the last reported view. Each handler reads its keys from `connection.url.queries`
// and raises ProgramError before writing anything when they are missing or malformed.
#pragma once

#include <mutex>
#include <optional>

#include "earth/kml.h"
#include "web/connection.h"
#include "web/router.h"

namespace vl {

/// The last view Google Earth reported and the view waiting to be sent to it, both empty
/// when the process starts. Every read and change is made whole under one lock.
class EarthViews {
 public:
  /// Replaces the last reported view.
  void report(EarthView view);
  std::optional<EarthView> lastReport() const;
  /// Replaces the pending view.
  void setPending(EarthView view);
  std::optional<EarthView> pending() const;
  /// The view a kmlskiffer reply at `now` carries: a pending view not sent yet is stamped
  /// and sent; one sent before is cleared (none is sent), unless the clock went back since,
  /// in which case it is sent again.
  std::optional<EarthView> viewToSend(double now);
  /// Empties both slots.
  void clear();

 private:
  mutable std::mutex lock_;
  std::optional<EarthView> lastReport_;
  std::optional<EarthView> pending_;
};

/// The slots of the process.
EarthViews& earthViews();

/// Starts Google Earth on the network-link document when its window is not found;
/// otherwise, with `focus`, brings the window to the front (kept on top with `onTop`).
void showGEarth(bool onTop, bool focus);

/// Reads LOOKAT ("lat,lon", one leading and one trailing comma allowed) as the globe's
/// view and answers with the KML for the pending view or the centre marker.
/// Raises "Cannot find LOOKAT", "Invalid LOOKAT data: <value>".
void kmlskiffer(Connection& connection);

/// Answers with the last reported view (or "0.0" and a retry message), starting Google
/// Earth when its window is missing; or with the not-installed page.
void getfromgoogle(Connection& connection);

/// Keeps LATITUDE, LONGITUDE and RANGE (empty: "5.0") as the pending view when both
/// coordinates are given, then shows Google Earth (on top when ONTOP is "true").
/// Raises "Missing coordinates" when a key is absent, "Invalid coordinates" when a given
/// value is not a decimal number.
void seeongoogle(Connection& connection);

/// Answers whether this computer has a KML application to be Google Earth (earth_installed
/// "true" or "false"), so that the album page can say so before any button is pressed.
void earthstatus(Connection& connection);

/// The four actions for the router's table. Google Earth runs on this computer: they are
/// always answered here, never relayed to a remote album.
ActionTable earthActions();

}  // namespace vl
