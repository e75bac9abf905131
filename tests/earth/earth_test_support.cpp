/*
 * Provides the surroundings of the Google Earth tests: a private X server with an optional window
 * manager, a client that makes and inspects windows, a scratch desktop configuration, and helpers
 * that run a handler and return its reply. VirtualDisplay and ScratchDesktop change the
 * environment of the test process in their constructors and put it back in their destructors, so
 * they must outlive whatever relies on it. XClient connects to the current DISPLAY and is
 * therefore created after the display. Waiting for other processes goes through eventually.
 */
#include "earth_test_support.h"

#include <expat.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "../web/web_test_support.h"
#include "web/url.h"

namespace vl::testing {

namespace {

// XCB hands out replies allocated with malloc, so they have to be released with free and not with
// delete.
struct FreeDeleter {
  void operator()(void* pointer) const { std::free(pointer); }
};

/// Starts `arguments` with `environment` added; `keepFd` stays open in the child.
/// Its standard error goes to `errorLog`.
pid_t spawn(const std::vector<std::string>& arguments, const std::vector<std::string>& environment,
            const std::string& errorLog, int keepFd = -1) {
  // The parent gets a pid even when the program cannot be run, since the child then merely ends
  // with status 127. Callers have to notice that by other means, such as an empty pipe.
  pid_t child = ::fork();
  if (child < 0) throw std::runtime_error("fork");
  if (child == 0) {
    // putenv keeps the pointer instead of copying the text, which is fine here because the strings
    // stay in place until exec replaces the process.
    for (const auto& entry : environment) ::putenv(const_cast<char*>(entry.c_str()));
    // Clears the close-on-exec flag, without which the pipe end would be closed before the new
    // program could write to it.
    if (keepFd >= 0) ::fcntl(keepFd, F_SETFD, 0);
    int devNull = ::open("/dev/null", O_RDWR);
    ::dup2(devNull, 0);
    ::dup2(devNull, 1);
    int errors = ::open(errorLog.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    // If the log cannot be opened, errors keep going to the test's own standard error.
    if (errors >= 0) ::dup2(errors, 2);
    std::vector<char*> argv;
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    // execvp finds the end of the arguments by this null pointer.
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  return child;
}

void stop(pid_t& pid) {
  // A pid of 0 or -1 would make kill signal a whole group or every process it may reach. Setting
  // -1 below turns a second stop into a no-op.
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  pid = -1;
}

// Reads the property in which a window manager names its check window; a missing property or a
// zero window means that none has taken over yet.
bool windowManagerReady(XClient& client) {
  xcb_window_t check = 0;
  return xcb_ewmh_get_supporting_wm_check_reply(
             &client.ewmh(), xcb_ewmh_get_supporting_wm_check(&client.ewmh(), client.root()),
             &check, nullptr) &&
         check != 0;
}

}  // namespace

VirtualDisplay::VirtualDisplay(bool windowManager) {
  if (const char* display = std::getenv("DISPLAY")) {
    hadDisplay_ = true;
    savedDisplay_ = display;
  }
  int ends[2];
  // Xvfb chooses a free display number itself and writes it to this pipe once it accepts
  // connections, so reading the number also waits for the server.
  if (::pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  server_ = spawn({"Xvfb", "-displayfd", std::to_string(ends[1]), "-nolisten", "tcp", "-screen",
                   "0", "800x600x24"},
                  {}, dir_ / "xvfb.log", ends[1]);
  ::close(ends[1]);
  // The parent's copy of the write end is closed by now, so if Xvfb dies the read meets the end of
  // the pipe instead of blocking, and number stays empty. A reply of "7" and a line break gives
  // the display name ":7".
  std::string number;
  char c;
  while (::read(ends[0], &c, 1) == 1 && c != '\n') number += c;
  ::close(ends[0]);
  if (number.empty()) throw std::runtime_error("Xvfb did not start");
  name_ = ":" + number;
  ::setenv("DISPLAY", name_.c_str(), 1);
  if (windowManager) {
    // A home of its own keeps the user's openbox configuration and cache out of the tests.
    std::string home = dir_ / "home";
    std::filesystem::create_directories(home);
    manager_ = spawn({"openbox", "--sm-disable"},
                     {"DISPLAY=" + name_, "HOME=" + home, "XDG_CONFIG_HOME=" + home + "/config",
                      "XDG_CACHE_HOME=" + home + "/cache"},
                     dir_ / "openbox.log");
    // Ready once it manages new windows: its check window comes before that, and a window
    // mapped in between is never managed.
    XClient client;
    bool managing = eventually([&] {
      if (!windowManagerReady(client)) return false;
      // The probe has its own connection, which closes at the end of each round and takes the
      // window with it, so the next round maps a fresh one.
      XClient probe;
      xcb_window_t window = probe.createWindow("probe", "probe");
      return eventually(
          [&] {
            auto listed = client.rootWindowList(client.ewmh()._NET_CLIENT_LIST);
            return std::find(listed.begin(), listed.end(), window) != listed.end();
          },
          std::chrono::milliseconds(500));
    });
    if (!managing) throw std::runtime_error("openbox did not start");
    // Waits for the last probe to leave the list, so that a test does not start with a window it
    // did not create.
    eventually([&] { return client.rootWindowList(client.ewmh()._NET_CLIENT_LIST).empty(); });
  }
}

VirtualDisplay::~VirtualDisplay() {
  // The manager is a client of the server and is stopped while its display still exists.
  stop(manager_);
  stop(server_);
  if (hadDisplay_) {
    ::setenv("DISPLAY", savedDisplay_.c_str(), 1);
  } else {
    ::unsetenv("DISPLAY");
  }
}

XClient::XClient() {
  int screen = 0;
  // A null name means the DISPLAY variable. xcb_connect returns an object even on failure, so the
  // error has to be asked for separately.
  connection_ = xcb_connect(nullptr, &screen);
  if (xcb_connection_has_error(connection_)) throw std::runtime_error("cannot reach the display");
  if (!xcb_ewmh_init_atoms_replies(&ewmh_, xcb_ewmh_init_atoms(connection_, &ewmh_), nullptr)) {
    throw std::runtime_error("cannot intern the EWMH atoms");
  }
  root_ = ewmh_.screens[screen]->root;
}

XClient::~XClient() {
  // The wipe frees only what the EWMH setup allocated; the connection itself still needs the
  // disconnect.
  xcb_ewmh_connection_wipe(&ewmh_);
  xcb_disconnect(connection_);
}

// A parent of 0 means the root, which makes the window top-level, and an empty name leaves its
// property unset. The titles and the transient hint are set before mapping, so the window manager
// finds them when it first sees the window.
xcb_window_t XClient::createWindow(const std::string& netName, const std::string& name,
                                   xcb_window_t parent, xcb_window_t transientFor) {
  xcb_window_t window = xcb_generate_id(connection_);
  xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window, parent ? parent : root_, 10, 10, 200,
                    150, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, 0, nullptr);
  if (!netName.empty()) {
    xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window, ewmh_._NET_WM_NAME,
                        ewmh_.UTF8_STRING, 8, static_cast<std::uint32_t>(netName.size()),
                        netName.data());
  }
  if (!name.empty()) {
    xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_NAME,
                        XCB_ATOM_STRING, 8, static_cast<std::uint32_t>(name.size()), name.data());
  }
  if (transientFor) {
    xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_TRANSIENT_FOR,
                        XCB_ATOM_WINDOW, 32, 1, &transientFor);
  }
  xcb_map_window(connection_, window);
  sync();
  return window;
}

