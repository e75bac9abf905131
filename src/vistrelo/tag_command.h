// The command line's tag driver: shows and sets the tags of each photo named.
#pragma once

#include <optional>
#include <string>

namespace vl {

/// What the command line asks of each photo: the four show flags and the five values.
struct TagCommand {
  bool showLatitude = false;
  bool showLongitude = false;
  bool showDescription = false;
  bool showDate = false;
  std::optional<double> setLatitude;
  std::optional<double> setLongitude;
  std::optional<std::string> setDescription;
  std::optional<std::string> setDate;
  std::optional<std::string> incrementDate;
};

/// Shows and sets the tags of one photo on standard output; saves it once when something
/// was set.
void runTagCommand(const std::string& path, const TagCommand& command);

}  // namespace vl
