#include "web/page_reply.h"

#include <cerrno>

#include "album/catalogue.h"
#include "base/errors.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/settings.h"
#include "base/text.h"

namespace vl {

std::string pageReplyBody(std::string_view message) {
  return "<html><script>var msg_result = \"" + escapeScriptString(message) +
         "\";\r\n</script></html>\r\n";
}

void sendPageReply(Connection& connection, std::string_view message, ReplyStatus status) {
  writeReplyHeader(connection, status);
  writeRaw(connection.output, pageReplyBody(message));
}

ReplyStatus failureStatus(const std::exception& error) {
  if (dynamic_cast<const InvalidArgument*>(&error)) return ReplyStatus::BadRequest;
  if (dynamic_cast<const WriteRefused*>(&error)) return ReplyStatus::Forbidden;
  if (dynamic_cast<const NoSuchFile*>(&error)) return ReplyStatus::NotFound;
  if (dynamic_cast<const DiskFull*>(&error)) return ReplyStatus::DiskFull;
  if (const auto* system = dynamic_cast<const SystemError*>(&error)) {
    switch (system->code()) {
      case ENOSPC:
      case EDQUOT:
        return ReplyStatus::DiskFull;
      case EACCES:
      case EPERM:
      case EROFS:
        return ReplyStatus::Forbidden;
      case ENOENT:
      case ENOTDIR:
        return ReplyStatus::NotFound;
      default:
        break;
    }
  }
  return ReplyStatus::Error;
}

std::string failureMessage(const std::exception& error) {
  if (const auto* message = dynamic_cast<const MessageError*>(&error)) {
    std::string text = message->message();
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
  }
  if (const auto* system = dynamic_cast<const SystemError*>(&error)) {
    if (failureStatus(error) == ReplyStatus::DiskFull) return "The disk is full";
    if (failureStatus(error) != ReplyStatus::Error) {
      return systemErrorText(system->code()) + ": " + system->argument();
    }
  }
  return "Unexpected error: " + describeError(error);
}

namespace {

/// What a failed action worked on, for its log line: the photo, else the folder, else the
/// request's path.
std::string subjectOf(const Connection& connection) {
  const QueryTable& queries = connection.url.queries;
  const std::string* directory = queries.find("DIRECTORY");
  const std::string* photo = queries.find("PHOTO");
  if (directory && photo) return joinPath(toNativePath(*directory), *photo);
  if (directory) return toNativePath(*directory);
  if (photo) return *photo;
  return connection.url.path;
}

}  // namespace

void answerFailures(Connection& connection, const std::function<void()>& work) {
  // Taken first: an action may consume its keys.
  const std::string* given = connection.url.queries.find("ACTION");
  const std::string action = given ? *given : "The request";
  const std::string subject = subjectOf(connection);
  std::string message;
  ReplyStatus status = ReplyStatus::Error;
  try {
    work();
    return;
  } catch (const std::exception& error) {
    if (connection.replyBegun) throw;
    message = failureMessage(error);
    status = failureStatus(error);
  } catch (...) {
    if (connection.replyBegun) throw;
    message = "Unexpected error: " + describeCurrentError();
  }
  // Escaped as in the page: a line break in a request's value must not forge a log line.
  log("%s failed for %s: %s\n", escapeScriptString(action), escapeScriptString(subject),
      escapeScriptString(message));
  if (debugAt(1)) log("** Server sending msg_result = %s\n", message);
  sendPageReply(connection, message, status);
}

void sendPingPage(Connection& connection) {
  writeReplyHeader(connection, ReplyStatus::Ok, "text/plain", {"Expires:now"});
  writeLine(connection.output, "<script>var msg_result = 'OK';</script>");
}

void sendImageMagickPage(Connection& connection) {
  writeReplyHeader(connection);
  writeRaw(connection.output,
           "<html><script>var msg_result = \"You must install ImageMagick in order to create "
           "thumbnails for web viewing\";</script></html>");
}

void writeStoredValuesHeader(Connection& connection) {
  writeReplyHeader(connection, ReplyStatus::Ok, "text/plain", {"X-Content-Type-Options: nosniff"});
}

std::string tagsPageBody(const PhotoRecord& tags) {
  std::string object = "{";
  bool first = true;
  for (const auto& [key, value] : tags.attributes()) {
    if (!first) object += ',';
    first = false;
    // Escaped as the catalogue escapes its values: a stored backslash or line break would
    // otherwise end the script string early.
    object += key + ":\"" + escapeScriptString(value) + "\"";
  }
  object += "}";
  return "<html><script laguage='Javascript'>\r\nvar catalogue = \r\n" + object +
         ";\r\n</script></html>\r\n";
}

}  // namespace vl
