// Reading KML as a client does, for the tests: the text of each element by its path.
#pragma once

#include <map>
#include <optional>
#include <string>

namespace vl::testing {

/// The trimmed text of the first element at each path ("kml/NetworkLink/Link/href"), or
/// none when Expat finds the document malformed.
std::optional<std::map<std::string, std::string>> kmlTexts(const std::string& document);

}  // namespace vl::testing
