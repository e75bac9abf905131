#include "web/page_actions.h"

#include <functional>
#include <nlohmann/json.hpp>

#include "album/album.h"
#include "album/folders.h"
#include "control/errors.h"
#include "control/log.h"
#include "control/paths.h"
#include "control/settings.h"

namespace vl {
namespace {

bool isUtf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    std::size_t length = byte < 0x80           ? 1
                         : (byte >> 5) == 0x6  ? 2
                         : (byte >> 4) == 0xE  ? 3
                         : (byte >> 3) == 0x1E ? 4
                                               : 0;
    if (length == 0 || i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
    }
    i += length;
  }
  return true;
}

// Keys stay in the order they are set, which is the order the replies have always had.
using JsonObject = nlohmann::ordered_json;

std::string jsonText(const JsonObject& value) {
  // A text that is not UTF-8 (a path or a message naming one) becomes U+FFFD, so that the
  // reply stays JSON the page can parse.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

/// Runs `answer` for the JSON body; a failure becomes {"msg_result": its message}.
void sendJson(Connection& connection, const std::function<std::string()>& answer) {
  std::string body;
  try {
    body = answer();
  } catch (const MessageError& error) {
    std::string message = error.message();
    while (!message.empty() && message.back() == '\n') message.pop_back();
    if (debugAt(1)) log("** Server sending msg_result = %s\n", message);
    body = jsonText({{"msg_result", message}});
  }
  writeReplyHeader(connection, ReplyStatus::Ok, "application/json", {"Cache-Control: no-store"});
  writeLine(connection.output, body);
}

std::string foldersBody(const Connection& connection) {
  if (connection.url.path.starts_with("/http%3")) {
    fail("The folders of a remote album cannot be listed");
  }
  const std::string* given = connection.url.queries.find("DIRECTORY");
  FolderListing listing = listFolders(given ? toNativePath(*given) : std::string());
  JsonObject body = {{"msg_result", "OK"},
                     {"folder", listing.folder},
                     {"parent", listing.parent},
                     {"photos", listing.hasPhotos},
                     {"catalogue", listing.hasCatalogue},
                     {"folders", JsonObject::array()}};
  for (const FolderEntry& entry : listing.folders) {
    if (!isUtf8(entry.name)) {
      if (debugAt(1)) log("Leaving out folder %s: its name is not UTF-8\n", entry.name);
      continue;
    }
    body["folders"].push_back(
        {{"name", entry.name}, {"photos", entry.hasPhotos}, {"catalogue", entry.hasCatalogue}});
  }
  return jsonText(body);
}

std::string progressBody(const Connection& connection) {
  const std::string* given = connection.url.queries.find("DIRECTORY");
  if (!given) fail("Cannot find DIRECTORY");
  auto progress = albumProgress(toNativePath(*given));
  return jsonText({{"msg_result", "OK"},
                   {"running", progress.has_value()},
                   {"stage", progress ? progress->stage : ""},
                   {"done", progress ? progress->done : std::size_t{0}},
                   {"total", progress ? progress->total : std::size_t{0}}});
}

}  // namespace

std::string jsonString(std::string_view text) {
  return jsonText(std::string(text));
}

void foldersAction(Connection& connection) {
  sendJson(connection, [&] { return foldersBody(connection); });
}

void progressAction(Connection& connection) {
  sendJson(connection, [&] { return progressBody(connection); });
}

}  // namespace vl
