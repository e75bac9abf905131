// The readers of each track format, fed a file in chunks as it is read.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tracks/track.h"

namespace vl {

/// Why a track file cannot be read, and on which line (the caller adds the file's name).
struct TrackLineError {
  std::size_t line;
  std::string why;
};

/// Takes a file's bytes in order, chunk by chunk; the last call says it is the last.
/// Raises TrackLineError.
class TrackReader {
 public:
  virtual ~TrackReader() = default;
  virtual void feed(std::string_view chunk, bool last) = 0;
  /// The segments read, once the last chunk is in (unsorted, possibly empty ones among them).
  virtual Track take() = 0;
  /// The line the reader has got to.
  virtual std::size_t line() const = 0;
};

/// GPX and KML: one reader for both, since either is told by its elements.
std::unique_ptr<TrackReader> makeXmlTrackReader();
std::unique_ptr<TrackReader> makeNmeaTrackReader();

/// An ISO 8601 date and time ("2024-06-01T10:00:00.5Z", "+02:00" or no zone for UTC, a
/// date alone for its midnight) in UTC seconds; nothing when it is not one.
std::optional<double> parseIsoTime(std::string_view text);

/// A plain decimal number, surrounded by blanks or not; nothing when it is not one.
std::optional<double> parseTrackNumber(std::string_view text);

}  // namespace vl
