/*
 * Checks how an ENEX export is read into a tree with a notebook page at its root and the notes as
 * children. Most tests build XML with enex(), hand it to read_enex() and compare the returned
 * tree, its blocks flattened to one string by blocks_text(). Ids come from a counter, so an
 * expected id also pins the order in which attachments, notes and notebook were numbered. One test
 * calls the parser's handlers by hand to watch the buffers in the middle of a resource. The
 * fixture tests at the end import real files into a repository and read the pages back.
 */
#include "engine/io/enex.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "crdt/rich_text.hpp"
#include "engine/io/import.hpp"
#include "engine/repo/index.hpp"
#include "engine/testing/repo_fixture.hpp"

namespace vell {
namespace {

namespace fs = std::filesystem;

// The count sits behind a shared pointer because a std::function may be copied: the copies go on
// from one another instead of starting again at id1.
std::function<std::string()> counting_ids() {
  auto n = std::make_shared<int>(0);
  return [n] { return "id" + std::to_string(++*n); };
}

// Feeds the text in pieces of the reader's size, as a file would.
EnexByteReader string_reader(std::string text) {
  auto data = std::make_shared<std::string>(std::move(text));
  auto pos = std::make_shared<size_t>(0);
  return [data, pos](char* buffer, size_t capacity) -> std::expected<size_t, std::string> {
    // At the end of the text the difference is 0, so the call reports a read of no bytes, and
    // later calls keep doing so.
    size_t n = std::min(capacity, data->size() - *pos);
    std::copy_n(data->data() + *pos, n, buffer);
    *pos += n;
    return n;
  };
}

std::expected<ImportTree, std::string> read_enex(std::string xml, uint64_t limit = kImportSizeLimit) {
  return enex_import_notebook(string_reader(std::move(xml)), "Notebook", counting_ids(), limit);
}

std::string enex(std::string_view notes, std::string_view doctype = "") {
  return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n") + std::string(doctype) +
         "<en-export export-date=\"20240201T000000Z\">" + std::string(notes) + "</en-export>";
}

// Writes a block as type:text, then @ and the attachment id, then # and the checked state as JSON,
// and closes it with a bar. A block without text gives an empty string, so an empty paragraph
// still shows, as p:|.
std::string blocks_text(const std::vector<BlockSpec>& blocks) {
  std::string out;
  for (const BlockSpec& b : blocks) {
    out += b.type + ":" + (b.text ? plain_text(*b.text) : std::string());
    if (auto it = b.attrs.find("att"); it != b.attrs.end() && it->second.as_string()) {
      out += "@" + *it->second.as_string();
    }
    if (auto it = b.attrs.find("checked"); it != b.attrs.end()) out += "#" + json_to_vec(it->second);
    out += "|";
  }
  return out;
}

std::string bytes_text(const std::vector<uint8_t>& data) { return std::string(data.begin(), data.end()); }

// The reference points into the tree, so the tree must stay alive while the note is used. The
// checks are EXPECT because the ASSERT macros return without a value, which a function with a
// result cannot do.
const PageSpec& only_note(const ImportTree& tree) {
  EXPECT_EQ(tree.pages.size(), 1u);
  EXPECT_EQ(tree.pages[0].children.size(), 1u);
  return tree.pages[0].children[0];
}

// The notebook page is made and counted even with nothing to put in it, and with no note before it
// draws the first id. Its creation time stays unset: the export date in the root tag is not taken
// for it.
TEST(Enex, AFileWithoutNotesIsAnEmptyNotebook) {
  auto tree = read_enex(enex(""));
  ASSERT_TRUE(tree) << tree.error();
  ASSERT_EQ(tree->pages.size(), 1u);
  EXPECT_EQ(tree->page_count, 1u);
  EXPECT_EQ(tree->attachment_count, 0u);
  const PageSpec& book = tree->pages[0];
  EXPECT_EQ(book.title, "Notebook");
  EXPECT_EQ(book.id, "id1");
  ASSERT_TRUE(book.icon);
  EXPECT_EQ(book.icon->text, "\U0001F4D2");
  EXPECT_TRUE(book.children.empty());
  EXPECT_TRUE(book.blocks.empty());
  EXPECT_FALSE(book.created);
}

TEST(Enex, ANoteWithItsFieldsMarkupAndResources) {
  // MD5 of "abc" and of "message digest" are RFC 1321's own test-suite digests.
  const std::string note = R"(<note>
  <title>
    Tom &amp; Jerry  </title>
  <content><![CDATA[<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE en-note SYSTEM "http://xml.evernote.com/pub/enml2.dtd">
<en-note><div><en-todo checked="true"/>Buy milk</div><div>Fish &amp; chips</div>
<div><en-crypt cipher="AES" length="128">c2VjcmV0</en-crypt></div>
<div><en-media hash="900150983CD24FB0D6963F7D28E17F72" type="application/pdf"/></div></en-note>]]></content>
  <created>20240131T235959Z</created>
  <tag> work </tag><tag>  </tag><tag>home</tag>
  <note-attributes><author>Someone</author><source-url> https://example.com/a </source-url>
    <reminder-time>20240301T090000Z</reminder-time><reminder-done-time>soon</reminder-done-time>
  </note-attributes>
  <resource><data encoding="base64">YWJj</data><mime>application/pdf</mime>
    <resource-attributes><file-name> menu [v2].pdf </file-name><source-url>x</source-url></resource-attributes>
  </resource>
  <resource><data encoding="base64">bWVzc2FnZSBk
aWdlc3Q=</data><mime>image/jpeg</mime><width>640</width><height>480</height></resource>
</note>)";
  auto tree = read_enex(enex(note));
  ASSERT_TRUE(tree) << tree.error();
  const PageSpec& page = only_note(*tree);
  EXPECT_EQ(tree->page_count, 2u);
  EXPECT_EQ(tree->attachment_count, 2u);
  EXPECT_EQ(page.title, "Tom & Jerry");
  // Attachment ids first, then the note's page, then the notebook after every note.
  EXPECT_EQ(page.id, "id3");
  EXPECT_EQ(tree->pages[0].id, "id4");
  // 20240131T235959Z is one second before 1706745600, the start of February 2024 in UTC, and times
  // are kept in milliseconds. The note has no updated element, so its creation time serves for
  // both.
  EXPECT_EQ(page.created, 1706745599000);
  EXPECT_EQ(page.updated, 1706745599000);
  EXPECT_EQ(page.reminder, 1709283600000);
  EXPECT_FALSE(page.reminder_done);
  EXPECT_EQ(page.source_url, "https://example.com/a");
  EXPECT_EQ(page.tags, (std::vector<std::string>{"work", "home"}));
  ASSERT_EQ(page.attachments.size(), 2u);
  const PageSpecAttachment& pdf = page.attachments[0];
  EXPECT_EQ(pdf.id, "id1");
  EXPECT_EQ(pdf.name, "menu [v2].pdf");
  EXPECT_EQ(pdf.mime, "application/pdf");
  EXPECT_EQ(bytes_text(pdf.data), "abc");
  EXPECT_FALSE(pdf.w);
  const PageSpecAttachment& jpg = page.attachments[1];
  EXPECT_EQ(jpg.name, "attachment-2.jpg");
  EXPECT_EQ(bytes_text(jpg.data), "message digest");
  EXPECT_EQ(jpg.w, 640);
  EXPECT_EQ(jpg.h, 480);
  // The upper-case hash in the markup finds the resource; the image nobody refers to ends the
  // page as an image link.
  EXPECT_EQ(blocks_text(page.blocks),
            "todo:Buy milk#true|p:Fish & chips|p:[encrypted content]|file:menu (v2).pdf@id1|p:|"
            "image:attachment-2.jpg@id2|");
}

// In +//+/Q== the first four digits give FB FF FE. The digits / and Q are 111111 and 010000: their
// first eight bits are FD and the four left over are dropped, so the padding adds nothing the
// decoder needs.
TEST(Enex, Base64InEveryForm) {
  // The same four bytes: plain, broken into lines with padding, URL-safe, with stray characters.
  const std::string forms[] = {"+//+/Q==", "+//+\n/Q==\n", "-__-_Q==", "  +/ /+ /Q\t= =  ", "+//+/Q"};
  for (const std::string& form : forms) {
    auto tree = read_enex(enex("<note><title>t</title><resource><data>" + form +
                               "</data></resource></note>"));
    ASSERT_TRUE(tree) << tree.error();
    const PageSpec& page = only_note(*tree);
    ASSERT_EQ(page.attachments.size(), 1u) << form;
    EXPECT_EQ(bytes_text(page.attachments[0].data), "\xFB\xFF\xFE\xFD") << form;
  }
  // 76-column lines of a longer text decode to it whole, the tail bits dropped.
  std::string text;
  // Because 7 is odd, its multiples modulo 256 run through all byte values in 256 steps, so 300
  // bytes cover the whole range.
  for (int i = 0; i < 300; ++i) text.push_back(static_cast<char>(i * 7));
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string b64;
  for (size_t i = 0; i < text.size(); i += 3) {
    uint32_t v = static_cast<uint8_t>(text[i]) << 16;
    if (i + 1 < text.size()) v |= static_cast<uint8_t>(text[i + 1]) << 8;
    if (i + 2 < text.size()) v |= static_cast<uint8_t>(text[i + 2]);
    for (int k = 0; k < 4; ++k) {
      // Digit k starts at bit i * 8 + 6 * k, and one that starts past the end of the text becomes
      // padding. With a single byte left, digits 0 and 1 start at bits 0 and 6 and are real, while
      // 2 and 3 start at 12 and 18.
      b64.push_back(i * 8 + static_cast<size_t>(k) * 6 < text.size() * 8 ? kAlphabet[(v >> (18 - 6 * k)) & 63] : '=');
    }
  }
  std::string wrapped;
  // 300 bytes make 400 digits: five lines of 76 and one of 20. The XML parser turns a CR LF into
  // one newline, which the decoder has to pass over.
  for (size_t i = 0; i < b64.size(); i += 76) wrapped += b64.substr(i, 76) + "\r\n";
  auto tree = read_enex(enex("<note><resource><data>" + wrapped + "</data></resource></note>"));
  ASSERT_TRUE(tree) << tree.error();
  ASSERT_EQ(only_note(*tree).attachments.size(), 1u);
  EXPECT_EQ(bytes_text(only_note(*tree).attachments[0].data), text);
}

// A note keeps the first of several resources with equal bytes and drops one without data, so
// three resources leave one attachment. The comparison stops at the note: the same bytes in b are
// attached again.
TEST(Enex, DuplicateAndDatalessResources) {
  const std::string twice =
      "<resource><data>YWJj</data></resource><resource><data>YW\nJj</data><mime>text/plain</mime>"
      "</resource><resource><mime>image/png</mime></resource>";
  auto tree = read_enex(enex("<note><title>a</title><content><![CDATA[<en-note><en-media hash=\"900150983cd24fb0d6963f7d28e17f72\"/></en-note>]]></content>" +
                             twice + "</note><note><title>b</title>" + twice + "</note>"));
  ASSERT_TRUE(tree) << tree.error();
  ASSERT_EQ(tree->pages[0].children.size(), 2u);
  const PageSpec& a = tree->pages[0].children[0];
  const PageSpec& b = tree->pages[0].children[1];
  ASSERT_EQ(a.attachments.size(), 1u);
  ASSERT_EQ(b.attachments.size(), 1u);
  EXPECT_EQ(tree->attachment_count, 2u);
  // The first copy has no MIME type, so its name is built as for application/octet-stream; the
  // second copy's text/plain is not taken over.
  EXPECT_EQ(a.attachments[0].name, "attachment-1.octet-st");
  // Dropped copies draw no id: a uses id1 for its attachment and id2 for its page, which makes b's
  // attachment id3.
  EXPECT_EQ(blocks_text(a.blocks), "file:attachment-1.octet-st@id1|");
  // Unreferenced in b: the link line comes after the (empty) converted text.
  EXPECT_EQ(blocks_text(b.blocks), "file:attachment-1.octet-st@id3|");
}

// Unknown elements around a note are passed through. With these wrappers the data element is the
// 4th, 5th, 6th, 7th or 9th open name, so a stack that grows at one of those sizes does so just as
// the data starts.
TEST(Enex, AResourceDeeperInTheTree) {
  // The data element's start grows the stack of open names past its first capacity: found by
  // fuzzing, where it read a freed name.
  for (std::string wrap : {"", "<a>", "<a><b>", "<a><b><c>", "<a><b><c><d><e>"}) {
    std::string close;
    // Walks backwards so that the closing tags come out innermost first. Looking at i - 1 while i
    // stays above 0 keeps the unsigned index from wrapping.
    for (size_t i = wrap.size(); i > 0; --i) {
      if (wrap[i - 1] == '<') close += "</" + wrap.substr(i, wrap.find('>', i) - i) + ">";
    }
    auto tree = read_enex(enex(wrap + "<note><resource><data>YWJj</data></resource></note>" + close));
    ASSERT_TRUE(tree) << tree.error();
    ASSERT_EQ(only_note(*tree).attachments.size(), 1u) << wrap;
    EXPECT_EQ(bytes_text(only_note(*tree).attachments[0].data), "abc");
  }
}

// The limit counts decoded bytes: the first resource is 16 characters of base64 and still passes a
// limit of 10. One past the limit costs a warning, not the note. The warning opens with the note's
// title and gives the file name, or the resource's number when it has none.
TEST(Enex, ResourcesAtAndPastTheSizeLimit) {
  // "abcdefghij" is 10 bytes; one more byte is past a limit of 10.
  auto tree = read_enex(
      enex("<note><title>Big</title>"
           "<resource><data>YWJjZGVmZ2hpag==</data></resource>"
           "<resource><data>YWJjZGVmZ2hpams=</data></resource>"
           "<resource><data>YWJjZGVmZ2hpams=</data><resource-attributes><file-name>k.bin"
           "</file-name></resource-attributes></resource>"
           "<resource><data>YWJjZGVmZ2hpamts</data><resource-attributes><file-name>l.bin"
           "</file-name></resource-attributes></resource></note>"),
      10);
  ASSERT_TRUE(tree) << tree.error();
  const PageSpec& page = only_note(*tree);
  ASSERT_EQ(page.attachments.size(), 1u);
  EXPECT_EQ(bytes_text(page.attachments[0].data), "abcdefghij");
  // The third has the second's bytes but that one was never kept: it warns under its own name.
  EXPECT_EQ(tree->warnings, (std::vector<std::string>{"Big: resource 2 too large (11 bytes)",
                                                      "Big: k.bin too large (11 bytes)",
                                                      "Big: l.bin too large (12 bytes)"}));
  EXPECT_EQ(tree->attachment_count, 1u);
}

// Calls the handlers directly, because the finished tree can't show how much memory was held on
// the way. Capacity is checked along the way, since that is what a container has really allocated.
TEST(Enex, AResourcePastTheLimitIsCountedAndHashedButNotHeld) {
  EnexReaderState s;
  s.size_limit = 1000;
  enex_on_start(s, "resource");
  enex_on_start(s, "data");
  const std::string line(76, 'A');  // 57 zero bytes a line
  // 76 digits of six bits are 57 bytes, so 2000 lines make 114000 bytes, 114 times the limit.
  // Sending the newline by itself also splits the data between calls, as a parser may.
  for (int i = 0; i < 2000; ++i) {
    enex_on_text(s, line);
    enex_on_text(s, "\n");
    EXPECT_LE(s.resource.data.capacity(), 1000u);
    // What waits to be hashed is bounded too, whatever the resource's length.
    EXPECT_LE(s.scratch.capacity(), 128u * 1024);
  }
  enex_element_end(s, "data", {});
  EXPECT_EQ(s.resource.size, 114000u);
  EXPECT_EQ(s.resource.data.capacity(), 0u);
  // Just at the limit the bytes are kept.
  s.size_limit = 5700;
  // A second data element in the same open resource starts afresh: neither bytes nor hash carry
  // over from the first. 100 lines of 57 bytes are exactly the 5700 that the limit now admits.
  enex_on_start(s, "data");
  for (int i = 0; i < 100; ++i) enex_on_text(s, line);
  enex_element_end(s, "data", {});
  EXPECT_EQ(s.resource.data.size(), 5700u);
  EXPECT_LE(s.resource.data.capacity(), 5700u);
  // MD5 of 5,700 zero bytes, by md5sum.
  EXPECT_EQ(s.resource.hash, "9c96fe94e3be06277c2222bac3975dfa");
  enex_element_end(s, "resource", {});
  EXPECT_EQ(s.note.resources.size(), 1u);
}

// The second title replaces the first. The empty title after it replaces nothing, and a title
// inside another element is not the note's, so "two" stays. A reminder can be done without having
// a time of its own.
TEST(Enex, DatesWidthsAndTheLastValueWins) {
  auto tree = read_enex(enex(
      "<note><title>one</title><title> two </title><updated>20240131T235959Z</updated>"
      "<created>2024-01-31T23:59:59Z</created>"
      "<note-attributes><reminder-done-time>20240101T000000Z</reminder-done-time></note-attributes>"
      "<resource><data>YWJj</data><mime>image/png</mime><width>+12</width><height>x</height>"
      "</resource><title/><other><title>three</title></other></note>"));
  ASSERT_TRUE(tree) << tree.error();
  const PageSpec& page = only_note(*tree);
  EXPECT_EQ(page.title, "two");
  EXPECT_EQ(page.created, 1706745599000);  // "created" did not read: "updated" stands in
  EXPECT_EQ(page.updated, 1706745599000);
  EXPECT_TRUE(page.reminder_done);
  EXPECT_FALSE(page.reminder);
  ASSERT_EQ(page.attachments.size(), 1u);
  EXPECT_FALSE(page.attachments[0].w);  // one of the two did not read, and "abc" is no PNG
  EXPECT_EQ(page.attachments[0].name, "attachment-1.png");
}

// The lone 9 loses to the 3 in the header, so width and height come from one source. The data ends
// with the IHDR fields, which shows that no pixel data is needed.
TEST(Enex, ImageSizesFromTheBytes) {
  // A PNG signature and IHDR of 3 x 2 pixels; the width given alone is not enough.
  const std::string png =
      "iVBORw0KGgoAAAANSUhEUgAAAAMAAAACCAYAAAA=";
  auto tree = read_enex(enex("<note><resource><data>" + png +
                             "</data><mime>image/png</mime><width>9</width></resource></note>"));
  ASSERT_TRUE(tree) << tree.error();
  const PageSpec& page = only_note(*tree);
  ASSERT_EQ(page.attachments.size(), 1u);
  EXPECT_EQ(page.attachments[0].w, 3);
  EXPECT_EQ(page.attachments[0].h, 2);
  EXPECT_EQ(blocks_text(page.blocks), "image:attachment-1.png@id1|");
}

// Known types map to a usual extension; others use the part after the slash, up to a parameter and
// at most eight characters, with its case kept. Without a slash it is bin. The row of nine
// accented letters keeps eight, 16 bytes of UTF-8, so the cut goes by characters and not by bytes.
TEST(Enex, DefaultAttachmentNames) {
  struct Case {
    std::string_view mime;
    std::string_view name;
  } cases[] = {
      {"image/jpeg", "attachment-2.jpg"},
      {"audio/mpeg", "attachment-2.mp3"},
      {"text/plain; charset=utf-8", "attachment-2.plain"},
      {"weird", "attachment-2.bin"},
      {"application/vnd.openxmlformats-officedocument", "attachment-2.vnd.open"},
      {"IMAGE/PNG", "attachment-2.PNG"},
      {"x/\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9", "attachment-2.\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9"},
  };
  for (const Case& c : cases) EXPECT_EQ(default_attachment_name(2, c.mime), c.name) << c.mime;
}

// The media element names no type, so the block's kind is settled by the resource's own MIME type.
TEST(Enex, AudioResourcesShownAsFilesBecomeAudioBlocks) {
  auto tree = read_enex(enex(
      "<note><title>Call</title><content><![CDATA[<en-note><en-media hash=\"900150983cd24fb0d6963f7d28e17f72\"/>"
      "</en-note>]]></content><resource><data>YWJj</data><mime>audio/mpeg</mime>"
      "<resource-attributes><file-name>call.mp3</file-name></resource-attributes></resource></note>"));
  ASSERT_TRUE(tree) << tree.error();
  EXPECT_EQ(blocks_text(only_note(*tree).blocks), "audio:call.mp3@id1|");
}

TEST(Enex, EntityReferences) {
  // The document's own entities, nested or external, are never expanded; an undeclared one is
  // read as an HTML character reference; predefined and numeric ones give their characters.
  fs::path secret = fs::temp_directory_path() / ("enex-secret-" + std::to_string(::getpid()) + ".txt");
  std::ofstream(secret) << "SECRET";
  // b is one character, a is three of b and c is four of a, so expanding c would show as twelve
  // letters in the title.
  const std::string doctype =
      "<!DOCTYPE en-export [\n<!ENTITY b \"x\">\n<!ENTITY a \"&b;&b;&b;\">\n"
      "<!ENTITY c \"&a;&a;&a;&a;\">\n<!ENTITY ext SYSTEM \"file://" + secret.string() + "\">\n]>\n";
  struct Case {
    std::string title;
    std::string want;
  } cases[] = {
      {"Fish &amp; chips", "Fish & chips"},
      {"&amp;amp;", "&amp;"},
      {"&lt;b&gt; &quot;q&quot; &apos;", "<b> \"q\" '"},
      {"&#x41;&#66;&#x1F600;", "AB\U0001F600"},
      {"&b;", "&b;"},
      {"&c;", "&c;"},
      {"&ext;", "&ext;"},
      {"a&nbsp;b &eacute;t&eacute; &hellip; &bogus;", "a\u00A0b \u00E9t\u00E9 \u2026 &bogus;"},
  };
  for (const Case& c : cases) {
    auto tree = read_enex(enex("<note><title>" + c.title + "</title></note>", doctype));
    ASSERT_TRUE(tree) << c.title << ": " << tree.error();
    EXPECT_EQ(only_note(*tree).title, c.want) << c.title;
  }
  // Without a document type, and with Evernote's own outside one (never loaded), too.
  for (std::string_view dt : {std::string_view(""),
                              std::string_view("<!DOCTYPE en-export SYSTEM \"http://xml.evernote.com/pub/evernote-export3.dtd\">\n")}) {
    // XML itself makes an undeclared name an error in a document without a document type, so the
    // first of these cases would fail if the parser's own rule decided.
    auto tree = read_enex(enex("<note><title>a&nbsp;b&amp;</title></note>", dt));
    ASSERT_TRUE(tree) << tree.error();
    EXPECT_EQ(only_note(*tree).title, "a\u00A0b&");
  }
  fs::remove(secret);
}

// The note written as one empty tag becomes no page, which is why two notes in the file give one.
// The br adds nothing to the title, and an empty data element leaves its resource without bytes,
// so it is dropped.
TEST(Enex, EmptyElementTagsArePassedOver) {
  auto tree = read_enex(enex("<note/><note><title>a<br/>b</title><resource><data/></resource></note>"));
  ASSERT_TRUE(tree) << tree.error();
  const PageSpec& page = only_note(*tree);
  EXPECT_EQ(page.title, "ab");
  EXPECT_TRUE(page.attachments.empty());
}

TEST(Enex, MalformedFilesFailWhole) {
  struct Case {
    std::string xml;
    std::string error;
  } cases[] = {
      {enex("<note><title>a</note>"), "line 2, column 59: mismatched tag"},
      {"<en-export><note><title>a</title></note>", "line 1, column 41: no element found"},
      {"", "line 1, column 1: no element found"},
      {enex("<note><title>&#0;</title></note>"), "line 2, column 56: reference to invalid character number"},
  };
  for (const Case& c : cases) {
    auto tree = read_enex(c.xml);
    ASSERT_FALSE(tree) << c.xml;
    EXPECT_EQ(tree.error(), c.error) << c.xml;
  }
  // A failed read is passed on in the reader's own words, with no line or column added.
  auto failing = [](char*, size_t) -> std::expected<size_t, std::string> {
    return std::unexpected(std::string("Input/output error"));
  };
  auto tree = enex_import_notebook(failing, "x", counting_ids(), 10);
  ASSERT_FALSE(tree);
  EXPECT_EQ(tree.error(), "Input/output error");
}

class EnexImportTest : public testing::RepoTest {
 protected:
  ParentRef root() { return ParentRef{ParentKind::Space, repo().personal_space}; }
};

std::vector<std::string> listing(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) out.push_back(e.path().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The broken file is reported with its path and does not stop the good one. The notebook is titled
// after the file name without its extension, which is recognised in capitals too.
TEST_F(EnexImportTest, ImportsAFileAsANotebookAndNothingElse) {
  fs::path in = dir_.path() / "in";
  fs::create_directories(in);
  fs::path secret = in / "secret.txt";
  std::ofstream(secret) << "SECRET";
  const std::string doctype =
      "<!DOCTYPE en-export [<!ENTITY ext SYSTEM \"" + secret.string() + "\">]>";
  // Big enough to take several reads.
  std::string filler(20000, 'x');
  std::ofstream(in / "My Notes.ENEX")
      << enex("<note><title>First &ext;</title><content><![CDATA[<en-note><p>" + filler +
                  "</p></en-note>]]></content><resource><data>YWJj</data></resource></note>"
                  "<note><title>Second</title></note>",
              doctype);
  std::ofstream(in / "broken.enex") << enex("<note><title>x</note>");
  const auto before = listing(dir_.path());
  ImportReport r = import_files_run(repo(), root(),
                                    {(in / "My Notes.ENEX").string(), (in / "broken.enex").string()});
  ASSERT_EQ(r.pages.size(), 1u);
  EXPECT_EQ(r.attachments, 1u);
  EXPECT_EQ(r.skipped, (std::vector<std::string>{(in / "broken.enex").string() +
                                                 ": line 2, column 59: mismatched tag"}));
  EXPECT_TRUE(r.warnings.empty());
  auto book = repo_page_tree(repo(), r.pages[0], true);
  ASSERT_TRUE(book);
  EXPECT_EQ(book->title, "My Notes");
  ASSERT_TRUE(book->icon);
  EXPECT_EQ(book->icon->text, "\U0001F4D2");
  ASSERT_EQ(book->children.size(), 2u);
  EXPECT_EQ(book->children[0].title, "First &ext;");
  EXPECT_EQ(book->children[1].title, "Second");
  ASSERT_EQ(book->children[0].attachments.size(), 1u);
  EXPECT_EQ(bytes_text(book->children[0].attachments[0].data), "abc");
  // The unreferenced resource's link follows an empty line.
  ASSERT_EQ(book->children[0].blocks.size(), 3u);
  EXPECT_EQ(plain_text(*book->children[0].blocks[0].text), filler);
  EXPECT_EQ(book->children[0].blocks[2].type, "file");
  // The input folder is as it was, and the account's temporary folder is empty.
  auto after = listing(dir_.path());
  // No path from before may be gone, and a new one must lie under the account folder.
  for (const std::string& p : before) EXPECT_NE(std::find(after.begin(), after.end(), p), after.end());
  for (const std::string& p : after) {
    if (std::find(before.begin(), before.end(), p) == before.end()) {
      EXPECT_TRUE(p.starts_with((dir_.path() / "acct").string())) << p;
    }
  }
  // The folder may not exist, and is_empty throws for a missing path, so existence is asked first.
  EXPECT_TRUE(!fs::exists(repo().tmp_dir) || fs::is_empty(repo().tmp_dir));
  std::string all;
  for (const PageSpec& p : book->children) all += p.title + blocks_text(p.blocks);
  EXPECT_EQ(all.find("SECRET"), std::string::npos);
}

// Notes are stored as they are read; a file that fails after some of them, by its markup or by
// a note that cannot be stored, still leaves nothing of itself, and the same import then works.
TEST_F(EnexImportTest, AFileFailingAfterItsFirstNotesLeavesNothing) {
  fs::path in = dir_.path() / "in";
  fs::create_directories(in);
  const std::string good =
      "<note><title>Uno</title><resource><data>YWJj</data></resource></note>"
      "<note><title>Dos</title></note>";
  std::ofstream(in / "late.enex") << enex(good + "<note><title>Tres</note>");
  std::ofstream(in / "taken.enex") << enex(good);
  // The index is made ready before its size is read, as that count is the yardstick for both
  // failures below.
  repo_ensure_page_index(repo());
  const size_t before = repo().page_index.by_id.size();
  ImportOptions o;
  ImportReport late = import_files_run(repo(), root(), {(in / "late.enex").string()}, o);
  EXPECT_TRUE(late.pages.empty());
  ASSERT_EQ(late.skipped.size(), 1u);
  EXPECT_TRUE(late.skipped[0].starts_with((in / "late.enex").string() + ": line "))
      << late.skipped[0];
  EXPECT_EQ(repo().page_index.by_id.size(), before);

  // The fourth id drawn (the second note's page) is one that exists already.
  PageSpec existing;
  existing.id = "existing";
  existing.title = "Existing";
  ASSERT_TRUE(repo_create_pages(repo(), root(), std::span<const PageSpec>(&existing, 1)));
  auto n = std::make_shared<int>(0);
  // The counter runs on as usual, but its fourth value is swapped for the taken id, so the clash
  // comes after the first note has been read and not at the start.
  o.tree.new_id = [n] { return ++*n == 4 ? std::string("existing") : "id" + std::to_string(*n); };
  ImportReport taken = import_files_run(repo(), root(), {(in / "taken.enex").string()}, o);
  EXPECT_TRUE(taken.pages.empty());
  EXPECT_EQ(taken.skipped,
            (std::vector<std::string>{(in / "taken.enex").string() + ": ya existe existing"}));
  EXPECT_EQ(repo().page_index.by_id.size(), before + 1);
  // id1 was handed out before the clash, so a page under it would be a leftover of the failed
  // import.
  EXPECT_FALSE(repo_page_tree(repo(), "id1", false));

  // An empty function takes the scripted ids away. The file is unchanged, so success here shows
  // that the failed run left nothing to block a second one.
  o.tree.new_id = {};
  ImportReport again = import_files_run(repo(), root(), {(in / "taken.enex").string()}, o);
  ASSERT_EQ(again.pages.size(), 1u) << (again.skipped.empty() ? "" : again.skipped[0]);
  EXPECT_EQ(again.attachments, 1u);
  auto book = repo_page_tree(repo(), again.pages[0], true);
  ASSERT_TRUE(book);
  ASSERT_EQ(book->children.size(), 2u);
  EXPECT_EQ(book->children[0].title, "Uno");
  EXPECT_EQ(book->children[1].title, "Dos");
  ASSERT_EQ(book->children[0].attachments.size(), 1u);
}

}  // namespace
}  // namespace vell
