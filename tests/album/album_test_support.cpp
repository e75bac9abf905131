#include "album_test_support.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <stdexcept>

#include "base/settings.h"

namespace vl::testing {

ScratchInstallation::ScratchInstallation(int debugLevel) {
  std::filesystem::create_directories(dir_ / "lib");
  std::filesystem::create_directories(dir_ / "cgi");
  writeFile(dir_ / "lib/gallery_src.html", "<html>album page</html>\n");
  writeFile(dir_ / "lib/gallery.js", "var page = 1;\n");
  writeFile(dir_ / "cgi/vlserver.cgi", "#!/bin/sh\n");
  ::chmod((dir_ / "cgi/vlserver.cgi").c_str(), 0755);
  // The old values must be read before the assignments below overwrite them, since the destructor
  // has no other source for them.
  savedInstall_ = settings().installDir;
  savedLibrary_ = settings().libraryDir;
  savedDebug_ = settings().debugLevel;
  settings().installDir = dir_.path().string();
  settings().libraryDir = dir_ / "lib";
  settings().debugLevel = debugLevel;
}

ScratchInstallation::~ScratchInstallation() {
  settings().installDir = savedInstall_;
  settings().libraryDir = savedLibrary_;
  settings().debugLevel = savedDebug_;
}

void makePhoto(const std::string& path, int width, int height) {
  std::string size = std::to_string(width) + "x" + std::to_string(height);
  auto made = run({"convert", "-size", size, "gradient:blue-yellow", path});
  if (made.status != 0) throw std::runtime_error("convert failed: " + made.err);
}

void setModificationTime(const std::string& path, double seconds) {
  timespec times[2];
  times[0].tv_sec = static_cast<time_t>(std::floor(seconds));
  // Flooring keeps the nanoseconds from going negative: 1.25 gives 1 s and 250000000 ns, -0.5
  // gives -1 s and 500000000 ns.
  times[0].tv_nsec = static_cast<long>((seconds - std::floor(seconds)) * 1e9);
  // utimensat takes the access time first and the modification time second; both get the same
  // value.
  times[1] = times[0];
  if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) {
    throw std::runtime_error("utimensat failed for " + path);
  }
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    // A last line without a line end still counts, while a final line end adds no empty line:
    // "a\r\n\nb\n" gives "a", "" and "b".
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

}  // namespace vl::testing
