#include "earth/desktop.h"

#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xcb_ewmh.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/log.h"
#include "base/paths.h"
#include "base/process.h"
#include "base/settings.h"

namespace vl {

bool isEarthWindowTitle(std::string_view title) {
  return title == "Google Earth" || title == "Google Earth Pro";
}

namespace {

struct FreeDeleter {
  void operator()(void* pointer) const { std::free(pointer); }
};
template <class T>
using XReply = std::unique_ptr<T, FreeDeleter>;

/// One connection to the X server with the EWMH atoms interned.
class XDisplay {
 public:
  /// The display named by DISPLAY, or none when it cannot be reached.
  static std::unique_ptr<XDisplay> open() {
    int screen = 0;
    xcb_connection_t* connection = xcb_connect(nullptr, &screen);
    if (xcb_connection_has_error(connection)) {
      xcb_disconnect(connection);
      return nullptr;
    }
    auto display = std::unique_ptr<XDisplay>(new XDisplay(connection, screen));
    xcb_intern_atom_cookie_t* cookies = xcb_ewmh_init_atoms(connection, &display->ewmh_);
    if (!cookies || !xcb_ewmh_init_atoms_replies(&display->ewmh_, cookies, nullptr)) {
      return nullptr;
    }
    display->ewmhReady_ = true;
    if (screen < 0 || screen >= display->ewmh_.nb_screens) return nullptr;
    display->root_ = display->ewmh_.screens[screen]->root;
    return display;
  }

  XDisplay(const XDisplay&) = delete;
  XDisplay& operator=(const XDisplay&) = delete;
  ~XDisplay() {
    if (ewmhReady_) xcb_ewmh_connection_wipe(&ewmh_);
    xcb_disconnect(connection_);
  }

  /// A server that went away (and one started since on the same display) shows only when the
  /// connection reads: events nobody waits for are dropped, and the end of the stream noted.
  bool broken() {
    while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) std::free(event);
    return xcb_connection_has_error(connection_) != 0;
  }
  xcb_connection_t* connection() const { return connection_; }
  xcb_ewmh_connection_t& ewmh() { return ewmh_; }
  int screen() const { return screen_; }
  xcb_window_t root() const { return root_; }

  xcb_get_property_cookie_t askProperty(xcb_window_t window, xcb_atom_t property,
                                        xcb_atom_t type = XCB_GET_PROPERTY_TYPE_ANY) {
    // 64 KiB of property data is far more than a title or a window list needs.
    return xcb_get_property(connection_, 0, window, property, type, 0, 16384);
  }

  /// The reply, or none when the request failed (the window is gone).
  XReply<xcb_get_property_reply_t> property(xcb_get_property_cookie_t cookie) {
    xcb_generic_error_t* error = nullptr;
    XReply<xcb_get_property_reply_t> reply(xcb_get_property_reply(connection_, cookie, &error));
    std::free(error);
    return reply;
  }

  /// The windows a property of type WINDOW holds; none when the property is absent.
  std::optional<std::vector<xcb_window_t>> windows(xcb_get_property_cookie_t cookie) {
    auto reply = property(cookie);
    if (!reply || reply->type != XCB_ATOM_WINDOW || reply->format != 32) return std::nullopt;
    auto* first = static_cast<xcb_window_t*>(xcb_get_property_value(reply.get()));
    auto count = static_cast<std::size_t>(xcb_get_property_value_length(reply.get())) / 4;
    return std::vector<xcb_window_t>(first, first + count);
  }

  /// A text property; none when it is absent or the window is gone.
  std::optional<std::string> text(xcb_get_property_cookie_t cookie) {
    auto reply = property(cookie);
    if (!reply || reply->type == XCB_NONE || reply->format != 8) return std::nullopt;
    const char* first = static_cast<const char*>(xcb_get_property_value(reply.get()));
    std::string value(first, static_cast<std::size_t>(xcb_get_property_value_length(reply.get())));
    // Some clients store the terminating NUL with the title.
    if (!value.empty() && value.back() == '\0') value.pop_back();
    return value;
  }

