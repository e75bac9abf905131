#include <gtest/gtest.h>

#include "album/catalogue.h"
#include "album_test_support.h"
#include "base/errors.h"
#include "base/text.h"

namespace vl {
namespace {

using vl::testing::CapturedLog;

PhotoRecord recordOf(std::initializer_list<std::pair<const char*, const char*>> attributes) {
  PhotoRecord record;
  for (const auto& [name, value] : attributes) record.set(name, value);
  return record;
}

Album albumOf(std::initializer_list<PhotoRecord> records) {
  Album album;
  for (const auto& record : records) album.photos.add(*record.get("photo"), record);
  return album;
}

std::string failureOf(std::string_view text) {
  try {
    readCatalogue(text);
  } catch (const ProgramError& error) {
    return error.message();
  }
  return "no failure";
}

constexpr const char* header =
    "// -*- Mode: java -*-\r\n"
    "// Do not modify this file, or else Vistrelo might not be able to use it\r\n"
    "var msg_result = 'OK';\r\n"
    "var versionNumber = 6;\r\n";

TEST(CatalogueFormat, IsByteExactWithCrLfLineEnds) {
  EXPECT_EQ(std::string(header) + "var photos = \r\n[\r\n\r\n];\r\n", formatCatalogue(Album{}));

  Album album =
      albumOf({recordOf({{"photo", "b.jpg"}, {"large", "b.jpg"}, {"x", "1"}}),
               recordOf({{"photo", "a.jpg"}, {"DateTimeOriginal", "2001:01:01 00:00:00"}})});
  album.variables["title"] = "Alps";
  EXPECT_EQ(std::string(header) +
                "var title = \"Alps\";\r\n"
                "var photos = \r\n[\r\n"
                "\r\n{large:\"b.jpg\",photo:\"b.jpg\",x:\"1\"},"
                "\r\n{DateTimeOriginal:\"2001:01:01 00:00:00\",photo:\"a.jpg\"}"
                "\r\n];\r\n",
            formatCatalogue(album));
}

TEST(CatalogueFormat, ARewriteShowsEveryChangeSinceTheLastOne) {
  // A rewrite formats anew only what changed: each kind of change must still show, and a
  // copy of the album (other records) must never take the original's texts.
  Album album = albumOf({recordOf({{"photo", "a.jpg"}, {"n", "1"}}),
                         recordOf({{"photo", "b.jpg"}, {"n", "1"}}),
                         recordOf({{"photo", "c.jpg"}, {"n", "1"}})});
  formatCatalogue(album);
  album.photos.find("a.jpg")->set("n", "2");
  album.photos.find("b.jpg")->remove("n");
  album.photos.replace("c.jpg", recordOf({{"photo", "c.jpg"}, {"m", "3"}}));
  album.photos.add("d.jpg", recordOf({{"photo", "d.jpg"}}));
  Album copy = album;
  copy.photos.find("d.jpg")->set("DateTimeOriginal", "2001:01:01 00:00:00");
  const std::string list =
      "var photos = \r\n[\r\n\r\n{n:\"2\",photo:\"a.jpg\"},\r\n{photo:\"b.jpg\"},"
      "\r\n{m:\"3\",photo:\"c.jpg\"},";
  EXPECT_EQ(std::string(header) + list + "\r\n{photo:\"d.jpg\"}\r\n];\r\n", formatCatalogue(album));
  EXPECT_EQ(std::string(header) + list +
                "\r\n{DateTimeOriginal:\"2001:01:01 00:00:00\",photo:\"d.jpg\"}\r\n];\r\n",
            formatCatalogue(copy));

  // A changed date moves its entry, back to its name's place too.
  album.photos.find("a.jpg")->set("DateTimeOriginal", "2002:02:02 00:00:00");
  EXPECT_EQ((std::vector<std::string>{"b.jpg", "c.jpg", "d.jpg", "a.jpg"}), catalogueOrder(album));
  album.photos.find("a.jpg")->remove("DateTimeOriginal");
  EXPECT_EQ((std::vector<std::string>{"a.jpg", "b.jpg", "c.jpg", "d.jpg"}), catalogueOrder(album));
  // A table copied over the album's own brings records of its own.
  album.photos = copy.photos;
  EXPECT_EQ(formatCatalogue(copy), formatCatalogue(album));
}

TEST(CatalogueFormat, ReadsBackWhatItWrote) {
  // Every character that needs care in a value, alone and mixed with the others.
  Album album = albumOf({
      recordOf({{"photo", "plain.jpg"}, {"largesize", "1234"}, {"Latitude", "-33.50000"}}),
      recordOf({{"photo", "q.jpg"}, {"Description", "say \"cheese\""}}),
      recordOf({{"photo", "b.jpg"}, {"Description", "C:\\photos\\new\\"}}),
      recordOf({{"photo", "crlf.jpg"}, {"Description", "one\r\ntwo\rthree\nfour"}}),
      recordOf({{"photo", "all.jpg"}, {"note", "\\\"\r\n\\n\"\\\\"}}),
      recordOf({{"photo", "x\"y.jpg"}, {"_tag$1", "caf\xC3\xA9 &amp; tab\there"}}),
  });
  album.variables["title"] = "A \"quoted\" title with \\ in it";
  Album read = readCatalogue(formatCatalogue(album));
  EXPECT_EQ(album.variables, read.variables);
  ASSERT_EQ(album.photos.size(), read.photos.size());
  for (const auto& [name, record] : album.photos) {
    ASSERT_NE(nullptr, read.photos.find(name)) << name;
    EXPECT_EQ(record, *read.photos.find(name)) << name;
  }
  // The file stays one entry a line: no raw line break inside a value.
  EXPECT_EQ(15u, vl::testing::linesOf(formatCatalogue(album)).size());
}

TEST(CatalogueFormat, LeavesOutWhatWouldMakeTheFileUnreadable) {
  // An odd file can give an empty attribute name (a key cut by a line end), and a header
  // variable named like the list.
  Album album = readCatalogue(
      "photos = \"x\";\ntitle = \"t\";\nvar photos =\n"
      "[{a:\"1\",b\n:\"2\",photo:\"p\",:k:\"3\",\"q\":\"4\"}]\n");
  ASSERT_NE(nullptr, album.photos.find("p"));
  EXPECT_EQ("2", album.photos.find("p")->get(""));
  EXPECT_EQ("3", album.photos.find("p")->get(":k"));
  EXPECT_EQ("x", album.variables["photos"]);
  // Names that are no script identifier, as a query can give them: in a file they would
  // stop a script engine, or end the script element.
  PhotoRecord record = *album.photos.find("p");
  for (const char* name : {"a-b", "</script><script>alert(1)//", "1x", "a.b", "caf\xC3\xA9"}) {
    record.set(name, "v");
  }
  record.set("_x$1", "kept");
  album.photos.add("p", record);
  std::string text = formatCatalogue(album);
  EXPECT_EQ(std::string::npos, text.find_first_of("<>-", text.find("var photos"))) << text;
  Album again = readCatalogue(text);
  EXPECT_EQ((std::map<std::string, std::string>{{"title", "t"}}), again.variables);
  ASSERT_NE(nullptr, again.photos.find("p"));
  EXPECT_EQ(recordOf({{"a", "1"}, {"photo", "p"}, {"_x$1", "kept"}}), *again.photos.find("p"));
}

TEST(CatalogueFormat, ValuesReadAsTheScriptReadsThem) {
  struct Case {
    const char* written;
    const char* value;
  };
  const Case cases[] = {
      {R"(a\"b)", "a\"b"},
      {R"(a\\b)", "a\\b"},
      {R"(\n\r\t)", "\n\r\t"},
      {R"(\x41\u00e9)", "A\xC3\xA9"},
      {R"(\ud83d\ude00)", "\xF0\x9F\x98\x80"},
      {R"(\q\')", "q'"},
      {R"(\xZZ)", "\\xZZ"},
      {"no escapes", "no escapes"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.value, unescapeScriptString(c.written)) << c.written;
    std::string text = std::string("var photos =\n[{photo:\"p\",v:\"") + c.written + "\"}]\n";
    EXPECT_EQ(c.value, *readCatalogue(text).photos.find("p")->get("v")) << c.written;
  }
}

TEST(CatalogueFormat, NoStoredTextEndsTheScriptElementOrALine) {
  struct Case {
    const char* value;
    const char* written;
  };
  const Case cases[] = {
      {"</script><script>alert(1)</script>",
       R"(\x3C/script\x3E\x3Cscript\x3Ealert(1)\x3C/script\x3E)"},
      {"<!-- x", R"(\x3C!-- x)"},
      {"A &amp; B", R"(A \x26amp; B)"},
      {"line\xE2\x80\xA8"
       "para\xE2\x80\xA9"
       "end",
       R"(line\u2028para\u2029end)"},
      // Other characters of the same lead bytes stand as they are.
      {"\xE2\x80\xA6\xE2\x80", "\xE2\x80\xA6\xE2\x80"},
      {"tab\tbell\x07"
       "ok",
       R"(tab\tbell\x07ok)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.written, escapeScriptString(c.value)) << c.value;
    EXPECT_EQ(c.value, unescapeScriptString(c.written)) << c.written;
  }

  Album album = albumOf({recordOf({{"photo", "<p>.jpg"}, {"Description", cases[0].value}})});
  album.variables["title"] = "</script>\xE2\x80\xA8&";
  std::string text = formatCatalogue(album);
  EXPECT_EQ(std::string::npos, text.find_first_of("<>&")) << text;
  EXPECT_EQ(std::string::npos, text.find("\xE2\x80\xA8")) << text;
  EXPECT_NE(std::string::npos, text.find("var title = \"\\x3C/script\\x3E\\u2028\\x26\";\r\n"));
  Album read = readCatalogue(text);
  EXPECT_EQ(album.variables, read.variables);
  ASSERT_NE(nullptr, read.photos.find("<p>.jpg"));
  EXPECT_EQ(*album.photos.find("<p>.jpg"), *read.photos.find("<p>.jpg"));
}

TEST(CatalogueRead, FilesOfEarlierVersionsReadAlike) {
  // Earlier versions wrote these characters as they stood, and header variables unescaped.
  Album album = readCatalogue(
      "var versionNumber = 6;\r\nvar title = \"Tom & Jerry <3\";\r\nvar photos = \r\n[\r\n\r\n"
      "{photo:\"a.jpg\",Description:\"x &lt; y </script> \xE2\x80\xA8\"}\r\n];\r\n");
  EXPECT_EQ("Tom & Jerry <3", album.variables["title"]);
  ASSERT_NE(nullptr, album.photos.find("a.jpg"));
  EXPECT_EQ("x &lt; y </script> \xE2\x80\xA8", *album.photos.find("a.jpg")->get("Description"));
}

TEST(CatalogueRead, FailsOnTheFirstCharacterThatDoesNotFit) {
  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {"", "Expecting ["},
      {"var photos =\n", "Expecting ["},
      {"var photos =\n \t{", "Expecting ["},
      {"var photos =\n[ x", "Expecting {"},
      {"var photos =\n[{a b:\"1\"}]", "Expecting :"},
      {"var photos =\n[{a:1}]", "Expecting string start"},
      {"var photos =\n[{photo:\"1\" x}]", "Expecting , or }"},
      {"var photos =\n[{photo:\"1\"} {", "Expecting , or ]"},
      {"var photos =\n[{photo:\"1\"}, x", "Expecting {"},
      // The closing brace of an empty pair is taken as the start of a key.
      {"var photos =\n[{}]\n", "Unexpected end of the catalogue"},
      {"var photos =\n[{photo:\"1\"}", "Unexpected end of the catalogue"},
      {"var photos =\n[{photo:\"unterminated}]", "Unexpected end of the catalogue"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.message, failureOf(c.text)) << c.text;
}

TEST(CatalogueRead, OddButReadableFiles) {
  struct Case {
    const char* text;
    std::vector<std::pair<std::string, PhotoRecord>> photos;
  };
  const Case cases[] = {
      {"var photos =\n[ ]\n", {}},
      {"var photos =\n[\n\n]\n", {}},
      // Nothing after the list is looked at, not even the rest of its line.
      {"var photos =\n[] junk\n{{{\n", {}},
      // One attribute a line.
      {"var photos =\r\n[\r\n{\r\nphoto: \"a.jpg\"\r\n,x :\"1\"\r\n}\r\n]\r\n",
       {{"a.jpg", recordOf({{"photo", "a.jpg"}, {"x", "1"}})}}},
      // An entry without "photo" gives its attributes to the next one.
      {"var photos =\n[{a:\"1\"},{photo:\"p.jpg\"}]\n",
       {{"p.jpg", recordOf({{"a", "1"}, {"photo", "p.jpg"}})}}},
      // A key in quotes keeps them.
      {"var photos =\n[{\"photo\":\"q\",photo:\"p\"}]\n",
       {{"p", recordOf({{"\"photo\"", "q"}, {"photo", "p"}})}}},
      // A value that runs over a line end starts again at the next line.
      {"var photos =\n[{photo:\"p\",d:\"first\nsecond\"}]\n",
       {{"p", recordOf({{"photo", "p"}, {"d", "second"}})}}},
      // Names are exact: two spellings are two photos.
      {"var photos =\n[{photo:\"IMG_1.JPG\"},{photo:\"img_1.jpg\"}]\n",
       {{"IMG_1.JPG", recordOf({{"photo", "IMG_1.JPG"}})},
        {"img_1.jpg", recordOf({{"photo", "img_1.jpg"}})}}},
  };
  for (const auto& c : cases) {
    Album album = readCatalogue(c.text);
    ASSERT_EQ(c.photos.size(), album.photos.size()) << c.text;
    for (const auto& [name, record] : c.photos) {
      ASSERT_NE(nullptr, album.photos.find(name)) << c.text;
      EXPECT_EQ(record, *album.photos.find(name)) << c.text;
    }
  }
}

TEST(CatalogueRead, DuplicatePhotoEntriesKeepTheLaterOne) {
  Album album = readCatalogue("var photos =\n[{photo:\"p\",n:\"1\"},{photo:\"p\",n:\"2\"}]\n");
  EXPECT_EQ(2u, album.photos.size());
  EXPECT_EQ("2", *album.photos.find("p")->get("n"));
  // A rewrite writes the record the look-up sees, once per entry.
  std::string written = formatCatalogue(album);
  EXPECT_EQ(2u, vl::testing::countOf(written, "{n:\"2\",photo:\"p\"}"));
  EXPECT_EQ(0u, vl::testing::countOf(written, "n:\"1\""));
}

TEST(CatalogueRead, HeaderVariablesAndVersion) {
  struct Case {
    const char* text;
    std::map<std::string, std::string> variables;
    bool old;
  };
  const Case cases[] = {
      {"var versionNumber = 6;\nvar photos =\n[]\n", {}, false},
      {"var versionNumber = 61;\nvar photos =\n[]\n", {}, false},
      {"// none\nvar photos =\n[]\n", {}, true},
      {"var photos =\n[]\nvar versionNumber = 6;\n", {}, true},
      {"var versionNumber = 5;\nvar photos =\n[]\n", {}, true},
      {"var versionNumber = 6;\n  title= \"My \"trip\"\" ;x\nvar a = \"\";\nb=\"1\";\n"
       "var photos =\n[]\n",
       {{"title", "My \"trip\""}, {"b", "1"}},
       false},
      {"var versionNumber = 6;\nvar var = \"v\";\nvar  c\t=\t\"3\"\t;\nvarx = \"2\";\n"
       "var photos =\n[]\n",
       {{"var", "v"}, {"c", "3"}, {"varx", "2"}},
       false},
  };
  for (const auto& c : cases) {
    CapturedLog log;
    Album album = readCatalogue(c.text);
    EXPECT_EQ(c.variables, album.variables) << c.text;
    bool logged = log.text().find("Found old version of photocatalogue.js") != std::string::npos;
    EXPECT_EQ(c.old, logged) << c.text << log.text();
  }
  CapturedLog log;
  readCatalogue("var photos =\n[]\n");
  EXPECT_EQ("Found old version of photocatalogue.js (0). Expecting 6\n", log.text());
}

TEST(CatalogueOrder, ByDateThenName) {
  struct Case {
    std::vector<std::pair<const char*, const char*>> photos;  // name, date ("" for none)
    std::vector<std::string> order;
  };
  const Case cases[] = {
      // Dates that differ only in the year: older first, whatever the names.
      {{{"a.jpg", "2011:05:01 10:00:00"}, {"b.jpg", "2010:05:01 10:00:00"}}, {"b.jpg", "a.jpg"}},
      // The same date: by name, byte by byte.
      {{{"b.jpg", "2010:05:01 10:00:00"},
        {"B.jpg", "2010:05:01 10:00:00"},
        {"a.jpg", "2010:05:01 10:00:00"}},
       {"B.jpg", "a.jpg", "b.jpg"}},
      // A date that is a prefix of another comes first.
      {{{"a.jpg", "2010:05:01 10:00:00"}, {"b.jpg", "2010:05:01"}}, {"b.jpg", "a.jpg"}},
      // No dates at all: by name.
      {{{"c.jpg", ""}, {"a.jpg", ""}, {"b.jpg", ""}}, {"a.jpg", "b.jpg", "c.jpg"}},
      // Mixed: the undated ones first, each group in its own order.
      {{{"a.jpg", "2012:01:01 00:00:00"},
        {"z.jpg", ""},
        {"b.jpg", "2009:01:01 00:00:00"},
        {"c.jpg", ""}},
       {"c.jpg", "z.jpg", "b.jpg", "a.jpg"}},
  };
  for (const auto& c : cases) {
    Album album;
    for (const auto& [name, date] : c.photos) {
      PhotoRecord record = recordOf({{"photo", name}});
      if (*date) record.set("DateTimeOriginal", date);
      album.photos.add(name, record);
    }
    EXPECT_EQ(c.order, catalogueOrder(album));
  }
}

}  // namespace
}  // namespace vl
