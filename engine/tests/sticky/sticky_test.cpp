// Sticky notes as pages: the note text read from and written back to a page, and the notes'
// storage under the account's root page, on a real repository.
#include "engine/sticky/sticky.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crdt/editor_blocks.hpp"
#include "engine/repo/linked_page.hpp"
#include "engine/sticky/sticky_text.hpp"
#include "engine/tests/repo/page_ops_fixture.hpp"

namespace vell::testing {
namespace {

// Builds pages from block specs, turns them into note text, writes edited text back and looks at
// which root blocks survived. Block ids carry most of the evidence: the same id means a block was
// kept, a new one that it was replaced. The first fixture works on single pages through
// sticky_set_text and sticky_text_of; the second adds the note store, where a revision computed
// from text and colour decides whether a write or a delete goes through or is answered as a
// conflict. The markup, line matching and revision functions are also called directly, without a
// page.
BlockSpec text_block(std::string type, std::string_view text) {
  return block_spec_with_text(std::move(type), rich_text_from_str(text));
}
BlockSpec todo(std::string_view text, bool checked) {
  return block_spec_with_attr(text_block("todo", text), "checked", JsonValue(checked));
}

class StickyTest : public PageOpsTest {
 protected:
  ParentRef top() const { return ParentRef{ParentKind::Space, repo_->personal_space}; }

