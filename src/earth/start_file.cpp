/*
 * Turns the template into the start file in one pass: read whole, substitute the port line by
 * line, write, then check the stream once. The port becomes fixed text in the file, so
 * settings().serverPort must be final before the call. The settings change on the way, the file
 * name before the folder is chosen and the directory only after the output has opened.
 */
#include "earth/start_file.h"

#include <cstdio>
#include <string>
#include <string_view>

#include "base/descriptor.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/settings.h"

namespace vl {

void writeEarthStartFile(const std::function<std::string()>& chooseFolder) {
  const OwnedFile tmpl(
      std::fopen(joinPath(settings().libraryDir, "vistrelo-in.kml").c_str(), "re"));
  if (!tmpl) fail("Cannot open startgearth.kml");
  settings().kmlFileName = "vistrelo.kml";
  const std::string folder = chooseFolder();
  const OwnedFile out(std::fopen(joinPath(folder, settings().kmlFileName).c_str(), "we"));
  if (!out) fail("Cannot create %s", settings().kmlFileName);
  settings().kmlDirectory = folder;
  // Gathered whole first, so a placeholder straddling two 4096-byte chunks is still found.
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
    // A last line without '\n' takes all that remains, which ends the loop.
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // The search resumes behind the inserted digits: with port 8080, four characters past the
    // match.
    for (auto at = line.find(placeholder); at != std::string::npos;
         at = line.find(placeholder, at + port.size())) {
      line.replace(at, placeholder.size(), port);
    }
    std::fwrite(line.data(), 1, line.size(), out.get());
  }
  // Buffered write errors may surface only at the flush, and ferror remembers those of earlier
  // fwrite calls.
  if (std::fflush(out.get()) != 0 || std::ferror(out.get())) {
    fail("Cannot create %s", settings().kmlFileName);
  }
}

}  // namespace vl
