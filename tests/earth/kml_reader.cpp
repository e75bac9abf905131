/*
 * Runs a document through Expat and collects the text of its elements in a map keyed by
 * slash-joined path. The handlers share one Reading through the parser's user data: a start tag
 * pushes a level, character data goes to the innermost level, and an end tag files that level's
 * text and pops it.
 */
#include "kml_reader.h"

#include <expat.h>

#include <vector>

namespace vl::testing {

namespace {

// path and text grow and shrink together, one entry per open element, so text.back() belongs to
// the element that path ends with.
struct Reading {
  std::vector<std::string> path;
  std::vector<std::string> text;
  std::map<std::string, std::string> texts;
};

std::string joined(const std::vector<std::string>& path) {
  std::string out;
  for (const auto& name : path) out += (out.empty() ? "" : "/") + name;
  return out;
}

std::string trimmed(const std::string& text) {
  auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

}  // namespace

std::optional<std::map<std::string, std::string>> kmlTexts(const std::string& document) {
  Reading reading;
  XML_Parser parser = XML_ParserCreate("UTF-8");
  XML_SetUserData(parser, &reading);
  XML_SetElementHandler(
      parser,
      [](void* data, const XML_Char* name, const XML_Char**) {
        auto* r = static_cast<Reading*>(data);
        r->path.emplace_back(name);
        r->text.emplace_back();
      },
      [](void* data, const XML_Char*) {
        auto* r = static_cast<Reading*>(data);
        // emplace keeps an entry already there, so of two elements with one path the first to
        // close wins. The pops must come after, since both values are read from the top level.
        r->texts.emplace(joined(r->path), trimmed(r->text.back()));
        r->path.pop_back();
        r->text.pop_back();
      });
  XML_SetCharacterDataHandler(parser, [](void* data, const XML_Char* text, int length) {
    auto* r = static_cast<Reading*>(data);
    // Expat may hand over one run of text in several pieces, so each is appended.
    r->text.back().append(text, static_cast<std::size_t>(length));
  });
  bool ok =
      XML_Parse(parser, document.data(), static_cast<int>(document.size()), 1) == XML_STATUS_OK;
  XML_ParserFree(parser);
  if (!ok) return std::nullopt;
  return reading.texts;
}

}  // namespace vl::testing
