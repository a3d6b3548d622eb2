/*
 * Tests the import from raw bytes up to stored pages. The first groups check text decoding, dates
 * and front matter; the next build an `ImportTree` from a `MemoryFileSet`, with no repository
 * involved. The `ImportRunTest` cases write real files and archives into the fixture's folder, run
 * `import_files_run` and read the stored pages back with `repo_page_tree`. Round trips export
 * those pages to an archive, import it again and compare the two by content, because ids differ
 * between runs. The helpers turn page trees into plain strings so that one comparison covers many
 * fields.
 */
#include "engine/io/import.hpp"

#include <gtest/gtest.h>
#include <zip.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "crdt/rich_text.hpp"
#include "engine/io/common.hpp"
#include "engine/io/csv.hpp"
#include "engine/io/database.hpp"
#include "engine/io/export_tree.hpp"
#include "engine/io/page_tree.hpp"
#include "engine/io/tree.hpp"
#include "engine/repo/index.hpp"
#include "engine/testing/repo_fixture.hpp"

namespace vell {
namespace {

namespace fs = std::filesystem;

// Parent folders are created first, so a test can name a deep path directly. Binary mode keeps CR
// LF and invalid bytes as given, and the temporary stream closes at the end of the statement, so
// the file is complete before the import reads it.
void write(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// Gives ids id1, id2 and so on, so that a build can be repeated exactly. The counter sits behind a
// shared pointer, so copies of the callback go on with one count, while each new context starts
// again at id1. The fixed zone keeps dates independent of the machine.
TreeImportContext counting_ids() {
  TreeImportContext ctx;
  auto n = std::make_shared<int>(0);
  ctx.new_id = [n] { return "id" + std::to_string(++*n); };
  ctx.zone = zone_by_name("Europe/Madrid");
  return ctx;
}

// Flattens the top-level blocks to "type:text|" pieces, so "# T" style structure and text are
// compared in one string. Marks, attributes and nested blocks do not appear; a block without text
// still leaves its type, as in "type:|".
std::string blocks_text(const PageSpec& p) {
  std::string out;
  for (const BlockSpec& b : p.blocks) {
    out += b.type + ":" + (b.text ? plain_text(*b.text) : std::string()) + "|";
  }
  return out;
}

TEST(TextDecoding, Encodings) {
  using namespace std::literals;
  // The first three cases are one text under three byte order marks. D83D DE00 is a surrogate pair
  // for U+1F600; a lone high surrogate becomes U+FFFD and the unit after it is still read, and an
  // odd last byte is dropped. Without a mark, bytes that are not UTF-8 are read as Windows-1252,
  // where 0x80 is the euro sign and the unassigned 0x81 becomes U+0081.
  struct Case {
    std::string_view bytes;
    std::string_view text;
  } cases[] = {
      {"\xEF\xBB\xBFh\xC3\xA9"sv, "h\u00E9"},
      {"\xFF\xFEh\x00\xE9\x00"sv, "h\u00E9"},
      {"\xFE\xFF\x00h\x00\xE9"sv, "h\u00E9"},
      {"\xFF\xFE\x3D\xD8\x00\xDE"sv, "\U0001F600"},
      {"\xFF\xFE\x3D\xD8h\x00"sv, "\uFFFDh"},
      {"\xFF\xFEh\x00x"sv, "h"},
      {"caf\xE9 \x80 \x81", "caf\u00E9 \u20AC \u0081"},
      {"plain", "plain"},
  };
  for (const Case& c : cases) EXPECT_EQ(decode_text_bytes(c.bytes), c.text);
}

TEST(CommonHelpers, TimesAndNames) {
  // The fraction is left out when the milliseconds are zero.
  EXPECT_EQ(format_epoch_ms_iso_utc(0), "1970-01-01T00:00:00Z");
  // Times before 1970 must round down, not toward zero: -1 ms is second -1 plus 999 ms, the last
  // moment of the previous day.
  EXPECT_EQ(format_epoch_ms_iso_utc(-1), "1969-12-31T23:59:59.999Z");
  EXPECT_EQ(format_epoch_ms_iso_utc(1700000000123), "2023-11-14T22:13:20.123Z");
  EXPECT_EQ(text_after_last_char("notes/2024/a.md", '/', ""), "a.md");
  EXPECT_EQ(text_after_last_char("archive", '.', ""), "");
  // The local form takes up to nine fraction digits here, but refuses hour 24, a point with no
  // digits after it, and a space in place of the T.
  EXPECT_TRUE(parse_local_datetime_iso("2024-03-05T07:08:09.123456789"));
  EXPECT_FALSE(parse_local_datetime_iso("2024-03-05T24:00"));
  EXPECT_FALSE(parse_local_datetime_iso("2024-03-05T07:08:09."));
  EXPECT_FALSE(parse_local_datetime_iso("2024-03-05 07:08"));
  auto z = parse_datetime_iso_offset("2024-03-05T07:08:09.5+05:30:15");
  // Stops the test here on failure, since the next line reads through the optional.
  ASSERT_TRUE(z);
  // The offset may carry seconds: 18000 + 1800 + 15 gives 19815.
  EXPECT_EQ(z->offset_seconds, 5 * 3600 + 30 * 60 + 15);
  // This parser demands an offset, written with a colon or as a capital Z; a missing one is an
  // error and not taken as UTC.
  EXPECT_FALSE(parse_datetime_iso_offset("2024-03-05T07:08:09"));
  EXPECT_FALSE(parse_datetime_iso_offset("2024-03-05T07:08+0100"));
  EXPECT_FALSE(parse_datetime_iso_offset("2024-03-05T07:08z"));
  // Zone-dependent: the skipped hour moves on, the repeated hour takes the earlier instant.
  const TimeZone* madrid = zone_by_name("Europe/Madrid");
  const TimeZone* ny = zone_by_name("America/New_York");
  ASSERT_TRUE(madrid && ny);
  // Madrid's clocks go from 02:00 to 03:00 on this night, so 02:30 does not exist. Read with the
  // offset before the change, +01:00, it is 01:30 UTC, which the clock shows as 03:30.
  EXPECT_EQ(front_matter_time("2024-03-31 02:30", madrid),
            front_matter_time("2024-03-31T01:30:00Z", madrid));
  // 02:30 comes twice on this night, at 00:30 UTC with +02:00 and at 01:30 UTC with +01:00; the
  // first one counts.
  EXPECT_EQ(front_matter_time("2024-10-27T02:30", madrid),
            front_matter_time("2024-10-27T00:30:00Z", madrid));
  // The same rule west of Greenwich: the first 01:30 still has the summer offset of four hours,
  // hence 05:30 UTC.
  EXPECT_EQ(front_matter_time("2024-11-03T01:30", ny), front_matter_time("2024-11-03T05:30:00Z", ny));
  // A date alone means midnight in the given zone, not midnight UTC.
  EXPECT_EQ(front_matter_time("2024-05-01", ny), front_matter_time("2024-05-01T04:00:00Z", ny));
  // A bad time spoils the whole value; it does not fall back to the date at midnight.
  EXPECT_FALSE(front_matter_time("2024-05-01 25:00", ny));
}

TEST(FrontMatter, Reading) {
  // An opening and a closing line with nothing between them still count as front matter: the map
  // is empty and both lines leave the body.
  auto [m1, b1] = parse_front_matter("---\n---\nText");
  EXPECT_TRUE(m1.empty());
  EXPECT_EQ(b1, "Text");
  // The closing line may be the last of the text, with no line break after it.
  auto [m2, b2] = parse_front_matter("---\ntitle: A\n---");
  EXPECT_EQ(m2["title"], "A");
  EXPECT_EQ(b2, "");
  // One blank line after the closing line belongs to the front matter and goes; further ones
  // belong to the body, so of two blank lines one remains.
  auto [m3, b3] = parse_front_matter("---\ntitle: A\n---\n\n\nText");
  EXPECT_EQ(b3, "\nText");
  // A space after the dashes means the line does not close the front matter, and so no keys are
  // read at all.
  auto [m4, b4] = parse_front_matter("---\ntitle: A\n--- \nText");
  EXPECT_TRUE(m4.empty());
  // Keys are stored in lower case, so `TITLE` is found as `title`. The value keeps its quotes in
  // the map until `front_matter_value` removes them and turns the doubled quote into one; a list
  // over several lines is joined with commas.
  auto [m5, b5] = parse_front_matter("---\nTITLE: 'it''s'\ntags:\n  - one\n  - two\n---\n");
  EXPECT_EQ(front_matter_value(m5["title"]), "it's");
  EXPECT_EQ(m5["tags"], "one, two");
  // A comma inside quotes does not split a tag, and a leading # is dropped whether it stands
  // outside the quotes or, as in the next check, inside them.
  EXPECT_EQ(front_matter_tags("[work, \"a, b\", #urgent]"),
            (std::vector<std::string>{"work", "a, b", "urgent"}));
  EXPECT_EQ(front_matter_tags("[\"#a\", b]"), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(front_matter_tags("[]").empty());
}

// One folder holds many cases at once: hidden files, a page with a folder of its own, names that
// differ only in Unicode form, a file over the size limit, a table and wiki links. The checks
// below address pages by position, so a change to the files or titles here shifts the indexes used
// further down.
TEST(PageTree, NotesFolder) {
  MemoryFileSet set;
  // None of these first three files may become a page: a dot folder, a dot file and the `__MACOSX`
  // folder that archives from that platform carry. The list of titles below shows that they are
  // gone.
  set.add(".obsidian/app.json", "{}");
  set.add("notes/.hidden.md", "x");
  set.add("__MACOSX/x.md", "x");
  // The front matter title wins over the file name, and the links cover three outcomes: a
  // percent-encoded page path, a picture, and a target that does not exist and so must lead to a
  // warning.
  set.add("Trip.md",
          "---\ntitle: \"Trip & plans\"\ntags: [travel, \"#2024\"]\ncreated: 2024-05-01T09:30:00Z\n"
          "icon: \"\xE2\x9C\x88\"\nreminder_done: yes\n---\n\nSee [day](Trip/Day%201.md) and "
          "![map](Trip/images/map.png) and [gone](nowhere.md).\r\n");
  set.add("Trip/Day 1.md", "# First day\n\nWalk.\n");
  set.add("Trip/images/map.png", "PNG");
  set.add("Trip/ticket.pdf", "PDF");
  // The same name spelled in two ways, e with a combining accent and the single letter é. The
  // bytes differ but the names are equal once normalized, so only one page may result.
  set.add("Cafe\xCC\x81.md", "decomposed");
  set.add("Caf\xC3\xA9.md", "composed");
  set.add("win.txt", "caf\xE9\nline");
  set.add("big.md", "![big](huge.bin)");
  // Twice the limit set below, so the file is refused with a warning and the page that embeds it
  // stays.
  set.add("huge.bin", std::string(1000, 'x'));
  set.add("table.csv", "a,b\n1,2\n");
  // Wiki targets match without regard to case, so `trip` finds Trip.md. The second link embeds a
  // file of another page's folder, and the third has no target and must stay as text.
  set.add("Wiki.md", "See [[trip|the trip]], ![[Trip/ticket.pdf]] and [[Nobody]].");
  TreeImportContext ctx = counting_ids();
  // Has to be set before the build, which takes the context with it.
  ctx.size_limit = 500;
  ImportTree tree = build_page_tree_from_files(set, ctx);
  std::vector<std::string> titles;
  for (const PageSpec& p : tree.pages) titles.push_back(p.title);
  // Pages come in title order without regard to case: as bytes, "Trip & plans" and "Wiki" would
  // stand before "big". The title sorted by is the final one from the front matter, not the file
  // name.
  EXPECT_EQ(titles,
            (std::vector<std::string>{"big", "Caf\u00E9", "table", "Trip & plans", "Wiki", "win"}));
  // The CSV file is a page holding its table, and a table for the database step.
  const PageSpec& table = tree.pages[2];
  ASSERT_EQ(table.blocks.size(), 1u);
  EXPECT_EQ(table.blocks[0].type, "table");
  // One child for the header row and one for the data row.
  EXPECT_EQ(table.blocks[0].kids.size(), 2u);
  ASSERT_EQ(tree.tables.size(), 1u);
  EXPECT_EQ(tree.tables[0].page_id, *table.id);
  EXPECT_EQ(tree.tables[0].file, "table.csv");
  // The header is row 0 here, so the first data cell row is row 1 and its second cell is "2".
  ASSERT_EQ(tree.tables[0].rows.size(), 2u);
  EXPECT_EQ(plain_text(tree.tables[0].rows[1][1]), "2");
  EXPECT_FALSE(tree.id_export);
  const PageSpec& trip = tree.pages[3];
  EXPECT_EQ(trip.tags, (std::vector<std::string>{"travel", "2024"}));
  EXPECT_EQ(trip.icon->text, "\xE2\x9C\x88");
  // 2024-05-01T09:30:00Z in milliseconds since 1970; the Z overrides the zone of the context.
  EXPECT_EQ(trip.created, 1714555800000);
  EXPECT_FALSE(trip.reminder_done);
  ASSERT_EQ(trip.children.size(), 1u);
  EXPECT_EQ(trip.children[0].title, "First day");
  // The first heading has become the title and is removed from the blocks; otherwise it would show
  // twice.
  EXPECT_EQ(blocks_text(trip.children[0]), "p:Walk.|");
  // Trip.md links map.png but not ticket.pdf; the latter is attached because it lies in the page's
  // own folder. The folder of pictures makes no subpage, hence the single child above.
  ASSERT_EQ(trip.attachments.size(), 2u);
  EXPECT_EQ(trip.attachments[0].name, "map.png");
  EXPECT_EQ(trip.attachments[1].name, "ticket.pdf");
  // Counts attachments per page, not distinct files: map.png and ticket.pdf on Trip, and
  // ticket.pdf once more on Wiki. The refused huge.bin adds nothing.
  EXPECT_EQ(tree.attachment_count, 3u);
  // A page file is UTF-8: an invalid byte is replaced, and the import says so.
  EXPECT_EQ(blocks_text(tree.pages[5]), "p:caf\uFFFD|p:line|");
  const PageSpec& wiki = tree.pages[4];
  ASSERT_EQ(wiki.attachments.size(), 1u);
  EXPECT_EQ(wiki.attachments[0].name, "ticket.pdf");
  ASSERT_FALSE(wiki.blocks.empty());
  bool linked = false;
  // The alias is the text of the link, while the target is stored as "page:" and the id of the
  // linked page, which survives a later change of title.
  for (const RichSegment& seg : *wiki.blocks[0].text) {
    auto link = seg.marks.find("link");
    if (seg.text == "the trip" && link != seg.marks.end()) {
      linked = link->second.str_or("") == "page:" + *trip.id;
    }
  }
  EXPECT_TRUE(linked) << blocks_text(wiki);
  EXPECT_NE(blocks_text(wiki).find("[[Nobody]]"), std::string::npos) << blocks_text(wiki);
  const std::vector<std::string> want_warnings{
      "Trip.md: link not found: nowhere.md",
      "big.md: huge.bin too large (1000 bytes)",
      "win.txt: not valid UTF-8, invalid bytes replaced with U+FFFD"};
  // Looks for each warning anywhere in the list, so the order of warnings is no part of the
  // contract tested here.
  for (const std::string& w : want_warnings) {
    EXPECT_NE(std::find(tree.warnings.begin(), tree.warnings.end(), w), tree.warnings.end()) << w;
  }
  // The composed and decomposed names are one file: the first in text order is kept.
  EXPECT_EQ(blocks_text(tree.pages[1]), "p:decomposed|");
}

// Beside a page this application exported, text, CSV and foreign Markdown files are the page's
// attachments, however they are linked; elsewhere they stay pages by their extension.
// Only CR LF becomes LF: a page reads as the same text written with LF, and an attachment
// keeps its bytes.
TEST(PageTree, CrLfBecomesLfAndAttachmentsKeepTheirBytes) {
  // Mixes CR LF with lone CRs, doubled CRs and LF CR, in the middle and at the end of the text.
  // Each text is imported twice, as it is and with the line ends already converted, and both must
  // give the same blocks.
  const std::string kCrLf[] = {"a\r\nb", "a\r\r\nb\rc", "\r\n\r\n# h\r\n\r\n- x\r\n", "a\r", "\r", "a\n\rb\r\n"};
  for (const std::string& text : kCrLf) {
    std::string lf;
    for (size_t k = 0; k < text.size(); ++k) {
      // Drops a CR just when an LF follows it directly, in one pass: "a\r\r\nb\rc" turns into
      // "a\r\nb\rc", with the first CR and the last one left alone.
      if (!(text[k] == '\r' && k + 1 < text.size() && text[k + 1] == '\n')) lf.push_back(text[k]);
    }
    // The length is given because the first byte is zero and would end the string at once. The CR
    // LF inside must reach the attachment unchanged, which catches a conversion applied to all
    // files instead of page text.
    std::string bytes("\0\xFF\r\nPNG", 7);
    MemoryFileSet a, b;
    a.add("p.md", text + "\n![i](i.png)");
    a.add("i.png", bytes);
    b.add("p.md", lf + "\n![i](i.png)");
    b.add("i.png", bytes);
    ImportTree ta = build_page_tree_from_files(a, counting_ids());
    ImportTree tb = build_page_tree_from_files(b, counting_ids());
    ASSERT_EQ(ta.pages.size(), 1u);
    ASSERT_EQ(tb.pages.size(), 1u);
    EXPECT_EQ(blocks_text(ta.pages[0]), blocks_text(tb.pages[0])) << text;
    ASSERT_EQ(ta.pages[0].attachments.size(), 1u);
    EXPECT_EQ(ta.pages[0].attachments[0].data, std::vector<uint8_t>(bytes.begin(), bytes.end()));
  }
}

TEST(PageTree, FilesBesideAnExportedPageAreItsAttachments) {
  // The `vellnote` key is what marks a page as exported by this application. The last case has the
  // same links and files without the key, and there they become pages and a table instead of
  // attachments.
  const std::string ours = "---\ntitle: \"P\"\nvellnote: 2\n---\n\n";
  // A Markdown file beside the page needs the key too in order to be a subpage; readme.md below
  // lacks it and is attached.
  const std::string kid = "---\ntitle: \"Kid\"\nvellnote: 2\n---\n\nbelow\n";
  const std::string linked = "[notes.txt](P/notes.txt)\n\n[data.csv](P/data.csv)\n";
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> files;
    std::string want;  // attachments | subpages | tables | block kinds
  };
  const Case kCases[] = {
      {"linked text and table files",
       {{"P.md", ours + linked}, {"P/notes.txt", "n"}, {"P/data.csv", "a,b\n1,2\n"}},
       "notes.txt data.csv | | 0 | file file"},
      {"unlinked ones, and Markdown without the export's key",
       {{"P.md", ours}, {"P/log.txt", "l"}, {"P/readme.md", "# Read me\n"}, {"P/sheet.csv", "x\n"}},
       "log.txt readme.md sheet.csv | | 0 |"},
      {"subpages stay pages; a table named like one is an attachment",
       {{"P.md", ours}, {"P/Kid.md", kid}, {"P/Kid.csv", "a\n"}, {"P/Kid.txt", "t"}},
       "Kid.csv Kid.txt | Kid | 0 |"},
      {"a Markdown file with a folder of its own is a page",
       {{"P.md", ours}, {"P/Doc.md", "# Doc\n"}, {"P/Doc/pic.png", "PNG"}},
       " | Doc | 0 |"},
      {"files deeper down are not the page's",
       {{"P.md", ours}, {"P/images/x.md", "# X\n"}},
       " | X | 0 |"},
      {"another app's page keeps the rule by extension",
       {{"P.md", "# P\n\n" + linked}, {"P/notes.txt", "n"}, {"P/data.csv", "a,b\n1,2\n"}},
       " | notes data | 1 | child_page child_page"},
  };
  for (const Case& c : kCases) {
    MemoryFileSet set;
    for (const auto& [name, bytes] : c.files) set.add(name, bytes);
    ImportTree tree = build_page_tree_from_files(set, counting_ids());
    // Whatever lies in the folder P must end up under the page P: a second top page would mean a
    // file lost its owner.
    ASSERT_EQ(tree.pages.size(), 1u) << c.name;
    const PageSpec& p = tree.pages[0];
    // Builds the line that `want` describes. For the first case the attachments give "notes.txt
    // data.csv", no subpage and no table follow, and the two blocks add "file file", which makes
    // "notes.txt data.csv | | 0 | file file".
    std::string got;
    for (const PageSpecAttachment& a : p.attachments) got += (got.empty() ? "" : " ") + a.name;
    got += " |";
    for (const PageSpec& k : p.children) got += " " + k.title;
    got += " | " + std::to_string(tree.tables.size()) + " |";
    for (const BlockSpec& b : p.blocks) got += " " + b.type;
    EXPECT_EQ(got, c.want) << c.name;
    // Holds for these cases because no subpage has subpages of its own; a file deeper down, such
    // as images/x.md, hangs directly under P.
    EXPECT_EQ(tree.page_count, 1 + p.children.size()) << c.name;
    // Includes the attachments of the subpages, as pic.png belongs to Doc and not to P, yet the
    // total of the tree must count it.
    size_t attachments = p.attachments.size();
    for (const PageSpec& k : p.children) attachments += k.attachments.size();
    EXPECT_EQ(tree.attachment_count, attachments) << c.name;
  }
}

// Runs imports against the repository of the fixture, with new pages going to the top of the
// personal space. The options fix the time zone and leave the ids to the default source, except
// where a test replaces it.
class ImportRunTest : public testing::RepoTest {
 protected:
  ParentRef root() { return ParentRef{ParentKind::Space, repo().personal_space}; }
  ImportOptions options() {
    ImportOptions o;
    o.tree.zone = zone_by_name("Europe/Madrid");
    return o;
  }
};

// One call with seven paths of different kinds shows that each path is handled by itself: a
// missing or unusable one lands in `skipped` and the others are still imported, in the order
// given.
TEST_F(ImportRunTest, PathsOfEveryKind) {
  fs::path in = dir_.path() / "in";
  write(in / "folder" / "A.md", "# Alpha\n\nText");
  // Extensions are matched without regard to case, here and for t.Csv. The byte E9 is not valid
  // UTF-8, so this file also tests the decoding of HTML.
  write(in / "page.HTM", "<h1>T</h1><p>caf\xE9</p>");
  write(in / "loose.md", "![p](pic.png)");
  write(in / "pic.png", "PNG");
  write(in / "lonely.jpg", "JPG");
  write(in / "t.Csv", "a\n1\n");
  write(dir_.path() / "private.md", "secret");
  // The link lies inside the imported folder but points outside it. Following it would bring in a
  // file the user did not choose, so the import has to leave it out and say so.
  fs::create_symlink(dir_.path() / "private.md", in / "folder" / "out.md");
  // pic.png is given as a path of its own and also linked from loose.md; it becomes an attachment
  // there and is not reported as skipped. No given page uses lonely.jpg, so that one is.
  std::vector<std::string> paths{(in / "folder").string(), (in / "page.HTM").string(),
                                 (in / "missing.md").string(), (in / "t.Csv").string(),
                                 (in / "loose.md").string(), (in / "pic.png").string(),
                                 (in / "lonely.jpg").string()};
  ImportReport r = import_files_run(repo(), root(), paths, options());
  // The positions used below follow the paths: the folder, the HTML page, the table, then
  // loose.md. The missing file takes no place.
  ASSERT_EQ(r.pages.size(), 4u);
  EXPECT_EQ(r.databases, 1u);
  EXPECT_EQ(r.skipped, (std::vector<std::string>{(in / "missing.md").string(),
                                                 (in / "lonely.jpg").string()}));
  auto table = repo_page_tree(repo(), r.pages[2], false);
  ASSERT_TRUE(table);
  EXPECT_EQ(table->title, "t");
  EXPECT_EQ(r.attachments, 1u);
  EXPECT_EQ(r.warnings, (std::vector<std::string>{"out.md: symbolic link out of the folder, skipped"}));
  auto html = repo_page_tree(repo(), r.pages[1], false);
  ASSERT_TRUE(html);
  // The title comes from the file name; the heading stays in the page as the first of its two
  // blocks.
  EXPECT_EQ(html->title, "page");
  ASSERT_EQ(html->blocks.size(), 2u);
  EXPECT_EQ(plain_text(*html->blocks[1].text), "caf\u00E9");  // Windows-1252, not U+FFFD
  auto loose = repo_page_tree(repo(), r.pages[3], false);
  ASSERT_TRUE(loose);
  ASSERT_EQ(loose->attachments.size(), 1u);
  EXPECT_EQ(loose->attachments[0].name, "pic.png");
  EXPECT_EQ(import_report_json(r).as_object()->size(), 5u);
}

// Entries of an archive are unpacked below the repository's temporary folder, so the test checks
// both that nothing is written elsewhere and that the folder is empty afterwards.
TEST_F(ImportRunTest, ZipArchiveAndItsTemporaryFolder) {
  fs::path z = dir_.path() / "x.zip";
  int err = 0;
  zip_t* za = zip_open(z.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_NE(za, nullptr);
  // Must outlive `zip_close`: the zero passed to `zip_source_buffer` leaves ownership here, and
  // libzip reads the bytes when the archive is closed.
  std::string page = "# Zipped\n\n[up](../escape.md)";
  zip_file_add(za, "notes/z.md", zip_source_buffer(za, page.data(), page.size(), 0), 0);
  // The name climbs out of the folder the archive is unpacked into. Its page must neither be
  // imported, which the single result shows, nor appear on disk.
  zip_file_add(za, "../evil.md", zip_source_buffer(za, page.data(), page.size(), 0), 0);
  ASSERT_EQ(zip_close(za), 0);
  ImportReport r = import_files_run(repo(), root(), {z.string()}, options());
  ASSERT_EQ(r.pages.size(), 1u) << (r.skipped.empty() ? "" : r.skipped[0]);
  auto top = repo_page_tree(repo(), r.pages[0], true);
  ASSERT_TRUE(top);
  // The folder notes has no page file of its own, so it becomes a page itself and carries z.md as
  // its child.
  EXPECT_EQ(top->title, "notes");
  ASSERT_EQ(top->children.size(), 1u);
  EXPECT_EQ(top->children[0].title, "Zipped");
  EXPECT_FALSE(fs::exists(dir_.path() / "evil.md"));
  EXPECT_TRUE(!fs::exists(repo().tmp_dir) || fs::is_empty(repo().tmp_dir));

  // A file that is no archive is reported as a skipped path with the reason after it, and the call
  // still returns a report.
  fs::path bad = dir_.path() / "bad.zip";
  write(bad, "PK nothing");
  ImportReport rb = import_files_run(repo(), root(), {bad.string()}, options());
  ASSERT_EQ(rb.skipped.size(), 1u);
  EXPECT_TRUE(rb.skipped[0].starts_with(bad.string() + ": zip: ")) << rb.skipped[0];
}

TEST_F(ImportRunTest, AFailedPathLeavesNothingBehind) {
  // The second page takes an id that already exists: creating the tree fails part-way.
  std::string taken = make_page("Existing");
  fs::path folder = dir_.path() / "tree";
  write(folder / "a.md", "a");
  write(folder / "b.md", "b");
  ImportOptions o = options();
  auto n = std::make_shared<int>(0);
  // The first call gives fresh-1, the second an id already in use. The folder therefore fails
  // after at least one page was prepared, the state from which the import has to clean up.
  o.tree.new_id = [n, taken] {
    ++*n;
    return *n == 2 ? taken : "fresh-" + std::to_string(*n);
  };
  // The index has to be loaded before its size is read, or the count would not be comparable with
  // the one after the import.
  repo_ensure_page_index(repo());
  const size_t before = repo().page_index.by_id.size();
  ImportReport r = import_files_run(repo(), root(), {folder.string()}, o);
  EXPECT_TRUE(r.pages.empty());
  ASSERT_EQ(r.skipped.size(), 1u);
  EXPECT_TRUE(r.skipped[0].starts_with(folder.string() + ": ")) << r.skipped[0];
  // An unchanged count means that the page made before the failure is gone as well.
  EXPECT_EQ(repo().page_index.by_id.size(), before);
  // Cleaning up must not go by id alone: the page that already owned the id was not made by this
  // import and has to survive.
  EXPECT_TRUE(repo_page_tree(repo(), taken, false));
}

// Sends a page with front matter, a subpage and a picture through import, export and a second
// import. The second set of pages lives beside the first in the same repository under ids of its
// own, so fields are compared one by one and ids are left out.
TEST_F(ImportRunTest, RoundTripThroughAnArchive) {
  fs::path in = dir_.path() / "src";
  write(in / "Home.md", "---\ntitle: Home\ntags: [a]\ncreated: 2024-01-02T03:04:05Z\n---\n\n"
                        "Go to [Child](Home/Child.md).\n\n![pic](Home/pic.png)\n");
  write(in / "Home" / "Child.md", "# Child\n\nBody *em*\n");
  write(in / "Home" / "pic.png", "PNGDATA");
  ImportReport first = import_files_run(repo(), root(), {in.string()}, options());
  ASSERT_EQ(first.pages.size(), 1u) << (first.skipped.empty() ? "" : first.skipped[0]);
  fs::path archive = dir_.path() / "out.zip";
  auto counts = export_pages_tree(repo(), first.pages, true, archive);
  ASSERT_TRUE(counts) << counts.error();
  // Home and Child: the export counts subpages too, although just one page was asked for.
  EXPECT_EQ(counts->pages, 2);
  ImportReport second = import_files_run(repo(), root(), {archive.string()}, options());
  ASSERT_EQ(second.pages.size(), 1u) << (second.skipped.empty() ? "" : second.skipped[0]);
  auto a = repo_page_tree(repo(), first.pages[0], true);
  auto b = repo_page_tree(repo(), second.pages[0], true);
  ASSERT_TRUE(a && b);
  const PageSpec& ha = *a;
  const PageSpec& hb = *b;
  ASSERT_EQ(ha.attachments.size(), 1u);
  EXPECT_EQ(ha.title, hb.title);
  EXPECT_EQ(ha.tags, hb.tags);
  EXPECT_EQ(ha.created, hb.created);
  ASSERT_EQ(hb.attachments.size(), 1u);
  // Compares the bytes, not the name alone, so a picture damaged by packing or by a text
  // conversion would be noticed.
  EXPECT_EQ(hb.attachments[0].data, ha.attachments[0].data);
  ASSERT_EQ(hb.children.size(), 1u);
  EXPECT_EQ(hb.children[0].title, "Child");
  EXPECT_EQ(blocks_text(hb.children[0]), blocks_text(ha.children[0]));
  EXPECT_EQ(hb.blocks.size(), ha.blocks.size());
}


// ---- Material nobody here wrote --------------------------------------------------------------
// A vault keeping its pictures in folders of their own, wiki links of every form, links inside
// code, hostile CSV headers and nested archives, and files that are not UTF-8.

// A text with its links: "[text](target)" for a linked run, the text alone otherwise.
std::string linked_text(const RichText& text) {
  std::string out;
  for (const RichSegment& seg : text) {
    // Other marks, such as bold or code, leave no trace in the result; a caller that cares about
    // them has to look at the segments.
    auto link = seg.marks.find("link");
    if (link == seg.marks.end()) {
      out += seg.text;
    } else {
      out += "[" + seg.text + "](" + std::string(link->second.str_or("")) + ")";
    }
  }
  return out;
}

const PageSpec* find_page(const std::vector<PageSpec>& pages, std::string_view title) {
  // Depth first, a page before its children, so with equal titles the first in tree order is
  // returned. The pointer leads into the given vector: the tree has to stay alive and unchanged
  // while it is used, and a title not found gives null.
  for (const PageSpec& p : pages) {
    if (p.title == title) return &p;
    if (const PageSpec* kid = find_page(p.children, title)) return kid;
  }
  return nullptr;
}

bool has(const std::vector<std::string>& list, std::string_view text) {
  // Compares whole entries, so a warning has to match to the last character and not just contain
  // the text.
  return std::find(list.begin(), list.end(), text) != list.end();
}

std::vector<std::string> attachment_names(const PageSpec& p) {
  std::vector<std::string> out;
  for (const PageSpecAttachment& a : p.attachments) out.push_back(a.name);
  return out;
}

TEST(VaultImport, AttachmentsInTheirOwnFolderAreFoundByName) {
  MemoryFileSet set;
  // Names my chart.png twice, once percent-encoded and once as a wiki link; both have to lead to
  // the same attachment. None of the files lies beside the page, so they can be found by name
  // alone.
  set.add("Notes/Page.md",
          "![[diagram.png]]\n\n![chart](my%20chart.png)\n\n![[my chart.png]]\n\n"
          "![[twice.png]]\n\n[doc](report.pdf)\n");
  set.add("attachments/diagram.png", "PNG1");
  set.add("attachments/my chart.png", "PNG2");
  set.add("files/report.pdf", "PDF");
  // Two files of one name in different folders. Choosing either would be a guess, so the link
  // counts as not found.
  set.add("a/twice.png", "A");
  set.add("b/twice.png", "B");
  ImportTree tree = build_page_tree_from_files(set, counting_ids());
  const PageSpec* page = find_page(tree.pages, "Page");
  ASSERT_NE(page, nullptr);
  // One attachment per file, however often it is embedded; a name two files share is none.
  ASSERT_EQ(attachment_names(*page),
            (std::vector<std::string>{"diagram.png", "my chart.png", "report.pdf"}));
  EXPECT_EQ(page->attachments[1].data, (std::vector<uint8_t>{'P', 'N', 'G', '2'}));
  EXPECT_TRUE(has(tree.warnings, "Notes/Page.md: link not found: twice.png"))
      << ::testing::PrintToString(tree.warnings);
  EXPECT_EQ(tree.attachment_count, 3u);

  // The outside service's exports link by path only: a bare name there is not looked for.
  MemoryFileSet outside;
  // Names ending in 32 hexadecimal digits make the set an id export. The digits are cut from the
  // title, which is why the page is found as "Page" below, but the warning keeps the full file
  // name.
  outside.add("Page 0123456789abcdef0123456789abcdef.md", "![x](pic.png)\n");
  outside.add("Other 00000000000000000000000000000001.md", "other\n");
  outside.add("assets/pic.png", "PNG");
  ImportTree exported = build_page_tree_from_files(outside, counting_ids());
  ASSERT_TRUE(exported.id_export);
  const PageSpec* linking = find_page(exported.pages, "Page");
  ASSERT_NE(linking, nullptr);
  EXPECT_TRUE(linking->attachments.empty());
  EXPECT_TRUE(has(exported.warnings,
                  "Page 0123456789abcdef0123456789abcdef.md: link not found: pic.png"))
      << ::testing::PrintToString(exported.warnings);
}

// Every case puts one link into Home.md, builds the whole tree and compares the paragraph with its
// links written out. Headings after # are dropped from the target and from the text shown, unless
// an alias replaces that text.
TEST(VaultImport, WikiLinksWithHeadingsAndFolders) {
  MemoryFileSet set;
  set.add("Topics/Page.md", "# Page\n\n## Heading\n");
  set.add("Other/Deep/Page.md", "# Deep page\n");
  set.add("Home.md", "start\n");
  // Built once to learn the ids. They hold for the later trees because each build has a fresh
  // counter and the same file names, so pages receive their ids in the same order.
  const ImportTree base = build_page_tree_from_files(set, counting_ids());
  // The two files named Page differ in title, since the deeper one is called "Deep page" by its
  // heading; this is how the test tells them apart.
  const std::string topics = *find_page(base.pages, "Page")->id;
  const std::string deep = *find_page(base.pages, "Deep page")->id;
  struct Case {
    std::string link;
    std::string want;
  };
  const Case kCases[] = {
      // Two files are named Page: a bare name takes the first, a folder tells them apart.
      {"[[Page#Heading]]", "[Page](page:" + deep + ")"},
      {"[[Page#Heading|see]]", "[see](page:" + deep + ")"},
      {"[[page.md]]", "[page.md](page:" + deep + ")"},
      {"[[Topics/Page]]", "[Topics/Page](page:" + topics + ")"},
      {"[[/topics/page.md#Heading]]", "[/topics/page.md](page:" + topics + ")"},
      {"[[deep/page.md#x]]", "[deep/page.md](page:" + deep + ")"},
      {"[[Other/Deep/Page|there]]", "[there](page:" + deep + ")"},
      // A heading of the page itself: its text, plain, Markdown in it kept as written.
      {"[[#Heading]]", "Heading"},
      {"[[#Heading|up there]]", "up there"},
      {"[[#a *b*]]", "a *b*"},
      // Unmatched links stay as written.
      {"[[Nowhere#x]]", "[[Nowhere#x]]"},
      {"[[Missing/Page]]", "[[Missing/Page]]"},
  };
  for (const Case& c : kCases) {
    // Works on a copy so that one case cannot influence the next. The new Home.md takes the place
    // of the earlier one, which keeps the set of names, and so the ids, the same.
    MemoryFileSet with = set;
    with.add("Home.md", "x " + c.link + " y\n");
    ImportTree tree = build_page_tree_from_files(with, counting_ids());
    const PageSpec* home = find_page(tree.pages, "Home");
    ASSERT_NE(home, nullptr);
    // One block per case, so a link that broke the paragraph apart would fail here before the text
    // is compared.
    ASSERT_EQ(home->blocks.size(), 1u) << c.link;
    EXPECT_EQ(linked_text(*home->blocks[0].text), "x " + c.want + " y") << c.link;
  }
}

TEST(VaultImport, LinksInsideCodeStayAsWritten) {
  // All forms that would be converted in normal text, gathered in one string, so that any single
  // one changed inside code makes the comparison fail.
  const std::string forms =
      "[[Other]] [[Other|shown]] [[Other#h]] [[#h]] ![[pic.png]] [md](Other.md) ![](pic.png)";
  MemoryFileSet set;
  set.add("Other.md", "other\n");
  set.add("attachments/pic.png", "PNG");
  // Puts the string into four kinds of code: a fence of backticks, a fence of tildes, an indented
  // block after a paragraph, and a code span inside a list item. The last one is followed by a
  // real link, which must still be converted on the same line.
  set.add("Page.md", "```\n" + forms + "\n```\n\n~~~~md\n" + forms + "\n~~~~\n\npara\n\n    " +
                         forms + "\n\n- item\n\n  `" + forms + "` and [[Other]]\n");
  ImportTree tree = build_page_tree_from_files(set, counting_ids());
  const PageSpec* page = find_page(tree.pages, "Page");
  ASSERT_NE(page, nullptr);
  const std::string other = *find_page(tree.pages, "Other")->id;
  std::vector<std::string> code;
  std::string item;
  for (const BlockSpec& b : page->blocks) {
    if (b.type == "code") code.push_back(plain_text(*b.text));
    if (b.type == "bullet") item = linked_text(*b.text);
    // The second paragraph of the list item can be a child of the bullet, so the text of nested
    // blocks is collected as well.
    for (const BlockSpec& k : b.kids) {
      if (k.text) item += "|" + linked_text(*k.text);
    }
  }
  EXPECT_EQ(code, (std::vector<std::string>{forms, forms, forms}));
  EXPECT_NE(item.find(forms + " and [Other](page:" + other + ")"), std::string::npos) << item;
  // Only code names the picture: it is left out, and the import says so.
  EXPECT_TRUE(page->attachments.empty());
  // The whole list is compared: links inside code must not give "link not found" warnings either,
  // and the unused picture gives exactly one.
  EXPECT_EQ(tree.warnings,
            (std::vector<std::string>{"attachments/pic.png: linked from no page, not imported"}));
}

TEST(VaultImport, RepeatedHeaderNamesAreNumberedInOnePass) {
  std::unordered_set<std::string> used;
  // The third name, "a", finds "a (2)" taken by a real header and gets 3. "A" differs from "a" in
  // case alone and counts as a repeat, so it goes on with 4, and the last "a" gets 5. Numbering
  // continues for each name instead of starting over.
  EXPECT_EQ(table_column_names({"a", "a (2)", "a", "A", "b", "a"}, 0, used),
            (std::vector<std::string>{"a", "a (2)", "a (3)", "A (4)", "b", "a (5)"}));
  // Before, each repeat tried every number below its own: this took minutes.
  used.clear();
  const std::vector<std::string> same(100'000, "x");
  const std::vector<std::string> names = table_column_names(same, 0, used);
  ASSERT_EQ(names.size(), same.size());
  // The first column keeps the plain name and the nth one gets the number n, so the last of
  // 100,000 ends in that number.
  EXPECT_EQ(names.back(), "x (100000)");
  EXPECT_EQ(used.size(), same.size());
}

TEST(VaultImport, EveryNewIdOfATableIsItsOwn) {
  // A source that repeats itself, as random short ids sometimes do.
  TableImportOptions o;
  auto n = std::make_shared<int>(0);
  // Yields p1, p2, p0 and then p1 again. Five columns need more ids than these three, so drawing
  // again cannot be enough and the import has to make ids distinct in some other way.
  o.new_prop_id = [n] { return "p" + std::to_string(++*n % 3); };
  // The same id for every row, while the table has six rows.
  o.new_page_id = [] { return std::string("row"); };
  std::string csv = "Name,A,B,C,D,E\n";
  for (int r = 0; r < 6; ++r) csv += "r" + std::to_string(r) + ",x" + std::to_string(r % 2) + ",1,y,z,w\n";
  CsvTable t = csv_table_from_text(csv, "db", ImportTargetNew{}, o);
  // Starts with "title", so a column that took this id would be noticed as a duplicate.
  std::set<std::string> ids{"title"};
  size_t drawn = 1;
  for (const PropDef& p : t.table.props) {
    ids.insert(p.id);
    ++drawn;
    for (const SelectOption& opt : p.options) {
      ids.insert(opt.id);
      ++drawn;
    }
  }
  EXPECT_EQ(t.table.props.size(), 5u);
  // `drawn` counts each id of a property or option as it is met, the set keeps distinct ones;
  // equal sizes mean that no id occurs twice, also not between a property and an option.
  EXPECT_EQ(ids.size(), drawn);
  std::set<std::string> rows;
  for (const ImportedRow& r : t.table.rows) rows.insert(r.page_id);
  EXPECT_EQ(rows.size(), t.table.rows.size());
}

void write_zip(const fs::path& path, const std::vector<std::pair<std::string, std::string>>& files,
               bool store = false) {
  // Writes all files into a new archive, replacing one already at that path. The bytes are not
  // copied, so `files` has to live until `zip_close` returns, as libzip reads them there. The
  // helper returns nothing because the ASSERT macros need a void function.
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_NE(za, nullptr);
  for (const auto& [name, bytes] : files) {
    zip_source_t* src = zip_source_buffer(za, bytes.data(), bytes.size(), 0);
    zip_int64_t i = zip_file_add(za, name.c_str(), src, ZIP_FL_ENC_RAW);
    ASSERT_GE(i, 0) << name;
    // Stored entries keep their zeros as they are, so an archive around this one can still
    // compress them strongly.
    if (store) zip_set_file_compression(za, static_cast<zip_uint64_t>(i), ZIP_CM_STORE, 0);
  }
  ASSERT_EQ(zip_close(za), 0);
}

std::string read_all(const fs::path& p) {
  // Takes the whole file into memory, which lets callers write a new archive to the path they have
  // just read.
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST_F(ImportRunTest, NestedArchivesUnpackWithinABudget) {
  // Archives of stored zeros, deflated once more: a few hundred kilobytes that unpack to
  // 256 MB of nested archives.
  const fs::path scratch = dir_.path() / "scratch.zip";
  // 2 << 20 is 2097152 bytes, so each stored leaf is about 2 MB in itself.
  write_zip(scratch, {{"zeros.bin", std::string(2 << 20, '\0')}}, /*store=*/true);
  const std::string leaf = read_all(scratch);
  std::vector<std::pair<std::string, std::string>> leaves;
  for (int i = 0; i < 16; ++i) leaves.emplace_back("l" + std::to_string(i) + ".zip", leaf);
  // Sixteen leaves make about 32 MB, and compression shrinks them to a small archive; eight of
  // these give the 256 MB. The scratch file can be overwritten because the leaf is already in
  // memory.
  write_zip(scratch, leaves);
  const std::string middle = read_all(scratch);
  std::vector<std::pair<std::string, std::string>> middles;
  for (int i = 0; i < 8; ++i) middles.emplace_back("m" + std::to_string(i) + ".zip", middle);
  const fs::path bomb = dir_.path() / "bomb.zip";
  write_zip(bomb, middles);
  ImportReport r = import_files_run(repo(), root(), {bomb.string()}, options());
  EXPECT_TRUE(r.pages.empty());
  // Going over the budget fails the whole path instead of importing what had been unpacked so far.
  ASSERT_EQ(r.skipped.size(), 1u);
  // 67108864 is 64 MiB, a quarter of what this archive would unpack to.
  EXPECT_NE(r.skipped[0].find("unpack to more than 67108864 bytes"), std::string::npos)
      << r.skipped[0];
  EXPECT_TRUE(!fs::exists(repo().tmp_dir) || fs::is_empty(repo().tmp_dir));

  // Archives inside archives five deep: the levels beyond three are named, not dropped unseen.
  const fs::path chain = dir_.path() / "chain.zip";
  write_zip(chain, {{"page.md", "# Deepest\n"}});
  for (int level = 0; level < 5; ++level) {
    // Has to be read before `write_zip` replaces the file it comes from.
    std::string inner = read_all(chain);
    write_zip(chain, {{"level" + std::to_string(level) + ".zip", inner}});
  }
  ImportReport deep = import_files_run(repo(), root(), {chain.string()}, options());
  EXPECT_TRUE(deep.skipped.empty()) << ::testing::PrintToString(deep.skipped);
  // The last pass wraps level3.zip in level4.zip, so from outside the order is level4, level3,
  // level2, level1. Three levels are opened and level1.zip is the fourth, so the page at the
  // bottom is not reached. The path itself still counts as imported, with a warning.
  EXPECT_TRUE(has(deep.warnings, "level1.zip: archive nested more than 3 deep, not unpacked"))
      << ::testing::PrintToString(deep.warnings);
}

TEST_F(ImportRunTest, TooManyColumnsIsAClearError) {
  std::string header = "Name";
  // Name and 19999 numbered columns make 20000, above the limit of 16384.
  for (int c = 1; c < 20'000; ++c) header += ",c" + std::to_string(c);
  const fs::path csv = dir_.path() / "wide.csv";
  write(csv, header + "\n");
  ImportReport r = import_files_run(repo(), root(), {csv.string()}, options());
  EXPECT_TRUE(r.pages.empty());
  // Given as a path of its own, the table is the whole import, so its failure is reported under
  // `skipped` with the full path.
  EXPECT_EQ(r.skipped, (std::vector<std::string>{
                           csv.string() + ": 20000 columns, more than the 16384 a table may have"}));

  // Inside a set of files the same table must not stop the rest: the tree is still returned,
  // without the table and with a warning that names the file relative to the set.
  MemoryFileSet set;
  set.add("Wide.csv", header + "\n");
  ImportTree tree = build_page_tree_from_files(set, counting_ids());
  EXPECT_TRUE(tree.tables.empty());
  EXPECT_TRUE(has(tree.warnings,
                  "Wide.csv: 20000 columns, more than the 16384 a table may have; table left out"))
      << ::testing::PrintToString(tree.warnings);
}

// The same invalid byte is treated in two ways depending on the kind of file. The warning for the
// CSV file carries its full path, the one for the page its file name.
TEST_F(ImportRunTest, InvalidUtf8IsReadWithAWarning) {
  const fs::path csv = dir_.path() / "latin.csv";
  write(csv, "Name\ncaf\xE9\n");
  const fs::path md = dir_.path() / "note.md";
  write(md, "caf\xE9 au lait\n");
  ImportReport r = import_files_run(repo(), root(), {csv.string(), md.string()}, options());
  ASSERT_EQ(r.pages.size(), 2u) << ::testing::PrintToString(r.skipped);
  // A CSV file that is not UTF-8 is a Windows-1252 one; a page file gets U+FFFD.
  EXPECT_TRUE(has(r.warnings, csv.string() + ": not valid UTF-8, read as Windows-1252"))
      << ::testing::PrintToString(r.warnings);
  EXPECT_TRUE(has(r.warnings, "note.md: not valid UTF-8, invalid bytes replaced with U+FFFD"))
      << ::testing::PrintToString(r.warnings);
  auto note = repo_page_tree(repo(), r.pages[1], false);
  ASSERT_TRUE(note && !note->blocks.empty());
  EXPECT_EQ(plain_text(*note->blocks[0].text), "caf\uFFFD au lait");
}

// A page tree as text: titles, blocks with their links (page ids as the linked page's title,
// attachment ids as the file's name), attachments with their bytes, children in order.
void describe(const PageSpec& p, const std::map<std::string, std::string>& titles,
              std::string& out, int depth = 0) {
  // Attachment ids are gathered for this page alone; each child builds its own map in the
  // recursive call.
  std::map<std::string, std::string> atts;
  for (const PageSpecAttachment& a : p.attachments) atts[a.id] = a.name;
  // Replaces ids by names, as the ids differ between two imports of the same vault. The search
  // starts again from the front after each replacement, which relies on titles and file names not
  // containing the id they stand for.
  auto named = [&](std::string text) {
    for (const auto& [id, title] : titles) {
      for (size_t at = text.find(id); at != std::string::npos; at = text.find(id)) {
        text.replace(at, id.size(), "<" + title + ">");
      }
    }
    for (const auto& [id, name] : atts) {
      for (size_t at = text.find(id); at != std::string::npos; at = text.find(id)) {
        text.replace(at, id.size(), "<" + name + ">");
      }
    }
    return text;
  };
  out += std::string(depth * 2, ' ') + p.title + "\n";
  for (const BlockSpec& b : p.blocks) {
    std::string line = b.type + ": " + (b.text ? linked_text(*b.text) : std::string());
    // The attribute ties a block to its attachment. With the id shown as a file name, a picture
    // block that pointed to the wrong file would change the text.
    if (auto att = b.attrs.find("att"); att != b.attrs.end()) line += " att=" + std::string(att->second.str_or(""));
    out += std::string(depth * 2 + 1, ' ') + named(line) + "\n";
  }
  std::vector<std::string> files;  // in name order: the stored order is no part of a page
  for (const PageSpecAttachment& a : p.attachments) {
    files.push_back(std::string(depth * 2 + 1, ' ') + "file " + a.name + " " +
                    std::string(a.data.begin(), a.data.end()) + "\n");
  }
  std::sort(files.begin(), files.end());
  for (const std::string& f : files) out += f;
  // Children are written in their stored order and one step deeper, so both a change of order and
  // a move to another parent show up in the comparison.
  for (const PageSpec& k : p.children) describe(k, titles, out, depth + 1);
}

void collect_titles(const PageSpec& p, std::map<std::string, std::string>& titles) {
  // Takes in the whole tree, because a page may link to any other page, above or below it.
  if (p.id) titles[*p.id] = p.title;
  for (const PageSpec& k : p.children) collect_titles(k, titles);
}

TEST_F(ImportRunTest, VaultRoundTripThroughAnArchive) {
  const fs::path vault = dir_.path() / "vault";
  // Leaf is found by name two folders down, and the heading link to Top becomes plain text. The
  // picture is linked by name from another folder, and the fenced block must keep its brackets.
  write(vault / "Home.md",
        "# Home\n\n## Top\n\nSee [[Leaf#Part]], [[Notes/Sibling|the sibling]], [[#Top]] and "
        "[md](Notes/Sibling.md).\n\n![[diagram.png]]\n\n![chart](my%20chart.png)\n\n"
        "```\n[[Leaf]] stays\n```\n");
  write(vault / "Notes" / "Sibling.md", "# Sibling\n\nBack to [[Home]]; down to [[Deep/Leaf]].\n");
  // Embeds the same picture as Home, so both pages own it and the export has to carry it for each
  // of them.
  write(vault / "Notes" / "Deep" / "Leaf.md", "# Leaf\n\n## Part\n\n![[diagram.png]]\n");
  write(vault / "attachments" / "diagram.png", "\x89PNG-diagram");
  write(vault / "attachments" / "my chart.png", "\x89PNG-chart");
  ImportReport first = import_files_run(repo(), root(), {vault.string()}, options());
  ASSERT_TRUE(first.skipped.empty()) << ::testing::PrintToString(first.skipped);
  // An empty list means that every link found its target and that both pictures are used by some
  // page.
  EXPECT_TRUE(first.warnings.empty()) << ::testing::PrintToString(first.warnings);
  const fs::path archive = dir_.path() / "vault.zip";
  auto counts = export_pages_tree(repo(), first.pages, true, archive);
  ASSERT_TRUE(counts) << counts.error();
  ImportReport second = import_files_run(repo(), root(), {archive.string()}, options());
  ASSERT_TRUE(second.skipped.empty()) << ::testing::PrintToString(second.skipped);
  EXPECT_TRUE(second.warnings.empty()) << ::testing::PrintToString(second.warnings);
  ASSERT_EQ(second.pages.size(), first.pages.size());
  // Works in two passes: all titles are collected before any page is described, since a link in
  // the first tree may lead to a page of the last. A missing page is noted with EXPECT and passed
  // over, as ASSERT cannot be used in a lambda that returns a value.
  auto text_of = [&](const std::vector<std::string>& ids) {
    std::vector<PageSpec> trees;
    std::map<std::string, std::string> titles;
    for (const std::string& id : ids) {
      auto t = repo_page_tree(repo(), id, true);
      EXPECT_TRUE(t);
      if (!t) continue;
      collect_titles(*t, titles);
      trees.push_back(std::move(*t));
    }
    std::string out;
    for (const PageSpec& t : trees) describe(t, titles, out);
    return out;
  };
  const std::string before = text_of(first.pages);
  // The description holds names instead of ids, so equality covers titles, blocks, links, files
  // with their bytes and the order of the pages.
  EXPECT_EQ(text_of(second.pages), before);
  // What the first import made of the vault: every link a link, every picture a file.
  EXPECT_NE(before.find("[Leaf](page:<Leaf>)"), std::string::npos) << before;
  EXPECT_NE(before.find("[the sibling](page:<Sibling>)"), std::string::npos) << before;
  EXPECT_NE(before.find("[Home](page:<Home>)"), std::string::npos) << before;
  EXPECT_NE(before.find("[Deep/Leaf](page:<Leaf>)"), std::string::npos) << before;
  EXPECT_NE(before.find("file diagram.png \x89PNG-diagram"), std::string::npos) << before;
  EXPECT_NE(before.find("file my chart.png \x89PNG-chart"), std::string::npos) << before;
  EXPECT_NE(before.find("[[Leaf]] stays"), std::string::npos) << before;
  // The first double bracket in the whole text is the one inside the code block, so no unconverted
  // wiki link stands before it.
  EXPECT_EQ(before.find("[["), before.find("[[Leaf]] stays")) << before;
}

}  // namespace
}  // namespace vell
