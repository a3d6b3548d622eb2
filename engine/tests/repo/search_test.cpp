/*
 * Drives search through a repository on a settable clock: pages are created at known moments,
 * queries run, and the titles that come back are compared in order. The page helpers move that
 * clock before writing, so the order and dates of the calls decide both the ranking and the
 * answers of the date filters. One fixture supplies the helpers, a second fills a fixed workspace
 * whose dates, tags and parents the expected lists depend on. The later tests bypass the query
 * language and call the excerpt, hit-building, full-text, attachment and tag functions directly,
 * to pin the edge cases of each.
 */
#include "engine/repo/search.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "crdt/block_spec.hpp"
#include "crdt/editor_blocks.hpp"
#include "crdt/views.hpp"
#include "engine/text/fold.hpp"
#include "engine/testing/repo_fixture.hpp"
#include "engine/repo/repo_edit.hpp"

namespace vell::testing {
namespace {

using Titles = std::vector<std::string>;

// Gives milliseconds since the epoch, so utc_noon(2024, 1, 1) is 1704110400000. Noon leaves twelve
// hours on either side, which keeps a page well inside its UTC day when a date filter is tested.
int64_t utc_noon(int y, unsigned m, unsigned d) {
  auto t = date::sys_days{date::year{y} / m / d} + std::chrono::hours{12};
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// The attribute is written for false as well, so an open task carries an explicit unchecked state.
BlockSpec todo(std::string_view text, bool checked) {
  return block_spec_with_attr(block_spec_with_text("todo", rich_text_from_str(text)), "checked",
                              JsonValue(checked));
}

// The link is a mark on the text run inside an ordinary paragraph, not a block of its own, so
// has:link must look into the rich text to find it.
BlockSpec linked_paragraph(std::string text, std::string url) {
  MarkAttrs marks;
  marks.emplace("link", JsonValue(std::move(url)));
  return block_spec_with_text("p", RichText{RichSegment::run(std::move(text), std::move(marks))});
}

// With no type given, the key is removed from the finished JSON, because an absent "mime" and an
// empty one are different inputs to the indexer.
JsonValue attachment(std::optional<std::string> mime) {
  DocAttachment a;
  a.name = "f";
  a.mime = mime.value_or("");
  a.size = 1;
  a.sha256 = std::string(64, 'a');
  JsonObject o = attachment_json(a);
  if (!mime) o.erase("mime");
  return JsonValue(std::move(o));
}

using Extra = std::function<void(PageEditor&)>;

void set_meta(PageEditor& e, const char* key, JsonValue v) {
  editor_set(e, crdt_path2("m", key), std::move(v));
}

// Helpers shared by the repository-backed search tests. Each write helper sets the clock and
// leaves it there, so a test that depends on the current time must set it again after its last
// write.
class SearchTest : public RepoTest {
 protected:
  // Default zone for date filters; it matches utc_noon, so a filter day and a creation day agree.
  // The pointer belongs to the time zone database and is not freed here.
  const date::time_zone* utc_ = date::locate_zone("Etc/UTC");

  // A page created (and last updated) at noon UTC of the day.
  std::string add(std::string_view title, int64_t at, std::vector<BlockSpec> blocks = {},
                  Extra extra = {}, std::optional<std::string> parent = std::nullopt,
                  std::optional<std::string> id = std::nullopt) {
    // Must precede the creation, which takes its timestamps from this clock.
    clock_.set(at);
    ParentRef where = parent ? ParentRef{ParentKind::Page, *parent}
                             : ParentRef{ParentKind::Space, repo().personal_space};
    // The callback captures the arguments by reference, so it has to run before this call returns.
    // Metadata, blocks and extras all go in through the same creation step.
    auto made = repo_create_page_doc(
        repo(), where, id, std::nullopt, [&](PageEditor& editor, const NewPage& page) {
          edit_init_page_meta(editor, page, title, std::nullopt);
          if (!blocks.empty()) {
            editor_new_blocks(editor, std::nullopt, std::nullopt, blocks);
          }
          // Runs last, so a test can add to or replace the metadata and content written above.
          if (extra) extra(editor);
        });
    // EXPECT is used because ASSERT returns without a value and this function has a result. After
    // a failure the caller gets an empty id and the test goes on.
    EXPECT_TRUE(made) << made.error();
    return made ? *made : std::string();
  }

  // Moves the updated time of a page while its created time stays, which lets a test tell the two
  // filters apart. A failed ASSERT leaves only this helper, not the calling test.
  void edit_at(const std::string& id, int64_t at, const Extra& fn) {
    clock_.set(at);
    auto done = repo_edit_doc(repo(), DocTarget{id, repo().personal_space, "page"}, fn);
    ASSERT_TRUE(done) << done.error();
  }

  // Tag definitions live in the space's document, not in a page, and name their parent by id. The
  // key "parent" is left out for a root tag.
  void define_tag(const std::string& id, std::string name, std::optional<std::string> parent) {
    JsonObject o;
    json_map_insert(o, "name", JsonValue(std::move(name)));
    if (parent) json_map_insert(o, "parent", JsonValue(*parent));
    // The object is moved inside the callback, so the callback can write it just once; a second
    // run would store what the move left behind.
    auto done = repo_edit_doc(
        repo(), DocTarget{repo().personal_space, repo().personal_space, "space", true},
        [&](PageEditor& e) { editor_set(e, crdt_path2("tagdef", id), JsonValue(std::move(o))); });
    ASSERT_TRUE(done) << done.error();
  }

  // Takes tag ids such as "t-work", not display names. The list is captured by copy because the
  // returned function outlives the parameter.
  static Extra tagged(std::vector<std::string> tags) {
    return [tags](PageEditor& e) {
      for (const std::string& t : tags) editor_set(e, crdt_path2("tag", t), JsonValue(true));
    };
  }

  std::vector<SearchHit> search(std::string_view q, size_t limit = 100,
                                const date::time_zone* zone = nullptr) {
    return repo_search(repo(), q, limit, zone ? zone : utc_);
  }
  // Keeps the ranking order and any duplicates, so comparing with a list checks order and repeats
  // as well as membership.
  Titles titles(std::string_view q, size_t limit = 100) {
    Titles out;
    for (const SearchHit& h : search(q, limit)) out.push_back(h.page.title);
    return out;
  }
};

// About thirty pages of every kind the filters tell apart, created on known days of 2024.
class WorkspaceTest : public SearchTest {
 protected:
  void SetUp() override {
    SearchTest::SetUp();
    // The parents chain into work/projects/alpha, so a page that carries only t-alpha must also
    // answer to tag:work and tag:projects.
    define_tag("t-work", "Work", std::nullopt);
    define_tag("t-proj", "Projects", "t-work");
    define_tag("t-alpha", "Alpha", "t-proj");
    define_tag("t-home", "Home", std::nullopt);

    quarterly = add("Quarterly report", utc_noon(2024, 1, 10),
                    {block_spec_paragraph("numbers for the board")});
    // Newer than the quarterly report but with the words only in its body, so ranking by time
    // alone would put it first.
    add("Board notes", utc_noon(2024, 3, 1),
        {block_spec_paragraph("we discussed the quarterly report at length")});
    add("Café Über Straße", utc_noon(2024, 1, 15), {block_spec_paragraph("ÑANDÚ en el ZOOLÓGICO")});
    // Both notebook titles contain "projects", but only the second equals it. That separates in:,
    // which accepts a part of the title, from -in:, which needs the whole.
    std::string my_projects = add("My Projects", utc_noon(2024, 1, 2));
    std::string projects = add("Projects", utc_noon(2024, 1, 3));
    add("Alpha plan", utc_noon(2024, 2, 1), {block_spec_paragraph("milestones")},
        tagged({"t-alpha"}), my_projects);
    add("Beta plan", utc_noon(2024, 2, 2), {block_spec_paragraph("milestones")}, tagged({"t-work"}),
        projects);
    gamma = add("Gamma plan", utc_noon(2024, 2, 3), {block_spec_paragraph("milestones")},
                tagged({"t-home"}));
    // Created on 3 February and updated on 1 April: this page heads the lists sorted by time and
    // is the one that updated:>=2024-04 finds.
    edit_at(gamma, utc_noon(2024, 4, 1), [](PageEditor& e) {
      editor_new_blocks(e, std::nullopt, std::nullopt,
                        std::vector<BlockSpec>{block_spec_paragraph("revised")});
    });
    add("Tasks open", utc_noon(2024, 2, 10), {todo("call", false)});
    add("Tasks done", utc_noon(2024, 2, 11), {todo("call", true)});
    add("Tasks mixed", utc_noon(2024, 2, 12), {todo("ring", true), todo("mail", false)});
    // The flag after the time is the done state: false here and true on the next page. The query
    // reminder: is expected to find only the pending one.
    add("Reminder pending", utc_noon(2024, 2, 13), {}, [](PageEditor& e) {
      set_meta(e, "reminder", JsonValue(reminder_json({utc_noon(2024, 6, 1), false})));
    });
    add("Reminder done", utc_noon(2024, 2, 14), {}, [](PageEditor& e) {
      set_meta(e, "reminder", JsonValue(reminder_json({utc_noon(2024, 6, 1), true})));
    });
    add("Photo page", utc_noon(2024, 2, 15), {block_spec_new("image")});
    add("Image attachment", utc_noon(2024, 2, 16), {},
        [](PageEditor& e) { editor_set(e, crdt_path2("att", "a1"), attachment("image/png")); });
    add("Pdf attachment", utc_noon(2024, 2, 17), {}, [](PageEditor& e) {
      editor_set(e, crdt_path2("att", "a1"), attachment("application/pdf"));
    });
    add("Audio note", utc_noon(2024, 2, 18), {},
        [](PageEditor& e) { editor_set(e, crdt_path2("att", "a1"), attachment("audio/ogg")); });
    // has:file is expected to leave this page out, since its attachment has no type to judge by.
    add("Attachment without type", utc_noon(2024, 2, 19), {},
        [](PageEditor& e) { editor_set(e, crdt_path2("att", "a1"), attachment(std::nullopt)); });
    add("Link page", utc_noon(2024, 2, 20), {linked_paragraph("site", "https://example.org")});
    // Needs the id of the quarterly page, so that page must be created earlier. A mention counts
    // as a link for has:link.
    add("Mention page", utc_noon(2024, 2, 21),
        {block_spec_with_text("p",
                              RichText{RichSegment::make_embed(page_mention_json(quarterly))})});
    add("Tasks database", utc_noon(2024, 2, 22), {},
        [](PageEditor& e) { set_meta(e, "db", JsonValue(JsonObject{})); });
    add("Trashed page", utc_noon(2024, 2, 23), {block_spec_paragraph("milestones")},
        [](PageEditor& e) { set_meta(e, "trashed", JsonValue(utc_noon(2024, 2, 23))); });
    trash_parent = add("Trash parent", utc_noon(2024, 2, 24), {}, [](PageEditor& e) {
      set_meta(e, "trashed", JsonValue(utc_noon(2024, 2, 24)));
    });
    // Carries no trash mark itself; it has to disappear because of its parent.
    add("Child of trash", utc_noon(2024, 2, 25), {block_spec_paragraph("milestones")}, {},
        trash_parent);
    add("Template page", utc_noon(2024, 2, 26), {block_spec_paragraph("milestones")},
        [](PageEditor& e) { set_meta(e, "template", JsonValue(true)); });
    // Holds brackets, quotes and a colon, characters with a meaning in full-text query syntax, so
    // that queries can contain them literally.
    add("Syntax corner", utc_noon(2024, 2, 27),
        {block_spec_paragraph("(foo) said \"a\"b, and content: x")});
    // This page and the next share no body word, so a query naming both words finds a page only if
    // something between them acts as an operator.
    add("Lonely first", utc_noon(2024, 2, 28), {block_spec_paragraph("zeta")});
    add("Lonely second", utc_noon(2024, 2, 29), {block_spec_paragraph("theta")});
    // The later id is created first, so a result in creation order would fail the tie test.
    same_a = add("Same time", utc_noon(2024, 3, 2), {block_spec_paragraph("tiebreak")}, {},
                 std::nullopt, "page-b");
    same_b = add("Same time", utc_noon(2024, 3, 2), {block_spec_paragraph("tiebreak")}, {},
                 std::nullopt, "page-a");
    // Counts hidden pages too. Adding a page above means changing this number and the 26 visible
    // pages expected further down.
    ASSERT_EQ(repo().page_index.by_id.size(), 30u);
  }

  std::string quarterly;
  std::string gamma;
  std::string trash_parent;
  std::string same_a;
  std::string same_b;
};

TEST_F(WorkspaceTest, BlankQueryGivesNothing) {
  // U+3000 is the ideographic space, so blank means Unicode white space and not just the ASCII
  // kind.
  for (const char* q : {"", "   ", "\t\u3000\n"}) EXPECT_TRUE(search(q).empty()) << q;
  // Three visible pages match the word, yet a limit of zero must return none of them.
  EXPECT_TRUE(search("milestones", 0).empty());
}

TEST_F(WorkspaceTest, TitleMatchOutranksNewerBodyMatch) {
  EXPECT_EQ(titles("quarterly report"), (Titles{"Quarterly report", "Board notes"}));
  // Prefixes match, and so does the title's own text.
  EXPECT_EQ(titles("quart rep"), (Titles{"Quarterly report", "Board notes"}));
}

TEST_F(WorkspaceTest, EqualTimesAreOrderedById) {
  // Title, body and time are equal, which leaves the id as the only thing to sort by.
  auto hits = search("tiebreak");
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].page.id, "page-a");
  EXPECT_EQ(hits[1].page.id, "page-b");
}

TEST_F(WorkspaceTest, TrashAndTemplatesNeverAppear) {
  // The edit of Gamma made it the newest.
  EXPECT_EQ(titles("milestones"), (Titles{"Gamma plan", "Beta plan", "Alpha plan"}));
  // Excluding a word that no page contains makes a query that is not blank but filters nothing
  // out, so it lists every page search may show.
  for (const SearchHit& h : search("-nothingatall", 1000)) {
    EXPECT_NE(h.page.title, "Trashed page");
    EXPECT_NE(h.page.title, "Trash parent");
    EXPECT_NE(h.page.title, "Child of trash");
    EXPECT_NE(h.page.title, "Template page");
  }
  // 30 pages less the two trashed ones, the child of one of them and the template.
  EXPECT_EQ(search("-nothingatall", 1000).size(), 26u);
}

TEST_F(WorkspaceTest, AccentsAndCaseFold) {
  // Folding applies to query and page alike: ß becomes ss, so "strasse" and "Straße" meet. In the
  // quoted phrase the last word still works as a prefix, "zoo" finding "zoológico".
  for (const char* q : {"cafe", "CAFÉ", "uber", "strasse", "Straße", "nandu zoologico", "ÑANDÚ",
                        "\"en el zoo\"", "intitle:cafe"}) {
    EXPECT_EQ(titles(q), (Titles{"Café Über Straße"})) << q;
  }
}

TEST_F(WorkspaceTest, FieldFilters) {
  struct Case {
    const char* query;
    Titles expected;
  };
  // Expected titles run from the newest update to the oldest. An unknown tag matches nothing,
  // whereas has:video leaves the result of "milestones" unchanged. Date bounds cover whole days:
  // created:>2024-02-01 drops Alpha plan although it was made at noon that day, and
  // created:<2024-02-03 drops Gamma plan, leaving Beta plan.
  const Case cases[] = {
      // Tags match whole names of the tag path.
      {"tag:work", {"Beta plan", "Alpha plan"}},
      {"tag:projects", {"Alpha plan"}},
      {"tag:Projects/Alpha", {"Alpha plan"}},
      {"tag:work/projects", {"Alpha plan"}},
      {"tag:proj", {}},
      {"tag:nosuchtag milestones", {}},
      {"tag:work tag:alpha", {"Alpha plan"}},
      {"milestones -tag:work", {"Gamma plan"}},
      {"milestones -tag:alpha", {"Gamma plan", "Beta plan"}},
      // Notebooks: any ancestor's title contains the term; exclusion needs it exactly.
      {"in:projects", {"Beta plan", "Alpha plan"}},
      {"notebook:my", {"Alpha plan"}},
      {"milestones -in:projects", {"Gamma plan", "Alpha plan"}},
      {"milestones -in:proj", {"Gamma plan", "Beta plan", "Alpha plan"}},
      {"in:gamma", {}},
      {"intitle:plan -gamma", {"Beta plan", "Alpha plan"}},
      {"intitle:plan intitle:alp", {"Alpha plan"}},
      {"milestones -beta", {"Gamma plan", "Alpha plan"}},
      {"milestones -\"beta plan\"", {"Gamma plan", "Alpha plan"}},
      {"has:image", {"Image attachment", "Photo page"}},
      {"has:file", {"Audio note", "Pdf attachment"}},
      {"has:audio", {"Audio note"}},
      {"has:link", {"Mention page", "Link page"}},
      {"has:file has:audio", {"Audio note"}},
      {"milestones has:video", {"Gamma plan", "Beta plan", "Alpha plan"}},
      {"todo:any", {"Tasks mixed", "Tasks done", "Tasks open"}},
      {"todo:done", {"Tasks mixed", "Tasks done"}},
      {"todo:open", {"Tasks mixed", "Tasks open"}},
      {"reminder:", {"Reminder pending"}},
      {"type:db", {"Tasks database"}},
      {"milestones created:2024-02-01", {"Alpha plan"}},
      {"milestones created:2024-02-02..2024-02-03", {"Gamma plan", "Beta plan"}},
      {"milestones created:>2024-02-01 created:<2024-02-03", {"Beta plan"}},
      {"milestones updated:>=2024-04", {"Gamma plan"}},
      {"milestones updated:<=2024-03", {"Beta plan", "Alpha plan"}},
      {"created:2023.. created:..2023", {}},
      {"created:20240229", {"Lonely second"}},
  };
  // The query is printed on failure, and EXPECT lets the remaining cases run.
  for (const Case& c : cases) EXPECT_EQ(titles(c.query), c.expected) << c.query;
}

TEST_F(WorkspaceTest, NegatedFiltersOverTheWholeWorkspace) {
  auto all = titles("-nothingatall", 1000);
  // Returns the visible titles that a query leaves out, in the order of the full list. This tests
  // a negated filter by its few exclusions instead of its many results.
  auto without = [&](std::string_view q) {
    Titles t = titles(q, 1000);
    Titles missing;
    for (const std::string& s : all) {
      if (std::find(t.begin(), t.end(), s) == t.end()) missing.push_back(s);
    }
    return missing;
  };
  // A page without a reminder and a page whose reminder is done both pass this filter.
  EXPECT_EQ(without("reminder:false"), (Titles{"Reminder pending"}));
  EXPECT_EQ(without("-type:db"), (Titles{"Tasks database"}));
  // A term-less query lists pages newest first.
  EXPECT_EQ(all.front(), "Gamma plan");
  // 2 March comes right after Gamma's edit of 1 April and just ahead of Board notes of 1 March.
  EXPECT_EQ(all[1], "Same time");
}

TEST_F(WorkspaceTest, UserTextNeverActsAsFullTextSyntax) {
  struct Case {
    const char* query;
    Titles expected;
  };
  // Read as operators, OR would return both Lonely pages and NOT would return the first; as plain
  // words they must be present too, so nothing matches. A term made of punctuation alone adds no
  // condition, and an exclusion without text excludes nothing.
  const Case cases[] = {
      {"(foo", {"Syntax corner"}},
      {"a\"b", {"Syntax corner"}},
      {"content:x", {"Syntax corner"}},
      {"\"content: x\"", {"Syntax corner"}},
      {"syntax !!!", {"Syntax corner"}},
      {"foo*", {"Syntax corner"}},
      {"zeta OR theta", {}},
      {"zeta AND theta", {}},
      {"zeta NOT theta", {}},
      {"NEAR(zeta theta)", {}},
      {"page_id:zeta", {}},
      {"syntax -(foo", {}},
      {"\"unbalanced (foo", {}},
      {"syntax -\"", {"Syntax corner"}},
  };
  for (const Case& c : cases) EXPECT_EQ(titles(c.query), c.expected) << c.query;
}

TEST_F(WorkspaceTest, ExcerptStartsFortyCharactersBeforeTheMatch) {
  // The title and its line feed take 6 characters; the word begins at character 100.
  std::string body = std::string(93, 'x') + " needle " + std::string(300, 'y');
  add("Ex 12", utc_noon(2024, 5, 1), {block_spec_paragraph(body)});
  auto hits = search("needle");
  ASSERT_EQ(hits.size(), 1u);
  // The line feed between title and body is shown as a space. Both are one character, so positions
  // in the searched text hold for the displayed text.
  std::string display = "Ex 12 " + body;
  // The match at 100 less 40 gives the start, 60, and the window is 160 characters long.
  EXPECT_EQ(hits[0].snippet, display.substr(60, 160));
  EXPECT_TRUE(hits[0].path.empty());
}

TEST_F(WorkspaceTest, HitsCarryTheAncestorTitles) {
  auto hits = search("alpha");
  ASSERT_EQ(hits.size(), 1u);
  // The path holds the titles of the ancestors and leaves out the page's own.
  EXPECT_EQ(hits[0].path, (Titles{"My Projects"}));
  // The match is at the very start, so the window begins at 0, and the whole 21-character text
  // fits.
  EXPECT_EQ(hits[0].snippet, "Alpha plan milestones");
  EXPECT_EQ(hits[0].page.title, "Alpha plan");
}

// ---- Limits and the second pass -------------------------------------------------------------

TEST_F(SearchTest, LimitCountsOnlyAcceptedMatches) {
  std::string bin = add("Bin", utc_noon(2024, 1, 1), {},
                        [](PageEditor& e) { set_meta(e, "trashed", JsonValue(int64_t{1})); });
  // Lote 9 is the newest of the ten but sits under the trashed page. If it used up a place in the
  // limit, a search for three would return only two.
  for (int i = 0; i < 10; ++i) {
    add("Lote " + std::to_string(i), utc_noon(2024, 1, 2 + i), {block_spec_paragraph("lote")}, {},
        i == 9 ? std::optional<std::string>(bin) : std::nullopt);
  }
  EXPECT_EQ(titles("lote", 3), (Titles{"Lote 8", "Lote 7", "Lote 6"}));
  EXPECT_EQ(titles("lote", 100).size(), 9u);
  // Newer matches than the first sorted chunks holds, all dropped: the ranking goes on.
  for (int i = 0; i < 150; ++i) {
    // The times differ by one millisecond, which gives each hidden page a distinct place in time
    // order.
    add("Hidden " + std::to_string(i), utc_noon(2024, 6, 1) + i, {block_spec_paragraph("lote")}, {},
        bin);
  }
  EXPECT_EQ(titles("lote", 3), (Titles{"Lote 8", "Lote 7", "Lote 6"}));
  Titles all = titles("lote", 100);
  ASSERT_EQ(all.size(), 9u);
  // The oldest visible page is still reached, so dropped matches do not end the search early.
  EXPECT_EQ(all.back(), "Lote 0");
}

TEST_F(SearchTest, APageWithTwoMatchingTagsIsListedOnce) {
  define_tag("t-work", "Work", std::nullopt);
  define_tag("t-proj", "Projects", "t-work");
  // Matches tag:work twice, once by its own tag and once because Projects lies below Work.
  add("Both", utc_noon(2024, 1, 1), {block_spec_paragraph("double")}, tagged({"t-work", "t-proj"}));
  add("One", utc_noon(2024, 1, 2), {block_spec_paragraph("double")}, tagged({"t-proj"}));
  add("None", utc_noon(2024, 1, 3), {block_spec_paragraph("double")});
  for (const char* q :
       {"tag:work", "tag:work double", "tag:work tag:projects", "double tag:work"}) {
    EXPECT_EQ(titles(q), (Titles{"One", "Both"})) << q;
  }
  // One matching tag is enough to exclude a page, so Both goes although it also carries t-work.
  EXPECT_EQ(titles("double -tag:projects"), (Titles{"None"}));
}

TEST_F(SearchTest, DateFilterOnADayWithoutMidnight) {
  // In Santiago 8 September 2024 begins at 01:00, when the clocks jump forward.
  const date::time_zone* santiago = date::locate_zone("America/Santiago");
  add("Saturday", utc_noon(2024, 9, 7), {block_spec_paragraph("gapday")});
  // 05:00 UTC, which is 02:00 in Santiago and one hour into the shortened day. The day starts at
  // 04:00 UTC; converting its missing midnight directly makes the date library throw.
  add("Sunday", utc_noon(2024, 9, 8) - 7 * 3600 * 1000, {block_spec_paragraph("gapday")});
  clock_.set(utc_noon(2024, 9, 20));
  auto found = [&](std::string_view q) {
    Titles out;
    for (const SearchHit& h : search(q, 10, santiago)) out.push_back(h.page.title);
    return out;
  };
  EXPECT_EQ(found("gapday created:2024-09-08"), (Titles{"Sunday"}));
  EXPECT_EQ(found("gapday created:>=2024-09-08"), (Titles{"Sunday"}));
  EXPECT_EQ(found("gapday created:<2024-09-08"), (Titles{"Saturday"}));
  EXPECT_EQ(found("gapday created:2024-09-07"), (Titles{"Saturday"}));
}

TEST_F(SearchTest, RelativeDatesUseTheRepositoryClock) {
  add("Old", utc_noon(2024, 5, 1), {block_spec_paragraph("rel")});
  add("New", utc_noon(2024, 5, 14), {block_spec_paragraph("rel")});
  // Set after both pages because add moves the clock. From 15 May, 7d reaches back to the 8th and
  // finds only New, 1m reaches into April and finds both, and today finds neither.
  clock_.set(utc_noon(2024, 5, 15));
  EXPECT_EQ(titles("rel created:7d"), (Titles{"New"}));
  EXPECT_EQ(titles("rel created:1m"), (Titles{"New", "Old"}));
  EXPECT_EQ(titles("rel updated:today"), (Titles{}));
}

// ---- Building blocks ------------------------------------------------------------------------

TEST(SearchExcerptTest, Window) {
  const std::string title = "Title";  // the haystack's text starts at character 6
  auto filler = [](size_t n) { return std::string(n, '.'); };
  struct Case {
    const char* name;
    std::string text;
    std::string term;
    std::string expected;
  };
  // Six characters of title and separator plus 4 of filler put the match at 10; the next text uses
  // 94 to put it at 100.
  const std::string at10 = filler(4) + "target" + filler(300);
  const std::string at100 = filler(94) + "target" + filler(300);
  // A match at 10 would start the window at -30, so it is held at 0, where an empty or absent term
  // starts too. Each line feed becomes one space while a carriage return stays. The term may lie
  // inside a word, as "itl" does in "Title".
  const Case cases[] = {
      {"match at the 10th character", at10, "target", ("Title " + at10).substr(0, 160)},
      {"match at the 100th character", at100, "target", ("Title " + at100).substr(60, 160)},
      {"no term", at100, "", ("Title " + at100).substr(0, 160)},
      {"term absent", at100, "missing", ("Title " + at100).substr(0, 160)},
      {"short haystack whole", "one\ntwo\r\nthree", "three", "Title one two\r three"},
      {"match in the title", at100, "itl", ("Title " + at100).substr(0, 160)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(search_excerpt(title, c.text, c.term), c.expected) << c.name;
  }
}

TEST(SearchExcerptTest, CountsCharactersOfTheFoldedText) {
  // Each ß folds to two characters: the window moves right by one per ß before the match.
  std::string text = "\u00df\u00df" + std::string(98, '.') + "target";
  std::string display = "T " + text;
  std::string got = search_excerpt("T", text, "target");
  // In the folded text the match is at 2 + 4 + 98 = 104, so the window starts at 64. Unfolded it
  // is at 102, which would give 62. Fewer than 160 characters remain, so the excerpt runs to the
  // end.
  EXPECT_EQ(got, display.substr(scalar_to_byte_offset(display, 64), std::string::npos));
  // Characters, not bytes: a two-byte letter counts once.
  std::string accents;
  for (int i = 0; i < 200; ++i) accents += "\u00e9";
  std::string cut = search_excerpt("", accents, "");
  EXPECT_EQ(text_len_scalars(cut), 160u);
  // An empty title still leaves its separator, so the cut is one space and 159 letters.
  EXPECT_EQ(cut.substr(0, 1), " ");
  // A folded text far longer than the display one: the start stops at its end.
  std::string many_ss;
  for (int i = 0; i < 100; ++i) many_ss += "\u00df";
  // Folded, the match is at 201 and the start would be 161, but the displayed text has only 102
  // characters.
  EXPECT_EQ(search_excerpt(many_ss, "x", "x"), "");
}

TEST_F(SearchTest, BuildHits) {
  std::string parent = add("Parent", utc_noon(2024, 1, 1));
  // Long enough for the index to keep only its first 300 characters.
  std::string long_body = std::string(650, 'a') + " deepword";
  std::string page =
      add("Child", utc_noon(2024, 1, 2), {block_spec_paragraph(long_body)}, {}, parent);
  Db& conn = repo().conn;
  PageIndex& index = repo().page_index;
  const std::vector<std::string> terms = {"deepword", "child"};

  // Each candidate pairs a page id with its ancestor ids. An id missing from the index drops the
  // whole hit when it is the page, but is merely skipped in the path when it is an ancestor.
  std::vector<SearchCandidate> candidates = {
      {"not-indexed", {}},
      {page, {"gone", parent}},
  };
  auto hits = search_build_hits(conn, index, terms, candidates);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].page.id, page);
  EXPECT_EQ(hits[0].path, (Titles{"Parent"}));
  // The stored snippet is whole: the word lies beyond the index's 300 characters. Only the
  // first term places the window, though the second occurs earlier.
  std::string display = "Child " + long_body;
  // 6 + 650 + 1 = 657, so the window starts at 617 and holds the last 48 characters.
  const size_t match = display.find("deepword");
  EXPECT_EQ(hits[0].snippet, display.substr(match - 40, 160));

