#include "control/viewers.h"

#include <fstream>
#include <string>

#include "control/errors.h"
#include "control/log.h"
#include "control/paths.h"
#include "control/process.h"
#include "control/settings.h"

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
  std::ifstream tmpl(joinPath(settings().libraryDir, "vistrelo-in.kml"));
  if (!tmpl) fail("Cannot open startgearth.kml");
  settings().kmlFileName = "vistrelo.kml";
  std::ofstream out(joinPath(settings().libraryDir, settings().kmlFileName),
                    std::ios::out | std::ios::trunc);
  if (!out) fail("Cannot create %s", settings().kmlFileName);
  const std::string placeholder = "@serverPort@";
  const std::string port = std::to_string(settings().serverPort);
  std::string line;
  while (std::getline(tmpl, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    for (auto at = line.find(placeholder); at != std::string::npos;
         at = line.find(placeholder, at + port.size())) {
      line.replace(at, placeholder.size(), port);
    }
    out << line;
  }
  out.flush();
  if (!out) fail("Cannot create %s", settings().kmlFileName);
}

}  // namespace vl
