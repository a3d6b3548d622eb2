/*
 * Checks that `page_indexer` turns a `PageView` into the right `PageIndexData`: the meta fields,
 * the snippet, the folded search text, the links and the tag ids. The first tests build small
 * views by hand and compare the results with literal values. Two tests then go through SQLite: one
 * matches folded terms against a full-text table, the other compares the snippet prefix after a
 * commit with the one after a reload. The last three tests make seeded random edits and run the
 * indexer twice on each state, with and without a `SearchFoldCache` that lives across the edits.
 * The run without a cache is the reference, so kept state may save work but must not change a
 * result.
 */
#include "engine/repo/indexer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "crdt/block_spec.hpp"
#include "crdt/editor.hpp"
#include "crdt/editor_blocks.hpp"
#include "crdt/views.hpp"
#include "engine/repo/index.hpp"
#include "engine/store/sqlite.hpp"
#include "engine/testing/repo_fixture.hpp"
#include "engine/text/fold.hpp"

namespace vell {
namespace {

using Links = std::vector<PageLink>;

RichText text(std::string_view s) { return rich_text_from_str(s); }

// Builds a text run whose "link" mark holds the URL as a JSON string. The tests also use a number
// there to show that a mark of another kind gives no link.
RichSegment linked(std::string s, std::string url) {
  MarkAttrs marks;
  marks.emplace("link", JsonValue(std::move(url)));
  return RichSegment::run(std::move(s), std::move(marks));
}

// Assembles a `PageView` by hand, without a document behind it. The tests also write to `view`
// directly between calls of `index`, so each call has to reflect the view as it is then.
struct PageBuilder {
  PageView view;

  PageBuilder() {
    view.id = "pg";
    view.title = text("Title");
  }

  // Appends a block after its siblings and returns it, so that the caller can fill in attributes
  // and cells. Ids must be unique: a repeated id would be listed twice while `emplace` keeps the
  // first block. A parent must have been added before, since `at` throws for an unknown one. The
  // callers finish with the returned reference before they add the next block.
  ViewBlock& add(std::string id, std::string type, std::optional<RichText> body = std::nullopt,
                 std::optional<std::string> parent = std::nullopt) {
    ViewBlock b;
    // The id is copied, not moved, because the sibling list, the parent map and the block map
    // below still need it.
    b.id = id;
    b.type = std::move(type);
    b.text = std::move(body);
    // A nested block is recorded twice, in the parent's `children` and in `parents`, while a
    // top-level block appears only in `roots`. Order comes from these lists, not from the block
    // map.
    if (parent) {
      view.blocks.at(*parent).children.push_back(id);
      view.parents.emplace(id, *parent);
    } else {
      view.roots.push_back(id);
    }
    return view.blocks.emplace(id, std::move(b)).first->second;
  }

  // Adds an attachment that no block refers to yet; an image block names it through its "att"
  // attribute.
  void attach(std::string id, std::string mime) {
    DocAttachment a;
    a.mime = std::move(mime);
    view.attachments.emplace(std::move(id), std::move(a));
  }

