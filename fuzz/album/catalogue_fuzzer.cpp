// The catalogue reader on any text: it either fails with a ProgramError or gives an album
// that, written and read again, holds the same photos and variables.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "album/catalogue.h"
#include "base/errors.h"
#include "base/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vl::settings().debugLevel = 0;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  vl::Album album;
  try {
    album = vl::readCatalogue(text);
  } catch (const vl::ProgramError&) {
    return 0;
  }
  vl::Album again = vl::readCatalogue(vl::formatCatalogue(album));
  // A header variable named like the list is not written back.
  auto variables = album.variables;
  variables.erase("photos");
  if (again.variables != variables) std::abort();
  if (again.photos.size() != album.photos.size()) std::abort();
  for (const auto& [name, record] : album.photos) {
    const vl::PhotoRecord* read = again.photos.find(name);
    // Names that cannot stand bare in a script are not written back.
    vl::PhotoRecord expected;
    for (const auto& [attribute, value] : album.photos.find(name)->attributes()) {
      if (vl::isCatalogueName(attribute)) expected.set(attribute, value);
    }
    if (!read || *read != expected) std::abort();
  }
  return 0;
}