void XClient::destroyWindow(xcb_window_t window) {
  xcb_destroy_window(connection_, window);
  sync();
}

std::vector<xcb_window_t> XClient::rootWindowList(xcb_atom_t property) {
  // The limit of 4096 is in units of 32 bits, so it allows as many windows.
  std::unique_ptr<xcb_get_property_reply_t, FreeDeleter> reply(xcb_get_property_reply(
      connection_, xcb_get_property(connection_, 0, root_, property, XCB_ATOM_WINDOW, 0, 4096),
      nullptr));
  // An unset property answers with format 0 and so gives an empty list.
  if (!reply || reply->format != 32) return {};
  auto* first = static_cast<xcb_window_t*>(xcb_get_property_value(reply.get()));
  // The length is in bytes and a window id takes four, so 12 bytes give three windows.
  return {first, first + xcb_get_property_value_length(reply.get()) / 4};
}

// Returns the top-level windows in stacking order from bottom to top, which is what isAbove in the
// desktop tests relies on.
std::vector<xcb_window_t> XClient::rootChildren() {
  std::unique_ptr<xcb_query_tree_reply_t, FreeDeleter> tree(
      xcb_query_tree_reply(connection_, xcb_query_tree(connection_, root_), nullptr));
  if (!tree) return {};
  auto* first = xcb_query_tree_children(tree.get());
  return {first, first + xcb_query_tree_children_length(tree.get())};
}