  /// Whether a window manager that follows the EWMH runs: its check window exists and
  /// names itself, which a manager that went away leaves undone.
  bool windowManagerRunning() {
    auto fromRoot = windows(askProperty(root_, ewmh_._NET_SUPPORTING_WM_CHECK, XCB_ATOM_WINDOW));
    if (!fromRoot || fromRoot->size() != 1) return false;
    auto fromCheck =
        windows(askProperty(fromRoot->front(), ewmh_._NET_SUPPORTING_WM_CHECK, XCB_ATOM_WINDOW));
    return fromCheck && *fromCheck == *fromRoot;
  }

  /// The top-level client windows: those the manager lists, or the root's children.
  std::vector<xcb_window_t> topLevelWindows() {
    if (windowManagerRunning()) {
      auto clients = windows(askProperty(root_, ewmh_._NET_CLIENT_LIST, XCB_ATOM_WINDOW));
      if (clients) return *clients;
    }
    xcb_generic_error_t* error = nullptr;
    XReply<xcb_query_tree_reply_t> tree(
        xcb_query_tree_reply(connection_, xcb_query_tree(connection_, root_), &error));
    std::free(error);
    if (!tree) return {};
    auto* first = xcb_query_tree_children(tree.get());
    return std::vector<xcb_window_t>(first, first + xcb_query_tree_children_length(tree.get()));
  }

  struct TitleCookies {
    xcb_get_property_cookie_t netName, name, transientFor;
  };
  TitleCookies askTitle(xcb_window_t window) {
    return {askProperty(window, ewmh_._NET_WM_NAME, ewmh_.UTF8_STRING),
            askProperty(window, XCB_ATOM_WM_NAME), askProperty(window, XCB_ATOM_WM_TRANSIENT_FOR)};
  }
  /// Whether the window asked about is a main window with an Earth title. A dialog (a
  /// window transient for another) is passed over.
  bool isEarthWindow(const TitleCookies& cookies) {
    auto netName = text(cookies.netName);
    auto name = text(cookies.name);
    auto transientFor = windows(cookies.transientFor);
    if (transientFor && !transientFor->empty() && transientFor->front() != 0) return false;
    auto title = netName ? netName : name;
    return title && isEarthWindowTitle(*title);
  }

  /// Drops the events and errors of requests whose replies nobody waits for, after a round
  /// trip so that they have arrived.
  void sync() {
    xcb_generic_error_t* error = nullptr;
    std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), &error));
    std::free(error);
    while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) std::free(event);
  }

 private:
  XDisplay(xcb_connection_t* connection, int screen) : connection_(connection), screen_(screen) {}

  xcb_connection_t* connection_;
  xcb_ewmh_connection_t ewmh_{};
  bool ewmhReady_ = false;
  int screen_;
  xcb_window_t root_ = 0;
};

struct WindowState {
  std::mutex lock;
  std::unique_ptr<XDisplay> display;
  EarthWindow cached = 0;
  bool noDisplayLogged = false;
};

WindowState& windowState() {
  static WindowState state;
  return state;
}

/// The process's display connection (made again when it broke), or nullptr.
XDisplay* connectedDisplay(WindowState& state) {
  if (state.display && !state.display->broken()) return state.display.get();
  state.display = XDisplay::open();
  state.cached = 0;
  if (!state.display && !state.noDisplayLogged) {
    state.noDisplayLogged = true;
    const char* name = std::getenv("DISPLAY");
    log("Cannot reach the X display %s: Google Earth's window will not be found\n",
        name ? name : "(DISPLAY is not set)");
  }
  return state.display.get();
}

EarthWindow searchEarthWindow(XDisplay& display) {
  auto candidates = display.topLevelWindows();
  // Every question goes out before the first answer is read: one round trip in all.
  std::vector<XDisplay::TitleCookies> cookies;
  cookies.reserve(candidates.size());
  for (auto window : candidates) cookies.push_back(display.askTitle(window));
  EarthWindow found = 0;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    bool earth = display.isEarthWindow(cookies[i]);
    if (earth && found == 0) found = candidates[i];
  }
  return found;
}

