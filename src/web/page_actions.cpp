#include "web/page_actions.h"

#include <cstdio>
#include <functional>

#include "album/album.h"
#include "album/folders.h"
#include "control/errors.h"
#include "control/log.h"
#include "control/paths.h"
#include "control/settings.h"
#include "control/text.h"

namespace vl {
namespace {

const char* jsonBool(bool value) {
  return value ? "true" : "false";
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
    body = "{\"msg_result\":" + jsonString(message) + "}";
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
  std::string body = "{\"msg_result\":\"OK\",\"folder\":" + jsonString(listing.folder) +
                     ",\"parent\":" + jsonString(listing.parent) +
                     ",\"photos\":" + jsonBool(listing.hasPhotos) +
                     ",\"catalogue\":" + jsonBool(listing.hasCatalogue) + ",\"folders\":[";
  bool first = true;
  for (const FolderEntry& entry : listing.folders) {
    if (!isUtf8(entry.name)) {
      if (debugAt(1)) log("Leaving out folder %s: its name is not UTF-8\n", entry.name);
      continue;
    }
    body += first ? "" : ",";
    first = false;
    body += "{\"name\":" + jsonString(entry.name) + ",\"photos\":" + jsonBool(entry.hasPhotos) +
            ",\"catalogue\":" + jsonBool(entry.hasCatalogue) + "}";
  }
  return body + "]}";
}

std::string progressBody(const Connection& connection) {
  const std::string* given = connection.url.queries.find("DIRECTORY");
  if (!given) fail("Cannot find DIRECTORY");
  auto progress = albumProgress(toNativePath(*given));
  return "{\"msg_result\":\"OK\",\"running\":" + std::string(jsonBool(progress.has_value())) +
         ",\"stage\":" + jsonString(progress ? progress->stage : "") +
         ",\"done\":" + std::to_string(progress ? progress->done : 0) +
         ",\"total\":" + std::to_string(progress ? progress->total : 0) + "}";
}

}  // namespace

std::string jsonString(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20 || byte == 0x7F) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", byte);
      out += escape;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

void foldersAction(Connection& connection) {
  sendJson(connection, [&] { return foldersBody(connection); });
}

void progressAction(Connection& connection) {
  sendJson(connection, [&] { return progressBody(connection); });
}

}  // namespace vl
