// The command line, parsed in this process.
#include <gtest/gtest.h>

#include "base/errors.h"
#include "base/settings.h"
#include "support/test_support.h"
#include "vistrelo/command_line.h"

namespace vl {
namespace {

// Runs the command-line parser inside the test process and looks at its three results: the
// returned outcome, the options it fills and the settings shared by the whole process. SetUp puts
// the settings back to their defaults before each test, but within a test both options and
// settings carry over from one parse to the next. Loops that need a fresh start therefore reset
// them by hand. Wrong usage comes back as an outcome with a message, while a port out of range or
// a path that cannot be examined is thrown.
class CommandLine : public ::testing::Test {
 protected:
  void SetUp() override { settings() = ProgramSettings{}; }
  // Puts the program name in front as element 0, which is why the messages begin with "vistrelo:".
  // The list is taken by value, so the caller's row stays as it was.
  ParseResult parse(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), "vistrelo");
    return parseCommandLine(arguments, options);
  }
  CommandOptions options;
  vl::testing::TempDir dir;
};

// The equals sign belongs to the key: "-Latitude=" sets and "-Latitude" shows. Here "-log"
// swallows the second "-port", so the port keeps its 0. The photo must exist, as the tag options
// need one.
TEST_F(CommandLine, KeysAreWholeElementsAndTakeTheNextElementAsValue) {
  vl::testing::writeFile(dir / "p.jpg", "");
  ASSERT_EQ(ParseResult::Outcome::Proceed,
            parse({"-Latitude=", "45.2", "-Longitude=", "-7e-1", "-Description=", "-Date", "-port",
                   "0", "-log", "-port", dir / "p.jpg"})
                .outcome);
  EXPECT_EQ(45.2, options.tags.setLatitude);
  EXPECT_EQ(-0.7, options.tags.setLongitude);
  EXPECT_EQ("-Date", options.tags.setDescription);  // a value, whatever it looks like
  EXPECT_FALSE(options.tags.showDate);
  EXPECT_EQ(0, settings().serverPort);
  EXPECT_EQ("-port", options.logFile);
}

// A number too large for an integer gets the same message as text that is no number, and "nan" is
// no float here.
TEST_F(CommandLine, UsageErrors) {
  struct Case {
    std::vector<std::string> arguments;
    std::string firstLine;
  };
  const Case cases[] = {
      {{"-Latitude=45.2"}, "vistrelo: unknown option `-Latitude=45.2'.\n"},
      {{"-latitude"}, "vistrelo: unknown option `-latitude'.\n"},
      {{"-"}, "vistrelo: unknown option `-'.\n"},
      {{"-log"}, "vistrelo: option `-log' needs an argument.\n"},
      {{"-port", "80x"}, "vistrelo: wrong argument `80x'; option `-port' expects an integer.\n"},
      {{"-port", "1.5"}, "vistrelo: wrong argument `1.5'; option `-port' expects an integer.\n"},
      {{"-port", "99999999999999999999"},
       "vistrelo: wrong argument `99999999999999999999'; option `-port' expects an integer.\n"},
      {{"-Latitude=", "north"},
       "vistrelo: wrong argument `north'; option `-Latitude=' expects a float.\n"},
      {{"-Longitude=", "nan"},
       "vistrelo: wrong argument `nan'; option `-Longitude=' expects a float.\n"},
  };
  for (const auto& c : cases) {
    options = {};
    auto result = parse(c.arguments);
    EXPECT_EQ(ParseResult::Outcome::UsageError, result.outcome) << c.firstLine;
    EXPECT_EQ(c.firstLine, result.message);
  }
}

// These values are proper integers, so they pass the syntax check and fail on the range, which
// throws.
TEST_F(CommandLine, PortRange) {
  for (const char* bad : {"65536", "70000", "-1"}) {
    try {
      parse({"-port", bad});
      ADD_FAILURE() << bad << " accepted";
    } catch (const ProgramError& error) {
      EXPECT_EQ(std::string("Invalid port ") + bad + "\n", error.message());
    }
  }
  parse({"-port", "65535"});
  EXPECT_EQ(65535, settings().serverPort);
}