  // Without a page row the index's shortened snippet stands in.
  exec("DELETE FROM page WHERE id = '" + page + "'");
  hits = search_build_hits(conn, index, terms, candidates);
  ASSERT_EQ(hits.size(), 1u);
  // The shortened text lacks the first term, so the window falls back to the start; 300 stored
  // characters are enough to fill its 160.
  EXPECT_EQ(hits[0].snippet, ("Child " + long_body).substr(0, 160));
}

TEST_F(SearchTest, FullTextIds) {
  auto stmt = db().prepare("SELECT column1 FROM (VALUES ('a'), (NULL), ('a'), ('b'))");
  ASSERT_TRUE(stmt);
  // NULL rows are skipped, while duplicates and row order are kept; removing repeats is left to
  // the caller.
  EXPECT_EQ(search_fts_ids(*stmt), (Titles{"a", "a", "b"}));

  std::string p = add("Alpha", utc_noon(2024, 1, 1), {block_spec_paragraph("milestones")});
  std::string t = add("Gone", utc_noon(2024, 1, 2), {block_spec_paragraph("milestones")},
                      [](PageEditor& e) { set_meta(e, "trashed", JsonValue(int64_t{5})); });
  // No usable word gives nullopt, which is distinct from the empty set returned when words were
  // searched and not found.
  EXPECT_EQ(fts_match_page_ids(repo(), "!!!"), std::nullopt);
  EXPECT_EQ(fts_match_page_ids(repo(), "   "), std::nullopt);
  // The trashed page is included: this step matches text only, and trash has to be filtered out
  // afterwards.
  EXPECT_EQ(fts_match_page_ids(repo(), "MILEST"), (TextSet{p, t}));
  EXPECT_EQ(fts_match_page_ids(repo(), "alpha milestones"), (TextSet{p}));
  // The words must follow one another as typed. A match may run from the title into the body, so
  // "alpha milestones" succeeds and the reverse does not.
  EXPECT_EQ(fts_match_page_ids(repo(), "milestones alpha"), (TextSet{}));
}

