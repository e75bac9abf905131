// The reply pages' bytes and the small rules of file serving, as tables of cases.
#include <gtest/gtest.h>
#include <cerrno>
#include <stdexcept>

#include "base/errors.h"

#include "base/paths.h"
#include "base/text.h"
#include "web/file_serving.h"
#include "web/page_reply.h"

namespace vl {
namespace {

// A byte below 0x20 with no short escape becomes backslash, x and two upper-case hex digits: 0x1f
// gives \x1F. The characters <, > and & take the same form. 0x7f and the bytes from 0x80 pass
// unchanged, so UTF-8 text and stray bytes come out as they went in.
TEST(EscapeMessage, WritesScriptThatEveryParserReadsAsTheSameText) {
  // The nul row gives its length, 3 + 1 + 4 = 8 bytes, because a string built from a bare pointer
  // would stop after "nul".
  const std::pair<std::string, std::string> cases[] = {
      {"OK", "OK"},
      {"say \"hi\"", "say \\\"hi\\\""},
      {"C:\\photos", "C:\\\\photos"},
      {"one\ntwo\tthree", "one\\ntwo\\tthree"},
      // Never an octal escape: "\013" would be a vertical tab.
      {"a\rb", "a\\rb"},
      {std::string("nul\0here", 8), "nul\\x00here"},
      {"\x01\x1f\x7f", "\\x01\\x1F\x7f"},
      // A message naming what a request gave cannot end the reply's script element.
      {"No photo </script><script>x()</script>",
       "No photo \\x3C/script\\x3E\\x3Cscript\\x3Ex()\\x3C/script\\x3E"},
      {"a&b", "a\\x26b"},
      {"caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac"},
      {"\xff\x80", "\xff\x80"},
      {"", ""},
  };
  for (const auto& [message, escaped] : cases) EXPECT_EQ(escaped, escapeScriptString(message));
}

TEST(PageReply, BodiesByteForByte) {
  EXPECT_EQ("<html><script>var msg_result = \"OK\";\r\n</script></html>\r\n", pageReplyBody("OK"));
  EXPECT_EQ("<html><script>var msg_result = \"a\\\"b\\nc\";\r\n</script></html>\r\n",
            pageReplyBody("a\"b\nc"));
  PhotoRecord tags;
  EXPECT_EQ(
      "<html><script laguage='Javascript'>\r\nvar catalogue = \r\n{};\r\n</script></html>\r\n",
      tagsPageBody(tags));
  // Description is set last but expected first, so the order of these calls does not decide the
  // order in the page.
  tags.set("Latitude", "45.50000");
  tags.set("Longitude", "-1.25000");
  // The value is escaped like a message: its one backslash doubles and the & of each entity
  // becomes \x26, so a script reads the entity as plain text, not as a quote.
  tags.set("Description", "C:\\ &#x22;x&#x22;");
  EXPECT_EQ(
      "<html><script laguage='Javascript'>\r\nvar catalogue = \r\n"
      "{Description:\"C:\\\\ "
      "\\x26#x22;x\\x26#x22;\",Latitude:\"45.50000\",Longitude:\"-1.25000\"};\r\n"
      "</script></html>\r\n",
      tagsPageBody(tags));
}

TEST(FailureReply, TheStatusAndReasonOfEachKind) {
  // The system's failures, which no program test can cause at will, among the rest.
  struct Case {
    // An exception_ptr keeps the thrown type, which a copy into a std::exception would slice away.
    // The rows depend on it, since one SystemError gives different statuses for different errno
    // values.
    std::exception_ptr error;
    ReplyStatus status;
    std::string message;
  } cases[] = {
      {std::make_exception_ptr(InvalidArgument("Cannot find PHOTO")), ReplyStatus::BadRequest,
       "Cannot find PHOTO"},
      {std::make_exception_ptr(WriteRefused("This album is read-only")), ReplyStatus::Forbidden,
       "This album is read-only"},
      {std::make_exception_ptr(NoSuchFile("No such photo: x.jpg")), ReplyStatus::NotFound,
       "No such photo: x.jpg"},
      {std::make_exception_ptr(DiskFull("The disk is full")), ReplyStatus::DiskFull,
       "The disk is full"},
      {std::make_exception_ptr(ProgramError("Cannot find data for x in y\n")), ReplyStatus::Error,
       "Cannot find data for x in y"},
      {std::make_exception_ptr(SystemError(ENOSPC, "write", "/a/photocatalogue.js")),
       ReplyStatus::DiskFull, "The disk is full"},
      {std::make_exception_ptr(SystemError(EDQUOT, "write", "/a/photocatalogue.js")),
       ReplyStatus::DiskFull, "The disk is full"},
      {std::make_exception_ptr(SystemError(EACCES, "open", "/a/photocatalogue.js")),
       ReplyStatus::Forbidden, "Permission denied: /a/photocatalogue.js"},
      {std::make_exception_ptr(SystemError(EROFS, "rename", "/a/photocatalogue.js")),
       ReplyStatus::Forbidden, "Read-only file system: /a/photocatalogue.js"},
      {std::make_exception_ptr(SystemError(ENOENT, "opendir", "/a")), ReplyStatus::NotFound,
       "No such file or directory: /a"},
      {std::make_exception_ptr(SystemError(EIO, "read", "/a/x.jpg")), ReplyStatus::Error,
       "Unexpected error: Unix_error(\"Input/output error\", read, /a/x.jpg)"},
      {std::make_exception_ptr(std::runtime_error("odd")), ReplyStatus::Error,
       "Unexpected error: Exception(\"odd\")"},
  };
  for (const auto& c : cases) {
    try {
      // Rethrowing lets both functions see a std::exception reference to the real type, as a
      // handler would.
      std::rethrow_exception(c.error);
    } catch (const std::exception& error) {
      EXPECT_EQ(c.status, failureStatus(error)) << c.message;
      EXPECT_EQ(c.message, failureMessage(error));
    }
  }
}

// A dot counts only with some character before it: ".hidden" has no extension, but
// "/photos/.hidden" gives "hidden". A slash or backslash after the dot, or a line feed in the
// name, also leaves the extension empty.
TEST(FileExtension, TheTextAfterTheLastDot) {
  const std::pair<const char*, const char*> cases[] = {
      {"/photos/IMG_1.JPG", "JPG"},
      {"a.tar.gz", "gz"},
      {"/readme", ""},
      {"/a.b/c", ""},
      {".hidden", ""},
      {"/photos/.hidden", "hidden"},
      {"x.", ""},
      {"a\\b.c\\d", ""},
      {"line\nbreak.jpg", ""},
  };
  for (const auto& [name, extension] : cases) EXPECT_EQ(extension, fileExtension(name)) << name;
  // An empty extension falls back to plain text.
  EXPECT_EQ("text/plain", contentTypeFor(fileExtension(".hidden")));
  EXPECT_EQ("image/jpeg", contentTypeFor("JPEG"));
}

TEST(HttpDate, TheFixedFormWhateverTheLocale) {
  // 784111777 is 9075 days and 31777 seconds: 8 h 49 min 37 s, on a day three weekdays after the
  // epoch's Thursday.
  EXPECT_EQ("Sun, 06 Nov 1994 08:49:37 GMT", httpDate(784111777));
  EXPECT_EQ("Thu, 01 Jan 1970 00:00:00 GMT", httpDate(0));
}

}  // namespace
}  // namespace vl