  // Runs the indexer without a cache and without a legacy update time. The random tests use this
  // as the reference result, with the same space, time and author as the cached run.
  PageIndexData index(int64_t time = 100, std::optional<std::string> by = "u") const {
    return page_indexer(view, std::nullopt, "sp", time, std::move(by));
  }
};

// ---- Text and links of rich text ------------------------------------------------------------

TEST(IndexerTest, SearchFormOfRichText) {
  struct Case {
    const char* name;
    RichText input;
    const char* expected;
  };
  // Each embed turns into text with a blank on either side, or into a single blank when it has
  // nothing to show. The blank keeps neighbours apart: "a", a user mention and "b" give "a b", not
  // "ab".
  const Case cases[] = {
      {"equation", {RichSegment::make_embed(equation_mention_json("x^2"))}, " x^2 "},
      {"page mention", {RichSegment::make_embed(page_mention_json("p1"))}, " "},
      {"date",
       {RichSegment::make_embed(date_mention_json("2024-05-01", std::nullopt, std::nullopt,
                                                  std::nullopt, std::nullopt))},
       " 2024-05-01 "},
      {"date without start", {RichSegment::make_embed(JsonObject{})}, " "},
      {"line feed kept", text("a\nb"), "a\nb"},
      {"mixed",
       {RichSegment::run("a"), RichSegment::make_embed(user_mention_json("u")),
        RichSegment::run("b")},
       "a b"},
  };
  for (const Case& c : cases) EXPECT_EQ(rich_text_search_text(c.input), c.expected) << c.name;

  // An equation mention without its formula still gets both surrounding blanks, hence two blanks
  // here, while the empty embed above gives one.
  JsonObject eq_without_tex;
  eq_without_tex.insert("m", JsonValue("eq"));
  EXPECT_EQ(rich_text_search_text({RichSegment::make_embed(eq_without_tex)}), "  ");
}

TEST(IndexerTest, LinksOfRichText) {
  Links links;
  // A null body stands for a block without text and leaves the list as it was.
  rich_text_links("b1", nullptr, links);
  EXPECT_TRUE(links.empty());

  RichText body = {linked("one", "https://x"),
                   RichSegment::run(" "),
                   linked("two", "https://x"),
                   RichSegment::make_embed(page_mention_json("p2"),
                                           [] {
                                             MarkAttrs m;
                                             m.emplace("link", JsonValue("https://y"));
                                             return m;
                                           }()),
                   RichSegment::make_embed(page_mention_json("p2")),
                   [] {
                     MarkAttrs m;
                     m.emplace("link", JsonValue(5));  // not a text
                     return RichSegment::run("z", m);
                   }()};
  rich_text_links("b1", &body, links);
  EXPECT_EQ(
      links,
      (Links{{"b1", "https://x", "url"}, {"b1", "p2", "mention"}, {"b1", "https://y", "url"}}));
}

// ---- The page indexer -----------------------------------------------------------------------

TEST(IndexerTest, PageWithoutBlocks) {
  PageBuilder p;
  p.view.title = text("Ärger im Café");
  // No image block refers to this attachment, yet it is enough to set `has_image` and to serve as
  // the thumbnail.
  p.attach("b2", "image/png");
  PageIndexData d = p.index();
  EXPECT_EQ(d.meta.snippet, "");
  EXPECT_EQ(d.search_text, "arger im cafe");
  EXPECT_FALSE(d.meta.has_open_task);
  EXPECT_FALSE(d.meta.has_done_task);
  EXPECT_TRUE(d.meta.has_image);
  EXPECT_EQ(d.meta.thumb_att, "b2");
  EXPECT_EQ(d.meta.title, "Ärger im Café");
}

TEST(IndexerTest, Snippets) {
  // Puts a two-byte character right at the limit: 1999 bytes of "x" plus the two bytes of the
  // 2000th character make 2001 bytes. A cut counted in bytes would split that character.
  std::string long_text;
  for (int i = 0; i < 1999; ++i) long_text += 'x';
  long_text += "\xc3\xa9\xc3\xa9";  // the 2000th character is two bytes, then one more
  long_text += std::string(499, 'y');

  struct Case {
    const char* name;
    std::vector<RichText> blocks;
    std::string snippet;
  };
  // Blocks are joined with one blank, and a block of nothing but white space, the ideographic
  // space included, is left out together with its separator. Kept texts are not trimmed, so " a "
  // and "b" give two blanks in between. A block holding only an embed is not taken as blank,
  // although its text form is a single blank.
  const Case cases[] = {
      {"blank block left out", {text("a"), text("  "), text("b")}, "a b"},
      {"other white space", {text("a"), text("\t\xe3\x80\x80\n"), text("b")}, "a b"},
      {"kept texts untrimmed", {text(" a "), text("b")}, " a  b"},
      {"embed as blank",
       {{RichSegment::run("x"), RichSegment::make_embed(page_mention_json("p")),
         RichSegment::run("y")}},
       "x y"},
      {"only an embed", {{RichSegment::make_embed(page_mention_json("p"))}}, " "},
      {"cut at 2000 characters", {text(long_text)}, long_text.substr(0, 2001)},
  };
  for (const Case& c : cases) {
    PageBuilder p;
    int n = 0;
    for (const RichText& t : c.blocks) p.add("b" + std::to_string(n++), "paragraph", t);
    EXPECT_EQ(p.index().meta.snippet, c.snippet) << c.name;
  }

  // Blocks without text add nothing; a child block comes right after its parent.
  PageBuilder p;
  // The child "c" is added last but belongs to "a", so following the order of insertion would give
  // "one three two".
  p.add("a", "paragraph", text("one"));
  p.add("div", "divider");
  p.add("b", "paragraph", text("three"));
  p.add("c", "paragraph", text("two"), "a");
  EXPECT_EQ(p.index().meta.snippet, "one two three");
}

TEST(IndexerTest, SearchTextOrderAndFolding) {
  PageBuilder p;
  p.view.title = text("Über");
  // The blank text of the row adds nothing, and the cells are inserted in reverse to show that
  // they are read in key order: "eins" before "zwei".
  ViewBlock& table = p.add("t", "table_row", text("   "));
  table.cells.emplace("c2", text("zwei"));
  table.cells.emplace("c1", text("Eins"));
  ViewBlock& eq = p.add("e", "equation");
  eq.attrs.emplace("tex", JsonValue("E=mc^2"));
  ViewBlock& audio = p.add("au", "audio");
  audio.attrs.emplace("transcript", JsonValue("Hola, señor"));
  ViewBlock& bm = p.add("bm", "bookmark");
  bm.attrs.emplace("url", JsonValue("https://ex.am/ple"));
  bm.attrs.emplace("title", JsonValue("Straße"));
  // Attributes count by block type: a "title" on a paragraph is not searched, and only its own
  // text "fin" appears.
  ViewBlock& not_bm = p.add("nb", "paragraph", text("fin"));
  not_bm.attrs.emplace("title", JsonValue("ignored"));
  not_bm.attrs.emplace("tex", JsonValue(3));  // not a text
  EXPECT_EQ(p.index().search_text, "uber eins zwei e mc 2 hola senor strasse https ex am ple fin");
}

TEST(IndexerTest, Tasks) {
  struct Case {
    const char* name;
    std::vector<std::optional<JsonValue>> checked;  // none: no attribute
    bool open;
    bool done;
  };
  // Only the JSON value true marks a task as done. The text "true", the number 1 and a missing
  // attribute all leave it open, and a page with both kinds sets both flags.
  const Case cases[] = {
      {"checked as a text", {JsonValue("true")}, true, false},
      {"one of each", {JsonValue(true), JsonValue(false)}, true, true},
      {"without attribute", {std::nullopt}, true, false},
      {"number", {JsonValue(1)}, true, false},
      {"done only", {JsonValue(true)}, false, true},
  };
  for (const Case& c : cases) {
    PageBuilder p;
    int n = 0;
    for (const auto& v : c.checked) {
      ViewBlock& b = p.add("t" + std::to_string(n++), "todo", text("task"));
      if (v) b.attrs.emplace("checked", *v);
    }
    // A checked attribute outside a todo block does not count.
    p.add("x", "paragraph", text("x")).attrs.emplace("checked", JsonValue(true));
    PageIndexData d = p.index();
    EXPECT_EQ(d.meta.has_open_task, c.open) << c.name;
    EXPECT_EQ(d.meta.has_done_task, c.done) << c.name;
  }
}

TEST(IndexerTest, ImagesAndThumbnails) {
  struct Case {
    const char* name;
    std::vector<std::optional<std::string>> image_atts;  // one image block each
    std::vector<std::pair<std::string, std::string>> attachments;
    bool has_image;
    std::optional<std::string> thumb;
  };
  // An image block sets `has_image` even when its attachment is unknown. The thumbnail is a
  // block's "att" if the page has that attachment, otherwise the image attachment with the
  // smallest id. In the fourth case "0" sorts first but is a PDF, so "a1" is taken ahead of "b2".
  const Case cases[] = {
      {"unknown att, then a valid one", {"nope", "a9"}, {{"a9", "image/png"}}, true, "a9"},
      {"unknown att only", {"nope"}, {}, true, std::nullopt},
      {"image block without att", {std::nullopt}, {{"z", "image/gif"}}, true, "z"},
      {"smallest image attachment",
       {},
       {{"b2", "image/png"}, {"a1", "image/jpeg"}, {"0", "application/pdf"}},
       true,
       "a1"},
      {"no image at all", {}, {{"0", "application/pdf"}}, false, std::nullopt},
      // The block's att need not be an image attachment, only a present one.
      {"block att wins", {"pdf"}, {{"pdf", "application/pdf"}, {"a", "image/png"}}, true, "pdf"},
  };
  for (const Case& c : cases) {
    PageBuilder p;
    int n = 0;
    for (const auto& att : c.image_atts) {
      ViewBlock& b = p.add("i" + std::to_string(n++), "image");
      // A case entry without a value leaves the attribute off altogether, which differs from
      // naming an unknown attachment.
      if (att) b.attrs.emplace("att", JsonValue(*att));
    }
    for (const auto& [id, mime] : c.attachments) p.attach(id, mime);
    PageIndexData d = p.index();
    EXPECT_EQ(d.meta.has_image, c.has_image) << c.name;
    EXPECT_EQ(d.meta.thumb_att, c.thumb) << c.name;
  }
}

TEST(IndexerTest, Links) {
  PageBuilder p;
  // Links found in the title are listed under the source "title" and come before those of the
  // blocks.
  p.view.title = {RichSegment::run("see "), RichSegment::make_embed(page_mention_json("p9"))};
  // Repeats are dropped within one block, not across the page: "a" links to the same URL twice and
  // gives one entry, and "b" still gives its own.
  p.add("a", "paragraph",
        RichText{linked("x", "https://u"), RichSegment::run(" "), linked("y", "https://u")});
  p.add("b", "paragraph", RichText{linked("x", "https://u")});
  p.add("c", "page_link").attrs.emplace("page", JsonValue("p1"));
  p.add("d", "child_page").attrs.emplace("page", JsonValue("p2"));
  p.add("e", "page_link").attrs.emplace("page", JsonValue(4));  // not a text
  ViewBlock& bm = p.add("f", "bookmark");
  bm.attrs.emplace("url", JsonValue("https://bm"));
  // Cells are inserted in reverse again: the links follow the cell keys, so "p3" from "c1"
  // precedes "p4" from "c2", both under the id of the row.
  ViewBlock& row = p.add("g", "table_row");
  row.cells.emplace("c2", RichText{RichSegment::make_embed(page_mention_json("p4"))});
  row.cells.emplace("c1", RichText{RichSegment::make_embed(page_mention_json("p3"))});
  EXPECT_EQ(p.index().links, (Links{{"title", "p9", "mention"},
                                    {"a", "https://u", "url"},
                                    {"b", "https://u", "url"},
                                    {"c", "p1", "page_link"},
                                    {"d", "p2", "child_page"},
                                    {"f", "https://bm", "url"},
                                    {"g", "p3", "mention"},
                                    {"g", "p4", "mention"}}));
}

TEST(IndexerTest, MetaFields) {
  PageBuilder p;
  // A view with no registers set falls back on the arguments: the space becomes the parent, and
  // the given time serves as both creation and update time.
  PageIndexData d = p.index(100, std::nullopt);
  EXPECT_EQ(d.meta.id, "pg");
  EXPECT_EQ(d.meta.space_id, "sp");
  EXPECT_EQ(d.meta.parent_kind, ParentKind::Space);
  EXPECT_EQ(d.meta.parent_id, "sp");
  EXPECT_EQ(d.meta.parent_stamp, "");
  EXPECT_EQ(d.meta.sort_key, "");
  EXPECT_EQ(d.meta.created_at, 100);
  EXPECT_EQ(d.meta.created_by, std::nullopt);
  EXPECT_EQ(d.meta.updated_at, 100);
  EXPECT_EQ(d.meta.reminder_at, std::nullopt);
  EXPECT_FALSE(d.meta.reminder_done);

  // Every value set here differs from the default checked above, so a field that the indexer
  // failed to carry over would show.
  p.view.parent = ParentRef{ParentKind::Db, "db1"};
  p.view.parent_stamp = Stamp{12, 0xab, 3};
  p.view.sort = "a5";
  p.view.icon = IconValue{IconValue::Kind::Emoji, "🙂"};
  p.view.trashed = 55;
  p.view.reminder = ReminderValue{77, true};
  // A recorded creation wins over the arguments: the next run passes 200 and "editor", which reach
  // only the update fields.
  p.view.created = AuthorStamp{10, "creator"};
  p.view.is_db = true;
  p.view.is_template = true;
  p.view.tags = {"t2", "t1"};
  d = p.index(200, "editor");
  EXPECT_EQ(d.meta.parent_kind, ParentKind::Db);
  EXPECT_EQ(d.meta.parent_id, "db1");
  // The stamp is written as three parts of 16 characters padded with zeros. The first number
  // appears in decimal (12 stays 12) and the second in hexadecimal (0xab gives "ab").
  EXPECT_EQ(d.meta.parent_stamp, "0000000000000012-00000000000000ab-0000000000000003");
  EXPECT_EQ(d.meta.sort_key, "a5");
  EXPECT_EQ(d.meta.icon, p.view.icon);
  EXPECT_EQ(d.meta.trashed_at, 55);
  EXPECT_EQ(d.meta.reminder_at, 77);
  EXPECT_TRUE(d.meta.reminder_done);
  EXPECT_EQ(d.meta.created_at, 10);
  EXPECT_EQ(d.meta.created_by, "creator");
  EXPECT_EQ(d.meta.updated_at, 200);
  EXPECT_EQ(d.meta.updated_by, "editor");
  EXPECT_TRUE(d.meta.is_db);
  EXPECT_TRUE(d.meta.is_template);
  EXPECT_EQ(d.tag_ids, (std::set<std::string, std::less<>>{"t1", "t2"}));

  // A parent register that holds no readable parent still has its stamp.
  p.view.parent.reset();
  EXPECT_EQ(p.index().meta.parent_kind, ParentKind::Space);
  EXPECT_EQ(p.index().meta.parent_id, "sp");
  EXPECT_FALSE(p.index().meta.parent_stamp.empty());
}

TEST(IndexerTest, LegacyUpdateTimeOnlyWithoutAuthor) {
  PageBuilder p;
  // The legacy time 42 is used only when no author is given. With an author the run's own time 100
  // wins, and without a legacy time there is nothing else to use.
  EXPECT_EQ(page_indexer(p.view, 42, "sp", 100, std::nullopt).meta.updated_at, 42);
  EXPECT_EQ(page_indexer(p.view, 42, "sp", 100, "u").meta.updated_at, 100);
  EXPECT_EQ(page_indexer(p.view, std::nullopt, "sp", 100, std::nullopt).meta.updated_at, 100);
}

// The stored full-text content and the search terms are folded by the same functions, so
// accents and case of either side do not matter to the "simple" tokenizer, which folds only
// ASCII letters.
TEST(IndexerTest, FullTextRowMatchesFoldedTerms) {
  auto db = Db::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  ASSERT_TRUE(db);
  // `notindexed` keeps the page id out of the matches, so only the content column can satisfy a
  // query.
  ASSERT_TRUE(
      db->exec("CREATE VIRTUAL TABLE page_fts USING fts4(page_id, content, notindexed=page_id, "
               "tokenize=simple)"));
  PageBuilder p;
  p.view.title = text("Ärger");
  p.add("a", "paragraph",
        text("Un café con ÑANDÚ en Łódź, l\xe2\x80\x99\xc3\xa9t\xc3\xa9 \xc2\xbd"));
  PageIndexData d = p.index();
  ASSERT_TRUE(
      db->run("INSERT INTO page_fts(page_id, content) VALUES (?1, ?2)", "pg", d.search_text));
  // This row shows that folding is needed on both sides: "café" is stored with its accent, so the
  // folded query "cafe*" must not find it.
  ASSERT_TRUE(db->run("INSERT INTO page_fts(page_id, content) VALUES (?1, ?2)", "raw",
                      "Ärger café"));  // unfolded, as a plain-text row would be

  // The prefix query of one term, as the search builds it: one word, or a phrase whose last
  // word is a prefix.
  auto matches = [&](const std::string& folded) {
    std::string query =
        folded.find(' ') == std::string::npos ? folded + "*" : "\"" + folded + "*\"";
    auto stmt = db->prepare("SELECT page_id FROM page_fts WHERE page_fts MATCH ?1");
    // The checks in here are EXPECT, not ASSERT, because a fatal assertion returns without a value
    // and cannot be used in a function that returns one.
    EXPECT_TRUE(stmt);
    EXPECT_TRUE(stmt->bind_all(query));
    std::vector<std::string> ids;
    while (true) {
      auto step = stmt->step();
      if (!step || *step != Step::Row) break;
      ids.emplace_back(stmt->column_text(0));
    }
    return ids;
  };
  using Ids = std::vector<std::string>;
  // Terms with and without accents, in either case, as a bare prefix and with punctuation inside,
  // must all find the folded row and never the raw one.
  for (const char* term : {"café", "CAFE", "cafe", "ärger", "Arg", "ñandu", "lodz", "Łódź",
                           "l\xe2\x80\x99\xc3\xa9t\xc3\xa9", "\xc2\xbd"}) {
    EXPECT_EQ(matches(fold_words(term)), Ids{"pg"}) << term;
  }
  // For words made of letters alone, `fold_for_search` is enough; the difference to `fold_words`
  // shows only with punctuation.
  for (const char* term : {"café", "ärger", "ñandu"}) {
    EXPECT_EQ(matches(fold_for_search(term)), Ids{"pg"}) << term;
  }
  // A term folded without `fold_words` keeps non-ASCII punctuation, which the tokenizer takes
  // as part of a word that the stored text never holds.
  EXPECT_EQ(matches(fold_for_search("l\xe2\x80\x99\xc3\xa9t\xc3\xa9")), Ids{});
}

// The page row keeps the indexer's snippet; the page index keeps the same first 300 characters
// of it whether the row was just committed or loaded later.
class IndexSnippetTest : public testing::RepoTest {};

TEST_F(IndexSnippetTest, CommitAndLoadKeepTheSamePrefix) {
  auto repeat = [](std::string_view unit, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += unit;
    return out;
  };
  struct Case {
    const char* name;
    std::string body;
    uint64_t kept_chars;
  };
  // The limit counts characters, and the byte lengths lie on both sides of 600 so that a shortcut
  // based on bytes would show. 450 ASCII characters are only 450 bytes but must be cut to 300,
  // while 290 two-byte characters take 580 bytes and stay whole.
  const Case cases[] = {
      {"ascii under 600 bytes", repeat("a", 450), 300},
      {"ascii of 301", repeat("b", 301), 300},
      {"ascii of 300", repeat("c", 300), 300},
      {"short", repeat("d", 12), 12},
      {"two-byte characters under 600 bytes", repeat("\xc3\xa9", 290), 290},
      {"two-byte characters above 600 bytes", repeat("\xc3\xa9", 350), 300},
      {"four-byte characters", repeat("\xf0\x9f\x8c\xb2", 301), 300},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string page = make_page("");
    // The edit goes through the repo, so the commit itself writes the page row and updates the
    // loaded index.
    ASSERT_TRUE(repo_edit_doc(repo(), DocTarget{page, "", "page"}, [&](PageEditor& e) {
      editor_new_blocks(e, std::nullopt, std::nullopt,
                        std::vector<BlockSpec>{block_spec_paragraph(c.body)});
    }));
    // This `text` takes an SQL query and its arguments; it is not the helper above that builds
    // rich text.
    EXPECT_EQ(text("SELECT snippet FROM page WHERE id = ?1", page), c.body) << "the row is whole";

    // A copy, not a reference, because the index is loaded again below and the old entry may not
    // outlive that.
    const std::string committed = repo().page_index.by_id.at(page).snippet;
    EXPECT_EQ(text_len_scalars(committed), c.kept_chars);
    EXPECT_TRUE(c.body.starts_with(committed));

    // Clearing the flag makes the next call build the index from the stored rows, which is the
    // second way a snippet gets into it.
    repo().index_loaded = false;
    repo_ensure_page_index(repo());
    EXPECT_EQ(repo().page_index.by_id.at(page).snippet, committed);
  }
}

// The folded parts kept between runs give what folding the whole page gives: pages that change
// a little at a time (texts edited, blocks added, dropped and moved, the title renamed) and now
// and then another page through the same cache.
TEST(IndexerTest, KeptFoldedPartsGiveTheFoldOfTheWholePage) {
  // The words are chosen for folding that is not one character to one: a ligature, a sharp s, a
  // final sigma, a combining accent and a dotted capital I, besides empty and blank texts.
  const char* const words[] = {"Über",  "café",    "STRASSE", "x",  "",   " ", "Ωμέγα", "ﬁn",
                               "l’été", "a\u0301", "1,5",     "İz", "\n", "ς", "ΣΑΣ",   "😀"};
  std::mt19937 rng(28);
  // Draws an index from 0 to n - 1. The argument must not be zero, which is why the callers below
  // check for an empty page first.
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  auto phrase = [&] {
    std::string out;
    // Joins up to three words, with a blank after about half of them, so that words also run
    // together and fold as one.
    for (size_t i = pick(4); i > 0; --i) {
      out += words[pick(std::size(words))];
      if (pick(2) == 0) out.push_back(' ');
    }
    return out;
  };
  // The cache outlives the pages, so each new page starts with the parts left by the one before.
  SearchFoldCache cache;
  for (int page = 0; page < 6; ++page) {
    PageBuilder p;
    // Pages 2 and 5 are called "other", the rest "pg". Page 1 therefore follows page 0 under the
    // same id, with block ids that start again at "b0" but other texts, so matching ids alone
    // cannot justify reusing a part.
    p.view.id = page % 3 == 2 ? "other" : "pg";
    size_t next_id = 0;
    for (int step = 0; step < 60; ++step) {
      switch (pick(6)) {
        case 0:
          p.view.title = text(phrase());
          break;
        case 1:
        case 2:
          p.add("b" + std::to_string(next_id++), pick(4) == 0 ? "bookmark" : "paragraph",
                text(phrase()));
          break;
        case 3:
          if (!p.view.roots.empty()) {
            const std::string id = p.view.roots[pick(p.view.roots.size())];
            p.view.blocks.at(id).text = text(phrase());
          }
          break;
        case 4:
          if (!p.view.roots.empty()) {
            const size_t at = pick(p.view.roots.size());
            // The block goes first, because its id is read from the list entry that the next line
            // removes.
            p.view.blocks.erase(p.view.roots[at]);
            p.view.roots.erase(p.view.roots.begin() + static_cast<ptrdiff_t>(at));
          }
          break;
        default:
          std::shuffle(p.view.roots.begin(), p.view.roots.end(), rng);
          break;
      }
      const PageIndexData plain = p.index();
      const PageIndexData kept =
          page_indexer(p.view, std::nullopt, "sp", 100, std::string("u"), &cache);
      ASSERT_EQ(kept.search_text, plain.search_text) << "page " << page << " step " << step;
      ASSERT_EQ(kept.meta.snippet, plain.meta.snippet);
      ASSERT_EQ(kept.links, plain.links);
      // There is one part for each block, plus one that belongs to no block. Counting roots is
      // enough as these pages have no nested blocks, and the equality shows that parts of dropped
      // blocks do not pile up.
      ASSERT_EQ(cache.parts.size(), p.view.roots.size() + 1);
    }
  }
}

// The kept parts are walked beside the blocks while the order holds and looked up by key from
// the first block out of place: single moves, insertions and removals in the middle, nested
// blocks, runs with nothing changed, and a page switched for another, each compared with the
// indexer without kept parts.
TEST(IndexerTest, KeptPartsFollowTheBlockOrderThroughMovesAndInsertions) {
  const char* const words[] = {"Über", "café", "STRASSE", "x", "ﬁn", "ΣΑΣ", "", "l’été"};
  struct Case {
    const char* name;
    uint32_t seed;
    int steps;
    int max_start;  // blocks at the start
  };
  // The starting sizes matter: an empty page has to grow from nothing, while 60 blocks give a long
  // run in order before the first block out of place.
  const Case cases[] = {
      {"empty start", 1, 80, 0}, {"small", 2, 120, 5}, {"larger", 3, 80, 60}, {"long", 4, 200, 20}};
  for (const Case& c : cases) {
    std::mt19937 rng(c.seed);
    auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
    auto phrase = [&] {
      std::string out;
      for (size_t i = pick(4); i > 0; --i) {
        out += words[pick(std::size(words))];
        out.push_back(' ');
      }
      return out;
    };
    SearchFoldCache cache;
    PageBuilder p;
    size_t next_id = 0;
    auto new_id = [&] { return "b" + std::to_string(next_id++); };
    for (int i = 0; i < c.max_start; ++i) p.add(new_id(), "paragraph", text(phrase()));
    for (int step = 0; step < c.steps; ++step) {
      std::vector<std::string>& roots = p.view.roots;
      switch (pick(8)) {
        case 0: {  // one block moved elsewhere
          if (roots.size() < 2) break;
          const size_t from = pick(roots.size());
          // The id is copied before its entry is erased. The new position is drawn from the
          // shortened list plus one, so the end is possible too, and so is the old place.
          std::string id = roots[from];
          roots.erase(roots.begin() + static_cast<ptrdiff_t>(from));
          roots.insert(roots.begin() + static_cast<ptrdiff_t>(pick(roots.size() + 1)), id);
          break;
        }
        case 1: {  // a new block in the middle
          const std::string id = new_id();
          p.add(id, "paragraph", text(phrase()));
          // `add` has just appended the id to the roots; it is taken off again so that it can be
          // inserted at a random place.
          roots.pop_back();
          roots.insert(roots.begin() + static_cast<ptrdiff_t>(pick(roots.size() + 1)), id);
          break;
        }
        case 2: {  // a block removed from the middle
          if (roots.empty()) break;
          const size_t at = pick(roots.size());
          // Blocks nested under the removed one stay in the map but can no longer be reached from
          // the roots, so they must vanish from the results as well.
          p.view.blocks.erase(roots[at]);
          roots.erase(roots.begin() + static_cast<ptrdiff_t>(at));
          break;
        }
        case 3: {  // a nested block
          if (roots.empty()) break;
          // The parent is always a root, so nesting goes one level deep. The new child lands in
          // the middle of the flattened order, right after its parent and any earlier children.
          p.add(new_id(), "paragraph", text(phrase()), roots[pick(roots.size())]);
          break;
        }
        case 4: {  // a typed character
          if (roots.empty()) break;
          p.view.blocks.at(roots[pick(roots.size())]).text = text(phrase() + "x");
          break;
        }
        case 5:  // the title
          p.view.title = text(phrase());
          break;
        case 6:  // nothing changed
          break;
        default:  // the last two swapped
          if (roots.size() >= 2) std::swap(roots[roots.size() - 1], roots[roots.size() - 2]);
          break;
      }
      const PageIndexData plain = p.index();
      const PageIndexData kept =
          page_indexer(p.view, std::nullopt, "sp", 100, std::string("u"), &cache);
      ASSERT_EQ(kept.search_text, plain.search_text) << c.name << " step " << step;
      ASSERT_EQ(kept.meta, plain.meta) << c.name << " step " << step;
      ASSERT_EQ(kept.links, plain.links) << c.name << " step " << step;
      // The flattened list is the measure here, not the size of the block map, which may still
      // hold children of removed blocks.
      std::vector<std::pair<const ViewBlock*, uint64_t>> flat;
      view_flatten_blocks(p.view, p.view.roots, 0, flat);
      ASSERT_EQ(cache.parts.size(), flat.size() + 1) << c.name << " step " << step;
      // The parts must stand in the order of the blocks, shifted by one for the part in front,
      // since the next run walks both side by side.
      for (size_t i = 0; i < flat.size(); ++i) ASSERT_EQ(cache.parts[i + 1].key, flat[i].first->id);
      if (step % 50 == 49) {
        // Another page in between starts the kept parts afresh.
        PageBuilder other;
        other.view.id = "other";
        other.add("o1", "paragraph", text(phrase()));
        const PageIndexData o = page_indexer(other.view, std::nullopt, "sp", 100,
                                             std::string("u"), &cache);
        ASSERT_EQ(o.search_text, other.index().search_text);
        // One block plus the part in front: nothing of the larger page is left, and the next step
        // has to fill the cache again from this state.
        ASSERT_EQ(cache.parts.size(), 2u);
      }
    }
  }
}

}  // namespace
}  // namespace vell

