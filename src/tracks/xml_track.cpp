// GPX and KML track files through Expat, streamed: only the point being read is held.
#include <expat.h>

#include <cmath>
#include <string>
#include <vector>

#include "base/text.h"
#include "tracks/track_readers.h"

namespace vl {
namespace {

/// The element's name without its namespace prefix: writers bind GPX and KML to prefixes of
/// their own choosing, or to none, and some never declare them.
std::string_view localName(const XML_Char* name) {
  // The parser is created without namespace handling, so names arrive as written, prefix included:
  // "gx:coord" becomes "coord".
  std::string_view text(name);
  const std::size_t colon = text.rfind(':');
  return colon == std::string_view::npos ? text : text.substr(colon + 1);
}

/// Where in the document the reader is: only what a fix is made of matters.
enum class Field { none, elevation, time, when, coord, coordinates };

// Expat calls the static handlers, which pass on to start and end through the user data pointer.
// start opens a field for an element whose text matters, onText gathers that text, and end parses
// it through endField into the pending point, gx:Track lists or Placemark. A fix joins track_ only
// when its enclosing element closes, since its time and position arrive separately. Flags and
// depths rather than an element stack tell where the reader is.
class XmlTrackReader final : public TrackReader {
 public:
  XmlTrackReader() : parser_(XML_ParserCreate(nullptr)) {
    // A throw here skips the destructor, but there is no parser to free yet.
    if (!parser_) throw TrackLineError{0, "not enough memory for the XML parser"};
    XML_SetUserData(parser_, this);
    XML_SetElementHandler(parser_, &XmlTrackReader::onStart, &XmlTrackReader::onEnd);
    XML_SetCharacterDataHandler(parser_, &XmlTrackReader::onText);
  }
  ~XmlTrackReader() override { XML_ParserFree(parser_); }
  // The parser holds a pointer to this object and is freed by it, so a copy would leave two owners
  // and callbacks to the wrong one.
  XmlTrackReader(const XmlTrackReader&) = delete;
  XmlTrackReader& operator=(const XmlTrackReader&) = delete;

  void feed(std::string_view chunk, bool last) override {
    const XML_Status status =
        XML_Parse(parser_, chunk.data(), static_cast<int>(chunk.size()), last ? 1 : 0);
    // Checked before the status, because a stopped parser also reports an error and its general
    // text would hide the real reason and line.
    if (failure_) throw *failure_;
    if (status != XML_STATUS_OK) {
      throw TrackLineError{line(), XML_ErrorString(XML_GetErrorCode(parser_))};
    }
    if (last && !sawRoot_) throw TrackLineError{line(), "no GPX or KML document"};
  }

  Track take() override { return std::move(track_); }

  std::size_t line() const override {
    return static_cast<std::size_t>(XML_GetCurrentLineNumber(parser_));
  }

 private:
  static void onStart(void* self, const XML_Char* name, const XML_Char** attributes) {
    auto& reader = *static_cast<XmlTrackReader*>(self);
    // Expat may still deliver some callbacks after it has been stopped; they must not change the
    // state or replace the first failure.
    if (reader.failure_) return;
    // Expat is C code, so a TrackLineError must not unwind through it; it is caught here and kept
    // for feed.
    try {
      reader.start(localName(name), attributes);
    } catch (TrackLineError& error) {
      reader.stopWith(std::move(error));
    }
  }
  static void onEnd(void* self, const XML_Char* name) {
    auto& reader = *static_cast<XmlTrackReader*>(self);
    if (reader.failure_) return;
    try {
      reader.end(localName(name));
    } catch (TrackLineError& error) {
      reader.stopWith(std::move(error));
    }
  }
  static void onText(void* self, const XML_Char* text, int length) {
    auto& reader = *static_cast<XmlTrackReader*>(self);
    // Expat may hand over one element's text in several pieces, also where a chunk ends, so they
    // are appended until the element closes. Text outside a field is dropped, which keeps memory
    // small.
    if (reader.field_ != Field::none) reader.text_.append(text, static_cast<std::size_t>(length));
  }

  // A failure inside a handler stops the parser; feed raises it once Expat returns.
  void stopWith(TrackLineError error) {
    failure_ = std::move(error);
    XML_StopParser(parser_, XML_FALSE);
  }

  [[noreturn]] void refuse(const std::string& why) const { throw TrackLineError{line(), why}; }

