// Any bytes as a GPX track (see track_fuzzer.h for what is checked).
#include "base/errors.h"
#include "track_fuzzer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vl::fuzzing::fuzzTrackReader(data, size, vl::TrackFormat::gpx,
                               [] { return vl::makeXmlTrackReader(); });
  return 0;
}
