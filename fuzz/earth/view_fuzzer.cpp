// Feeds arbitrary bytes as the view Google Earth reports (LOOKAT) and as the coordinates of
// the album page (LATITUDE, LONGITUDE, RANGE), and checks that whatever is kept is plain
// numbers and that every KML reply made from it is well-formed.
#include <expat.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/errors.h"
#include "earth/actions.h"
#include "earth/kml.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

bool numeric(const std::string& text) {
  return vl::parseDecimal(text).has_value();
}

bool wellFormed(const std::string& document) {
  XML_Parser parser = XML_ParserCreate("UTF-8");
  bool ok =
      XML_Parse(parser, document.data(), static_cast<int>(document.size()), 1) == XML_STATUS_OK;
  XML_ParserFree(parser);
  return ok;
}

void run(void (*action)(vl::Connection&), const vl::QueryTable& queries) {
  static int sink = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  vl::Connection connection(sink);
  connection.url.queries = queries;
  try {
    action(connection);
  } catch (const vl::ProgramError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);
  vl::earthViews().clear();

  vl::QueryTable report;
  report.add("LOOKAT", bytes);
  run(vl::kmlskiffer, report);
  if (auto last = vl::earthViews().lastReport()) {
    check(numeric(last->lat) && numeric(last->lng) && last->range == "5.0");
  }

  // The pending view: the bytes split into three coordinates at the first two NULs. The
  // album page is not installed here, so seeongoogle stops after keeping the view.
  auto first = bytes.find('\0');
  auto second = first == std::string::npos ? first : bytes.find('\0', first + 1);
  vl::QueryTable place;
  place.add("ONTOP", "false");
  place.add("LATITUDE", bytes.substr(0, first));
  place.add("LONGITUDE",
            first == std::string::npos ? "1" : bytes.substr(first + 1, second - first - 1));
  place.add("RANGE", second == std::string::npos ? "" : bytes.substr(second + 1));
  ::setenv("PATH", "/nonexistent", 1);  // no desktop tools: not installed, nothing started
  run(vl::seeongoogle, place);
  if (auto pending = vl::earthViews().pending()) {
    check(numeric(pending->lat) && numeric(pending->lng) && numeric(pending->range));
    check(wellFormed(vl::viewKml(pending, 8282)));
  }
  return 0;
}
