/*
 * Turns the argument list into CommandOptions and process-wide settings, and lays out the help
 * listing. One table drives both: parseCommandLine looks up each dashed argument there, converts
 * its value by Kind and runs the row's apply function, while helpListing prints the same rows.
 * Arguments without a dash go to handleAnonymous, which sorts them into debug levels, folders and
 * photos. Rules that involve several options are checked only after the loop, so the order of
 * options on the command line does not affect them. Settings are written as the arguments are
 * read, so a later usage error does not undo them.
 */
#include "vistrelo/command_line.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <functional>

#include "base/errors.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/settings.h"
#include "base/text.h"

namespace vl {
namespace {

// Decides whether an option consumes the next argument and how that is checked: Flag takes none,
// Text accepts whatever follows, Integer and Number must parse in full.
enum class Kind { Flag, Integer, Number, Text };

struct OptionValue {
  // Set only for Kind::Integer, and number only for Kind::Number; text holds the raw argument for
  // every kind but Flag.
  long long integer = 0;
  double number = 0;
  std::string text;
};

struct Option {
  const char* key;
  Kind kind;
  const char* help;
  // Runs only after the value has passed the check for its kind, so it can use the matching
  // OptionValue field directly.
  std::function<void(CommandOptions&, const OptionValue&)> apply;
};

// Accepts 0 to 65535 inclusive. The range is checked on the long long, before the cast to int
// could change the value.
void checkAndSetPort(long long port) {
  if (port < 0 || port > 65535) fail("Invalid port %d\n", port);
  settings().serverPort = static_cast<int>(port);
}

// In the order of the help listing.
const std::vector<Option>& optionTable() {
  // Built on the first call and then kept, so the references and iterators that callers take stay
  // valid. Keys are matched whole, and a trailing "=" is part of the key: "-Latitude=" sets and
  // "-Latitude" shows. The value is a separate argument, as in "-Latitude=" "12.5";
  // "-Latitude=12.5" in one piece matches no row.
  static const std::vector<Option> table = {
      {"-killdaemon", Kind::Flag, " Kill existing daemon",
       [](CommandOptions& o, const OptionValue&) { o.killDaemon = true; }},
      {"-daemon", Kind::Flag, " Put the server in background",
       [](CommandOptions& o, const OptionValue&) { o.daemon = true; }},
      {"-nothreads", Kind::Flag, " Run in single-threaded mode",
       [](CommandOptions&, const OptionValue&) { settings().singleThreaded = true; }},
      {"-port", Kind::Integer, "<port> The port number to use for the server",
       [](CommandOptions& o, const OptionValue& v) {
         checkAndSetPort(v.integer);
         o.portGiven = true;
       }},
      {"-log", Kind::Text, "<file> The file name to print the error in",
       [](CommandOptions& o, const OptionValue& v) { o.logFile = v.text; }},
      {"-catalogue", Kind::Flag, " Make the catalogue in the directory of given photos",
       [](CommandOptions& o, const OptionValue&) { o.catalogue = true; }},
      {"-thumbs", Kind::Flag,
       " Make thumbnails in the directory of given photos. Subsumes catalogue",
       [](CommandOptions& o, const OptionValue&) { o.thumbs = true; }},
      {"-nocopylib", Kind::Flag, "Do not copy support files in the catalogue directory. Use links.",
       [](CommandOptions&, const OptionValue&) { settings().noCopyLib = true; }},
      {"-Latitude=", Kind::Number, "<lat> Set the latitude to given number (negative is South)",
       [](CommandOptions& o, const OptionValue& v) { o.tags.setLatitude = v.number; }},
      {"-Longitude=", Kind::Number, "<long> Set the longitude to given number (negative is West)",
       [](CommandOptions& o, const OptionValue& v) { o.tags.setLongitude = v.number; }},
      {"-RemovePlace", Kind::Flag,
       " Remove the place: the latitude, the longitude and every GPS tag",
       [](CommandOptions& o, const OptionValue&) { o.tags.removePlace = true; }},
      {"-Latitude", Kind::Flag, " Show the latitude",
       [](CommandOptions& o, const OptionValue&) { o.tags.showLatitude = true; }},
      {"-Longitude", Kind::Flag, " Show the longitude",
       [](CommandOptions& o, const OptionValue&) { o.tags.showLongitude = true; }},
      {"-Description=", Kind::Text, "<descr> Set the description",
       [](CommandOptions& o, const OptionValue& v) { o.tags.setDescription = v.text; }},
      {"-Description", Kind::Flag, " Show the description",
       [](CommandOptions& o, const OptionValue&) { o.tags.showDescription = true; }},
      {"-Date=", Kind::Text, "<date> Set the date (YYYY:MM:DD HH:mm:ss)",
       [](CommandOptions& o, const OptionValue& v) { o.tags.setDate = v.text; }},
      {"-Date+=", Kind::Text,
       "<incr> Increment the date with the given amount (same format as dates)",
       [](CommandOptions& o, const OptionValue& v) { o.tags.incrementDate = v.text; }},
      {"-Date", Kind::Flag, " Show the date",
       [](CommandOptions& o, const OptionValue&) { o.tags.showDate = true; }},
      {"-TimeZone=", Kind::Text,
       "<zone> Set the time zone of the dates (+HH:MM; empty to remove); with -Track=, the "
       "camera's zone (default: the photo's own, else this computer's)",
       [](CommandOptions& o, const OptionValue& v) { o.tags.setZone = v.text; }},
      {"-PlaceNames", Kind::Flag,
       " Write the name of each photo's place (city, region, country) into its XMP",
       [](CommandOptions& o, const OptionValue&) { o.tags.writePlaceNames = true; }},
      {"-query", Kind::Text, "<name> Invoke a server action. Reserved for vlserver.cgi use",
       [](CommandOptions& o, const OptionValue& v) { o.queryText = v.text; }},
      {"-readonly", Kind::Flag, " Answer -query without writing the album. Used by vlserver.cgi",
       [](CommandOptions&, const OptionValue&) { settings().readOnly = true; }},
      {"-Track=", Kind::Text,
       "<file> Set the place of the photos from a GPS track file (GPX, KML, NMEA)",
       [](CommandOptions& o, const OptionValue& v) { o.trackFiles.push_back(v.text); }},
      {"-TrackOffset=", Kind::Text,
       "<time> Add this to the photos' times for -Track= (the GPS clock minus the camera "
       "clock, [+|-][[DD ]HH:]MM:SS)",
       [](CommandOptions& o, const OptionValue& v) { o.trackOffsetText = v.text; }},
      {"-nobrowser", Kind::Flag, " Do not open the album page in a browser",
       [](CommandOptions& o, const OptionValue&) { o.noBrowser = true; }},
  };
  return table;
}

// Shared by the two help spellings, which have no table row because parseCommandLine answers them
// before the lookup.
constexpr const char* helpText = " Display this list of options";

/// The options that show or set a photo's tags.
bool isTagOption(std::string_view key) {
  // Prefixes are enough: "-Date" also covers "-Date=" and "-Date+=", and "-Track" covers
  // "-TrackOffset=". A new option that begins with one of these would count as a tag option too.
  for (std::string_view tag : {"-Latitude", "-Longitude", "-Description", "-Date", "-TimeZone",
                               "-RemovePlace", "-Track", "-PlaceNames"}) {
    if (key.starts_with(tag)) return true;
  }
  return false;
}

/// Where a help text is split for alignment: after its first run of spaces.
std::size_t helpSplit(std::string_view help) {
  // For "<port> The port number" this gives 7, the index of "The"; for a text that starts with one
  // space it gives 1. A text without spaces gives its full length.
  std::size_t i = 0;
  while (i < help.size() && help[i] != ' ') ++i;
  while (i < help.size() && help[i] == ' ') ++i;
  return i;
}

bool parseInteger(const std::string& text, long long& value) {
  if (text.empty()) return false;
  std::size_t start = text[0] == '-' ? 1 : 0;
  if (start == text.size()) return false;
  // from_chars skips no blanks and takes no plus sign. Comparing end with the end of the text
  // rejects trailing characters such as "80x", and a number too large for long long comes back as
  // an error.
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size();
}

// Leaves value untouched when the text is not a number.
bool parseNumber(const std::string& text, double& value) {
  std::optional<double> number = parseDecimal(text);
  if (!number) return false;
  value = *number;
  return true;
}

// New items go to the front, and one already listed keeps its place: a, b, a gives b, a.
void addOnce(std::vector<std::string>& list, const std::string& item) {
  if (std::find(list.begin(), list.end(), item) == list.end()) list.insert(list.begin(), item);
}

/// debug=N, private=N, or a directory or photo path.
void handleAnonymous(const std::string& argument, CommandOptions& options) {
  // Reads just the one character after the prefix, so "debug=12" gives 1. Without a digit there
  // the result is -1, which no digit can produce, and the argument is then treated as a path.
  auto digitAfter = [&](std::string_view prefix) -> int {
    if (argument.size() > prefix.size() && argument.starts_with(prefix) &&
        std::isdigit(static_cast<unsigned char>(argument[prefix.size()]))) {
      return argument[prefix.size()] - '0';
    }
    return -1;
  };
  if (int level = digitAfter("debug="); level >= 0) {
    settings().debugLevel = level;
  } else if (int level2 = digitAfter("private="); level2 >= 0) {
    // "private=2" sets debug level 2 as well as private mode.
    settings().debugLevel = level2;
    settings().privateMode = true;
  } else {
    struct stat status;
    // stat follows symbolic links, so a link to a folder counts as a folder. A path that does not
    // exist ends parsing with an exception, not a usage error.
    if (::stat(argument.c_str(), &status) != 0) throwSystemError("stat", argument);
    if (S_ISDIR(status.st_mode)) {
      addOnce(options.directories, argument);
    } else {
      options.photos.push_back(argument);  // reversed once parsing ends
      // The photo's folder is recorded too, so -catalogue and -thumbs have a folder to work on
      // when only photos are named.
      addOnce(options.directories, directoryPart(argument));
    }
  }
}

/// Why the track options cannot go as given; nothing when they can. The offset is read here,
/// so that a bad one stops the run before any photo is touched.
std::optional<std::string> trackRefusal(CommandOptions& options) {
  const TagCommand& tags = options.tags;
  // Without a track only a stray offset is refused; a time zone is not examined here in that case.
  if (options.trackFiles.empty()) {
    if (options.trackOffsetText) return "-TrackOffset= goes only with -Track=\n";
    return std::nullopt;
  }
  // Both would set the place: which one wins would be a guess.
  if (tags.setLatitude || tags.setLongitude) {
    return "-Track= goes without -Latitude= and -Longitude=\n";
  }
  try {
    if (options.trackOffsetText) {
      // The parsed offset is stored in the tag command; trackOffsetText keeps only the raw text.
      options.tags.trackOffset = parseTrackOffset(*options.trackOffsetText);
    }
    // A blank zone is a valid request to remove it, so it is not parsed. For other text the result
    // is dropped: the call is made for the InvalidArgument it raises on a bad zone.
    if (tags.setZone && tags.setZone->find_first_not_of(' ') != std::string::npos) {
      parseTimeZone(*tags.setZone);
    }
  } catch (const InvalidArgument& error) {
    return error.message() + "\n";
  }
  return std::nullopt;
}

}  // namespace

// Works in two passes, since the description column depends on the widest key and placeholder
// together. With the present table that is "-Description=" plus "<descr> ", 13 + 8 = 21.
std::string helpListing() {
  std::vector<std::pair<std::string, std::string>> rows;
  for (const auto& option : optionTable()) rows.emplace_back(option.key, option.help);
  rows.emplace_back("-help", helpText);
  rows.emplace_back("--help", helpText);
  std::size_t widest = 0;
  for (const auto& [key, help] : rows) widest = std::max(widest, key.size() + helpSplit(help));
  // Two for the indent and one for the space after the key: 2 + 21 + 1 = 24. The "-port" row fills
  // 2 + 5 + 1 + 7 = 15 characters and gets 9 spaces of padding.
  const std::size_t column = 2 + widest + 1;
  std::string listing = "Vistrelo Usage: vistrelo [options] photos\n\n";
  for (const auto& [key, help] : rows) {
    std::size_t split = helpSplit(help);
    std::string line = "  " + key + " " + help.substr(0, split);
    // The comparison keeps the unsigned subtraction from wrapping round.
    line.append(column > line.size() ? column - line.size() : 0, ' ');
    listing += line + help.substr(split) + "\n";
  }
  return listing;
}

// Stops at the first problem or help request, so "-help" wins only over errors that come after it.
// A repeated value option overwrites the earlier value, except -Track=, which collects its files.
ParseResult parseCommandLine(const std::vector<std::string>& arguments, CommandOptions& options) {
  const std::string program = arguments.empty() ? "vistrelo" : arguments[0];
  std::string firstTagOption;
  auto usageError = [](std::string line) {
    return ParseResult{ParseResult::Outcome::UsageError, std::move(line)};
  };
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    const std::string& element = arguments[i];
    // A lone "-" is not anonymous; it goes on to the lookup and is reported as an unknown option.
    if (element.empty() || element[0] != '-') {
      handleAnonymous(element, options);
      continue;
    }
    if (element == "-help" || element == "--help") return {ParseResult::Outcome::Help, {}};
    const auto& table = optionTable();
    auto option =
        std::find_if(table.begin(), table.end(), [&](const Option& o) { return element == o.key; });
    if (option == table.end()) {
      return usageError(format("%s: unknown option `%s'.\n", program, element));
    }
    OptionValue value;
    if (option->kind != Kind::Flag) {
      if (i + 1 >= arguments.size()) {
        return usageError(format("%s: option `%s' needs an argument.\n", program, element));
      }
      // Takes the next argument whatever it looks like, so negative numbers such as "-33.5" work
      // as values, and in "-log -help" the file name is "-help".
      value.text = arguments[++i];
      if (option->kind == Kind::Integer && !parseInteger(value.text, value.integer)) {
        return usageError(format("%s: wrong argument `%s'; option `%s' expects %s.\n", program,
                                 value.text, element, "an integer"));
      }
      if (option->kind == Kind::Number && !parseNumber(value.text, value.number)) {
        return usageError(format("%s: wrong argument `%s'; option `%s' expects %s.\n", program,
                                 value.text, element, "a float"));
      }
    }
    option->apply(options, value);
    // Only the first one is kept, for the "No photo to apply" message.
    if (firstTagOption.empty() && isTagOption(element)) firstTagOption = element;
  }
  // Photos a, b, c end up as c, b, a, matching the directories, which were added at the front.
  std::reverse(options.photos.begin(), options.photos.end());
  // Without a photo the tags would go nowhere, and the run would become a server start.
  if (!firstTagOption.empty() && options.photos.empty()) {
    return {ParseResult::Outcome::UsageError, format("No photo to apply %s to\n", firstTagOption),
            false};
  }
  // Needs the finished options, since -Track= may come after the options it conflicts with.
  if (auto refusal = trackRefusal(options)) {
    return {ParseResult::Outcome::UsageError, *refusal, false};
  }
  // Only the action script's -query is answered read-only: album work and tag settings
  // write by their nature, and refusing them is clearer than doing half of them.
  if (settings().readOnly && (options.queryText.empty() || options.catalogue || options.thumbs ||
                              !options.photos.empty())) {
    return {ParseResult::Outcome::UsageError, "-readonly goes only with -query\n", false};
  }
  // The default ParseResult means Proceed.
  return {};
}

// Folders alone do not count as work, nor do -daemon and -killdaemon. Tag options need no test of
// their own, because parsing refuses them without a photo.
bool workRequested(const CommandOptions& options) {
  return !options.photos.empty() || options.thumbs || options.catalogue ||
         !options.queryText.empty();
}

}  // namespace vl
