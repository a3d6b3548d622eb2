#include "engine/io/import.hpp"

#include <gtest/gtest.h>
#include <zip.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "crdt/rich_text.hpp"
#include "engine/io/common.hpp"
#include "engine/io/csv.hpp"
#include "engine/io/export_tree.hpp"
#include "engine/io/page_tree.hpp"
#include "engine/repo/index.hpp"
#include "engine/testing/repo_fixture.hpp"

namespace vell {
namespace {

namespace fs = std::filesystem;

void write(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

TreeImportContext counting_ids() {
  TreeImportContext ctx;
  auto n = std::make_shared<int>(0);
  ctx.new_id = [n] { return "id" + std::to_string(++*n); };
  ctx.zone = zone_by_name("Europe/Madrid");
  return ctx;
}

std::string blocks_text(const PageSpec& p) {
  std::string out;
  for (const BlockSpec& b : p.blocks) {
    out += b.type + ":" + (b.text ? plain_text(*b.text) : std::string()) + "|";
  }
  return out;
}

TEST(TextDecoding, Encodings) {
  using namespace std::literals;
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
  EXPECT_EQ(format_epoch_ms_iso_utc(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(format_epoch_ms_iso_utc(-1), "1969-12-31T23:59:59.999Z");
  EXPECT_EQ(format_epoch_ms_iso_utc(1700000000123), "2023-11-14T22:13:20.123Z");
  EXPECT_EQ(text_after_last_char("notes/2024/a.md", '/', ""), "a.md");
  EXPECT_EQ(text_after_last_char("archive", '.', ""), "");
  EXPECT_TRUE(parse_local_datetime_iso("2024-03-05T07:08:09.123456789"));
  EXPECT_FALSE(parse_local_datetime_iso("2024-03-05T24:00"));
  EXPECT_FALSE(parse_local_datetime_iso("2024-03-05T07:08:09."));
  EXPECT_FALSE(parse_local_datetime_iso("2024-03-05 07:08"));
  auto z = parse_datetime_iso_offset("2024-03-05T07:08:09.5+05:30:15");
  ASSERT_TRUE(z);
  EXPECT_EQ(z->offset_seconds, 5 * 3600 + 30 * 60 + 15);
  EXPECT_FALSE(parse_datetime_iso_offset("2024-03-05T07:08:09"));
  EXPECT_FALSE(parse_datetime_iso_offset("2024-03-05T07:08+0100"));
  EXPECT_FALSE(parse_datetime_iso_offset("2024-03-05T07:08z"));
  // Zone-dependent: the skipped hour moves on, the repeated hour takes the earlier instant.
  const TimeZone* madrid = zone_by_name("Europe/Madrid");
  const TimeZone* ny = zone_by_name("America/New_York");
  ASSERT_TRUE(madrid && ny);
  EXPECT_EQ(front_matter_time("2024-03-31 02:30", madrid),
            front_matter_time("2024-03-31T01:30:00Z", madrid));
  EXPECT_EQ(front_matter_time("2024-10-27T02:30", madrid),
            front_matter_time("2024-10-27T00:30:00Z", madrid));
  EXPECT_EQ(front_matter_time("2024-11-03T01:30", ny), front_matter_time("2024-11-03T05:30:00Z", ny));
  EXPECT_EQ(front_matter_time("2024-05-01", ny), front_matter_time("2024-05-01T04:00:00Z", ny));
  EXPECT_FALSE(front_matter_time("2024-05-01 25:00", ny));
}

TEST(FrontMatter, Reading) {
  auto [m1, b1] = parse_front_matter("---\n---\nText");
  EXPECT_TRUE(m1.empty());
  EXPECT_EQ(b1, "Text");
  auto [m2, b2] = parse_front_matter("---\ntitle: A\n---");
  EXPECT_EQ(m2["title"], "A");
  EXPECT_EQ(b2, "");
  auto [m3, b3] = parse_front_matter("---\ntitle: A\n---\n\n\nText");
  EXPECT_EQ(b3, "\nText");
  auto [m4, b4] = parse_front_matter("---\ntitle: A\n--- \nText");
  EXPECT_TRUE(m4.empty());
  auto [m5, b5] = parse_front_matter("---\nTITLE: 'it''s'\ntags:\n  - one\n  - two\n---\n");
  EXPECT_EQ(front_matter_value(m5["title"]), "it's");
  EXPECT_EQ(m5["tags"], "one, two");
  EXPECT_EQ(front_matter_tags("[work, \"a, b\", #urgent]"),
            (std::vector<std::string>{"work", "a, b", "urgent"}));
  EXPECT_EQ(front_matter_tags("[\"#a\", b]"), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(front_matter_tags("[]").empty());
}

TEST(PageTree, NotesFolder) {
  MemoryFileSet set;
  set.add(".obsidian/app.json", "{}");
  set.add("notes/.hidden.md", "x");
  set.add("__MACOSX/x.md", "x");
  set.add("Trip.md",
          "---\ntitle: \"Trip & plans\"\ntags: [travel, \"#2024\"]\ncreated: 2024-05-01T09:30:00Z\n"
          "icon: \"\xE2\x9C\x88\"\nreminder_done: yes\n---\n\nSee [day](Trip/Day%201.md) and "
          "![map](Trip/images/map.png) and [gone](nowhere.md).\r\n");
  set.add("Trip/Day 1.md", "# First day\n\nWalk.\n");
  set.add("Trip/images/map.png", "PNG");
  set.add("Trip/ticket.pdf", "PDF");
  set.add("Cafe\xCC\x81.md", "decomposed");
  set.add("Caf\xC3\xA9.md", "composed");
  set.add("win.txt", "caf\xE9\nline");
  set.add("big.md", "![big](huge.bin)");
  set.add("huge.bin", std::string(1000, 'x'));
  set.add("table.csv", "a,b\n1,2\n");
  set.add("Wiki.md", "See [[trip|the trip]], ![[Trip/ticket.pdf]] and [[Nobody]].");
  TreeImportContext ctx = counting_ids();
  ctx.size_limit = 500;
  ImportTree tree = build_page_tree_from_files(set, ctx);
  std::vector<std::string> titles;
  for (const PageSpec& p : tree.pages) titles.push_back(p.title);
  EXPECT_EQ(titles,
            (std::vector<std::string>{"big", "Caf\u00E9", "table", "Trip & plans", "Wiki", "win"}));
  // The CSV file is a page holding its table, and a table for the database step.
  const PageSpec& table = tree.pages[2];
  ASSERT_EQ(table.blocks.size(), 1u);
  EXPECT_EQ(table.blocks[0].type, "table");
  EXPECT_EQ(table.blocks[0].kids.size(), 2u);
  ASSERT_EQ(tree.tables.size(), 1u);
  EXPECT_EQ(tree.tables[0].page_id, *table.id);
  EXPECT_EQ(tree.tables[0].file, "table.csv");
  ASSERT_EQ(tree.tables[0].rows.size(), 2u);
  EXPECT_EQ(plain_text(tree.tables[0].rows[1][1]), "2");
  EXPECT_FALSE(tree.id_export);
  const PageSpec& trip = tree.pages[3];
  EXPECT_EQ(trip.tags, (std::vector<std::string>{"travel", "2024"}));
  EXPECT_EQ(trip.icon->text, "\xE2\x9C\x88");
  EXPECT_EQ(trip.created, 1714555800000);
  EXPECT_FALSE(trip.reminder_done);
  ASSERT_EQ(trip.children.size(), 1u);
  EXPECT_EQ(trip.children[0].title, "First day");
  EXPECT_EQ(blocks_text(trip.children[0]), "p:Walk.|");
  ASSERT_EQ(trip.attachments.size(), 2u);
  EXPECT_EQ(trip.attachments[0].name, "map.png");
  EXPECT_EQ(trip.attachments[1].name, "ticket.pdf");
  EXPECT_EQ(tree.attachment_count, 3u);
  // A page file is UTF-8: an invalid byte is replaced, and the import says so.
  EXPECT_EQ(blocks_text(tree.pages[5]), "p:caf\uFFFD|p:line|");
  const PageSpec& wiki = tree.pages[4];
  ASSERT_EQ(wiki.attachments.size(), 1u);
  EXPECT_EQ(wiki.attachments[0].name, "ticket.pdf");
  ASSERT_FALSE(wiki.blocks.empty());
  bool linked = false;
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
  const std::string kCrLf[] = {"a\r\nb", "a\r\r\nb\rc", "\r\n\r\n# h\r\n\r\n- x\r\n", "a\r", "\r", "a\n\rb\r\n"};
  for (const std::string& text : kCrLf) {
    std::string lf;
    for (size_t k = 0; k < text.size(); ++k) {
      if (!(text[k] == '\r' && k + 1 < text.size() && text[k + 1] == '\n')) lf.push_back(text[k]);
    }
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
  const std::string ours = "---\ntitle: \"P\"\nvellnote: 2\n---\n\n";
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
    ASSERT_EQ(tree.pages.size(), 1u) << c.name;
    const PageSpec& p = tree.pages[0];
    std::string got;
    for (const PageSpecAttachment& a : p.attachments) got += (got.empty() ? "" : " ") + a.name;
    got += " |";
    for (const PageSpec& k : p.children) got += " " + k.title;
    got += " | " + std::to_string(tree.tables.size()) + " |";
    for (const BlockSpec& b : p.blocks) got += " " + b.type;
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_EQ(tree.page_count, 1 + p.children.size()) << c.name;
    size_t attachments = p.attachments.size();
    for (const PageSpec& k : p.children) attachments += k.attachments.size();
    EXPECT_EQ(tree.attachment_count, attachments) << c.name;
  }
}

class ImportRunTest : public testing::RepoTest {
 protected:
  ParentRef root() { return ParentRef{ParentKind::Space, repo().personal_space}; }
  ImportOptions options() {
    ImportOptions o;
    o.tree.zone = zone_by_name("Europe/Madrid");
    return o;
  }
};

TEST_F(ImportRunTest, PathsOfEveryKind) {
  fs::path in = dir_.path() / "in";
  write(in / "folder" / "A.md", "# Alpha\n\nText");
  write(in / "page.HTM", "<h1>T</h1><p>caf\xE9</p>");
  write(in / "loose.md", "![p](pic.png)");
  write(in / "pic.png", "PNG");
  write(in / "lonely.jpg", "JPG");
  write(in / "t.Csv", "a\n1\n");
  write(dir_.path() / "private.md", "secret");
  fs::create_symlink(dir_.path() / "private.md", in / "folder" / "out.md");
  std::vector<std::string> paths{(in / "folder").string(), (in / "page.HTM").string(),
                                 (in / "missing.md").string(), (in / "t.Csv").string(),
                                 (in / "loose.md").string(), (in / "pic.png").string(),
                                 (in / "lonely.jpg").string()};
  ImportReport r = import_files_run(repo(), root(), paths, options());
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
  EXPECT_EQ(html->title, "page");
  ASSERT_EQ(html->blocks.size(), 2u);
  EXPECT_EQ(plain_text(*html->blocks[1].text), "caf\u00E9");  // Windows-1252, not U+FFFD
  auto loose = repo_page_tree(repo(), r.pages[3], false);
  ASSERT_TRUE(loose);
  ASSERT_EQ(loose->attachments.size(), 1u);
  EXPECT_EQ(loose->attachments[0].name, "pic.png");
  EXPECT_EQ(import_report_json(r).as_object()->size(), 5u);
}

TEST_F(ImportRunTest, ZipArchiveAndItsTemporaryFolder) {
  fs::path z = dir_.path() / "x.zip";
  int err = 0;
  zip_t* za = zip_open(z.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_NE(za, nullptr);
  std::string page = "# Zipped\n\n[up](../escape.md)";
  zip_file_add(za, "notes/z.md", zip_source_buffer(za, page.data(), page.size(), 0), 0);
  zip_file_add(za, "../evil.md", zip_source_buffer(za, page.data(), page.size(), 0), 0);
  ASSERT_EQ(zip_close(za), 0);
  ImportReport r = import_files_run(repo(), root(), {z.string()}, options());
  ASSERT_EQ(r.pages.size(), 1u) << (r.skipped.empty() ? "" : r.skipped[0]);
  auto top = repo_page_tree(repo(), r.pages[0], true);
  ASSERT_TRUE(top);
  EXPECT_EQ(top->title, "notes");
  ASSERT_EQ(top->children.size(), 1u);
  EXPECT_EQ(top->children[0].title, "Zipped");
  EXPECT_FALSE(fs::exists(dir_.path() / "evil.md"));
  EXPECT_TRUE(!fs::exists(repo().tmp_dir) || fs::is_empty(repo().tmp_dir));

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
  o.tree.new_id = [n, taken] {
    ++*n;
    return *n == 2 ? taken : "fresh-" + std::to_string(*n);
  };
  repo_ensure_page_index(repo());
  const size_t before = repo().page_index.by_id.size();
  ImportReport r = import_files_run(repo(), root(), {folder.string()}, o);
  EXPECT_TRUE(r.pages.empty());
  ASSERT_EQ(r.skipped.size(), 1u);
  EXPECT_TRUE(r.skipped[0].starts_with(folder.string() + ": ")) << r.skipped[0];
  EXPECT_EQ(repo().page_index.by_id.size(), before);
  EXPECT_TRUE(repo_page_tree(repo(), taken, false));
}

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
  EXPECT_EQ(hb.attachments[0].data, ha.attachments[0].data);
  ASSERT_EQ(hb.children.size(), 1u);
  EXPECT_EQ(hb.children[0].title, "Child");
  EXPECT_EQ(blocks_text(hb.children[0]), blocks_text(ha.children[0]));
  EXPECT_EQ(hb.blocks.size(), ha.blocks.size());
}

}  // namespace
}  // namespace vell