std::vector<xcb_atom_t> XClient::windowState(xcb_window_t window) {
  xcb_ewmh_get_atoms_reply_t atoms;
  if (!xcb_ewmh_get_wm_state_reply(&ewmh_, xcb_ewmh_get_wm_state(&ewmh_, window), &atoms,
                                   nullptr)) {
    return {};
  }
  // The atoms point into the reply, so they are copied before the wipe frees it.
  std::vector<xcb_atom_t> state(atoms.atoms, atoms.atoms + atoms.atoms_len);
  xcb_ewmh_get_atoms_reply_wipe(&atoms);
  return state;
}

xcb_window_t XClient::activeWindow() {
  xcb_window_t active = 0;
  if (!xcb_ewmh_get_active_window_reply(&ewmh_, xcb_ewmh_get_active_window(&ewmh_, 0), &active,
                                        nullptr)) {
    return 0;
  }
  return active;
}

void XClient::activate(xcb_window_t window) {
  // The source type presents the request as coming from a pager, on the user's behalf. A request
  // from an ordinary application may be turned down by a manager that guards the focus.
  xcb_ewmh_request_change_active_window(&ewmh_, 0, window, XCB_EWMH_CLIENT_SOURCE_TYPE_OTHER,
                                        XCB_CURRENT_TIME, XCB_WINDOW_NONE);
  sync();
}

// Replaces the list on the root window in the manager's stead; it lasts until the manager writes
// the property again.
void XClient::setRootWindowList(xcb_atom_t property, const std::vector<xcb_window_t>& windows) {
  xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, root_, property, XCB_ATOM_WINDOW, 32,
                      static_cast<std::uint32_t>(windows.size()), windows.data());
  sync();
}

void XClient::sync() {
  // The server handles a connection's requests in order, so this reply proves that the earlier
  // ones were carried out. It does not mean that the window manager has reacted; that still has to
  // be polled for. The loop after it discards queued events, which nobody reads.
  std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
  while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) std::free(event);
}

// The condition is tried before the deadline is looked at, so it runs at least once even with a
// limit of zero. The steady clock keeps changes of the system time from stretching or cutting the
// wait.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

namespace {

const char* const desktopVariables[] = {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME",
                                        "XDG_CURRENT_DESKTOP", "XDG_DATA_DIRS"};

}  // namespace

ScratchDesktop::ScratchDesktop() {
  for (const char* name : desktopVariables) {
    const char* value = std::getenv(name);
    // An unset variable is kept as nullopt, apart from one set to an empty text, so that the
    // destructor can unset it again.
    saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
  }
  std::filesystem::create_directories(dir_.path() / "data" / "applications");
  std::filesystem::create_directories(dir_.path() / "config");
  for (const auto& entry : environment()) {
    // Only the first equals sign separates name and value; later ones belong to the value.
    auto equals = entry.find('=');
    ::setenv(entry.substr(0, equals).c_str(), entry.substr(equals + 1).c_str(), 1);
  }
  // The opener's own desktop detection would hand the document to that desktop's tools.
  ::unsetenv("XDG_CURRENT_DESKTOP");
}

