// The JSON replies of the actions, written by nlohmann-json (a private dependency of the
// web layer: include this only from its sources).
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace vl {

// Keys stay in the order they are set, which is the order the replies have always had.
using JsonObject = nlohmann::ordered_json;

/// The value as JSON text. A text that is not UTF-8 (a path or a message naming one) becomes
/// U+FFFD, so that the reply stays JSON the page can parse.
inline std::string jsonText(const JsonObject& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace vl