  // The page is created first and its blocks go in with a second edit, which is left out when
  // there are none. Failures are reported with EXPECT because ASSERT cannot be used in a function
  // that returns a value.
  std::string page(std::string_view title, std::vector<BlockSpec> blocks) {
    auto made =
        repo_create_linked_page(repo(), top(), title, std::nullopt, std::nullopt, std::nullopt);
    EXPECT_TRUE(made) << made.error();
    if (!blocks.empty()) {
      auto done = repo_edit_doc(repo(), DocTarget{*made, {}, "page"}, [&](PageEditor& e) {
        editor_new_blocks(e, std::nullopt, std::nullopt, blocks);
      });
      EXPECT_TRUE(done) << done.error();
    }
    return *made;
  }
  PageView view(std::string_view id) {
    auto v = repo_read_page(repo(), id);
    EXPECT_TRUE(v);
    return v ? std::move(*v) : PageView{};
  }
  std::string text(std::string_view id) { return sticky_text_of(view(id)); }
  // Walks the root blocks only, in page order, so a list item with a nested paragraph gives a
  // single entry.
  std::vector<std::string> types(std::string_view id) {
    PageView v = view(id);
    std::vector<std::string> out;
    for (const std::string& b : v.roots) out.push_back(v.blocks.at(b).type);
    return out;
  }
  void write(std::string_view id, std::string_view note) {
    auto done = sticky_set_text(repo(), id, note);
    ASSERT_TRUE(done) << done.error();
  }
  // Taking the changes empties the queue, so each call counts just what happened since the
  // previous one. The comparison adds 0 or 1 per change.
  size_t notices() {
    size_t n = 0;
    for (const RepoChange& c : repo_take_changes(repo())) n += c.page.starts_with("remote:");
    return n;
  }
  // Covers three things at once: a checked to-do, a list item with a nested paragraph, and an
  // empty last paragraph that leaves no line in the text.
  std::string shopping() {
    BlockSpec eggs = text_block("ul", "eggs");
    eggs.kids.push_back(text_block("p", "brown"));
    return page("Shopping", {todo("milk", true), eggs, text_block("p", "")});
  }
};

TEST_F(StickyTest, ShoppingOutAndBack) {
  const std::string id = shopping();
  // The title is the first line, and the child of the list item is indented by two spaces.
  EXPECT_EQ(text(id), "Shopping\n- [x] milk\n- eggs\n  brown");
  std::vector<std::string> before = view(id).roots;
  // Discards the changes from building the page, which would otherwise be counted as notices of
  // the write.
  repo_take_changes(repo());

  write(id, text(id));  // the empty paragraph's line was cut from the text
  EXPECT_EQ(types(id), (std::vector<std::string>{"todo", "ul"}));
  // The page had three roots. The two whose lines are unchanged keep their ids, and the empty
  // paragraph is removed.
  EXPECT_EQ(view(id).roots, (std::vector<std::string>{before[0], before[1]}));
  EXPECT_EQ(notices(), 1u);

  // Writing identical text must add nothing to the outbox and announce nothing, or saving an
  // untouched note would cause traffic.
  const int64_t rows = outbox();
  write(id, text(id));  // nothing left to change
  EXPECT_EQ(outbox(), rows);
  EXPECT_EQ(notices(), 0u);

  // Only the nested line differs. A new line is written as a root block even if it is indented, so
  // "white" becomes a third root and the list item loses its child.
  write(id, "Shopping\n- [x] milk\n- eggs\n  white");
  PageView v = view(id);
  ASSERT_EQ(v.roots.size(), 3u);
  EXPECT_EQ(v.roots[0], before[0]);
  EXPECT_EQ(types(id), (std::vector<std::string>{"todo", "ul", "p"}));
  EXPECT_EQ(plain_text(*v.blocks.at(v.roots[2]).text), "white");
  EXPECT_TRUE(v.blocks.at(v.roots[1]).children.empty());
  // The two spaces are gone as well, since the paragraph is no longer nested.
  EXPECT_EQ(text(id), "Shopping\n- [x] milk\n- eggs\nwhite");
}

TEST_F(StickyTest, OnlyTheChangedLineIsReplaced) {
  const std::string id =
      page("T", {text_block("p", "A"), text_block("p", "B"), text_block("p", "C")});
  std::vector<std::string> before = view(id).roots;
  write(id, "T\nA\nX\nC");
  PageView v = view(id);
  ASSERT_EQ(v.roots.size(), 3u);
  EXPECT_EQ(v.roots[0], before[0]);
  // B is replaced by a new block instead of being edited in place, while its neighbours keep their
  // identity.
  EXPECT_NE(v.roots[1], before[1]);
  EXPECT_EQ(v.roots[2], before[2]);
  EXPECT_EQ(plain_text(*v.blocks.at(v.roots[1]).text), "X");
}

TEST_F(StickyTest, TextForms) {
  struct Case {
    std::string note;
    std::string title;
    std::vector<std::string> types;
    // The text read after the write, which differs from the note where the form is normalised, as
    // with "[X]" turning into "[x]".
    std::string back;
  };
  // The first line becomes the title unless it is a to-do, and loses a leading "# ". On later
  // lines "# " gives an h3, while "## " stays plain paragraph text. "- []x" lacks the space of a
  // checkbox, so it is a list item with the text "[]x". Carriage returns, blank lines at the end
  // and the indentation of a list line are dropped.
  const std::vector<Case> cases = {
      {"- [ ] a\n- [ ] b", "", {"todo", "todo"}, "- [ ] a\n- [ ] b"},
      {"T\n- [X] done", "T", {"todo"}, "T\n- [x] done"},
      {"# Groceries\n# Dairy", "Groceries", {"h3"}, "Groceries\n# Dairy"},
      {"T\n## two", "T", {"p"}, "T\n## two"},
      {"T\n- []x", "T", {"ul"}, "T\n- []x"},
      {"Note\r\nline\r\n\r\n", "Note", {"p"}, "Note\nline"},
      {"T\n  - indented", "T", {"ul"}, "T\n- indented"},
      {"", "", {}, ""},
  };
  for (const Case& c : cases) {
    // Each case starts from a page that already has a title and a line, so the write must also
    // clear old content; the empty note has to remove both.
    const std::string id = page("old", {text_block("p", "old line")});
    write(id, c.note);
    PageView v = view(id);
    EXPECT_EQ(plain_text(v.title), c.title) << c.note;
    EXPECT_EQ(types(id), c.types) << c.note;
    EXPECT_EQ(text(id), c.back) << c.note;
  }
}

TEST_F(StickyTest, AnUntitledParagraphBecomesTheTitle) {
  const std::string id = page("", {text_block("p", "hello")});
  // An empty title gives no line of its own, so the paragraph comes first in the text.
  EXPECT_EQ(text(id), "hello");
  write(id, text(id));
  // Text alone cannot tell the two apart: written back, the first line is the title and the
  // paragraph block disappears.
  EXPECT_EQ(plain_text(view(id).title), "hello");
  EXPECT_TRUE(view(id).roots.empty());
}

TEST_F(StickyTest, MarkersOrderAndOpenMarks) {
  MarkAttrs bold;
  bold.try_emplace("bold", JsonValue(true));
  MarkAttrs both = bold;
  both.try_emplace("italic", JsonValue(true));
  RichText x;
  x.push_back(RichSegment::run("x", bold));
  x.push_back(RichSegment::run("y", both));
  x.push_back(RichSegment::run("z"));
  // Bold opens once and spans both x and y, with italic opened inside it. At the end italic closes
  // first and then bold, which puts three stars in a row.
  EXPECT_EQ(rich_text_to_markup(x), "**x*y***z");
  RichText back = markup_to_rich_text("**x*y***z");
  ASSERT_EQ(back.size(), 3u);
  EXPECT_EQ(rich_text_to_markup(back), "**x*y***z");
  EXPECT_TRUE(attrs_equal(back[1].marks, both));
  EXPECT_TRUE(back[2].marks.empty());

  RichText a;
  a.push_back(RichSegment::run("a"));
  a.push_back(RichSegment::run("b", both));
  a.push_back(RichSegment::run("c"));
  // Here both marks begin and end on the same run, so the three stars stand on each side.
  EXPECT_EQ(rich_text_to_markup(a), "a***b***c");
  RichText open = markup_to_rich_text("a **b c");
  // A marker that is never closed applies up to the end: "a " stays plain and "b c" is bold.
  ASSERT_EQ(open.size(), 2u);
  EXPECT_TRUE(attrs_equal(open[1].marks, bold));
  RichText u;
  MarkAttrs under;
  under.try_emplace("underline", JsonValue(true));
  under.try_emplace("strike", JsonValue(true));
  u.push_back(RichSegment::run("lf\nhere\xEF\xBF\xBC", under));
  // Strike goes outside underline. The line feed turns into a space, because a note line cannot
  // contain one, and the character after "here" is left out.
  EXPECT_EQ(rich_text_to_markup(u), "~~<u>lf here</u>~~");
}

TEST_F(StickyTest, TheMatchStopsAtTheCellLimit) {
  std::vector<std::string> old_lines(2000);
  for (size_t i = 0; i < old_lines.size(); ++i) old_lines[i] = "line " + std::to_string(i);
  std::vector<std::string> same = old_lines;
  // 2000 by 2000 lines make 4,000,000 cells, which is still matched in full.
  EXPECT_EQ(sticky_match_lines(old_lines, same).size(), 2000u);
  old_lines.push_back("one more");
  // One more old line gives 2001 by 2000, or 4,002,000 cells. The result is then empty, which
  // callers must read as no line matched, even though 2000 are equal.
  EXPECT_TRUE(sticky_match_lines(old_lines, same).empty());
}

TEST_F(StickyTest, AboveTheLimitEveryBlockIsReplaced) {
  std::vector<BlockSpec> blocks;
  for (int i = 0; i < 2001; ++i) blocks.push_back(text_block("p", "l" + std::to_string(i)));
  const std::string id = page("Big", blocks);
  std::vector<std::string> before = view(id).roots;
  std::string note = "Big";
  for (int i = 0; i < 2000; ++i) note += "\nl" + std::to_string(i);
  write(id, note);
  PageView v = view(id);
  ASSERT_EQ(v.roots.size(), 2000u);
  // The line "l0" did not change, yet its block has a new id: without a match nothing can be kept.
  EXPECT_NE(v.roots[0], before[0]);
}

TEST_F(StickyTest, Revision) {
  // Pins one known result, so that a change in the computation shows up here; revisions already
  // handed out would stop matching.
  EXPECT_EQ(sticky_rev("abc", "yellow"), 1934592791878077u);
  // Below 2^53 every integer is exact in a double, so a revision survives a JSON reader that keeps
  // numbers that way.
  EXPECT_LT(sticky_rev("x", "blue"), uint64_t{1} << 53);
}

// Adds the store calls. Every put passes the same root title, and listing without a root gives an
// empty result instead of an error.
class StickyStoreTest : public StickyTest {
 protected:
  StickyOutcome put(std::string_view id, std::string_view note,
                    std::optional<std::string_view> color, std::optional<uint64_t> rev) {
    auto done = sticky_put(repo(), "Sticky notes", id, note, color, rev);
    EXPECT_TRUE(done) << done.error();
    return done ? *done : StickyOutcome{};
  }
  StickyListing list() {
    auto root = find_sticky_root(repo());
    return root ? sticky_list(repo(), *root) : StickyListing{};
  }
};

TEST_F(StickyStoreTest, ThePutAndDeleteConflictTable) {
  // A revision for a note that does not exist: a conflict, but the root is made.
  StickyOutcome missing = put("note-0001", "x", std::nullopt, 42);
  EXPECT_TRUE(missing.conflict);
  // Revision 0 tells the caller that there is no note to compare with.
  EXPECT_EQ(missing.rev, 0u);
  ASSERT_TRUE(find_sticky_root(repo()));
  EXPECT_EQ(plain_text(view(*find_sticky_root(repo())).title), "Sticky notes");
  EXPECT_TRUE(list().notes.empty());

  StickyOutcome made = put("note-0001", "abc", std::nullopt, std::nullopt);
  EXPECT_FALSE(made.conflict);
  EXPECT_EQ(made.text, "abc");
  // Equal to the pinned revision of "abc" with yellow, so a note created without a colour is
  // yellow.
  EXPECT_EQ(made.rev, 1934592791878077u);

  struct Case {
    std::optional<uint64_t> rev;
    bool conflict;
  };
  // Without a revision an existing note is not touched; a stale one neither.
  for (const Case& c : {Case{std::nullopt, true}, Case{made.rev + 1, true}}) {
    StickyOutcome o = put("note-0001", "changed", std::nullopt, c.rev);
    EXPECT_EQ(o.conflict, c.conflict);
    // A conflict returns the stored text and revision, with which the caller can merge and try
    // again.
    EXPECT_EQ(o.text, "abc");
    EXPECT_EQ(o.rev, made.rev);
  }
  StickyOutcome changed = put("note-0001", "abc\ndef", "pink", made.rev);
  EXPECT_FALSE(changed.conflict);
  EXPECT_EQ(changed.rev, sticky_rev("abc\ndef", "pink"));
  // The revision of the first text went stale with the write just made.
  EXPECT_TRUE(put("note-0001", "again", std::nullopt, made.rev).conflict);
  // A colour outside the six keeps the stored one.
  StickyOutcome odd = put("note-0001", "abc\ndef", "mauve", changed.rev);
  EXPECT_FALSE(odd.conflict);
  EXPECT_EQ(list().notes.at(0).color, "pink");

  auto stale = sticky_delete(repo(), "note-0001", made.rev);
  ASSERT_TRUE(stale);
  EXPECT_TRUE(stale->conflict);
  EXPECT_EQ(stale->text, "abc\ndef");
  // A note that does not exist is no conflict, whatever the revision; the empty page id shows that
  // nothing was deleted.
  auto gone = sticky_delete(repo(), "nobody-00", 0);
  ASSERT_TRUE(gone);
  EXPECT_FALSE(gone->conflict);
  EXPECT_TRUE(gone->page_id.empty());
  // Still current after the put with the odd colour, because neither the text nor the stored
  // colour changed there.
  auto deleted = sticky_delete(repo(), "note-0001", changed.rev);
  ASSERT_TRUE(deleted);
  EXPECT_FALSE(deleted->conflict);
  EXPECT_FALSE(deleted->page_id.empty());
  StickyListing after = list();
  EXPECT_TRUE(after.notes.empty());
  // The deleted note leaves the list but its id is reported as trashed.
  EXPECT_EQ(after.trashed, (std::vector<std::string>{"note-0001"}));

  // The id "short" is refused with an error, not answered with a conflict.
  EXPECT_FALSE(sticky_put(repo(), "Sticky notes", "short", "x", std::nullopt, std::nullopt));
}

TEST_F(StickyStoreTest, DuplicateIdsAndOddMeta) {
  // This first put also creates the root that the next lines look up.
  put("dup-id-00", "first", "blue", std::nullopt);
  const std::string root = *find_sticky_root(repo());
  const ParentRef under{ParentKind::Page, root};
  // Creating the page directly goes around the lookup by id in sticky_put, which is how two live
  // pages come to share one.
  auto second = repo_create_sticky_note(
      repo(),
      StickyPlace{under, "second", std::nullopt, std::nullopt, std::nullopt, true, std::nullopt},
      "dup-id-00", "green");
  ASSERT_TRUE(second);
  auto odd = repo_create_sticky_note(
      repo(),
      StickyPlace{under, "odd", std::nullopt, std::nullopt, std::nullopt, true, std::nullopt},
      "short", "mauve");
  ASSERT_TRUE(odd);
  StickyListing listing = list();
  // Three pages hang from the root but two are listed, since the second one with the same id is
  // hidden.
  ASSERT_EQ(listing.notes.size(), 2u);
  EXPECT_EQ(listing.notes[0].text, "first");
  EXPECT_EQ(listing.notes[0].color, "blue");
  EXPECT_EQ(listing.notes[1].id, *odd);  // a short id lists under the page id
  // An unknown stored colour is listed as yellow, and the revision is computed from the listed
  // colour, not from the stored one.
  EXPECT_EQ(listing.notes[1].color, "yellow");
  EXPECT_EQ(listing.notes[1].rev, sticky_rev("odd", "yellow"));
  // The first in child order is the one deleted; the second stays invisible, so the id is
  // not listed as trashed while a live page carries it.
  ASSERT_TRUE(sticky_delete(repo(), "dup-id-00", listing.notes[0].rev));
  listing = list();
  ASSERT_EQ(listing.notes.size(), 2u);
  // With the first page gone, the hidden duplicate takes over the id and its place in the list.
  EXPECT_EQ(listing.notes[0].text, "second");
  EXPECT_TRUE(listing.trashed.empty());

  EXPECT_TRUE(page_is_or_under(repo(), root, root));
  EXPECT_TRUE(page_is_or_under(repo(), root, *odd));
  auto grandchild = repo_create_linked_page(repo(), ParentRef{ParentKind::Page, *odd}, "g",
                                            std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(grandchild);
  // Only the root and its direct children count; a page one level deeper does not.
  EXPECT_FALSE(page_is_or_under(repo(), root, *grandchild));
  EXPECT_FALSE(page_is_or_under(repo(), root, "not-a-page"));

  EXPECT_EQ(set_sticky_color(repo(), *odd, "mauve").error(), "color mauve");
  ASSERT_TRUE(set_sticky_color(repo(), *odd, "glass"));
  PageView v = view(*odd);
  // Setting the colour rewrites the id too: the unusable "short" is replaced by the page id under
  // which the note was listed.
  EXPECT_EQ(json_to_vec(JsonValue(*v.sticky)), "{\"id\":\"" + *odd + "\",\"color\":\"glass\"}");
}

}  // namespace
}  // namespace vell::testing
