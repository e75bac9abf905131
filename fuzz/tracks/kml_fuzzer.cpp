// Any bytes as a KML track (see track_fuzzer.h for what is checked).
#include "base/errors.h"
#include "track_fuzzer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vl::fuzzing::fuzzTrackReader(data, size, vl::TrackFormat::kml,
                               [] { return vl::makeXmlTrackReader(); });
  return 0;
}
