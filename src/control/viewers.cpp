/*
 * Hands the server's loopback address to the desktop's opener and fills the server port into a KML
 * template. Both functions read the port from settings(), so it must be final before they run. The
 * second also stores the written file's name and folder there, from which earthDocumentPath builds
 * the path for Google Earth.
 */
#include "control/viewers.h"

#include <cstdio>
#include <string>
#include <string_view>

#include "control/descriptor.h"
#include "control/errors.h"
#include "control/log.h"
#include "control/paths.h"
#include "control/process.h"
#include "control/settings.h"
#include "control/state_folder.h"

namespace vl {

void openAlbumInBrowser() {
  std::string address = "http://127.0.0.1:" + std::to_string(settings().serverPort) + "/";
  std::string result;
  try {
    result = execute("xdg-open", {"xdg-open", address});
  } catch (const SystemError& error) {
    // No desktop opener on this machine (a server or a container): the user opens the
    // address by hand.
    log("No browser opener found (%a); open %s in your browser\n", error, address);
    return;
  }
  if (result != "OK") fail("Cannot start Vistrelo browser: %s", result);
}

void writeEarthStartFile() {
  const OwnedFile tmpl(
      std::fopen(joinPath(settings().libraryDir, "vistrelo-in.kml").c_str(), "re"));
  if (!tmpl) fail("Cannot open startgearth.kml");
  settings().kmlFileName = "vistrelo.kml";
  const std::string folder = folderForWrittenFiles();
  const OwnedFile out(std::fopen(joinPath(folder, settings().kmlFileName).c_str(), "we"));
  if (!out) fail("Cannot create %s", settings().kmlFileName);
  // Set only once the file could be created; while it is empty, earthDocumentPath falls back to
  // libraryDir.
  settings().kmlDirectory = folder;
  std::string text;
  char chunk[4096];
  for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, tmpl.get())) > 0;) {
    text.append(chunk, n);
  }
  const std::string placeholder = "@serverPort@";
  const std::string port = std::to_string(settings().serverPort);
  // Line by line, each written without its line end.
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string line(rest.substr(0, end));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // The search resumes behind the inserted digits: with port 8080 put in at 10, it goes on from
    // 14.
    for (auto at = line.find(placeholder); at != std::string::npos;
         at = line.find(placeholder, at + port.size())) {
      line.replace(at, placeholder.size(), port);
    }
    std::fwrite(line.data(), 1, line.size(), out.get());
  }
  // Single writes go unchecked because the stream's error flag stays set; the flush brings out
  // failures of data still buffered.
  if (std::fflush(out.get()) != 0 || std::ferror(out.get())) {
    fail("Cannot create %s", settings().kmlFileName);
  }
}

}  // namespace vl
