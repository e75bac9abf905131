/*
 * Answers the album page and Google Earth's network link, which never talk directly: each request
 * leaves or picks up a view in the one EarthViews of the process. seeongoogle fills the pending
 * slot, kmlskiffer fills the reported slot and takes from the pending one, and getfromgoogle reads
 * the reported one. Handlers check their input before they touch a slot or write a reply, so a
 * raised error leaves both as they were.
 */
#include "earth/actions.h"

#include <ctime>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/settings.h"
#include "base/text.h"
#include "earth/desktop.h"
#include "web/page_reply.h"
#include "web/router.h"

namespace vl {

// The mutex is not recursive: a method of this class that holds it must not call another one that
// locks.
void EarthViews::report(EarthView view) {
  std::lock_guard guard(lock_);
  lastReport_ = std::move(view);
}

// Returns a copy, so the caller can go on using the view after another request has replaced it.
std::optional<EarthView> EarthViews::lastReport() const {
  std::lock_guard guard(lock_);
  return lastReport_;
}

void EarthViews::setPending(EarthView view) {
  std::lock_guard guard(lock_);
  pending_ = std::move(view);
}

std::optional<EarthView> EarthViews::pending() const {
  std::lock_guard guard(lock_);
  return pending_;
}

// A sentAt of zero means not sent yet. A view first asked for at 1000 is stamped 1000 and
// returned; asked for again at 999 it is returned once more, and at 1000 or later it is dropped.
// The test and the stamp share one lock, so two requests at once cannot both take the view as
// unsent.
std::optional<EarthView> EarthViews::viewToSend(double now) {
  std::lock_guard guard(lock_);
  if (!pending_) return std::nullopt;
  if (pending_->sentAt == 0.0) {
    pending_->sentAt = now;
    return pending_;
  }
  if (now < pending_->sentAt) return pending_;
  pending_.reset();
  return std::nullopt;
}

void EarthViews::clear() {
  std::lock_guard guard(lock_);
  lastReport_.reset();
  pending_.reset();
}

EarthViews& earthViews() {
  static EarthViews views;
  return views;
}

namespace {

double now() {
  return static_cast<double>(std::time(nullptr));
}

/// The pieces of a LOOKAT value: split at every comma, one leading comma skipped and
/// nothing made of an empty remainder after the last one.
std::vector<std::string_view> lookAtPieces(std::string_view value) {
  // ",1,2," gives "1" and "2". An empty piece between commas is kept, so "1,,2" gives three pieces
  // and fails the caller's count.
  if (value.starts_with(',')) value.remove_prefix(1);
  std::vector<std::string_view> pieces;
  while (!value.empty()) {
    auto comma = value.find(',');
    pieces.push_back(value.substr(0, comma));
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return pieces;
}

constexpr std::string_view pageStart = "<html><script language='Javascript'>\r\n";
constexpr std::string_view pageEnd = "</script></html>\r\n";
constexpr std::string_view notInstalled =
    "   var msg_result = 'You do not seem to have Google Earth installed';";

void sendPage(Connection& connection, const std::string& body) {
  writeReplyHeader(connection);
  writeRaw(connection.output, body);
}

}  // namespace

// onTop matters only for a window that already exists and is to get the focus; a fresh start
// ignores it.
void showGEarth(bool onTop, bool focus) {
  if (debugAt(1)) log("showGEarth\n");
  EarthWindow window = findEarthWindow();
  if (window == 0) {
    if (debugAt(1)) log("Attempting to start Google Earth\n");
    startEarth(earthDocumentPath());
    return;
  }
  if (!focus) return;
  if (debugAt(1)) log("GEarth is already started with handle 0x%x\n", window);
  raiseEarthWindow(window, onTop);
}

void kmlskiffer(Connection& connection) {
  const std::string* lookAt = connection.url.queries.find("LOOKAT");
  if (!lookAt) fail("Cannot find LOOKAT");
  auto pieces = lookAtPieces(*lookAt);
  std::vector<std::string> numbers;
  for (auto piece : pieces) {
    auto value = parseDecimal(piece);
    if (!value) break;
    numbers.push_back(format("%.5f", *value));
  }
  // Both counts are needed: "1,2,3" has too many pieces, while "1,x" has two pieces but only one
  // number.
  if (pieces.size() != 2 || numbers.size() != 2) fail("Invalid LOOKAT data: %s", *lookAt);
  if (debugAt(1)) log("From GEarth: Lat=%s,Lng=%s\n", numbers[0], numbers[1]);
  // One clock reading serves the report and the stamp, so both carry the same time.
  double time = now();
  earthViews().report({numbers[0], numbers[1], "5.0", time, 0.0});
  auto view = earthViews().viewToSend(time);
  if (view && debugAt(1)) {
    log("Sending view LOOKAT(lat=%s,lng=%s) at %f\n", view->lat, view->lng, time);
  }
  writeViewKml(connection, view);
}

void getfromgoogle(Connection& connection) {
  if (!earthInstalled()) {
    if (debugAt(1)) log("No GEarth installed\n");
    sendPage(connection, std::string(pageStart) + std::string(notInstalled) + std::string(pageEnd));
    return;
  }
  // Starts Google Earth if its window is missing but never raises it, so the user stays on the
  // album page.
  showGEarth(false, false);
  auto last = earthViews().lastReport();
  // The reference points into last, which must outlive every use of view below.
  const EarthView& view = last ? *last : emptyEarthView;
  std::string message = last ? "OK"
                             : "No coordinates are available.\nAttempting to restart Google "
                               "Earth\nPlease retry after you reposition the marker in Google "
                               "Earth";
  if (debugAt(1)) log("Sending lat=%s, lng=%s\n", view.lat, view.lng);
  std::string body(pageStart);
  // The retry message holds line breaks, which would end the script string early if they were not
  // escaped.
  body += "   var msg_result = \"" + escapeScriptString(message) + "\";\r\n";
  body += "  var kml_lat = '" + view.lat + "';\r\n";
  body += "  var kml_lng = '" + view.lng + "';\r\n";
  body += "  var kml_range = '" + view.range + "';\r\n";
  body += pageEnd;
  sendPage(connection, body);
}

void seeongoogle(Connection& connection) {
  const auto& queries = connection.url.queries;
  const std::string* onTop = queries.find("ONTOP");
  const std::string* range = queries.find("RANGE");
  const std::string* longitude = queries.find("LONGITUDE");
  const std::string* latitude = queries.find("LATITUDE");
  // An absent key is an error, but empty coordinates are accepted: they ask only that Google Earth
  // be running.
  if (!onTop || !range || !longitude || !latitude) fail("Missing coordinates");
  bool focus = false;
  if (!latitude->empty() && !longitude->empty()) {
    // The texts go into the KML the globe renders and into the page's script strings.
    if (!parseDecimal(*latitude) || !parseDecimal(*longitude) ||
        (!range->empty() && !parseDecimal(*range))) {
      fail("Invalid coordinates");
    }
    // Stored before Google Earth is started below, so that its first kmlskiffer request can
    // already find the view. It is also kept when the reply turns out to be the not-installed
    // page.
    earthViews().setPending({*latitude, *longitude, range->empty() ? "5.0" : *range, now(), 0.0});
    focus = true;
  } else {
    log("make sure GEarth is started\n");
  }
  if (!earthInstalled()) {
    if (debugAt(1)) log("No GEarth installed\n");
    sendPage(connection,
             std::string(pageStart) + std::string(notInstalled) + "\r\n" + std::string(pageEnd));
    return;
  }
  // Without coordinates focus is false, and a window already open is left where it is. Any ONTOP
  // text other than exactly "true" counts as false.
  showGEarth(*onTop == "true", focus);
  sendPage(connection,
           std::string(pageStart) + " var msg_result = 'OK';\r\n" + std::string(pageEnd));
}

void earthstatus(Connection& connection) {
  std::string body(pageStart);
  body += "   var msg_result = 'OK';\r\n";
  body +=
      std::string("  var earth_installed = '") + (earthInstalled() ? "true" : "false") + "';\r\n";
  body += pageEnd;
  sendPage(connection, body);
}

ActionTable earthActions() {
  return {
      {"earthstatus", earthstatus, false},
      {"getfromgoogle", getfromgoogle, false},
      {"kmlskiffer", kmlskiffer, false},
      {"seeongoogle", seeongoogle, false},
  };
}

}  // namespace vl
