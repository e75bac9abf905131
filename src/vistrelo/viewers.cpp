#include "vistrelo/viewers.h"

#include <string>

#include "base/errors.h"
#include "base/log.h"
#include "base/process.h"
#include "base/settings.h"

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

}  // namespace vl