TEST_F(CommandLine, DebugAndPrivateArguments) {
  // Only the first digit counts, so 12 gives level 1.
  parse({"debug=12"});
  EXPECT_EQ(1, settings().debugLevel);
  EXPECT_FALSE(settings().privateMode);
  // Sets the level as well as private mode.
  parse({"private=3"});
  EXPECT_EQ(3, settings().debugLevel);
  EXPECT_TRUE(settings().privateMode);
  EXPECT_TRUE(options.photos.empty());
  // Not a level: a path, which does not exist.
  EXPECT_THROW(parse({"debug=x"}), SystemError);
}

// A photo brings in its parent directory. Photos keep their order and repeats, while each
// directory is listed once, with sub ahead because it was named last.
TEST_F(CommandLine, PhotosAndDirectoriesMostRecentFirst) {
  vl::testing::writeFile(dir / "a.jpg", "");
  vl::testing::writeFile(dir / "b.jpg", "");
  std::filesystem::create_directory(dir.path() / "sub");
  const std::string a = dir / "a.jpg", b = dir / "b.jpg", sub = dir / "sub";
  parse({a, sub, b, a, sub});
  EXPECT_EQ((std::vector<std::string>{a, b, a}), options.photos);
  EXPECT_EQ((std::vector<std::string>{sub, dir.path().string()}), options.directories);
  EXPECT_TRUE(workRequested(options));
}

TEST_F(CommandLine, PathTheFileSystemCannotDescribe) {
  try {
    parse({"/nonexistent/photo.jpg"});
    FAIL();
  } catch (const SystemError& error) {
    // The description names the system call and the path that failed.
    EXPECT_EQ("Unix_error(\"No such file or directory\", stat, /nonexistent/photo.jpg)",
              describeError(error));
  }
}

// A directory doesn't count as a photo. The first of the two tag options is the one named, and the
// message comes without the help listing.
TEST_F(CommandLine, TagOptionsWithoutAPhotoAreAnError) {
  auto result = parse({"debug=1", "-Date", "-Latitude=", "1", dir.path().string()});
  EXPECT_EQ(ParseResult::Outcome::UsageError, result.outcome);
  EXPECT_EQ("No photo to apply -Date to\n", result.message);
  EXPECT_FALSE(result.withHelp);
  EXPECT_EQ(ParseResult::Outcome::Proceed, parse({"-catalogue", dir.path().string()}).outcome);
}

// The order of the two keys doesn't matter, but any catalogue, thumbnail or tag work beside the
// query is refused.
TEST_F(CommandLine, ReadOnlyGoesOnlyWithAQuery) {
  vl::testing::writeFile(dir / "p.jpg", "");
  struct Case {
    std::vector<std::string> arguments;
    bool accepted;
  };
  const Case cases[] = {
      {{"-readonly", "-query", "ACTION=ping"}, true},
      {{"-query", "ACTION=ping", "-readonly"}, true},
      {{"-readonly"}, false},
      {{"-readonly", "-query", "ACTION=ping", "-catalogue", dir.path().string()}, false},
      {{"-readonly", "-query", "ACTION=ping", "-thumbs", dir.path().string()}, false},
      {{"-readonly", "-query", "ACTION=ping", "-Date", dir / "p.jpg"}, false},
  };
  for (const auto& c : cases) {
    options = {};
    // Without this the flag from the previous row would still be set and the check on readOnly
    // would prove nothing.
    settings() = ProgramSettings{};
    auto result = parse(c.arguments);
    EXPECT_EQ(c.accepted ? ParseResult::Outcome::Proceed : ParseResult::Outcome::UsageError,
              result.outcome)
        << c.arguments.size();
    // Holds for refused rows too: the flag is stored before the combination is judged.
    EXPECT_TRUE(settings().readOnly);
    if (!c.accepted) {
      EXPECT_EQ("-readonly goes only with -query\n", result.message);
    }
  }
  // Keeps read-only mode from reaching later tests in this process that don't use this fixture.
  settings() = ProgramSettings{};
}

TEST_F(CommandLine, DirectoriesAloneAreNoWork) {
  parse({dir.path().string()});
  EXPECT_FALSE(workRequested(options));
  // Added to the same options, so the query alone turns the answer.
  parse({"-query", "ACTION=x"});
  EXPECT_TRUE(workRequested(options));
}

}  // namespace
}  // namespace vl
