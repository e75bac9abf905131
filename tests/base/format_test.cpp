/*
 * Compares the output of the formatter and of the error descriptions with exact texts. The two
 * meet in the error tests: fail builds its message from a format, and %a prints a caught exception
 * in the form that describeError gives.
 */
#include <gtest/gtest.h>

#include "base/errors.h"
#include "base/format.h"
#include "base/log.h"

namespace vl {
namespace {

TEST(Format, Directives) {
  struct Case {
    std::string expected, actual;
  };
  // The strings are formatted while the table is built, so a directive that throws ends the test
  // before the first comparison.
  const Case cases[] = {
      {"text", format("%s", "text")},
      {"-42", format("%d", -42)},
      {"ff", format("%x", 255)},
      {"true false", format("%b %b", true, false)},
      {"c", format("%c", 'c')},
      {"1.500000", format("%f", 1.5)},
      {"100%", format("%d%%", 100)},
      {"a, b c", format("%a", std::vector<std::string>{"a", "b c"})},
      {"50% @ end %", format("50%% @ end %")},
      {"line\n", format("line\n")},
      {"45.00000 -0.5", format("%.5f %.1f", 45.0, -0.5)},
      {"2009:07:04 09:05", format("%04d:%02d:%02d %02d:%02d", 2009, 7, 4, 9, 5)},
      {"  ab|   7", format("%4s|%4d", "ab", 7)},
  };
  for (const auto& c : cases) EXPECT_EQ(c.expected, c.actual);
}

TEST(Format, AlignedGroupIndentsLineBreaksToItsStartColumn) {
  // The text before the group is 15 characters long, so the line break inside the argument is
  // followed by 15 spaces.
  EXPECT_EQ("parsedHeader = a:1\n               b:2\n",
            format("parsedHeader = @[%s@]\n", "a:1\nb:2"));
  // Outside the group a line break starts at column 0 again.
  EXPECT_EQ("x a\n  b\nc", format("x @[%s@]\n%s", "a\nb", "c"));
}

TEST(Format, AlignedGroupStartsFromGivenColumn) {
  // Start column 2 plus the three characters of "h: " puts the group at column 5, hence five
  // spaces before b.
  EXPECT_EQ("h: a\n     b", formatMessage("h: @[%s@]", {FormatArg("a\nb")}, 2));
}

TEST(Errors, SystemErrorPrintedForm) {
  SystemError error(ENOENT, "stat", "/no/such");
  EXPECT_EQ("Unix_error(\"No such file or directory\", stat, /no/such)", describeError(error));
}

TEST(Errors, ProgramErrorQuotesItsMessage) {
  // Control bytes without a short escape print as three decimal digits: 0x7f becomes \127, not the
  // octal \177.
  ProgramError error(std::string("Invalid port 70000\n say \"hi\" \\ \t\r") + '\x01' + "\x7f");
  EXPECT_EQ("ProgramError(\"Invalid port 70000\\n say \\\"hi\\\" \\\\ \\t\\r\\001\\127\")",
            describeError(error));
}

TEST(Errors, OtherKindsPrintAsOneWord) {
  EXPECT_EQ("NotFound", describeError(NotFound()));
  EXPECT_EQ("Timeout", describeError(Timeout()));
  EXPECT_EQ("InvalidArgument(\"x\")", describeError(InvalidArgument("x")));
  EXPECT_EQ("Exception(\"plain\")", describeError(std::runtime_error("plain")));
}

TEST(Errors, FailFormatsLikeLog) {
  try {
    // The line break stays in message() and is escaped only in the quoted form.
    fail("Invalid port %d\n", 70000);
    FAIL();
  } catch (const ProgramError& error) {
    EXPECT_EQ("Invalid port 70000\n", error.message());
    EXPECT_EQ("Caught exception ProgramError(\"Invalid port 70000\\n\")",
              format("Caught exception %a", error));
  }
}

}  // namespace
}  // namespace vl
