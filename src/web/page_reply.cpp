#include "web/page_reply.h"

#include "album/catalogue.h"

namespace vl {

std::string escapeMessage(std::string_view message) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(message.size() + 8);
  for (char c : message) {
    auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (byte < 32 || byte == 127) {
      // Never "\ddd": in a script that is an octal escape ("\013" is a vertical tab), and
      // strict mode refuses it.
      out += "\\x";
      out += hex[byte >> 4];
      out += hex[byte & 15];
    } else {
      out += c;
    }
  }
  return out;
}

std::string pageReplyBody(std::string_view message) {
  return "<html><script>var msg_result = \"" + escapeMessage(message) +
         "\";\r\n</script></html>\r\n";
}

void sendPageReply(Connection& connection, std::string_view message) {
  writeReplyHeader(connection);
  writeRaw(connection.output, pageReplyBody(message));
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
    object += key + ":\"" + escapeCatalogueValue(value) + "\"";
  }
  object += "}";
  return "<html><script laguage='Javascript'>\r\nvar catalogue = \r\n" + object +
         ";\r\n</script></html>\r\n";
}

}  // namespace vl
