// What the Google Earth tests share: a virtual X display (Xvfb, with openbox when asked),
// windows of the tests' own on it, a scratch desktop setup for the KML handler, and
// running an action handler into a buffer.
#pragma once

#include <sys/types.h>
#include <xcb/xcb.h>
#include <xcb/xcb_ewmh.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/test_support.h"
#include "web/connection.h"

namespace vl::testing {

/// An Xvfb server on a display number it picked itself, optionally with openbox managing
/// it; both are stopped when it goes. Sets DISPLAY for this process while it lives.
class VirtualDisplay {
 public:
  explicit VirtualDisplay(bool windowManager);
  ~VirtualDisplay();
  VirtualDisplay(const VirtualDisplay&) = delete;
  VirtualDisplay& operator=(const VirtualDisplay&) = delete;
  const std::string& name() const { return name_; }

 private:
  TempDir dir_;
  std::string name_;
  std::string savedDisplay_;
  bool hadDisplay_ = false;
  pid_t server_ = -1;
  pid_t manager_ = -1;
};

/// A client connection to the display in DISPLAY, for the tests' own questions and windows.
class XClient {
 public:
  XClient();
  ~XClient();
  XClient(const XClient&) = delete;
  XClient& operator=(const XClient&) = delete;

  xcb_connection_t* connection() const { return connection_; }
  xcb_ewmh_connection_t& ewmh() { return ewmh_; }
  xcb_window_t root() const { return root_; }

  /// A mapped window; `parent` 0 makes a top-level one. `netName` and `name` are its
  /// _NET_WM_NAME and WM_NAME ("" leaves one unset); `transientFor` marks a dialog.
  xcb_window_t createWindow(const std::string& netName, const std::string& name,
                            xcb_window_t parent = 0, xcb_window_t transientFor = 0);
  void destroyWindow(xcb_window_t window);
  /// A window-list property of the root (_NET_CLIENT_LIST, _NET_CLIENT_LIST_STACKING).
  std::vector<xcb_window_t> rootWindowList(xcb_atom_t property);
  /// The root's children, bottom to top.
  std::vector<xcb_window_t> rootChildren();
  /// The window's _NET_WM_STATE atoms.
  std::vector<xcb_atom_t> windowState(xcb_window_t window);
  /// The window the window manager made active (_NET_ACTIVE_WINDOW), or 0.
  xcb_window_t activeWindow();
  /// Asks the window manager to activate the window, as a pager does.
  void activate(xcb_window_t window);
  /// Replaces a root window-list property.
  void setRootWindowList(xcb_atom_t property, const std::vector<xcb_window_t>& windows);
  void sync();

 private:
  xcb_connection_t* connection_;
  xcb_ewmh_connection_t ewmh_{};
  xcb_window_t root_ = 0;
};

/// Polls `condition` every 20 ms until it holds or `limit` passes; gives its last value.
bool eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds limit = std::chrono::seconds(30));

/// HOME, XDG_DATA_HOME and XDG_CONFIG_HOME pointed at a scratch folder for this process
/// (restored when it goes), as a fresh user's desktop without a KML application.
class ScratchDesktop {
 public:
  ScratchDesktop();
  ~ScratchDesktop();
  ScratchDesktop(const ScratchDesktop&) = delete;
  ScratchDesktop& operator=(const ScratchDesktop&) = delete;

  /// Writes the desktop file `id` whose Exec line is `exec`, registered with xdg-mime as
  /// the default application for KML documents. `writeFile` false registers the id only.
  void registerKmlHandler(const std::string& id, const std::string& exec, bool writeFile = true);
  /// The variables for a child process ("NAME=value").
  std::vector<std::string> environment() const;
  const TempDir& dir() const { return dir_; }

 private:
  TempDir dir_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

/// A handler that records its arguments, one a line, in `record` (and then exits).
std::string writeRecordingHandler(const std::string& script, const std::string& record);

/// Runs `handler` on a connection that sends headers, for the request "/vlserver.cgi?" +
/// `query`; gives everything written (the error, if any, continues).
std::string replyOf(const std::function<void(Connection&)>& handler, const std::string& query);

/// The body of a reply, after the header's blank line.
std::string bodyOf(const std::string& reply);

/// Whether Expat accepts `document` as well-formed XML; `error` gets its complaint.
bool parsesAsXml(const std::string& document, std::string* error = nullptr);

/// The coordinates page of getfromgoogle, as the album page reads it.
inline std::string coordinatesPage(const std::string& message, const std::string& lat,
                                   const std::string& lng, const std::string& range) {
  return "<html><script language='Javascript'>\r\n   var msg_result = \"" + message +
         "\";\r\n  var kml_lat = '" + lat + "';\r\n  var kml_lng = '" + lng +
         "';\r\n  var kml_range = '" + range + "';\r\n</script></html>\r\n";
}

/// Its message while Google Earth has reported no view.
inline const std::string noCoordinates =
    "No coordinates are available.\\nAttempting to restart Google Earth\\nPlease retry after you "
    "reposition the marker in Google Earth";

}  // namespace vl::testing