ScratchDesktop::~ScratchDesktop() {
  for (const auto& [name, value] : saved_) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
}

std::vector<std::string> ScratchDesktop::environment() const {
  // The system's shared data stays reachable through XDG_DATA_DIRS, while the user's own data and
  // configuration come from the scratch directory.
  return {"HOME=" + dir_.path().string(), "XDG_DATA_HOME=" + (dir_ / "data"),
          "XDG_CONFIG_HOME=" + (dir_ / "config"), "XDG_DATA_DIRS=/usr/share"};
}

namespace {

// Runs xdg-mime with the scratch environment, so the default is stored there and not for the real
// user. A failure throws, since the test would otherwise go on without its handler.
void registerDefault(const ScratchDesktop& desktop, const std::string& id,
                     const std::string& type) {
  RunOptions options;
  options.extraEnvironment = desktop.environment();
  auto result = run({"xdg-mime", "default", id, type}, options);
  if (result.status != 0) throw std::runtime_error("xdg-mime default failed: " + result.err);
}

}  // namespace

void ScratchDesktop::registerKmlHandler(const std::string& id, const std::string& exec,
                                        bool writeDesktopFile) {
  if (writeDesktopFile) {
    // The %f in the Exec line is where the opener puts the document's path, which the recording
    // script then sees as its argument.
    writeFile(dir_ / ("data/applications/" + id),
              "[Desktop Entry]\nType=Application\nName=Test globe\nExec=" + exec +
                  " %f\nMimeType=application/vnd.google-earth.kml+xml;\n");
  }
  registerDefault(*this, id, "application/vnd.google-earth.kml+xml");
}

std::string writeRecordingHandler(const std::string& script, const std::string& record) {
  // Quoting "$@" keeps a path with spaces as one argument and so as one line. Appending lets
  // repeated starts show up as further lines.
  writeFile(script, "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done >> '" + record + "'\n");
  ::chmod(script.c_str(), 0755);
  return script;
}

// Runs the handler on a Connection that writes to a file in memory instead of a socket, with the
// query placed behind a fixed path, and returns everything it wrote, headers included.
std::string replyOf(const std::function<void(Connection&)>& handler, const std::string& query) {
  int fd = ::memfd_create("reply", MFD_CLOEXEC);
  if (fd < 0) throw std::runtime_error("memfd_create");
  // Closes the descriptor also when the handler throws, which failureOf in the action tests
  // provokes on purpose.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  {
    // The inner block ends the connection before the reading starts, so whatever it writes up to
    // its destruction is part of the reply.
    Connection connection(fd);
    connection.sendsHeaders = true;
    parseUrl("/vlserver.cgi?" + query, connection.url);
    handler(connection);
  }
  std::string out;
  char buffer[4096];
  ssize_t n;
  off_t at = 0;
  // Writing has left the file position at the end, so pread is given an offset of its own that
  // starts at 0.
  while ((n = ::pread(fd, buffer, sizeof buffer, at)) > 0) {
    out.append(buffer, static_cast<std::size_t>(n));
    at += n;
  }
  return out;
}

// Cuts after the first empty line, whose four characters are skipped. A reply without one is
// returned whole.
std::string bodyOf(const std::string& reply) {
  auto end = reply.find("\r\n\r\n");
  return end == std::string::npos ? reply : reply.substr(end + 4);
}

bool parsesAsXml(const std::string& document, std::string* error) {
  XML_Parser parser = XML_ParserCreate("UTF-8");
  bool ok =
      XML_Parse(parser, document.data(), static_cast<int>(document.size()), 1) == XML_STATUS_OK;
  // The error text is written only on failure, and callers that do not want it may pass null.
  if (!ok && error) *error = XML_ErrorString(XML_GetErrorCode(parser));
  XML_ParserFree(parser);
  return ok;
}

}  // namespace vl::testing
