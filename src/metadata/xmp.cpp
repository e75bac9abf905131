// The XMP packet: a small element tree parsed with Expat, the description in it, and the
// serialiser that writes the packet back.
#include <expat.h>

#include <cctype>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "base/log.h"
#include "base/text.h"
#include "metadata/jpeg_internal.h"

namespace vl {

bool isXmlCodePoint(std::uint32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
         (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

std::optional<std::pair<std::uint32_t, std::size_t>> xmlReferenceAt(std::string_view text) {
  static constexpr std::pair<std::string_view, char> named[] = {
      {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
  for (const auto& [reference, c] : named) {
    if (text.starts_with(reference)) return std::pair{std::uint32_t(c), reference.size()};
  }
  if (!text.starts_with("&#")) return std::nullopt;
  const bool hex = text.substr(2, 1) == "x";
  std::size_t at = hex ? 3 : 2;
  const std::size_t digitsStart = at;
  std::uint32_t code = 0;
  for (; at < text.size() && at < 16; ++at) {
    const int digit =
        hex ? hexValue(text[at])
            : (std::isdigit(static_cast<unsigned char>(text[at])) ? text[at] - '0' : -1);
    if (digit < 0) break;
    code = code * (hex ? 16 : 10) + static_cast<std::uint32_t>(digit);
  }
  if (at == digitsStart || at >= text.size() || text[at] != ';' || !isXmlCodePoint(code)) {
    return std::nullopt;
  }
  return std::pair{code, at + 1};
}

namespace {

constexpr char kPacketId[] = "W5M0MpCehiHzreSzNTczkc9d";
constexpr char kPacketHeader[] = "<?xpacket begin='\357\273\277' id='W5M0MpCehiHzreSzNTczkc9d'?>";
constexpr char kPacketTrailer[] = "<?xpacket end='w'?>";
constexpr std::size_t kPadding = 512;
constexpr char kMetaNamespace[] = "adobe:ns:meta/";
constexpr char kRdfNamespace[] = "http://www.w3.org/1999/02/22-rdf-syntax-ns#";

struct XmpKey {
  const char* key;
  const char* element;
  int schema;
  int type;
};
constexpr XmpKey kKeys[] = {{"Description", "dc:description", 0, 0}};
constexpr const char* kSchemas[] = {"http://purl.org/dc/elements/1.1/"};

struct ParseState {
  JpegImage& image;
  std::unique_ptr<XmpElement> root;
  XmpElement* current = nullptr;
  /// The packet was written by this serialiser (see writtenHere).
  bool ours = false;
};

/// Our own serialiser ends every end tag with a line end, which comes back as character data
/// of the parent when the packet is read again. A run of exactly that one line end after a
/// child is ours and is dropped, so that rewriting an unchanged tree gives the same packet.
void settleGap(XmpElement& element) {
  if (element.gapStart == std::string::npos) return;
  if (element.text.size() == element.gapStart + 1 && element.text.back() == '\n') {
    element.text.pop_back();
  }
  element.gapStart = std::string::npos;
}

/// Our packets start with the header and the root's start tag, with nothing between, and end
/// with a line end, the padding blanks and the trailer. Only in those are the line ends
/// after end tags our own; another writer's whitespace is kept as the parser gives it.
bool writtenHere(std::string_view packet) {
  constexpr std::string_view header(kPacketHeader);
  constexpr std::string_view trailer(kPacketTrailer);
  if (!packet.starts_with(header) || packet.size() <= header.size() ||
      packet[header.size()] != '<' || !packet.ends_with(trailer)) {
    return false;
  }
  std::size_t end = packet.size() - trailer.size();
  while (end > header.size() && packet[end - 1] == ' ') --end;
  return end > header.size() && packet[end - 1] == '\n';
}

void XMLCALL startElement(void* user, const XML_Char* name, const XML_Char** attributes) {
  auto& state = *static_cast<ParseState*>(user);
  auto element = std::make_unique<XmpElement>();
  element->name = name;
  for (const XML_Char** a = attributes; a && *a; a += 2) {
    element->attributes.push_back(XmpAttribute{a[0], a[1]});
  }
  if (lowLevelVerbosity() >= 3) {
    std::string line = "Elem " + element->name + " ";
    for (const auto& attribute : element->attributes) {
      line += attribute.name + "='" + attribute.value + "' ";
    }
    jpegNote(3, "%s\n", line.c_str());
  }
  XmpElement* raw = element.get();
  if (state.current) {
    if (state.ours) settleGap(*state.current);
    element->parent = state.current;
    state.current->children.push_back(std::move(element));
  } else if (!state.root) {
    state.root = std::move(element);
  } else {
    return;  // a second document element is a parse error that Expat reports itself
  }
  state.current = raw;
}

void XMLCALL endElement(void* user, const XML_Char*) {
  auto& state = *static_cast<ParseState*>(user);
  if (!state.current) {
    jpegNote(2, "endElement with no current element\n");
    return;
  }
  if (state.ours) settleGap(*state.current);
  state.current = state.current->parent;
  if (state.current) state.current->gapStart = state.current->text.size();
}

void XMLCALL characterData(void* user, const XML_Char* data, int length) {
  auto& state = *static_cast<ParseState*>(user);
  if (!state.current) {
    recordError(state.image, PhotoFault::Damaged,
                "The photo's XMP packet has text outside its elements");
    return;
  }
  state.current->text.append(data, static_cast<std::size_t>(length));
  state.current->hasText = true;
  if (lowLevelVerbosity() >= 3) {
    jpegNote(3, "  Data %s \n", std::string(data, static_cast<std::size_t>(length)).c_str());
  }
}

void XMLCALL processingInstruction(void*, const XML_Char* target, const XML_Char* data) {
  if (std::strcmp(target, "xpacket") != 0) return;
  const std::string_view text(data);
  constexpr std::string_view begin("begin='\357\273\277' ");
  if (text.substr(0, begin.size()) == begin) {
    const std::string id = std::string("id='") + kPacketId + "'";
    if (text.substr(begin.size(), id.size()) != id) jpegNote(2, "Do not recognize the ID\n");
  } else if (text.substr(0, 4) != "end=") {
    jpegNote(2, "Cannot find proper begin attribute in xpacket\n");
  }
}

const XmpKey* findKey(JpegImage& image, const std::string& key) {
  for (const auto& row : kKeys) {
    if (key == row.key) return &row;
  }
  recordError(image, PhotoFault::BadValue, "The XMP element " + key + " is not supported");
  return nullptr;
}

XmpElement* appendChild(XmpElement& parent, const char* name,
                        std::vector<XmpAttribute> attributes = {}) {
  auto child = std::make_unique<XmpElement>();
  child->name = name;
  child->attributes = std::move(attributes);
  child->parent = &parent;
  parent.children.push_back(std::move(child));
  return parent.children.back().get();
}

const XmpAttribute* findAttribute(const XmpElement& element, std::string_view name) {
  for (const auto& attribute : element.attributes) {
    if (attribute.name == name) return &attribute;
  }
  return nullptr;
}

/// The namespace `prefix` stands for at `element`: the nearest declaration on it or on one
/// of its ancestors.
const std::string* namespaceOf(const XmpElement& element, const std::string& prefix) {
  const std::string declaration = "xmlns:" + prefix;
  for (const XmpElement* at = &element; at; at = at->parent) {
    if (const XmpAttribute* found = findAttribute(*at, declaration)) return &found->value;
  }
  return nullptr;
}

/// x:xmpmeta (or the older x:xapmeta), under whatever prefix the packet gives it.
bool isMetaRoot(const XmpElement& root) {
  const auto colon = root.name.find(':');
  if (colon == std::string::npos) return false;
  const std::string local = root.name.substr(colon + 1);
  if (local != "xmpmeta" && local != "xapmeta") return false;
  const std::string* meta = namespaceOf(root, root.name.substr(0, colon));
  return (meta && *meta == kMetaNamespace) || root.name == "x:xapmeta" || root.name == "x:xmpmeta";
}

/// The packet's rdf:RDF; with `create`, a photo without a packet gets a fresh one.
XmpElement* findRdf(JpegImage& image, bool create) {
  if (!image.xmp) {
    if (!create) return nullptr;
    auto root = std::make_unique<XmpElement>();
    root->name = "x:xmpmeta";
    root->attributes = {{"xmlns:x", kMetaNamespace}, {"x:xmptk", "Pinquill"}};
    appendChild(*root, "rdf:RDF", {{"xmlns:rdf", kRdfNamespace}});
    image.xmp = std::move(root);
  }
  XmpElement* root = image.xmp.get();
  XmpElement* candidate = root;
  if (isMetaRoot(*root)) {
    if (root->name == "x:xapmeta") root->name = "x:xmpmeta";
    if (root->children.empty()) {
      recordError(image, PhotoFault::Damaged, "The photo's XMP packet has an empty x:xmpmeta");
      return nullptr;
    }
    candidate = root->children.front().get();
  }
  if (candidate->name != "rdf:RDF") {
    recordError(image, PhotoFault::Damaged,
                "The photo's XMP packet has " + candidate->name + " where rdf:RDF belongs");
    return nullptr;
  }
  if (candidate->parent) {
    const auto& siblings = candidate->parent->children;
    if (siblings.size() > 1) {
      jpegNote(2, "Warning: after rdf:RDF we have an element %s\n", siblings[1]->name.c_str());
    }
  }
  return candidate;
}

/// The about attribute a new rdf:Description takes: all descriptions of a packet describe
/// the same resource, and say so alike.
XmpAttribute aboutFor(const XmpElement& rdf) {
  for (const auto& child : rdf.children) {
    if (child->name != "rdf:Description") continue;
    for (const char* name : {"rdf:about", "about"}) {
      if (const XmpAttribute* found = findAttribute(*child, name)) return *found;
    }
    break;
  }
  return {"about", ""};
}

XmpElement* findDescription(JpegImage& image, int schema, bool create, const XmpKey& row) {
  XmpElement* candidate = findRdf(image, create);
  if (!candidate) return nullptr;
  // The schema's prefix may be declared on the description or on any element around it.
  // The description that holds the property wins; else the first where the prefix means
  // the schema.
  XmpElement* inScope = nullptr;
  const std::string prefix = std::string(row.element).substr(0, std::strcspn(row.element, ":"));
  for (const auto& child : candidate->children) {
    if (child->name != "rdf:Description") {
      jpegNote(2, "Warning: Found element %s when expecting rdf:Description\n",
               child->name.c_str());
      continue;
    }
    const std::string* uri = namespaceOf(*child, prefix);
    if (!uri || *uri != kSchemas[schema]) continue;
    for (const auto& property : child->children) {
      if (property->name == row.element) return child.get();
    }
    if (!inScope) inScope = child.get();
  }
  if (inScope) return inScope;
  if (!create) {
    jpegNote(2, "Cannot find the section for schema %s\n", kSchemas[schema]);
    return nullptr;
  }
  return appendChild(*candidate, "rdf:Description",
                     {aboutFor(*candidate), {"xmlns:" + prefix, kSchemas[schema]}});
}

XmpElement* findProperty(XmpElement& description, const XmpKey& row, bool create) {
  for (const auto& child : description.children) {
    if (child->name == row.element) return child.get();
  }
  if (create) return appendChild(description, row.element);
  jpegNote(2, "Cannot find element %s\n", row.element);
  return nullptr;
}

/// The item that holds the key's text; `found` tells whether the search got that far.
XmpElement* findItem(JpegImage& image, const std::string& key, const std::string* value) {
  const XmpKey* row = findKey(image, key);
  if (!row) return nullptr;
  jpegNote(2, "Looking for key=%s (val=%s)\n", key.c_str(), value ? value->c_str() : "null");
  const bool create = value != nullptr;
  XmpElement* description = findDescription(image, row->schema, create, *row);
  if (!description) return nullptr;
  XmpElement* property = findProperty(*description, *row, create);
  if (!property) return nullptr;
  if (property->children.empty()) {
    if (!create) {
      recordError(image, PhotoFault::Damaged,
                  std::string("The photo's XMP ") + row->element + " has no rdf:Alt list");
      return nullptr;
    }
    appendChild(*property, "rdf:Alt");
  }
  XmpElement* alternative = property->children.front().get();
  if (alternative->children.empty()) {
    if (!create) {
      recordError(image, PhotoFault::Damaged,
                  std::string("The photo's XMP ") + row->element + " has an empty rdf:Alt list");
      return nullptr;
    }
    appendChild(*alternative, "rdf:li", {{"xml:lang", "x-default"}});
  }
  // The default language is the one read and replaced, wherever it stands in the list.
  for (const auto& item : alternative->children) {
    const XmpAttribute* language = findAttribute(*item, "xml:lang");
    if (language && language->value == "x-default") return item.get();
  }
  return alternative->children.front().get();
}

/// Length of the reference at the start of `text` ("&...;") when it is one XML accepts.
std::size_t referenceLength(std::string_view text) {
  auto reference = xmlReferenceAt(text);
  return reference ? reference->second : 0;
}

/// The value as XML character data: text already escaped stays as it is, a raw "&", "<" or
/// ">" is escaped. False for bytes no packet may hold (invalid UTF-8, control characters).
bool asCharacterData(std::string_view value, std::string& out) {
  out.clear();
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size();) {
    const auto byte = static_cast<unsigned char>(value[i]);
    if (byte == '&') {
      std::size_t length = referenceLength(value.substr(i));
      if (length) {
        out.append(value.substr(i, length));
        i += length;
      } else {
        out += "&amp;";
        ++i;
      }
      continue;
    }
    if (byte == '<' || byte == '>' || byte == '\r') {
      out += byte == '<' ? "&lt;" : byte == '>' ? "&gt;" : "&#xD;";
      ++i;
      continue;
    }
    const auto decoded = utf8CodePointAt(value.substr(i));
    if (!decoded || !isXmlCodePoint(decoded->first)) return false;
    const std::size_t length = decoded->second;
    out.append(value.substr(i, length));
    i += length;
  }
  return true;
}

/// The parser hands over text and attribute values with references resolved; written back
/// raw, a CR in text reads as LF, and a CR, LF or tab in an attribute value as a blank. Those
/// are written as references, so that every character comes back as it was.
void appendEscaped(std::string& out, std::string_view text, bool attribute) {
  for (char c : text) {
    switch (c) {
      case '\r':
        out += "&#xD;";
        break;
      case '\n':
      case '\t':
        if (attribute) {
          out += c == '\n' ? "&#xA;" : "&#x9;";
        } else {
          out += c;
        }
        break;
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        if (attribute) {
          out += c;
        } else {
          out += "&gt;";
        }
        break;
      case '\'':
        if (attribute) {
          out += "&apos;";
        } else {
          out += c;
        }
        break;
      default:
        out += c;
    }
  }
}

void writeElement(std::string& out, const XmpElement& element) {
  out += '<';
  out += element.name;
  out += ' ';
  for (const auto& attribute : element.attributes) {
    out += attribute.name;
    out += "='";
    appendEscaped(out, attribute.value, true);
    out += "' ";
  }
  out += '>';
  if (element.textAsGiven) {
    out += element.text;
  } else {
    appendEscaped(out, element.text, false);
  }
  for (const auto& child : element.children) writeElement(out, *child);
  out += "</";
  out += element.name;
  out += ">\n";
}

constexpr char kExifNamespace[] = "http://ns.adobe.com/exif/1.0/";

/// A name of the EXIF schema's GPS properties ("exif:GPSLatitude", under any prefix that
/// stands for the schema at `element`).
bool isGpsName(const XmpElement& element, const std::string& name) {
  const auto colon = name.find(':');
  if (colon == std::string::npos || name.compare(colon + 1, 3, "GPS") != 0) return false;
  const std::string* schema = namespaceOf(element, name.substr(0, colon));
  return schema && *schema == kExifNamespace;
}

bool removeGpsProperties(XmpElement& element) {
  bool removed = false;
  removed |= std::erase_if(element.attributes, [&](const XmpAttribute& attribute) {
               return isGpsName(element, attribute.name);
             }) > 0;
  removed |= std::erase_if(element.children, [&](const std::unique_ptr<XmpElement>& child) {
               return isGpsName(*child, child->name);
             }) > 0;
  for (auto& child : element.children) removed |= removeGpsProperties(*child);
  return removed;
}

constexpr char kPhotoshopNamespace[] = "http://ns.adobe.com/photoshop/1.0/";
constexpr char kIptcCoreNamespace[] = "http://iptc.org/std/Iptc4xmpCore/1.0/xmlns/";

/// A location field: its namespace, the prefix photo tools write it under, its local name.
struct LocationField {
  const char* schema;
  const char* prefix;
  const char* local;
  std::string PhotoLocation::*value;
};
constexpr LocationField kLocationFields[] = {
    {kPhotoshopNamespace, "photoshop", "City", &PhotoLocation::city},
    {kPhotoshopNamespace, "photoshop", "State", &PhotoLocation::region},
    {kPhotoshopNamespace, "photoshop", "Country", &PhotoLocation::country},
    {kIptcCoreNamespace, "Iptc4xmpCore", "CountryCode", &PhotoLocation::countryCode},
};

/// Whether `name`, read at `element`, is one of the location fields, under any prefix.
bool isLocationName(const XmpElement& element, const std::string& name) {
  const auto colon = name.find(':');
  if (colon == std::string::npos) return false;
  const std::string_view local = std::string_view(name).substr(colon + 1);
  for (const auto& field : kLocationFields) {
    if (local != field.local) continue;
    const std::string* schema = namespaceOf(element, name.substr(0, colon));
    if (schema && *schema == field.schema) return true;
  }
  return false;
}

/// Takes every location field out of the descriptions, as elements and as attributes.
void removeLocationFields(XmpElement& rdf) {
  for (auto& description : rdf.children) {
    if (description->name != "rdf:Description") continue;
    XmpElement& at = *description;
    // Decided before anything moves: the names are read against the element's declarations.
    std::vector<XmpAttribute> kept;
    for (const auto& attribute : at.attributes) {
      if (!isLocationName(at, attribute.name)) kept.push_back(attribute);
    }
    at.attributes = std::move(kept);
    std::erase_if(at.children, [&](const std::unique_ptr<XmpElement>& child) {
      return isLocationName(*child, child->name);
    });
  }
}

/// Whether the prefix means `schema` at `element`, or means nothing yet (a declaration on the
/// element then makes it mean the schema).
bool prefixFree(const XmpElement& element, const char* prefix, const char* schema) {
  const std::string* bound = namespaceOf(element, prefix);
  return !bound || *bound == schema;
}

/// The description the location fields go into: the first where their prefixes mean their
/// schemas or nothing, else a new one.
XmpElement& locationDescription(XmpElement& rdf) {
  for (auto& child : rdf.children) {
    if (child->name != "rdf:Description") continue;
    XmpElement& description = *child;
    if (!prefixFree(description, "photoshop", kPhotoshopNamespace) ||
        !prefixFree(description, "Iptc4xmpCore", kIptcCoreNamespace)) {
      continue;
    }
    for (const auto& [prefix, schema] : {std::pair{"photoshop", kPhotoshopNamespace},
                                         std::pair{"Iptc4xmpCore", kIptcCoreNamespace}}) {
      if (!namespaceOf(description, prefix)) {
        description.attributes.push_back({std::string("xmlns:") + prefix, schema});
      }
    }
    return description;
  }
  return *appendChild(rdf, "rdf:Description",
                      {aboutFor(rdf),
                       {"xmlns:photoshop", kPhotoshopNamespace},
                       {"xmlns:Iptc4xmpCore", kIptcCoreNamespace}});
}

/// Whether XML character data may hold `text` as it is (escaped on output): UTF-8 without
/// control characters other than line breaks and tabs.
bool storableText(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto decoded = utf8CodePointAt(text.substr(i));
    if (!decoded || !isXmlCodePoint(decoded->first)) return false;
    i += decoded->second;
  }
  return true;
}

}  // namespace

void xmpRemoveGps(JpegImage& image) {
  if (image.xmp && removeGpsProperties(*image.xmp)) image.xmpModified = true;
}

namespace {

struct ParserFree {
  void operator()(XML_Parser parser) const noexcept { XML_ParserFree(parser); }
};

}  // namespace

void xmpParseSegment(JpegImage& image, std::size_t position, std::size_t length) {
  const char* packet =
      reinterpret_cast<const char*>(image.head.data() + position) + sizeof kXmpSignature;
  std::size_t size = length - sizeof kXmpSignature;
  // Some editors pad the segment with NUL bytes after the packet; they are not part of it.
  while (size > 0 && packet[size - 1] == '\0') --size;
  // Owned, so that the parser is freed also when a handler raises.
  const std::unique_ptr<XML_ParserStruct, ParserFree> parser(XML_ParserCreate("UTF-8"));
  if (!parser) {
    recordError(image, PhotoFault::Other, "Not enough memory to read the photo's XMP packet");
    return;
  }
  ParseState state{image, nullptr, nullptr, writtenHere(std::string_view(packet, size))};
  XML_SetUserData(parser.get(), &state);
  XML_SetElementHandler(parser.get(), startElement, endElement);
  XML_SetCharacterDataHandler(parser.get(), characterData);
  XML_SetProcessingInstructionHandler(parser.get(), processingInstruction);
  const bool parsed =
      XML_Parse(parser.get(), packet, static_cast<int>(size), 1) != XML_STATUS_ERROR;
  if (!parsed || !state.root) {
    // Other programs' packets that are not well-formed (cut short, say) are carried through
    // as they are; the photo opens without a description, which cannot be changed.
    if (!image.xmp && !image.xmpUnparseable) {
      image.xmpUnparseable = true;
      image.xmpPosition = position;
    }
    jpegNote(1, "The XMP packet of %s is kept as it is: %s at line %lu\n", image.fileName.c_str(),
             parsed ? "no element found" : XML_ErrorString(XML_GetErrorCode(parser.get())),
             static_cast<unsigned long>(XML_GetCurrentLineNumber(parser.get())));
  } else if (image.xmp || image.xmpUnparseable) {
    image.xmpModified = true;
    jpegNote(2, "Encountered duplicate XMP section in %s\n", image.fileName.c_str());
  } else {
    image.xmp = std::move(state.root);
    image.xmpModified = false;
    image.xmpPosition = position;
  }
}

bool xmpSerialise(JpegImage& image, std::size_t limit, std::string& payload) {
  payload.assign(kXmpSignature, sizeof kXmpSignature);  // with its zero byte
  payload += kPacketHeader;
  if (image.xmp) writeElement(payload, *image.xmp);  // a parsed packet has one root
  const std::size_t fixed = payload.size() + sizeof kPacketTrailer - 1;
  if (fixed > limit) {
    recordError(image, PhotoFault::BadValue, "The caption is too long to fit in the photo");
    return false;
  }
  // The padding is room for other editors to grow the packet in place; it shrinks first.
  payload.append(std::min(kPadding, limit - fixed), ' ');
  payload += kPacketTrailer;
  return true;
}

std::optional<std::string> jpegFindXMP(JpegImage& image, const std::string& key) {
  XmpElement* item = findItem(image, key, nullptr);
  raiseRecorded(image);
  if (!item || !item->hasText) return std::nullopt;
  jpegNote(1, "Read XMP %s=%s (for %s)\n", key.c_str(), item->text.c_str(), image.fileName.c_str());
  return item->text;
}

void jpegSetXMP(JpegImage& image, const std::string& key, const std::string& value) {
  if (image.xmpUnparseable) {
    // A second packet would leave readers to choose between two; rewriting this one would
    // lose what it holds.
    recordError(image, PhotoFault::Damaged,
                "The photo's XMP packet cannot be read, so its " + key + " cannot be changed");
    raiseRecorded(image);
  }
  std::string text;
  if (!asCharacterData(value, text)) {
    recordError(
        image, PhotoFault::BadValue,
        key == "Description"
            ? "The caption may not hold control characters or bytes that are not UTF-8"
            : "The XMP " + key + " may not hold control characters or bytes that are not UTF-8");
    raiseRecorded(image);
  }
  XmpElement* item = findItem(image, key, &value);
  if (item) {
    image.xmpModified = true;
    item->text = std::move(text);
    item->hasText = true;
    item->textAsGiven = true;
    jpegNote(1, "Wrote XMP %s=%s (for %s)\n", key.c_str(), value.c_str(), image.fileName.c_str());
  }
  raiseRecorded(image);
}

void jpegSetLocation(JpegImage& image, const PhotoLocation& location) {
  if (image.xmpUnparseable) {
    recordError(image, PhotoFault::Damaged,
                "The photo's XMP packet cannot be read, so its place names cannot be changed");
    raiseRecorded(image);
  }
  for (const auto& field : kLocationFields) {
    if (!storableText(location.*field.value)) {
      recordError(image, PhotoFault::BadValue,
                  std::string("The place name for ") + field.local +
                      " may not hold control characters or bytes that are not UTF-8");
      raiseRecorded(image);
    }
  }
  XmpElement* rdf = findRdf(image, true);
  if (!rdf) raiseRecorded(image);
  removeLocationFields(*rdf);
  XmpElement& description = locationDescription(*rdf);
  for (const auto& field : kLocationFields) {
    const std::string& value = location.*field.value;
    if (value.empty()) continue;
    // locationDescription made the prefixes mean the fields' schemas there.
    XmpElement* element =
        appendChild(description, (std::string(field.prefix) + ":" + field.local).c_str());
    element->text = value;
    element->hasText = true;
  }
  image.xmpModified = true;
  jpegNote(1, "Wrote XMP place names %s, %s, %s (%s) (for %s)\n", location.city.c_str(),
           location.region.c_str(), location.country.c_str(), location.countryCode.c_str(),
           image.fileName.c_str());
}

}  // namespace vl
