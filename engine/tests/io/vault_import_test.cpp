// Imports of material nobody here wrote: a vault keeping its pictures in folders of their own,
// wiki links of every form, links inside code, hostile CSV headers and nested archives, and
// files that are not UTF-8. Every fixture is made by the test.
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
#include "engine/io/csv.hpp"
#include "engine/io/database.hpp"
#include "engine/io/export_tree.hpp"
#include "engine/io/import.hpp"
#include "engine/io/page_tree.hpp"
#include "engine/io/tree.hpp"
#include "engine/testing/repo_fixture.hpp"

namespace vell {
namespace {

namespace fs = std::filesystem;

// Binary mode matters here: several fixtures hold bytes that are not text, and they must reach the
// importer unchanged.
void write(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// Ids run id1, id2 and so on, starting afresh with each call, so two builds that ask for ids in
// the same order give the same pages the same ids. The fixed zone keeps results independent of the
// machine's own.
TreeImportContext counting_ids() {
  TreeImportContext ctx;
  // The count is shared by pointer, so copies of the closure continue one sequence instead of each
  // repeating it, and it outlives this function.
  auto n = std::make_shared<int>(0);
  ctx.new_id = [n] { return "id" + std::to_string(++*n); };
  ctx.zone = zone_by_name("Europe/Madrid");
  return ctx;
}

// A text with its links: "[text](target)" for a linked run, the text alone otherwise.
std::string linked_text(const RichText& text) {
  std::string out;
  for (const RichSegment& seg : text) {
    auto link = seg.marks.find("link");
    if (link == seg.marks.end()) {
      // Plain text is not escaped, so a wiki link the importer left alone shows up here as its own
      // "[[...]]".
      out += seg.text;
    } else {
      out += "[" + seg.text + "](" + std::string(link->second.str_or("")) + ")";
    }
  }
  return out;
}

// Searches depth first, a page before its children, and returns the first title that matches
// exactly. The pointer leads into `pages` and is good only as long as that vector is alive and
// unchanged.
const PageSpec* find_page(const std::vector<PageSpec>& pages, std::string_view title) {
  for (const PageSpec& p : pages) {
    if (p.title == title) return &p;
    if (const PageSpec* kid = find_page(p.children, title)) return kid;
  }
  return nullptr;
}

// The whole string must match, so a warning with even slightly different wording counts as absent.
bool has(const std::vector<std::string>& list, std::string_view text) {
  return std::find(list.begin(), list.end(), text) != list.end();
}

std::vector<std::string> attachment_names(const PageSpec& p) {
  std::vector<std::string> out;
  for (const PageSpecAttachment& a : p.attachments) out.push_back(a.name);
  return out;
}

TEST(VaultImport, AttachmentsInTheirOwnFolderAreFoundByName) {
  MemoryFileSet set;
  // my chart.png is embedded twice, once percent-encoded and once as a wiki link. Both forms must
  // lead to the same file and yield one attachment.
  set.add("Notes/Page.md",
          "![[diagram.png]]\n\n![chart](my%20chart.png)\n\n![[my chart.png]]\n\n"
          "![[twice.png]]\n\n[doc](report.pdf)\n");
  set.add("attachments/diagram.png", "PNG1");
  set.add("attachments/my chart.png", "PNG2");
  set.add("files/report.pdf", "PDF");
  // Two folders hold a twice.png, so the bare name is ambiguous. The importer reports the link as
  // not found instead of choosing one.
  set.add("a/twice.png", "A");
  set.add("b/twice.png", "B");
  ImportTree tree = build_page_tree_from_files(set, counting_ids());
  const PageSpec* page = find_page(tree.pages, "Page");
  ASSERT_NE(page, nullptr);
  // One attachment per file, however often it is embedded; a name two files share is none.
  ASSERT_EQ(attachment_names(*page),
            (std::vector<std::string>{"diagram.png", "my chart.png", "report.pdf"}));
  // The bytes show that the name was matched to its own file, not just listed.
  EXPECT_EQ(page->attachments[1].data, (std::vector<uint8_t>{'P', 'N', 'G', '2'}));
  EXPECT_TRUE(has(tree.warnings, "Notes/Page.md: link not found: twice.png"))
      << ::testing::PrintToString(tree.warnings);
  EXPECT_EQ(tree.attachment_count, 3u);
}

TEST(VaultImport, WikiLinksWithHeadingsAndFolders) {
  MemoryFileSet set;
  set.add("Topics/Page.md", "# Page\n\n## Heading\n");
  set.add("Other/Deep/Page.md", "# Deep page\n");
  set.add("Home.md", "start\n");
  // This first build serves only to learn the ids of the two pages. Titles come from the headings,
  // which is how Page and Deep page can be told apart though both files are called Page.md.
  const ImportTree base = build_page_tree_from_files(set, counting_ids());
  const std::string topics = *find_page(base.pages, "Page")->id;
  const std::string deep = *find_page(base.pages, "Deep page")->id;
  struct Case {
    std::string link;
    std::string want;
  };
  // The first Page is Other/Deep/Page.md, although Topics/Page.md was added before it. Matching
  // ignores letter case, a leading slash and the .md ending, and accepts the tail of a path such
  // as deep/page.md. The shown text keeps the target as typed, less the part from '#' on.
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
    // Only the content of Home.md changes. The file names stay the same and the ids start from id1
    // again, so the ids taken from the first build still name the same pages.
    MemoryFileSet with = set;
    with.add("Home.md", "x " + c.link + " y\n");
    ImportTree tree = build_page_tree_from_files(with, counting_ids());
    const PageSpec* home = find_page(tree.pages, "Home");
    ASSERT_NE(home, nullptr);
    ASSERT_EQ(home->blocks.size(), 1u) << c.link;
    // The letters on both sides show that replacing the link leaves the text around it, spaces
    // included, as it was.
    EXPECT_EQ(linked_text(*home->blocks[0].text), "x " + c.want + " y") << c.link;
  }
}

TEST(VaultImport, LinksInsideCodeStayAsWritten) {
  const std::string forms =
      "[[Other]] [[Other|shown]] [[Other#h]] [[#h]] ![[pic.png]] [md](Other.md) ![](pic.png)";
  MemoryFileSet set;
  set.add("Other.md", "other\n");
  set.add("attachments/pic.png", "PNG");
  // The same line is put into four kinds of code: a backtick fence, a longer tilde fence with a
  // language, an indented block and a code span inside a list item. The last is followed by a real
  // link in the same paragraph.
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
    // The span's paragraph may be a child of the bullet, so the children's text is gathered as
    // well, each piece set off by "|".
    for (const BlockSpec& k : b.kids) {
      if (k.text) item += "|" + linked_text(*k.text);
    }
  }
  EXPECT_EQ(code, (std::vector<std::string>{forms, forms, forms}));
  // The span keeps every form as written, while the [[Other]] right after it becomes a link. That
  // shows link handling was at work in this very paragraph.
  EXPECT_NE(item.find(forms + " and [Other](page:" + other + ")"), std::string::npos) << item;
  // pic.png does exist in the set, so an embed resolved by mistake would leave an attachment here.
  EXPECT_TRUE(page->attachments.empty());
  EXPECT_TRUE(tree.warnings.empty()) << ::testing::PrintToString(tree.warnings);
}

TEST(VaultImport, RepeatedHeaderNamesAreNumberedInOnePass) {
  std::unordered_set<std::string> used;
  // Names are compared without case and numbers already taken are skipped. The second "a" finds "a
  // (2)" in use and becomes "a (3)", "A" then becomes "A (4)" and the last "a" becomes "a (5)".
  EXPECT_EQ(table_column_names({"a", "a (2)", "a", "A", "b", "a"}, 0, used),
            (std::vector<std::string>{"a", "a (2)", "a (3)", "A (4)", "b", "a (5)"}));
  // Before, each repeat tried every number below its own: this took minutes.
  used.clear();
  const std::vector<std::string> same(100'000, "x");
  const std::vector<std::string> names = table_column_names(same, 0, used);
  ASSERT_EQ(names.size(), same.size());
  // The first column keeps the plain name and the nth becomes "x (n)", so the last one carries the
  // column count.
  EXPECT_EQ(names.back(), "x (100000)");
  EXPECT_EQ(used.size(), same.size());
}

TEST(VaultImport, EveryNewIdOfATableIsItsOwn) {
  // A source that repeats itself, as random short ids sometimes do.
  TableImportOptions o;
  auto n = std::make_shared<int>(0);
  // This yields only p1, p2 and p0 in turn, and the row source below always gives the same id. The
  // importer therefore has to make ids distinct itself.
  o.new_prop_id = [n] { return "p" + std::to_string(++*n % 3); };
  o.new_page_id = [] { return std::string("row"); };
  std::string csv = "Name,A,B,C,D,E\n";
  for (int r = 0; r < 6; ++r) csv += "r" + std::to_string(r) + ",x" + std::to_string(r % 2) + ",1,y,z,w\n";
  CsvTable t = csv_table_from_text(csv, "db", ImportTargetNew{}, o);
  // The set starts with "title" and the count with 1, so a property or option that took that id
  // would be noticed too. Inserting a repeat does not grow the set, so equal totals mean that no
  // id was used twice.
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
  // The header has six columns. Name becomes the title and is not among the properties.
  EXPECT_EQ(t.table.props.size(), 5u);
  EXPECT_EQ(ids.size(), drawn);
  std::set<std::string> rows;
  for (const ImportedRow& r : t.table.rows) rows.insert(r.page_id);
  EXPECT_EQ(rows.size(), t.table.rows.size());
}

void write_zip(const fs::path& path, const std::vector<std::pair<std::string, std::string>>& files,
               bool store = false) {
  int err = 0;
  // ZIP_TRUNCATE empties an archive already at this path, which lets the tests below write the
  // same file again and again.
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_NE(za, nullptr);
  for (const auto& [name, bytes] : files) {
    // libzip only borrows the bytes and reads them in zip_close(), so the caller's strings must
    // last until this function returns.
    zip_source_t* src = zip_source_buffer(za, bytes.data(), bytes.size(), 0);
    zip_int64_t i = zip_file_add(za, name.c_str(), src, ZIP_FL_ENC_RAW);
    ASSERT_GE(i, 0) << name;
    // A stored entry is not compressed, so the archive is as large as its content and can still
    // shrink greatly when it is packed into another one.
    if (store) zip_set_file_compression(za, static_cast<zip_uint64_t>(i), ZIP_CM_STORE, 0);
  }
  ASSERT_EQ(zip_close(za), 0);
}

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Runs whole imports against a repository instead of building a page tree in memory. Imported
// pages go under the personal space, and the zone is fixed so that dates do not depend on the
// machine.
class HostileImportTest : public testing::RepoTest {
 protected:
  ParentRef root() { return ParentRef{ParentKind::Space, repo().personal_space}; }
  ImportOptions options() {
    ImportOptions o;
    o.tree.zone = zone_by_name("Europe/Madrid");
    return o;
  }
};

TEST_F(HostileImportTest, NestedArchivesUnpackWithinABudget) {
  // Archives of stored zeros, deflated once more: a few hundred kilobytes that unpack to
  // 256 MB of nested archives.
  const fs::path scratch = dir_.path() / "scratch.zip";
  // Each leaf holds 2 MiB of stored zeros, so it is itself a little over 2 MiB. Were it deflated,
  // it would be only a few kilobytes and the nested archives would hardly touch the budget.
  write_zip(scratch, {{"zeros.bin", std::string(2 << 20, '\0')}}, /*store=*/true);
  const std::string leaf = read_all(scratch);
  std::vector<std::pair<std::string, std::string>> leaves;
  for (int i = 0; i < 16; ++i) leaves.emplace_back("l" + std::to_string(i) + ".zip", leaf);
  write_zip(scratch, leaves);
  const std::string middle = read_all(scratch);
  std::vector<std::pair<std::string, std::string>> middles;
  // Eight middles of 16 leaves make 128 leaves, 256 MiB against a budget of 64 MiB. The 32nd leaf
  // already passes it.
  for (int i = 0; i < 8; ++i) middles.emplace_back("m" + std::to_string(i) + ".zip", middle);
  const fs::path bomb = dir_.path() / "bomb.zip";
  write_zip(bomb, middles);
  ImportReport r = import_files_run(repo(), root(), {bomb.string()}, options());
  EXPECT_TRUE(r.pages.empty());
  // The archive is refused as a whole: one skipped entry for the one path given, and no page from
  // it.
  ASSERT_EQ(r.skipped.size(), 1u);
  EXPECT_NE(r.skipped[0].find("unpack to more than 67108864 bytes"), std::string::npos)
      << r.skipped[0];
  // The folder may not have been made at all, and fs::is_empty() throws on a missing path, hence
  // the test for existence first.
  EXPECT_TRUE(!fs::exists(repo().tmp_dir) || fs::is_empty(repo().tmp_dir));

  // Archives inside archives five deep: the levels beyond three are named, not dropped unseen.
  const fs::path chain = dir_.path() / "chain.zip";
  write_zip(chain, {{"page.md", "# Deepest\n"}});
  for (int level = 0; level < 5; ++level) {
    // The archive is read into memory before write_zip() truncates the same path. Each round wraps
    // the previous file, so level4.zip ends up outermost and level0.zip holds the page.
    std::string inner = read_all(chain);
    write_zip(chain, {{"level" + std::to_string(level) + ".zip", inner}});
  }
  ImportReport deep = import_files_run(repo(), root(), {chain.string()}, options());
  EXPECT_TRUE(deep.skipped.empty()) << ::testing::PrintToString(deep.skipped);
  // level4, level3 and level2 are unpacked, which makes three levels. level1.zip is then found too
  // deep and named. That is a warning and not a reason to skip the whole archive.
  EXPECT_TRUE(has(deep.warnings, "level1.zip: archive nested more than 3 deep, not unpacked"))
      << ::testing::PrintToString(deep.warnings);
}

TEST_F(HostileImportTest, TooManyColumnsIsAClearError) {
  std::string header = "Name";
  // Name and c1 to c19999 make 20000 columns.
  for (int c = 1; c < 20'000; ++c) header += ",c" + std::to_string(c);
  const fs::path csv = dir_.path() / "wide.csv";
  write(csv, header + "\n");
  ImportReport r = import_files_run(repo(), root(), {csv.string()}, options());
  EXPECT_TRUE(r.pages.empty());
  // A CSV file given directly is skipped, with its full path in the message.
  EXPECT_EQ(r.skipped, (std::vector<std::string>{
                           csv.string() + ": 20000 columns, more than the 16384 a table may have"}));

  // The same file inside a set of files costs only its own table: the build goes on, and the
  // message, now with the relative name, is a warning.
  MemoryFileSet set;
  set.add("Wide.csv", header + "\n");
  ImportTree tree = build_page_tree_from_files(set, counting_ids());
  EXPECT_TRUE(tree.tables.empty());
  EXPECT_TRUE(has(tree.warnings,
                  "Wide.csv: 20000 columns, more than the 16384 a table may have; table left out"))
      << ::testing::PrintToString(tree.warnings);
}

TEST_F(HostileImportTest, InvalidUtf8IsReadWithAWarning) {
  const fs::path csv = dir_.path() / "latin.csv";
  // In UTF-8, 0xE9 opens a three-byte sequence. A newline follows here and a space in the page
  // below, neither of which can continue it, so both files are invalid.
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
  // Pages are reported in the order of the paths given, so index 1 is the note.
  auto note = repo_page_tree(repo(), r.pages[1], false);
  ASSERT_TRUE(note && !note->blocks.empty());
  EXPECT_EQ(plain_text(*note->blocks[0].text), "caf\uFFFD au lait");
}

// A page tree as text: titles, blocks with their links (page ids as the linked page's title,
// attachment ids as the file's name), attachments with their bytes, children in order.
void describe(const PageSpec& p, const std::map<std::string, std::string>& titles,
              std::string& out, int depth = 0) {
  // Attachment ids are looked up among this page's own files only, while `titles` covers pages
  // from all the trees compared.
  std::map<std::string, std::string> atts;
  for (const PageSpecAttachment& a : p.attachments) atts[a.id] = a.name;
  // Each import gives its pages and files new ids, so raw ids would make equal trees look
  // different. Every occurrence is replaced by the title or name in angle brackets. The search
  // starts over after each replacement and ends only because the new text does not contain the id.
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
    // The attribute holds an attachment id, which named() then turns into the file's name.
    if (auto att = b.attrs.find("att"); att != b.attrs.end()) line += " att=" + std::string(att->second.str_or(""));
    out += std::string(depth * 2 + 1, ' ') + named(line) + "\n";
  }
  for (const PageSpecAttachment& a : p.attachments) {
    // The bytes are written out too, so a file that kept its name but changed its content makes
    // the texts differ.
    out += std::string(depth * 2 + 1, ' ') + "file " + a.name + " " +
           std::string(a.data.begin(), a.data.end()) + "\n";
  }
  for (const PageSpec& k : p.children) describe(k, titles, out, depth + 1);
}

// Gathers ids and titles of a page and everything below it into one map. Pages without an id are
// passed over, since no link could name them.
void collect_titles(const PageSpec& p, std::map<std::string, std::string>& titles) {
  if (p.id) titles[*p.id] = p.title;
  for (const PageSpec& k : p.children) collect_titles(k, titles);
}

// Imports a vault from a folder, exports the resulting pages to an archive, imports that archive
// and compares both results as text. Whatever export or import loses on the way, be it a link, a
// picture or a block, shows as a difference.
TEST_F(HostileImportTest, VaultRoundTripThroughAnArchive) {
  const fs::path vault = dir_.path() / "vault";
  write(vault / "Home.md",
        "# Home\n\n## Top\n\nSee [[Leaf#Part]], [[Notes/Sibling|the sibling]], [[#Top]] and "
        "[md](Notes/Sibling.md).\n\n![[diagram.png]]\n\n![chart](my%20chart.png)\n\n"
        "```\n[[Leaf]] stays\n```\n");
  write(vault / "Notes" / "Sibling.md", "# Sibling\n\nBack to [[Home]]; down to [[Deep/Leaf]].\n");
  write(vault / "Notes" / "Deep" / "Leaf.md", "# Leaf\n\n## Part\n\n![[diagram.png]]\n");
  // The hex escape ends at P, which is not a hex digit, so the first byte is 0x89. It is not valid
  // UTF-8 on its own and would be altered if the picture were treated as text.
  write(vault / "attachments" / "diagram.png", "\x89PNG-diagram");
  write(vault / "attachments" / "my chart.png", "\x89PNG-chart");
  ImportReport first = import_files_run(repo(), root(), {vault.string()}, options());
  ASSERT_TRUE(first.skipped.empty()) << ::testing::PrintToString(first.skipped);
  EXPECT_TRUE(first.warnings.empty()) << ::testing::PrintToString(first.warnings);
  const fs::path archive = dir_.path() / "vault.zip";
  auto counts = export_pages_tree(repo(), first.pages, true, archive);
  ASSERT_TRUE(counts) << counts.error();
  ImportReport second = import_files_run(repo(), root(), {archive.string()}, options());
  ASSERT_TRUE(second.skipped.empty()) << ::testing::PrintToString(second.skipped);
  EXPECT_TRUE(second.warnings.empty()) << ::testing::PrintToString(second.warnings);
  ASSERT_EQ(second.pages.size(), first.pages.size());
  auto text_of = [&](const std::vector<std::string>& ids) {
    std::vector<PageSpec> trees;
    std::map<std::string, std::string> titles;
    for (const std::string& id : ids) {
      auto t = repo_page_tree(repo(), id, true);
      // ASSERT_* returns without a value and so cannot be used in a lambda that returns a string.
      // The failure is recorded and the page left out.
      EXPECT_TRUE(t);
      if (!t) continue;
      // The titles of all trees are gathered before any tree is described, so that a link into a
      // later tree is resolved as well.
      collect_titles(*t, titles);
      trees.push_back(std::move(*t));
    }
    std::string out;
    for (const PageSpec& t : trees) describe(t, titles, out);
    return out;
  };
  const std::string before = text_of(first.pages);
  EXPECT_EQ(text_of(second.pages), before);
  // What the first import made of the vault: every link a link, every picture a file.
  EXPECT_NE(before.find("[Leaf](page:<Leaf>)"), std::string::npos) << before;
  EXPECT_NE(before.find("[the sibling](page:<Sibling>)"), std::string::npos) << before;
  EXPECT_NE(before.find("[Home](page:<Home>)"), std::string::npos) << before;
  // The link text keeps the folder as it was typed, while the target shows the title of the page
  // it leads to.
  EXPECT_NE(before.find("[Deep/Leaf](page:<Leaf>)"), std::string::npos) << before;
  EXPECT_NE(before.find("file diagram.png \x89PNG-diagram"), std::string::npos) << before;
  EXPECT_NE(before.find("file my chart.png \x89PNG-chart"), std::string::npos) << before;
  EXPECT_NE(before.find("[[Leaf]] stays"), std::string::npos) << before;
  // The first "[[" in the text must be the one in the code block, so no wiki link ahead of it was
  // left unresolved.
  EXPECT_EQ(before.find("[["), before.find("[[Leaf]] stays")) << before;
}

}  // namespace
}  // namespace vell
