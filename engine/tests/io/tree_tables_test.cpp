// An exported page tree whose CSV files hold the rows of its databases: the import builds its
// pages, then turns each table's page into a database whose rows are the table's child pages,
// relation cells written "Title (file.md)" becoming relations (mirrored ones twins).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "crdt/rich_text.hpp"
#include "engine/db/rows.hpp"
#include "engine/io/id_export.hpp"
#include "engine/io/import.hpp"
#include "engine/repo/db_query.hpp"
#include "engine/repo/index.hpp"
#include "engine/repo/page_tree.hpp"
#include "engine/testing/repo_fixture.hpp"

namespace vell {
namespace {

namespace fs = std::filesystem;

// Runs imports of small exported page trees against a fixture repository, and checks the parsing
// of names, links and cells separately with plain strings. The fixture writes Markdown and CSV
// files to its directory, import_files_run loads them, and the tests then find pages by title,
// query the resulting databases and compare columns, relation ids and page text. The last test
// builds its own folder and supplies its own id generator, so that an import collides part way and
// must be undone.
constexpr const char* kTasks = "0123456789abcdef0123456789abcdef";
constexpr const char* kPeople = "fedcba9876543210fedcba9876543210";
constexpr const char* kWrite = "11111111111111111111111111111111";
constexpr const char* kRead = "22222222222222222222222222222222";
constexpr const char* kAnn = "33333333333333333333333333333333";

// Parent folders are created first because ofstream does not make them. The stream is a temporary
// that closes at the end of its statement, so the bytes are in the file before an import reads it.
// Binary mode keeps each newline as written.
void write(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

std::string id_name(const std::string& title, const char* id) { return title + " " + id; }

class TreeTablesTest : public testing::RepoTest {
 protected:
  ParentRef root() { return ParentRef{ParentKind::Space, repo().personal_space}; }
  ImportOptions options() {
    ImportOptions o;
    o.tree.zone = zone_by_name("Europe/Madrid");
    o.table.locale = {"en", "US"};
    return o;
  }
  // An export of two linked databases: Tasks (Write, Read) with an Owner column, and People
  // (Ann) with a Tasks column; `mirrored` makes Ann's Tasks cell name Write back.
  fs::path export_tree(bool mirrored) {
    fs::path top = dir_.path() / "export";
    const std::string tasks = id_name("Tasks", kTasks);
    const std::string people = id_name("People", kPeople);
    const std::string write_page = tasks + "/" + id_name("Write", kWrite) + ".md";
    const std::string ann_page = people + "/" + id_name("Ann", kAnn) + ".md";
    // Only spaces change, so a cell target reads "People%20fedc.../Ann%203333....md" while the
    // file on disk keeps its spaces. The import has to decode the target before it can match a
    // page.
    auto encoded = [](std::string path) {
      std::string out;
      for (char c : path) out += c == ' ' ? std::string("%20") : std::string(1, c);
      return out;
    };
    write(top / (tasks + ".md"), "# Tasks\n\nAll the work.\n");
    // Three records follow the header: one with an owner link, one with an empty owner, and one
    // with three empty cells that must not become a row.
    write(top / (tasks + ".csv"),
          "Name,Status,Owner\n"
          "Write,Done,Ann (" + encoded(ann_page) + ")\n"
          "Read,Open,\n"
          ",,\n");
    // The Status and Owner lines repeat the CSV values, which lets a test tell property lines from
    // the real body, "Some text".
    write(top / write_page, "# Write\n\nStatus: Done\nOwner: Ann\n\nSome text\n");
    write(top / tasks / (id_name("Read", kRead) + ".md"), "# Read\n\nStatus: Open\n");
    write(top / (people + ".md"), "# People\n");
    // Without mirroring the record is "Ann,": the Tasks column still exists but its only cell is
    // empty.
    write(top / (people + ".csv"),
          std::string("Name,Tasks\n") + "Ann," +
              (mirrored ? "Write (" + encoded(write_page) + ")" : std::string()) + "\n");
    write(top / ann_page, "# Ann\n");
    return top;
  }
  // Returns the first match in index order, so a test needs unique titles. The pointer refers to
  // the entry inside the index and must not outlive it.
  const PageMeta* page_titled(const std::string& title) {
    repo_ensure_page_index(repo());
    for (const auto& [id, meta] : repo().page_index.by_id) {
      if (meta.title == title) return &meta;
    }
    return nullptr;
  }
  // A failed query is recorded with EXPECT, since ASSERT cannot be used in a function that returns
  // a value. The caller then gets an empty result, so it should check the row count before
  // indexing rows.
  QueryResult query(const std::string& db) {
    DbQuery q;
    q.db = db;
    auto r = db_run_query(repo(), q);
    EXPECT_TRUE(r) << db;
    return r ? std::move(*r) : QueryResult{};
  }
  // The pointer leads into the result's own schema, so the result must be a named local that
  // outlives it, never a temporary.
  const PropDef* prop_named(const QueryResult& r, const std::string& name) {
    for (const PropDef& p : r.schema.props) {
      if (p.name == name) return &p;
    }
    return nullptr;
  }
};

TEST(IdExport, NamesLinksAndRelationCells) {
  EXPECT_EQ(split_export_name(std::string("My page ") + kTasks),
            (std::pair<std::string, std::optional<std::string>>{"My page", kTasks}));
  EXPECT_EQ(split_export_name(std::string("Trip-") + kTasks).first, "Trip");
  // A bare id is a valid name with an empty title.
  EXPECT_EQ(split_export_name(kTasks).first, "");
  EXPECT_FALSE(split_export_name("Plain name").second);
  EXPECT_FALSE(export_name_id(std::string("Upper ") + "0123456789ABCDEF0123456789ABCDEF"));
  // One of two page files with an id is enough here, and the picture does not count against it. In
  // the next case the CSV does count, and one of three is too few.
  EXPECT_TRUE(tree_is_id_export({std::string("a ") + kTasks + ".md", "b.md", "pic.png"}));
  EXPECT_FALSE(tree_is_id_export({std::string("a ") + kTasks + ".md", "b.md", "c.csv"}));
  EXPECT_FALSE(tree_is_id_export({"pic.png"}));

  struct LinkCase {
    std::string link;
    std::optional<std::string> id;
  };
  // A dashed id is returned as 32 plain digits and the query string is ignored. An id in the
  // fragment does not count, nor does one under another scheme or host.
  const std::vector<LinkCase> links = {
      {std::string("https://www.notion.so/Page-") + kTasks, kTasks},
      {"https://team.notion.site/01234567-89ab-cdef-0123-456789abcdef?pvs=4",
       "0123456789abcdef0123456789abcdef"},
      {std::string("https://notion.site/x-") + kTasks, std::nullopt},  // the bare publishing domain
      {std::string("https://example.org/") + kTasks, std::nullopt},
      {std::string("ftp://www.notion.so/") + kTasks, std::nullopt},
      {std::string("https://www.notion.so/a#") + kTasks, std::nullopt},
  };
  for (const LinkCase& c : links) EXPECT_EQ(external_page_link_id(c.link), c.id) << c.link;

  // Only two targets have pages: "Ann.md" gives "id-Ann", while "Zed.md" gives nothing.
  auto resolve = [](std::string_view target) -> std::optional<std::string> {
    if (target == "Ann.md" || target == "Bob.md") return "id-" + std::string(target.substr(0, 3));
    return std::nullopt;
  };
  struct CellCase {
    bool id_export;
    std::string text;
    std::string plain;
    size_t links;
  };
  // A cell is converted only when its whole text reads as labelled targets; words after the last
  // closing parenthesis leave it untouched, as does a tree that is not an id export.
  const std::vector<CellCase> cells = {
      {true, "Ann (Ann.md), Bob (Bob.md)", "Ann, Bob", 2},
      {true, "Ann (Ann.md), Zed (Zed.md)", "Ann, Zed", 1},  // unresolved: plain label
      {true, "see Ann (Ann.md) here", "see Ann (Ann.md) here", 0},
      // A label runs up to the last " (": everything before Bob's target labels it.
      {true, "Ann (Ann.md); Bob (Bob.md)", "Ann (Ann.md); Bob", 1},
      {true, "Ann (Ann.md) and more", "Ann (Ann.md) and more", 0},
      {false, "Ann (Ann.md)", "Ann (Ann.md)", 0},
      {true, "", "", 0},
  };
  for (const CellCase& c : cells) {
    RichText r = relation_cell_rich_text(c.id_export, c.text, resolve);
    EXPECT_EQ(plain_text(r), c.plain) << c.text;
    size_t n = 0;
    // Each segment adds 0 or 1, so the comma between two linked labels adds nothing.
    for (const RichSegment& s : r) n += s.marks.contains("link");
    EXPECT_EQ(n, c.links) << c.text;
  }
}

TEST_F(TreeTablesTest, ExportedTablesBecomeDatabasesOfTheirChildPages) {
  ImportReport r = import_files_run(repo(), root(), {export_tree(true).string()}, options());
  // The message after the assertion is evaluated only on failure, when the list has a first
  // element.
  ASSERT_TRUE(r.skipped.empty()) << r.skipped[0];
  EXPECT_EQ(r.databases, 2u);
  const PageMeta* tasks = page_titled("Tasks");
  const PageMeta* people = page_titled("People");
  ASSERT_TRUE(tasks && people);
  EXPECT_TRUE(tasks->is_db);
  EXPECT_TRUE(people->is_db);

  QueryResult t = query(tasks->id);
  ASSERT_EQ(t.rows.size(), 2u);  // the blank record is no row
  EXPECT_EQ(plain_text(t.rows[0].title), "Write");
  EXPECT_EQ(plain_text(t.rows[1].title), "Read");
  const PropDef* status = prop_named(t, "Status");
  const PropDef* owner = prop_named(t, "Owner");
  ASSERT_TRUE(status && owner);
  // The CSV holds only text, so the import has to derive both types: Status from Done and Open,
  // Owner from one link and one blank.
  EXPECT_EQ(status->type, "select");
  ASSERT_EQ(owner->type, "relation");
  EXPECT_EQ(owner->cfg.find("db")->str_or(""), people->id);

  QueryResult p = query(people->id);
  ASSERT_EQ(p.rows.size(), 1u);
  const PropDef* back = prop_named(p, "Tasks");
  ASSERT_TRUE(back);
  ASSERT_EQ(back->type, "relation");
  // Mirrored columns are one two-way relation.
  ASSERT_NE(owner->cfg.find("twin"), nullptr);
  // A twin names the property on the other side, not its database, and both directions must agree.
  EXPECT_EQ(owner->cfg.find("twin")->str_or(""), back->id);
  EXPECT_EQ(back->cfg.find("twin")->str_or(""), owner->id);
  const CellValue* linked = computed_row_value(t.rows[0], owner->id);
  ASSERT_NE(linked, nullptr);
  ASSERT_TRUE(std::holds_alternative<cell::Relation>(*linked));
  // Comparing with the id of Ann's row shows that the relation points at the very page that became
  // the row.
  EXPECT_EQ(std::get<cell::Relation>(*linked).ids, (std::set<std::string>{p.rows[0].id}));

  // The row page keeps its own text; the property lines at its head are gone.
  auto write_page = repo_page_tree(repo(), t.rows[0].id, false);
  ASSERT_TRUE(write_page);
  std::string text;
  // Every block with text adds its text and a bar, so a leftover property line would show up as an
  // extra "Status: Done|".
  for (const BlockSpec& b : write_page->blocks) {
    if (b.text) text += plain_text(*b.text) + "|";
  }
  EXPECT_EQ(text, "Some text|");
  // The table block the CSV file gave the page is replaced by the database.
  auto tasks_page = repo_page_tree(repo(), tasks->id, false);
  ASSERT_TRUE(tasks_page);
  for (const BlockSpec& b : tasks_page->blocks) EXPECT_NE(b.type, "table");
}

TEST_F(TreeTablesTest, OneMissingLinkLeavesBothOneWay) {
  ImportReport r = import_files_run(repo(), root(), {export_tree(false).string()}, options());
  ASSERT_TRUE(r.skipped.empty()) << r.skipped[0];
  const PageMeta* tasks = page_titled("Tasks");
  ASSERT_TRUE(tasks);
  QueryResult t = query(tasks->id);
  const PropDef* owner = prop_named(t, "Owner");
  ASSERT_TRUE(owner);
  EXPECT_EQ(owner->type, "relation");
  // Ann's empty Tasks cell gives nothing to pair with, so Owner is still a relation but has no
  // twin key.
  EXPECT_EQ(owner->cfg.find("twin"), nullptr);
}

TEST_F(TreeTablesTest, ATableThatFailsTakesItsTreeWithIt) {
  // The table's new row draws an id that is taken: the pages made before it go too.
  std::string taken = make_page("Existing");
  fs::path folder = dir_.path() / "tree";
  write(folder / "t.csv", "Name\nX\n");
  write(folder / "note.md", "text");
  ImportOptions o = options();
  // The counter is shared by pointer, so copies of the generator advance the same number, and the
  // second generator below continues from it.
  auto n = std::make_shared<int>(0);
  // Calls give "fresh-1", "fresh-2" and then the id of the existing page, so the collision comes
  // after other ids were handed out.
  o.tree.new_id = [n, taken] {
    ++*n;
    return *n == 3 ? taken : "fresh-" + std::to_string(*n);
  };
  // The index must be built before its size is read, or the later comparison would have no sound
  // baseline.
  repo_ensure_page_index(repo());
  const size_t before = repo().page_index.by_id.size();
  ImportReport r = import_files_run(repo(), root(), {folder.string()}, o);
  EXPECT_TRUE(r.pages.empty());
  EXPECT_EQ(r.databases, 0u);
  ASSERT_EQ(r.skipped.size(), 1u);
  // The entry names the imported folder rather than t.csv, because the folder fails as a unit. The
  // text is compared exactly, so rewording the message breaks this check.
  EXPECT_EQ(r.skipped[0], folder.string() + ": ya existe " + taken);
  EXPECT_EQ(repo().page_index.by_id.size(), before);
  EXPECT_FALSE(repo_page_tree(repo(), "fresh-1", false));
  // Undoing the import must remove only what it made: the page that already owned the id stays.
  EXPECT_TRUE(repo_page_tree(repo(), taken, false));
  // Storage agrees with memory: the same import with free ids now succeeds.
  o.tree.new_id = [n] { return "again-" + std::to_string(++*n); };
  ImportReport again = import_files_run(repo(), root(), {folder.string()}, o);
  EXPECT_TRUE(again.skipped.empty()) << again.skipped[0];
  EXPECT_EQ(again.databases, 1u);
}

}  // namespace
}  // namespace vell