  void start(std::string_view name, const XML_Char** attributes) {
    if (!sawRoot_) {
      // Judged on the first element only, whatever its prefix; what follows is not tied to either
      // format.
      if (name != "gpx" && name != "kml") refuse("no GPX or KML document");
      sawRoot_ = true;
    }
    // A trk and its first trkseg both ask for a segment, but newSegment reuses an empty one, so
    // the pair yields one.
    if (name == "trk" || name == "trkseg" || name == "rte") {
      newSegment();
    } else if (name == "Track") {
      ++kmlTrackDepth_;
      newSegment();
    } else if (name == "trkpt" || name == "rtept") {
      beginGpxPoint(attributes);
    } else if (name == "Placemark") {
      // Clears what the previous Placemark left, so that its time or place cannot leak into this
      // one.
      placemark_ = TrackFix{};
      placemarkTime_.reset();
      placemarkHasPoint_ = false;
      inPlacemark_ = true;
    } else if (inPoint_ && name == "ele") {
      beginField(Field::elevation);
    } else if (inPoint_ && name == "time") {
      beginField(Field::time);
    } else if (name == "when") {
      beginField(Field::when);
    } else if (name == "coord" && inKmlTrack()) {
      beginField(Field::coord);
    } else if (name == "coordinates" && inPlacemark_) {
      beginField(Field::coordinates);
    } else if (name == "Point" && inPlacemark_) {
      inPlacemarkPoint_ = true;
    }
  }

  void end(std::string_view name) {
    // Comes before the name tests, so that the gathered text is stored before a closing element
    // makes use of it.
    if (field_ != Field::none) endField();
    if (name == "trkpt" || name == "rtept") {
      // A point without a time is dropped here, though its position has already been checked.
      if (pointTime_) {
        point_.time = *pointTime_;
        current().fixes.push_back(point_);
      }
      inPoint_ = false;
    } else if (name == "Track" && inKmlTrack()) {
      endKmlTrack();
      --kmlTrackDepth_;
    } else if (name == "Point") {
      inPlacemarkPoint_ = false;
    } else if (name == "Placemark") {
      endPlacemark();
    }
  }

  void beginField(Field field) {
    field_ = field;
    text_.clear();
  }

  void endField() {
    // Takes the field and closes it in one step, so text that follows is no longer gathered.
    const Field field = std::exchange(field_, Field::none);
    switch (field) {
      case Field::elevation:
        point_.altitude = number(text_, "elevation");
        break;
      case Field::time:
        pointTime_ = time(text_);
        break;
      case Field::when:
        if (inKmlTrack()) {
          // An empty time is stored too, as nothing, to keep whens_ in step with coords_.
          whens_.push_back(time(text_));
        } else if (inPlacemark_) {
          placemarkTime_ = time(text_);
        }
        break;
      case Field::coord:
        coords_.push_back(kmlPosition(text_, ' '));
        break;
      case Field::coordinates:
        // Coordinates of other shapes in a Placemark, such as a line, are gathered but not used.
        if (inPlacemarkPoint_) {
          placemark_ = kmlPosition(text_, ',');
          placemarkHasPoint_ = true;
        }
        break;
      case Field::none:
        break;
    }
  }

  void beginGpxPoint(const XML_Char** attributes) {
    // A fresh fix also clears the altitude, which a point without an ele would otherwise inherit.
    point_ = TrackFix{};
    pointTime_.reset();
    std::optional<double> latitude, longitude;
    // Expat gives attributes as name and value in turn, ended by a null pointer.
    for (const XML_Char** a = attributes; *a; a += 2) {
      const std::string_view key = localName(a[0]);
      if (key == "lat") latitude = number(a[1], "latitude");
      if (key == "lon") longitude = number(a[1], "longitude");
    }
    if (!latitude || !longitude) refuse("a point without its lat and lon");
    point_.latitude = checkedLatitude(*latitude);
    point_.longitude = checkedLongitude(*longitude);
    inPoint_ = true;
  }

  bool inKmlTrack() const { return kmlTrackDepth_ > 0; }

  void endKmlTrack() {
    // Times and positions are paired by index, so unequal counts leave no way to tell which belong
    // together. Three of each with the second time empty give two fixes.
    if (whens_.size() != coords_.size()) {
      refuse("a gx:Track with " + std::to_string(whens_.size()) + " times for " +
             std::to_string(coords_.size()) + " positions");
    }
    for (std::size_t i = 0; i < whens_.size(); ++i) {
      if (!whens_[i]) continue;
      TrackFix fix = coords_[i];
      fix.time = *whens_[i];
      current().fixes.push_back(fix);
    }
    whens_.clear();
    coords_.clear();
    // Whatever comes next must not be joined to this track's fixes.
    newSegment();
  }