TEST_F(SearchTest, AttachmentPages) {
  std::string audio = add("A", utc_noon(2024, 1, 1), {}, [](PageEditor& e) {
    editor_set(e, crdt_path2("att", "x"), attachment("Audio/mpeg"));
    editor_set(e, crdt_path2("att", "y"), attachment("audio/ogg"));
  });
  std::string image = add("I", utc_noon(2024, 1, 2), {}, [](PageEditor& e) {
    editor_set(e, crdt_path2("att", "x"), attachment("image/jpeg"));
  });
  // Two attachments match, but the result is a set of pages, so the page appears once.
  EXPECT_EQ(attachment_pages_where(db(), "mime LIKE 'audio/%'"), (TextSet{audio}));
  EXPECT_EQ(attachment_pages_where(db(), "mime NOT LIKE 'image/%'"), (TextSet{audio}));
  // The condition is SQL text placed in the query, so a constant true selects every page with an
  // attachment.
  EXPECT_EQ(attachment_pages_where(db(), "1"), (TextSet{audio, image}));
}

TEST_F(SearchTest, AttachmentConditionWithParametersPanics) {
  // The fixture's repository has threads running: a forked child can inherit a lock one of
  // them holds (the sanitizer's allocator, once) and wait on it for ever.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The function takes no values to bind, so a condition with a parameter must abort, as must one
  // that does not compile. The empty pattern accepts any message.
  EXPECT_DEATH(attachment_pages_where(db(), "mime = ?1"), "");
  EXPECT_DEATH(attachment_pages_where(db(), "no such column"), "");
}

