// The XMP packet: the tree read with Expat, the description in it, and the packet written.
#include <gtest/gtest.h>

#include "fixtures.h"
#include "metadata/jpeg.h"
#include "metadata/tags.h"
#include "support/test_support.h"

namespace vl::testing {
namespace {

// Checks how a photo's XMP packet is read into a tree, how its description is found or replaced,
// and how the packet is written back. Most tests build a packet as text, wrap it in a small JPEG
// and pass it to saveWith, which writes, opens, edits and saves the file and gives the packets
// found on disk. Expected packets are compared as text, so blanks, quotes and line breaks of the
// written form count. The header and trailer here are the ones the writer puts around a packet.
const std::string kHeader = "<?xpacket begin='\xEF\xBB\xBF' id='W5M0MpCehiHzreSzNTczkc9d'?>";
// The 512 blanks are part of what is compared, so a change in the writer's padding shows up as a
// failure.
const std::string kTrailer = std::string(512, ' ') + "<?xpacket end='w'?>";

// The root name goes into both the opening and the closing tag, while the declared prefix stays x,
// so a root given here needs that prefix. The text in `inner` lands where dc is in scope. The tags
// have no blank before their closing bracket, unlike the writer's, which lets a test tell a
// rewritten packet from a copied one.
std::string packetWithDescription(const std::string& inner, const std::string& root = "x:xmpmeta") {
  return "<?xpacket begin='\xEF\xBB\xBF' id='W5M0MpCehiHzreSzNTczkc9d'?>\n<" + root +
         " xmlns:x='adobe:ns:meta/'>\n <rdf:RDF "
         "xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'>\n"
         "  <rdf:Description rdf:about='' xmlns:dc='http://purl.org/dc/elements/1.1/'>\n" +
         inner + "\n  </rdf:Description>\n </rdf:RDF>\n</" + root + ">\n<?xpacket end='w'?>";
}

/// Opens, applies `edit`, saves, and gives the XMP packets of the saved file.
template <class Edit>
std::vector<std::string> saveWith(const TempDir& dir, const std::string& bytes, Edit&& edit) {
  writeFile(dir / "p.jpg", bytes);
  {
    // The photo is saved over the file it was opened from, and the block closes it before the file
    // is read back.
    OpenPhoto photo(dir / "p.jpg");
    edit(photo.get());
    jpegSave(photo, dir / "p.jpg");
  }
  // The packets come from the bytes on disk and not from the edited image, so an edit that never
  // reached the file is noticed.
  return xmpPacketsOf(readFile(dir / "p.jpg"));
}

// The written form has a blank before the bracket that ends an opening tag, single quotes around
// attributes and a line break after each closing tag. The other tests search for pieces of this
// form, so a change to it reaches them too.
TEST(Xmp, FreshPacketIsWrittenByteForByte) {
  TempDir dir;
  auto packets = saveWith(dir, jpegWith({segment(0xE0, "JFIF")}),
                          [](JpegImage& p) { jpegSetXMP(p, "Description", "Hello"); });
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(packets[0],
            kHeader +
                "<x:xmpmeta xmlns:x='adobe:ns:meta/' x:xmptk='Pinquill' >"
                "<rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#' >"
                "<rdf:Description about='' xmlns:dc='http://purl.org/dc/elements/1.1/' >"
                "<dc:description ><rdf:Alt ><rdf:li xml:lang='x-default' >Hello</rdf:li>\n"
                "</rdf:Alt>\n</dc:description>\n</rdf:Description>\n</rdf:RDF>\n</x:xmpmeta>\n" +
                kTrailer);
  // The segment is right after the EXIF-less SOI, and its length counts signature and packet.
  const auto segments = segmentsOf(readFile(dir / "p.jpg"));
  // The photo came with a 0xE0 segment, and the new 0xE1 segment goes in ahead of it.
  EXPECT_EQ(segments.front().marker, 0xE1);
  EXPECT_EQ(segments.front().payload.size(), 29 + packets[0].size());
}

// The first save may change the layout of a packet from elsewhere; after that, storing the same
// text must change nothing. A writer that added even one line break per save would make the packet
// grow with each edit.
TEST(Xmp, RewritingAnUnchangedTreeGivesTheSamePacket) {
  TempDir dir;
  const std::string original = jpegWith({segment(
      0xE1, xmpPayload(packetWithDescription(
                "   <dc:description><rdf:Alt><rdf:li xml:lang='x-default'>Old</rdf:li></rdf:Alt>"
                "</dc:description>\n   <dc:title>T &amp; &lt;x&gt;</dc:title>")))});
  auto first = saveWith(dir, original, [](JpegImage& p) { jpegSetXMP(p, "Description", "New"); });
  std::string bytes = readFile(dir / "p.jpg");
  // Each round starts from the file the round before it saved, so small differences would add up.
  for (int round = 0; round < 3; ++round) {
    auto again = saveWith(dir, bytes, [](JpegImage& p) { jpegSetXMP(p, "Description", "New"); });
    EXPECT_EQ(again, first) << "round " << round;
    bytes = readFile(dir / "p.jpg");
  }
  ASSERT_EQ(first.size(), 1u);
  // The title was not edited, yet it went through the parser and the writer each time; its
  // references must be neither lost nor escaped twice.
  EXPECT_NE(first[0].find("<dc:title >T &amp; &lt;x&gt;</dc:title>"), std::string::npos);
  OpenPhoto photo(dir / "p.jpg");
  EXPECT_EQ(present(jpegFindXMP(photo, "Description")), "New");
}

TEST(Xmp, AnotherWritersWhitespaceIsKeptOnTheFirstWriteAndStaysPut) {
  TempDir dir;
  const std::string theirs =
      "<x:xmpmeta xmlns:x='adobe:ns:meta/'>\n <rdf:RDF xmlns:rdf='R'>\n  <rdf:Description "
      "xmlns:dc='http://purl.org/dc/elements/1.1/'>\n  </rdf:Description>\n </rdf:RDF>\n"
      "</x:xmpmeta>";
  // The blanks found around a child come out joined in front of it. Before rdf:RDF stood a line
  // break and one blank, after it a line break, which gives the break, blank and break seen here.
  // In the same way rdf:Description gets a break and two blanks, then a break and one blank.
  const std::string expected =
      kHeader +
      "<x:xmpmeta xmlns:x='adobe:ns:meta/' >\n \n<rdf:RDF xmlns:rdf='R' >\n  \n <rdf:Description "
      "xmlns:dc='http://purl.org/dc/elements/1.1/' >\n  <dc:description ><rdf:Alt ><rdf:li "
      "xml:lang='x-default' >d</rdf:li>\n</rdf:Alt>\n</dc:description>\n</rdf:Description>\n"
      "</rdf:RDF>\n</x:xmpmeta>\n" +
      kTrailer;
  auto first = saveWith(dir, jpegWith({segment(0xE1, xmpPayload(theirs))}),
                        [](JpegImage& p) { jpegSetXMP(p, "Description", "d"); });
  EXPECT_EQ(first.at(0), expected);
  // The input is now the file just saved, whose closing tags carry the writer's own line breaks;
  // these must not be gathered up as more blanks.
  auto second = saveWith(dir, readFile(dir / "p.jpg"),
                         [](JpegImage& p) { jpegSetXMP(p, "Description", "d"); });
  EXPECT_EQ(second.at(0), expected);
}

// The x-default item is taken wherever it stands in the list, and the first item only when there
// is no such item: "de" before "x-default" still gives "Default", while a lone "de" gives "Nur". A
// missing dc:description counts as absent, but one without a usable rdf:Alt list is a failure.
TEST(Xmp, ReadsTheFirstItemOfTheAlternative) {
  struct Case {
    const char* what;
    std::string bytes;
    std::string read;  // the text, or the failure
  } cases[] = {
      {"x-default",
       jpegWith({segment(
           0xE1, xmpPayload(packetWithDescription(
                     "<dc:description><rdf:Alt><rdf:li xml:lang='x-default'>A &amp; B</rdf:li>"
                     "<rdf:li xml:lang='de'>Zwei</rdf:li></rdf:Alt></dc:description>")))}),
       "A & B"},
      {"only German",
       jpegWith({segment(0xE1,
                         xmpPayload(packetWithDescription(
                             "<dc:description><rdf:Alt><rdf:li xml:lang='de'>Nur</rdf:li></rdf:Alt>"
                             "</dc:description>")))}),
       "Nur"},
      {"old xapmeta root",
       jpegWith({segment(0xE1, xmpPayload(packetWithDescription(
                                   "<dc:description><rdf:Alt><rdf:li>Alt</rdf:li></rdf:Alt>"
                                   "</dc:description>",
                                   "x:xapmeta")))}),
       "Alt"},
      {"no alternative",
       jpegWith(
           {segment(0xE1, xmpPayload(packetWithDescription("<dc:description></dc:description>")))}),
       "The photo's XMP dc:description has no rdf:Alt list"},
      {"empty alternative",
       jpegWith({segment(0xE1, xmpPayload(packetWithDescription(
                                   "<dc:description><rdf:Alt/></dc:description>")))}),
       "The photo's XMP dc:description has an empty rdf:Alt list"},
      {"no description", jpegWith({segment(0xE1, xmpPayload(packetWithDescription("")))}),
       "absent"},
      {"other root", jpegWith({segment(0xE1, xmpPayload("<xmp:xmpmeta><rdf:RDF/></xmp:xmpmeta>"))}),
       "The photo's XMP packet has xmp:xmpmeta where rdf:RDF belongs"},
      {"meta root under another prefix",
       jpegWith({segment(0xE1, xmpPayload("<xmp:xmpmeta xmlns:xmp='adobe:ns:meta/'><rdf:RDF "
                                          "xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'>"
                                          "<rdf:Description xmlns:dc='http://purl.org/dc/elements/"
                                          "1.1/'><dc:description><rdf:Alt><rdf:li>Win</rdf:li>"
                                          "</rdf:Alt></dc:description></rdf:Description>"
                                          "</rdf:RDF></xmp:xmpmeta>"))}),
       "Win"},
      {"x-default second",
       jpegWith({segment(
           0xE1,
           xmpPayload(packetWithDescription(
               "<dc:description><rdf:Alt><rdf:li xml:lang='de'>Zwei</rdf:li>"
               "<rdf:li xml:lang='x-default'>Default</rdf:li></rdf:Alt></dc:description>")))}),
       "Default"},
      {"meta without children",
       jpegWith({segment(0xE1, xmpPayload("<x:xmpmeta xmlns:x='adobe:ns:meta/'/>"))}),
       "The photo's XMP packet has an empty x:xmpmeta"},
      {"NUL padding after the packet",
       jpegWith({segment(0xE1,
                         xmpPayload(packetWithDescription(
                                        "<dc:description><rdf:Alt><rdf:li>Padded</rdf:li></rdf:Alt>"
                                        "</dc:description>") +
                                    std::string(7, '\0')))}),
       "Padded"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    writeFile(dir / "p.jpg", c.bytes);
    // Opening is outside the checks below, so even a packet with an unexpected structure has to
    // open; its failure comes when the description is asked for.
    OpenPhoto photo(dir / "p.jpg");
    // The text found is thrown as an error, so that failureOf gives either the text or the failure
    // and one column can hold both. An empty result makes present() fail with "absent".
    EXPECT_EQ(failureOf([&] { throw ProgramError(present(jpegFindXMP(photo, "Description"))); }),
              c.read);
    // The element name is matched by case, and the refusal is the same whatever state the packet
    // is in.
    EXPECT_EQ(failureOf([&] { present(jpegFindXMP(photo, "description")); }),
              "The XMP element description is not supported");
  }
}

/// A packet whose dc prefix is declared on `declaredOn` ("rdf:RDF" or "x:xmpmeta").
std::string packetDeclaringDcOn(const std::string& declaredOn, const std::string& inner) {
  // Any other value of `declaredOn`, such as an empty one, leaves dc undeclared. There are two
  // rdf:Description elements about the same thing; the first holds a rating and the second takes
  // `inner`.
  const std::string dc = " xmlns:dc='http://purl.org/dc/elements/1.1/'";
  return kHeader + "<x:xmpmeta xmlns:x='adobe:ns:meta/'" + (declaredOn == "x:xmpmeta" ? dc : "") +
         "><rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'" +
         (declaredOn == "rdf:RDF" ? dc : "") +
         "><rdf:Description rdf:about='uuid:1' xmlns:xmp='http://ns.adobe.com/xap/1.0/'>"
         "<xmp:Rating>3</xmp:Rating></rdf:Description><rdf:Description rdf:about='uuid:1'>" +
         inner + "</rdf:Description></rdf:RDF></x:xmpmeta><?xpacket end='w'?>";
}

TEST(Xmp, DescriptionAsOtherWritersWriteIt) {
  // The dc prefix declared on an enclosing element; the default language not first: the
  // description found is the one replaced, and no second one appears (which would make
  // other readers drop the packet).
  TempDir dir;
  for (const std::string declaredOn : {"rdf:RDF", "x:xmpmeta"}) {
    SCOPED_TRACE(declaredOn);
    const std::string bytes =
        jpegWith({segment(0xE1, xmpPayload(packetDeclaringDcOn(
                                    declaredOn,
                                    "<dc:description><rdf:Alt><rdf:li xml:lang='de'>Alt</rdf:li>"
                                    "<rdf:li xml:lang='x-default'>Old</rdf:li></rdf:Alt>"
                                    "</dc:description>")))});
    auto packets = saveWith(dir, bytes, [](JpegImage& p) {
      // Read before the edit, this shows which item counts as the description, and so which one
      // the next line has to replace.
      EXPECT_EQ(present(jpegFindXMP(p, "Description")), "Old");
      jpegSetXMP(p, "Description", "New");
    });
    ASSERT_EQ(packets.size(), 1u);
    // Closing tags begin with "</", so this counts opening tags alone: one description before and
    // one after.
    EXPECT_EQ(countOf(packets[0], "<dc:description"), 1u);
    EXPECT_NE(packets[0].find("<rdf:li xml:lang='de' >Alt</rdf:li>"), std::string::npos);
    EXPECT_NE(packets[0].find("<rdf:li xml:lang='x-default' >New</rdf:li>"), std::string::npos);
    // exiv2 reads the file as an independent program; an empty error output shows that it accepts
    // the packet.
    RunResult exiv2 = run({"exiv2", "-px", dir / "p.jpg"});
    EXPECT_EQ(exiv2.err, "");
    EXPECT_NE(exiv2.out.find("lang=\"x-default\" New"), std::string::npos) << exiv2.out;
  }
  // With dc in scope but no description yet, the description in scope gets it; where dc is
  // nowhere, a new description says it describes what the others describe.
  auto packets =
      saveWith(dir, jpegWith({segment(0xE1, xmpPayload(packetDeclaringDcOn("rdf:RDF", "")))}),
               [](JpegImage& p) { jpegSetXMP(p, "Description", "Added"); });
  // The packet came with two rdf:Description elements and still has two, so the text went into one
  // of them and no third was made.
  EXPECT_EQ(countOf(packets.at(0), "<rdf:Description "), 2u);
  packets = saveWith(dir, jpegWith({segment(0xE1, xmpPayload(packetDeclaringDcOn("", "")))}),
                     [](JpegImage& p) { jpegSetXMP(p, "Description", "Added"); });
  // The new element takes over the rdf:about value of the others and declares dc itself, since
  // nothing around it does.
  EXPECT_NE(packets.at(0).find("<rdf:Description rdf:about='uuid:1' "
                               "xmlns:dc='http://purl.org/dc/elements/1.1/' ><dc:description"),
            std::string::npos);
}

TEST(Xmp, CharactersTheProgramDidNotEditComeBackAsTheyWere) {
  // The parser resolves references; written back raw, a CR, LF or tab in an attribute would
  // read as a blank, and a CR in text as LF.
  TempDir dir;
  const std::string bytes = jpegWith({segment(
      0xE1, xmpPayload(packetWithDescription(
                "<dc:title xmlns:t='urn:t' t:a='one&#xD;two&#xA;three&#x9;four'>x&#xD;y&#xA;z"
                "&#x9;w</dc:title>")))});
  auto packets = saveWith(dir, bytes, [](JpegImage& p) { jpegSetXMP(p, "Description", "a\rb"); });
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_NE(packets[0].find("t:a='one&#xD;two&#xA;three&#x9;four'"), std::string::npos);
  // In element text only the CR needs a reference. A parser leaves a line feed and a tab there as
  // they are, so these are written raw, unlike in the attribute above.
  EXPECT_NE(packets[0].find(">x&#xD;y\nz\tw"), std::string::npos);
  // A caption given with a raw CR takes the same path as text that came with the file.
  EXPECT_NE(packets[0].find(">a&#xD;b</rdf:li>"), std::string::npos);
  // Read again, the same characters.
  packets = saveWith(dir, readFile(dir / "p.jpg"),
                     [](JpegImage& p) { jpegSetXMP(p, "Description", "again"); });
  EXPECT_NE(packets.at(0).find("t:a='one&#xD;two&#xA;three&#x9;four'"), std::string::npos);
  EXPECT_NE(packets[0].find(">x&#xD;y\nz\tw"), std::string::npos);
}

// The NUL case gives its length, 3 + 1 + 4 = 8, because a string made from the bare literal would
// end at the NUL.
TEST(Xmp, APacketThatCannotBeParsedIsCarriedThrough) {
  // Cut short, or with a NUL inside: the photo opens without a description, which cannot be
  // set; the position and the date can, and the packet stays byte for byte.
  for (const std::string& packet :
       {std::string("<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF"), std::string("<a>\0</a>", 8)}) {
    TempDir dir;
    writeFile(dir / "p.jpg", jpegWith({segment(0xE0, "JFIF"), segment(0xE1, xmpPayload(packet))}));
    {
      OpenPhoto photo(dir / "p.jpg");
      // An unreadable packet reads as no description, not as a failure, so the photo can still be
      // shown and placed. Only storing a description is refused.
      EXPECT_EQ(jpegFindXMP(photo, "Description"), std::nullopt);
      EXPECT_EQ(failureOf([&] { jpegSetXMP(photo, "Description", "x"); }),
                "The photo's XMP packet cannot be read, so its Description cannot be changed");
      jpegSetGPS(photo, false, 1.5);
      jpegSetDate(photo, "2020:01:01 00:00:00");
      jpegSave(photo, dir / "p.jpg");
    }
    // Edits and a save have happened by now, so this shows that the packet was copied and not
    // built again from a tree.
    EXPECT_EQ(xmpPacketsOf(readFile(dir / "p.jpg")), std::vector<std::string>{packet});
    OpenPhoto again(dir / "p.jpg");
    EXPECT_DOUBLE_EQ(present(jpegFindGPS(again, false)), 1.5);
  }
}

TEST(Xmp, StoringBuildsWhatIsMissingAndReplacesTheText) {
  TempDir dir;
  // An empty dc:description gains rdf:Alt and rdf:li; a second store leaves one item.
  auto packets = saveWith(
      dir, jpegWith({segment(0xE1, xmpPayload(packetWithDescription("<dc:description/>")))}),
      [](JpegImage& p) {
        // Both stores work on the same open image, so the second meets the list and the item that
        // the first one made, before anything is saved.
        jpegSetXMP(p, "Description", "first");
        jpegSetXMP(p, "Description", "second");
        EXPECT_EQ(present(jpegFindXMP(p, "Description")), "second");
      });
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_NE(packets[0].find("<dc:description ><rdf:Alt ><rdf:li xml:lang='x-default' >second"
                            "</rdf:li>\n</rdf:Alt>\n</dc:description>"),
            std::string::npos);
  EXPECT_EQ(packets[0].find("first"), std::string::npos);
  // The old root name is written as x:xmpmeta once the packet is rewritten.
  packets =
      saveWith(dir, jpegWith({segment(0xE1, xmpPayload(packetWithDescription("", "x:xapmeta")))}),
               [](JpegImage& p) { jpegSetXMP(p, "Description", "d"); });
  // Both tags of the root have to change together, or the packet would no longer be well-formed;
  // the next check covers the closing one.
  EXPECT_TRUE(packets.at(0).starts_with(kHeader + "<x:xmpmeta "));
  EXPECT_NE(packets[0].find("</x:xmpmeta>\n"), std::string::npos);
  // An attribute that came with an ampersand goes back escaped.
  packets = saveWith(dir,
                     jpegWith({segment(0xE1, xmpPayload("<x:xmpmeta xmlns:x='adobe:ns:meta/' "
                                                        "x:note='a &amp; b &apos;c&apos;'>"
                                                        "<rdf:RDF/></x:xmpmeta>"))}),
                     [](JpegImage& p) { jpegSetXMP(p, "Description", "d"); });
  // Attributes are written in single quotes, so an apostrophe in the value would end it early if
  // it were not escaped.
  EXPECT_NE(packets.at(0).find("x:note='a &amp; b &apos;c&apos;' "), std::string::npos);
}

TEST(Xmp, TwoPacketsRewriteTheFirstAndCopyTheSecond) {
  TempDir dir;
  const std::string second = packetWithDescription(
      "<dc:description><rdf:Alt><rdf:li>Two</rdf:li></rdf:Alt></dc:description>");
  const std::string bytes =
      jpegWith({segment(0xE1, xmpPayload(packetWithDescription(
                                  "<dc:description><rdf:Alt><rdf:li>One</rdf:li></rdf:Alt>"
                                  "</dc:description>"))),
                segment(0xE1, xmpPayload(second))});
  // The edit only reads, and gives the text of the first packet. The save rewrites that packet
  // even so.
  auto packets = saveWith(
      dir, bytes, [](JpegImage& p) { EXPECT_EQ(present(jpegFindXMP(p, "Description")), "One"); });
  ASSERT_EQ(packets.size(), 2u);
  EXPECT_EQ(packets[1], second);
  EXPECT_NE(packets[0].find(">One</rdf:li>"), std::string::npos);
  // The rewritten packet has the writer's blanks and line breaks, so equal bytes would mean that
  // it had been copied.
  EXPECT_NE(packets[0], xmpPacketsOf(bytes)[0]) << "the first comes from the tree";
}

// A reference is kept when XML knows it and its character is allowed: &#34; stays, while in &#0;
// and &bogus; the ampersand is escaped. Control characters and bytes that are not UTF-8 refuse the
// whole caption and are not dropped from it.
TEST(Xmp, RawTextCannotBreakThePacket) {
  const std::string kRefusedCaption =
      "The caption may not hold control characters or bytes that are not UTF-8";
  struct Case {
    std::string given;
    std::string stored;  // as character data in the packet, or the failure
  } cases[] = {
      {"A & B <c> d", "A &amp; B &lt;c&gt; d"},
      {"A &amp; B &#xD; &#34; &lt;", "A &amp; B &#xD; &#34; &lt;"},  // already escaped: kept
      {"&#0; &bogus; &", "&amp;#0; &amp;bogus; &amp;"},
      {"Caf\xC3\xA9 \xF0\x9F\x93\xB7", "Caf\xC3\xA9 \xF0\x9F\x93\xB7"},
      {"bad \xC3 byte", kRefusedCaption},
      {std::string("nul \0 byte", 10), kRefusedCaption},
      {"bell \a", kRefusedCaption},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    writeFile(dir / "p.jpg", jpegWith({}));
    OpenPhoto photo(dir / "p.jpg");
    const std::string failure = failureOf([&] { setTagByName(photo, "Description", c.given); });
    // A refusal is compared here. If an expected refusal does not come, the case goes on and fails
    // below, where its message is looked for in the packet.
    if (!failure.empty()) {
      EXPECT_EQ(failure, c.stored);
      continue;
    }
    jpegSave(photo, dir / "p.jpg");
    const auto packets = xmpPacketsOf(readFile(dir / "p.jpg"));
    EXPECT_NE(packets.at(0).find("'x-default' >" + c.stored + "</rdf:li>"), std::string::npos);
    OpenPhoto again(dir / "p.jpg");  // still well-formed
  }
}

}  // namespace
}  // namespace vl::testing