  /// A Placemark with a time and a Point is one fix; its points go together in one segment.
  void endPlacemark() {
    if (placemarkTime_ && placemarkHasPoint_) {
      placemark_.time = *placemarkTime_;
      placemarks().fixes.push_back(placemark_);
    }
    inPlacemark_ = false;
  }

  /// "lon,lat[,alt]" in a Point, "lon lat [alt]" in a gx:coord.
  TrackFix kmlPosition(const std::string& text, char separator) {
    std::vector<std::string_view> parts;
    std::string_view rest(text);
    while (!rest.empty()) {
      const std::size_t start = rest.find_first_not_of(" \t\r\n");
      if (start == std::string_view::npos) break;
      rest.remove_prefix(start);
      // Blanks in a row count as one separator, since the leading ones are skipped on each round.
      // "12.5,45.1,300" gives three parts: longitude 12.5, latitude 45.1, altitude 300.
      std::size_t stop = separator == ' ' ? rest.find_first_of(" \t\r\n") : rest.find(',');
      parts.push_back(rest.substr(0, stop));
      if (stop == std::string_view::npos) break;
      rest.remove_prefix(stop + 1);
    }
    if (parts.size() < 2 || parts.size() > 3) refuse("a position that is not lon, lat, alt");
    TrackFix fix;
    fix.longitude = checkedLongitude(number(parts[0], "longitude"));
    fix.latitude = checkedLatitude(number(parts[1], "latitude"));
    if (parts.size() == 3) fix.altitude = number(parts[2], "altitude");
    return fix;
  }

  double number(std::string_view text, const char* what) const {
    const std::optional<double> value = parseTrackNumber(text);
    // Only the first 40 characters are quoted, so a huge value cannot swell the message.
    if (!value) refuse(std::string("bad ") + what + " \"" + std::string(text.substr(0, 40)) + "\"");
    return *value;
  }

  double checkedLatitude(double value) const {
    // Written as a negated comparison so that a NaN, which compares false with everything, is
    // refused as well.
    if (!(std::fabs(value) <= 90)) refuse("a latitude beyond 90 degrees");
    return value;
  }
  double checkedLongitude(double value) const {
    if (!(std::fabs(value) <= 180)) refuse("a longitude beyond 180 degrees");
    return value;
  }

  // Tells an absent time from a bad one: blanks alone give nothing, and the fix is ignored later,
  // while text that does not parse stops the whole file.
  std::optional<double> time(std::string_view text) const {
    const std::size_t start = text.find_first_not_of(" \t\r\n");
    if (start == std::string_view::npos) return std::nullopt;  // an empty time is no time
    const std::optional<double> value = parseIsoTime(text);
    if (!value) refuse("bad time \"" + std::string(text.substr(start, 40)) + "\"");
    return value;
  }

  TrackSegment& current() {
    // Serves points that come before any element has opened a segment.
    if (track_.segments.empty()) newSegment();
    return track_.segments[segmentIndex_];
  }
  void newSegment() {
    // Reusing an empty last segment avoids a trail of empty ones; the index is set again because
    // placemarks may have added a segment since.
    if (!track_.segments.empty() && track_.segments.back().fixes.empty()) {
      segmentIndex_ = track_.segments.size() - 1;
      return;
    }
    track_.segments.emplace_back();
    segmentIndex_ = track_.segments.size() - 1;
  }
  TrackSegment& placemarks() {
    if (!placemarkSegment_) {
      // Made on the first complete Placemark and shared by all later ones, wherever they stand in
      // the document.
      track_.segments.emplace_back();
      placemarkSegment_ = track_.segments.size() - 1;
    }
    return track_.segments[*placemarkSegment_];
  }

  XML_Parser parser_;
  std::optional<TrackLineError> failure_;
  bool sawRoot_ = false;
  Track track_;
  // An index rather than a pointer, since adding a segment may move the vector's elements.
  std::size_t segmentIndex_ = 0;
  std::optional<std::size_t> placemarkSegment_;
  Field field_ = Field::none;
  std::string text_;
  bool inPoint_ = false;
  TrackFix point_;
  std::optional<double> pointTime_;
  // A count, not a flag, so that closing an inner Track does not end the outer one.
  int kmlTrackDepth_ = 0;
  std::vector<std::optional<double>> whens_;
  std::vector<TrackFix> coords_;
  bool inPlacemark_ = false;
  bool inPlacemarkPoint_ = false;
  bool placemarkHasPoint_ = false;
  TrackFix placemark_;
  std::optional<double> placemarkTime_;
};

}  // namespace

std::unique_ptr<TrackReader> makeXmlTrackReader() {
  return std::make_unique<XmlTrackReader>();
}

}  // namespace vl
