// The small pages the album page loads and reads `msg_result` (and sometimes other
// variables) from. Every page is sent as "200 OK", "text/plain" unless said otherwise; a
// failure's page carries a status that tells it from success.
#pragma once

#include <exception>
#include <functional>
#include <string>
#include <string_view>

#include "album/photo_record.h"
#include "web/connection.h"

namespace vl {

/// "<html><script>var msg_result = \"<message, escaped>\";" CR LF "</script></html>" CR LF.
std::string pageReplyBody(std::string_view message);

/// The reply header, then the page with the message.
void sendPageReply(Connection& connection, std::string_view message,
                   ReplyStatus status = ReplyStatus::Ok);

/// The status of a failure's reply, by whose fault it is: 400 a value or request refused,
/// 403 a refused write, 404 a missing photo or folder, 507 a full disk, 500 the rest.
ReplyStatus failureStatus(const std::exception& error);

/// A failure's reason in the user's words: the message of a program error (without a
/// trailing line break), "The disk is full", the system's text with the file it concerns,
/// or "Unexpected error: " and the printed form.
std::string failureMessage(const std::exception& error);

/// Runs `work`. When it fails before any of its reply went out, the failure is answered
/// with its page reply (failureStatus, failureMessage) and logged, at the default level,
/// with the action and the photo or folder it concerned; a failure after that passes on.
void answerFailures(Connection& connection, const std::function<void()>& work);

/// The answer to ping (its header says "Expires:now").
void sendPingPage(Connection& connection);

/// The page that says ImageMagick is needed for previews.
void sendImageMagickPage(Connection& connection);

/// The reply header of the replies built from stored values (the tags page, the catalogue
/// script): "text/plain", which the browser is told not to take for anything else, so
/// that no stored text ever runs as a page.
void writeStoredValuesHeader(Connection& connection);

/// The body of the tags page (its header is written before the tags are read): the
/// record's bindings as a script object `catalogue`, values in catalogue form.
std::string tagsPageBody(const PhotoRecord& tags);

}  // namespace vl