TEST(TagTermTest, WholeNamesOfThePath) {
  const std::vector<std::string> paths = {"home", "work/projects/alpha"};
  struct Case {
    const char* term;
    bool matches;
  };
  const Case cases[] = {
      {"work", true},          {"projects", true},
      {"alpha", true},         {"projects/alpha", true},
      {"work/projects", true}, {"work/projects/alpha", true},
      {"home", true},          {"proj", false},
      {"lpha", false},         {"work/alpha", false},
      {"alpha/x", false},      {"/projects/", false},
      {"ome", false},          {"", false},
  };
  // A term must cover complete, neighbouring names: "proj" stops inside a name and "work/alpha"
  // skips one. A term with outer slashes or no text matches nothing.
  for (const Case& c : cases) EXPECT_EQ(tag_term_matches(c.term, paths), c.matches) << c.term;
  EXPECT_FALSE(tag_term_matches("work", {}));
  // A later, whole occurrence counts though an earlier partial one does not.
  EXPECT_TRUE(tag_path_matches("ab", "xab/ab"));
  // The occurrence at 0 runs on into "c" and is rejected; the one at 4 has a slash on both sides.
  EXPECT_TRUE(tag_path_matches("ab", "abc/ab/d"));
}

}  // namespace
}  // namespace vell::testing
