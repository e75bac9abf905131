// A small KML client for the end-to-end tests: started by the desktop on a network-link
// document, it follows the link as a globe does. It reads the Link (href, viewFormat,
// refresh settings), calls the server with its current view, flies to the view of a
// placemark it gets back, and calls again after the refresh times the document sets.
//
// It shows a window titled as Google Earth's (when there is a display), so that the server
// finds it running. Each step is appended to the file named by LINK_CLIENT_RECORD;
// LINK_CLIENT_VIEW gives the view it starts at ("lat,lon").
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "kml_reader.h"

namespace {

std::string recordPath;

void record(const std::string& line) {
  std::ofstream out(recordPath, std::ios::app);
  out << line << "\n";
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

/// GET of an "http://host:port/target" address; gives the whole reply, or "" when the
/// server cannot be reached.
std::string get(const std::string& address) {
  const std::string scheme = "http://";
  if (address.rfind(scheme, 0) != 0) return "";
  auto slash = address.find('/', scheme.size());
  std::string hostPort = address.substr(scheme.size(), slash - scheme.size());
  std::string target = slash == std::string::npos ? "/" : address.substr(slash);
  auto colon = hostPort.find(':');
  int port = colon == std::string::npos ? 80 : std::atoi(hostPort.c_str() + colon + 1);
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(static_cast<std::uint16_t>(port));
  if (inet_pton(AF_INET, hostPort.substr(0, colon).c_str(), &server.sin_addr) != 1) return "";
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "";
  std::string reply;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) == 0) {
    std::string request = "GET " + target + " HTTP/1.0\r\nHost: " + hostPort +
                          "\r\nUser-Agent: vistrelo-test-globe\r\n\r\n";
    if (::write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
      char buffer[4096];
      ssize_t n;
      while ((n = ::read(fd, buffer, sizeof buffer)) > 0) {
        reply.append(buffer, static_cast<std::size_t>(n));
      }
    }
  }
  ::close(fd);
  return reply;
}

/// A window with Google Earth's title, kept while the client runs.
xcb_connection_t* showWindow() {
  if (!std::getenv("DISPLAY")) return nullptr;
  int screenNumber = 0;
  xcb_connection_t* connection = xcb_connect(nullptr, &screenNumber);
  if (xcb_connection_has_error(connection)) return connection;
  xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection));
  for (int i = 0; i < screenNumber; ++i) xcb_screen_next(&screens);
  xcb_window_t window = xcb_generate_id(connection);
  xcb_create_window(connection, XCB_COPY_FROM_PARENT, window, screens.data->root, 0, 0, 320, 240, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, 0, nullptr);
  const std::string title = "Google Earth Pro";
  xcb_change_property(connection, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING,
                      8, static_cast<std::uint32_t>(title.size()), title.data());
  xcb_map_window(connection, window);
  xcb_flush(connection);
  return connection;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 || !std::getenv("LINK_CLIENT_RECORD")) {
    std::fprintf(stderr, "usage: LINK_CLIENT_RECORD=file link_client document.kml\n");
    return 2;
  }
  recordPath = std::getenv("LINK_CLIENT_RECORD");
  record("pid " + std::to_string(::getpid()));
  record("document " + std::string(argv[1]));
  std::ifstream in(argv[1]);
  std::stringstream document;
  document << in.rdbuf();
  auto texts = vl::testing::kmlTexts(document.str());
  if (!texts) {
    record("unreadable document");
    return 1;
  }
  const std::string link = "kml/NetworkLink/Link/";
  auto field = [&](const std::string& name) {
    auto found = texts->find(link + name);
    return found == texts->end() ? std::string() : found->second;
  };
  std::string href = field("href"), viewFormat = field("viewFormat");
  record("link href=" + href + " viewFormat=" + viewFormat +
         " refreshMode=" + field("refreshMode") + " refreshInterval=" + field("refreshInterval") +
         " viewRefreshMode=" + field("viewRefreshMode") +
         " viewRefreshTime=" + field("viewRefreshTime"));
  double interval = std::atof(field("refreshInterval").c_str());
  double afterStop = std::atof(field("viewRefreshTime").c_str());
  if (field("refreshMode") != "onInterval" || interval <= 0) return 1;

  xcb_connection_t* window = showWindow();
  std::string view = std::getenv("LINK_CLIENT_VIEW") ? std::getenv("LINK_CLIENT_VIEW") : "0,0";
  int refused = 0;
  while (refused < 10) {
    auto comma = view.find(',');
    char lat[64], lon[64];
    std::snprintf(lat, sizeof lat, "%.6f", std::atof(view.substr(0, comma).c_str()));
    std::snprintf(lon, sizeof lon, "%.6f", std::atof(view.substr(comma + 1).c_str()));
    std::string query = replaced(replaced(viewFormat, "[lookatLat]", lat), "[lookatLon]", lon);
    std::string reply = get(href + (href.find('?') == std::string::npos ? "?" : "&") + query);
    double wait = interval;
    if (reply.empty()) {
      ++refused;
    } else {
      refused = 0;
      auto bodyAt = reply.find("\r\n\r\n");
      bool kml =
          reply.rfind("HTTP/1.0 200 OK\r\n", 0) == 0 &&
          reply.find("\r\nContent-type: application/vnd.google-earth.kml+xml kml\r\n") < bodyAt;
      auto reply_texts = bodyAt == std::string::npos
                             ? std::nullopt
                             : vl::testing::kmlTexts(reply.substr(bodyAt + 4));
      if (!kml || !reply_texts) {
        record("unreadable reply");
      } else if (reply_texts->count("kml/Placemark/LookAt/latitude")) {
        const auto& t = *reply_texts;
        view = t.at("kml/Placemark/LookAt/latitude") + "," + t.at("kml/Placemark/LookAt/longitude");
        record("placemark " + view + " range " + t.at("kml/Placemark/LookAt/range"));
        // Flown there: the view stopped moving, which refreshes the link once more.
        if (field("viewRefreshMode") == "onStop" && afterStop > 0) wait = afterStop;
      } else if (reply_texts->count("kml/ScreenOverlay/Icon")) {
        record("overlay");
      } else {
        record("other");
      }
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(wait));
  }
  record("server gone");
  if (window) xcb_disconnect(window);
  return 0;
}