namespace vell {
namespace {

// Through a real document and its refreshed view, the indexer with kept blocks (the view's own
// tree and texts unchanged since the last run) gives what the indexer without any kept state
// gives: over seeded typing, deletions, links, to-dos, images, new, moved and deleted blocks,
// runs with nothing changed, and copies of the view (which keep nothing).
TEST(IndexerTest, KeptBlocksGiveWhatAFullRunGives) {
  const char* const words[] = {"Über", "café", "STRASSE", "x", "ﬁn", "ΣΑΣ", "l’été", "plan"};
  for (uint32_t seed = 1; seed <= 4; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
    PageEditor editor = editor_new(doc_new("pg"), 7, false);
    std::vector<BlockSpec> specs;
    for (int i = 0; i < 30; ++i) {
      specs.push_back(block_spec_paragraph(std::string(words[pick(std::size(words))]) + " " +
                                           words[pick(std::size(words))]));
    }
    editor_new_blocks(editor, std::nullopt, std::nullopt, specs);
    SearchFoldCache cache;
    // Counts the runs that could use kept blocks. Equal results alone would also pass if the cache
    // never applied, so the count is checked at the end.
    int kept_runs = 0;
    for (int step = 0; step < 150; ++step) {
      // A copy of the list, because `id` refers into it and has to stay valid while the edits
      // below change the document and its view.
      const std::vector<std::string> roots = doc_refresh_view(editor.doc).roots;
      const std::string& id = roots[pick(roots.size())];
      const TextTarget target = TextTarget::block(id);
      switch (pick(10)) {
        case 0:
        case 1:
        case 2:  // typing
          editor_insert_text(editor, target, 0, words[pick(std::size(words))]);
          break;
        case 3:  // a deletion
          editor_delete_text(editor, target, 0, 1);
          break;
        case 4:  // a link over the start of a block
          // The two characters are inserted first so that the range from 0 to 2 exists even in an
          // empty block. With only three different URLs, repeated links come up as well.
          editor_insert_text(editor, target, 0, "ab");
          editor_mark_range(editor, target, 0, 2, "link",
                            JsonValue("https://e.x/" + std::to_string(pick(3))));
          break;
        case 5: {  // a to-do or an image after a block
          // No attachment is ever added to this document, so the images set `has_image` without
          // giving a thumbnail.
          BlockSpec spec = pick(2) == 0 ? block_spec_with_attr(block_spec_new("todo"), "checked",
                                                               JsonValue(pick(2) == 0))
                                        : block_spec_with_attr(block_spec_new("image"), "att",
                                                               JsonValue(std::string("a1")));
          editor_new_blocks(editor, std::nullopt, id, std::span<const BlockSpec>(&spec, 1));
          break;
        }
        case 6:  // a block moved to the end
          editor_set_pos(editor, id, std::nullopt, roots.back());
          break;
        case 7:  // a block deleted
          // The page is never emptied, so there is always a root to pick in the next step.
          if (roots.size() > 3) editor_delete_blocks(editor, std::span<const std::string>(&id, 1));
          break;
        case 8:  // a link block
          editor_set_type(editor, id, "page_link");
          editor_set_attr(editor, id, "page", JsonValue(std::string("other")));
          break;
        default:  // nothing changed
          break;
      }
      PageView& view = doc_refresh_view(editor.doc);
      // This has to be read before the cached run, which brings the cache up to the current view.
      // Kept blocks apply when both the identity of the view and its block revision are the same
      // as in the last run.
      const bool was_kept = cache.view_id == view.identity.id && cache.blocks_rev == view.blocks_rev;
      const PageIndexData plain = page_indexer(view, std::nullopt, "sp", 100, std::string("u"));
      const PageIndexData kept =
          page_indexer(view, std::nullopt, "sp", 100, std::string("u"), &cache);
      if (was_kept) ++kept_runs;
      ASSERT_EQ(kept.search_text, plain.search_text) << "step " << step;
      ASSERT_EQ(kept.meta, plain.meta) << "step " << step;
      ASSERT_EQ(kept.links, plain.links) << "step " << step;
      ASSERT_EQ(kept.tag_ids, plain.tag_ids) << "step " << step;
      if (step % 25 == 24) {
        // A copy gets an identity of its own, so the cache filled from the original cannot be
        // taken as its state, although the contents are equal. The results must still agree.
        const PageView copy = view;
        EXPECT_NE(copy.identity.id, view.identity.id);
        const PageIndexData of_copy =
            page_indexer(copy, std::nullopt, "sp", 100, std::string("u"), &cache);
        ASSERT_EQ(of_copy.search_text, plain.search_text);
        ASSERT_EQ(of_copy.meta, plain.meta);
        ASSERT_EQ(of_copy.links, plain.links);
      }
    }
    // Typing keeps the tree: most runs used the kept blocks.
    EXPECT_GT(kept_runs, 40);
  }
}

}  // namespace
}  // namespace vell
