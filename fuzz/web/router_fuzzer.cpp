// The router in -query mode on any query text, as a web server's CGI hands it over, against
// a scratch album: whatever the text, nothing outside the album may change. DIRECTORY is
// always the scratch album (the action script names its own folder), and "die", which ends
// the process by design, is left out. The table is the web layer's own: the Google Earth
// actions would start the desktop's KML application.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "album/previews.h"
#include "base/process.h"
#include "base/settings.h"
#include "web/connection.h"
#include "web/router.h"
#include "web/url.h"

namespace {

namespace fs = std::filesystem;

struct Scratch {
  fs::path root, album, outside;
  std::map<std::string, std::string> untouchable;  // path to size and time, outside the album
  int output = -1;
};

/// Size and modification time of every entry under the root but outside the album.
std::map<std::string, std::string> factsOutsideTheAlbum(const Scratch& scratch) {
  std::map<std::string, std::string> facts;
  for (auto entry = fs::recursive_directory_iterator(scratch.root);
       entry != fs::recursive_directory_iterator(); ++entry) {
    if (entry->path() == scratch.album) {
      entry.disable_recursion_pending();
      continue;
    }
    struct stat status {};
    ::lstat(entry->path().c_str(), &status);
    facts[entry->path().string()] = std::to_string(status.st_size) + "@" +
                                    std::to_string(status.st_mtim.tv_sec) + "." +
                                    std::to_string(status.st_mtim.tv_nsec);
  }
  return facts;
}

void makePhoto(const fs::path& path) {
  std::string result =
      vl::execute("convert", {"convert", "-size", "16x12", "xc:gray", path.string()});
  if (result != "OK" || !fs::exists(path)) std::abort();
}

Scratch& scratch() {
  static Scratch* made = [] {
    auto* s = new Scratch;
    char pattern[] = "/tmp/vistrelo-router-fuzz-XXXXXX";
    if (!::mkdtemp(pattern)) std::abort();
    s->root = pattern;
    s->album = s->root / "album";
    s->outside = s->root / "outside";
    fs::path install = s->root / "install";
    fs::create_directories(s->album);
    fs::create_directories(s->outside);
    fs::create_directories(install);
    fs::copy(fs::path(VISTRELO_SOURCE_DIR) / "lib", install / "lib", fs::copy_options::recursive);
    fs::copy(fs::path(VISTRELO_SOURCE_DIR) / "cgi", install / "cgi", fs::copy_options::recursive);
    makePhoto(s->album / "p.jpg");
    makePhoto(s->outside / "p.jpg");
    vl::settings().debugLevel = 0;
    vl::settings().installDir = install.string();
    vl::settings().libraryDir = (install / "lib").string();
    vl::findImageMagick();
    s->untouchable = factsOutsideTheAlbum(*s);
    s->output = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    std::atexit([] {
      std::error_code ignored;
      fs::remove_all(scratch().root, ignored);
    });
    return s;
  }();
  return *made;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Scratch& s = scratch();
  std::string query(reinterpret_cast<const char*>(data), size);
  vl::Connection connection(s.output);
  try {
    vl::parseUrl("/vlserver.cgi?" + query, connection.url);
  } catch (...) {
    return 0;
  }
  if (const std::string* action = connection.url.queries.find("ACTION");
      action && *action == "die") {
    return 0;
  }
  while (connection.url.queries.remove("DIRECTORY")) {
  }
  connection.url.queries.add("DIRECTORY", s.album.string());
  try {
    vl::routeRequest(vl::albumActions(), connection);
  } catch (...) {
    // Refusals and failures are answers too.
  }
  vl::runCleanups(connection);
  if (factsOutsideTheAlbum(s) != s.untouchable) std::abort();
  return 0;
}