std::optional<std::string> findInPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  for (const auto& directory : searchPath(path ? path : "/usr/bin:/bin")) {
    std::string candidate = joinPath(directory.empty() ? "." : directory, program);
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

std::string environmentOr(const char* name, const std::string& fallback) {
  const char* value = std::getenv(name);
  return value && *value ? value : fallback;
}

/// The folders whose "applications" hold desktop files, the user's first.
std::vector<std::string> desktopDataDirectories() {
  std::string home = environmentOr("HOME", "");
  std::vector<std::string> directories = {
      environmentOr("XDG_DATA_HOME", home.empty() ? "" : joinPath(home, ".local/share"))};
  for (auto& directory :
       searchPath(environmentOr("XDG_DATA_DIRS", "/usr/local/share:/usr/share"))) {
    directories.push_back(std::move(directory));
  }
  return directories;
}

/// Whether the desktop file `id` exists; as the opener does, "vendor-app.desktop" may also
/// be "vendor/app.desktop".
bool desktopFileExists(const std::string& id) {
  if (id.find('/') != std::string::npos || id.starts_with('.')) return false;
  std::string nested = id;
  if (auto dash = nested.find('-'); dash != std::string::npos) nested[dash] = '/';
  for (const auto& directory : desktopDataDirectories()) {
    if (directory.empty()) continue;
    std::string applications = joinPath(directory, "applications");
    if (fileExists(joinPath(applications, id)) || fileExists(joinPath(applications, nested))) {
      return true;
    }
  }
  return false;
}

}  // namespace

EarthWindow findEarthWindow() {
  auto& state = windowState();
  std::lock_guard guard(state.lock);
  XDisplay* display = connectedDisplay(state);
  if (!display) return 0;
  if (state.cached != 0 && display->isEarthWindow(display->askTitle(state.cached))) {
    return state.cached;
  }
  state.cached = searchEarthWindow(*display);
  display->sync();
  return state.cached;
}

void raiseEarthWindow(EarthWindow window, bool keepOnTop) {
  auto& state = windowState();
  std::lock_guard guard(state.lock);
  XDisplay* display = connectedDisplay(state);
  if (!display || window == 0) return;
  auto& ewmh = display->ewmh();
  if (display->windowManagerRunning()) {
    xcb_ewmh_request_change_wm_state(&ewmh, display->screen(), window, XCB_EWMH_WM_STATE_ADD,
                                     ewmh._NET_WM_STATE_ABOVE, 0,
                                     XCB_EWMH_CLIENT_SOURCE_TYPE_OTHER);
    if (!keepOnTop) {
      xcb_ewmh_request_change_wm_state(&ewmh, display->screen(), window, XCB_EWMH_WM_STATE_REMOVE,
                                       ewmh._NET_WM_STATE_ABOVE, 0,
                                       XCB_EWMH_CLIENT_SOURCE_TYPE_OTHER);
    }
    // Activated last, so that it comes to the front of the layer it ends up in (a window
    // back among the normal ones may otherwise land below the one active before).
    xcb_ewmh_request_change_active_window(&ewmh, display->screen(), window,
                                          XCB_EWMH_CLIENT_SOURCE_TYPE_OTHER, XCB_CURRENT_TIME,
                                          XCB_WINDOW_NONE);
  } else {
    const std::uint32_t above = XCB_STACK_MODE_ABOVE;
    xcb_configure_window(display->connection(), window, XCB_CONFIG_WINDOW_STACK_MODE, &above);
  }
  display->sync();
}

bool earthInstalled() {
  std::string output;
  try {
    std::string result = executeCapturingOutput(
        "xdg-mime", {"xdg-mime", "query", "default", std::string(kmlMimeType)}, output, 4096);
    if (result != "OK") return false;
  } catch (const SystemError&) {
    return false;  // no desktop tools on this machine
  }
  auto end = output.find_first_of("\r\n");
  std::string id = output.substr(0, end);
  while (!id.empty() && (id.back() == ' ' || id.back() == '\t')) id.pop_back();
  return !id.empty() && desktopFileExists(id);
}

std::string earthDocumentPath() {
  const auto& folder = settings().kmlDirectory;
  return joinPath(folder.empty() ? settings().libraryDir : folder, settings().kmlFileName);
}

void startEarth(const std::string& document) {
  auto opener = findInPath("xdg-open");
  pid_t started = 0;
  if (opener) started = startProcess(*opener, "xdg-open " + quoteArgument(document, true));
  if (started == 0 && debugAt(1)) log("Cannot hand %s to the desktop's opener\n", document);
}

}  // namespace vl
