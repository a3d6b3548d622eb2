// `page_edit` on a real repository: the two forms of its answer, the write of title and meta
// changes, read-only pages, undo steps, batches refused part-way, and the answer written as text.
#include <gtest/gtest.h>

#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "crdt/views.hpp"
#include "desktop/commands/cmd_page.hpp"
#include "desktop/commands/commands.hpp"
#include "engine/testing/repo_fixture.hpp"

namespace vell {
namespace {

// Replaces each {A}, {B}, {T}, {C} of a template by the fixture's ids.
std::string fill(std::string text, const std::map<std::string, std::string>& ids) {
  // Only a mark that matches exactly is replaced, so the braces of the JSON itself stay as they
  // are.
  for (const auto& [name, id] : ids) {
    const std::string mark = "{" + name + "}";
    // The search goes on from the start of the inserted id, not from behind it, so an id must not
    // contain its own mark or the loop would not end.
    for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at)) {
      text.replace(at, mark.size(), id);
    }
  }
  return text;
}

// Gives each test an open page with two paragraphs, A "alfa" and B "beta", and a table T with one
// column C and one row R. ids_ maps these letters to the real ids, so the operations can be
// written as templates. Edits go directly to the repository functions, not through the command
// dispatcher.
class PageEditTest : public testing::RepoTest {
 protected:
  void SetUp() override {
    RepoTest::SetUp();
    page_ = make_page("Título");
    auto made = edit(R"([{"op":"new","specs":[{"t":"p","text":"alfa"},{"t":"p","text":"beta"},)"
                     R"({"t":"table","cols":[40]}]}])");
    ASSERT_TRUE(made) << made.error();
    // "new" answers an array of ids in the order of its specs. The row made below with a single
    // "spec" gets an array too, hence the two at(0) there.
    const JsonArray& ids = *made->get("results")->at(0)->as_array();
    ids_["A"] = *ids[0].as_string();
    ids_["B"] = *ids[1].as_string();
    ids_["T"] = *ids[2].as_string();
    // The answer to "new" has no column ids, so the column's id is read from the view.
    ids_["C"] = view().blocks.at(ids_["T"]).columns.at(0).id;
    // Needs a second edit, because {T} can only be filled once the table's id is known.
    auto row = edit(R"([{"op":"new","parent":"{T}","spec":{"t":"row","cells":["x"]}}])");
    ASSERT_TRUE(row) << row.error();
    ids_["R"] = *row->get("results")->at(0)->at(0)->as_string();
    // Writes what the set-up left pending, so that the outbox rows and the stamp a test sees come
    // from its own edits.
    ASSERT_TRUE(page_flush_in_repo(repo(), page_));
  }

  // Fills in the ids, parses the text and applies it as one batch. A template that is not a JSON
  // array gets an error text of its own, which keeps a slip in a test apart from a refusal by the
  // editor.
  std::expected<JsonValue, std::string> edit(std::string_view ops_template) {
    auto ops = json_from_slice(fill(std::string(ops_template), ids_));
    if (!ops || !ops->is_array()) return std::unexpected("bad test JSON");
    return page_edit_in_repo(repo(), page_, *ops->as_array());
  }
  std::string answer(std::string_view ops_template) {
    auto r = edit(ops_template);
    return r ? json_to_vec(*r) : "error: " + r.error();
  }

  // Looked up again at each call, because a reference kept across closing and reopening the page,
  // or across a second SetUp, would no longer be valid. at() throws if the page is not open.
  OpenPage& open() { return repo().open_pages.at(page_); }
  PageEditor& editor() { return open().editor; }
  // Refreshes the view first, so that it includes edits made since the last look.
  const PageView& view() { return doc_refresh_view(editor().doc); }
  // Only for blocks that hold text, such as A and B: the optional text is dereferenced unchecked.
  std::string plain(const std::string& name) {
    return plain_text(*view().blocks.at(ids_.at(name)).text);
  }
  // The whole page, independent of the order of the block map.
  std::string page_state() {
    // The blocks go through a std::map to sort them by id, while the roots keep their order, since
    // that order is part of the page. The title is included; meta values such as the font are not.
    PageView v = doc_page_view(editor().doc);
    std::map<std::string, std::string> blocks;
    for (const auto& [id, b] : v.blocks) blocks[id] = json_to_vec(JsonValue(view_block_to_json(b)));
    std::string out = plain_text(v.title) + "|";
    for (const std::string& r : v.roots) out += r + ",";
    for (const auto& [id, b] : blocks) out += "|" + b;
    return out;
  }
  int64_t outbox() { return count("SELECT COUNT(*) FROM outbox"); }

  std::string page_;
  std::map<std::string, std::string> ids_;
};

TEST_F(PageEditTest, AnswersTheTouchedBlocksOrTheWholePage) {
  struct Case {
    const char* name;
    const char* ops;
    const char* keys;      // of the answer
    const char* blocks;    // ids of "blocks" in order, when present
    bool written_at_once;  // the page was written before the answer
  };
  // Edits within known blocks answer with just those blocks, in the order they were first touched:
  // B, A, then B again gives "B,A". A toggle attribute, a meta change or a structural operation
  // answers with the whole page, even when the batch also holds a plain insert, as in the last
  // case.
  const Case cases[] = {
      {"empty list", "[]", "results,blocks,canUndo,canRedo", "", false},
      {"insert", R"([{"op":"ins","r":{"b":"{A}"},"at":0,"text":"x"}])",
       "results,blocks,canUndo,canRedo", "A", false},
      {"same block twice, then another",
       R"([{"op":"ins","r":{"b":"{B}"},"at":0,"text":"x"},{"op":"color","b":"{A}","c":"red"},)"
       R"({"op":"mark","r":{"b":"{B}"},"from":0,"to":1}])",
       "results,blocks,canUndo,canRedo", "B,A", false},
      {"cell target gives its row",
       R"([{"op":"ins","r":{"cell":["{R}","{C}"]},"at":0,"text":"y"}])",
       "results,blocks,canUndo,canRedo", "R", false},
      {"property target gives nothing", R"([{"op":"ins","r":{"p":"prop1"},"at":0,"text":"y"}])",
       "results,blocks,canUndo,canRedo", "", false},
      {"block the page does not hold", R"([{"op":"color","b":"ghost","c":"red"}])",
       "results,blocks,canUndo,canRedo", "", false},
      {"column width names the table", R"([{"op":"colWidth","table":"{T}","col":"{C}","w":9}])",
       "results,blocks,canUndo,canRedo", "T", false},
      {"other attribute", R"([{"op":"attr","b":"{A}","k":"checked","v":true}])",
       "results,blocks,canUndo,canRedo", "A", false},
      {"title", R"([{"op":"ins","r":{"t":"title"},"at":0,"text":"¡"}])",
       "results,blocks,canUndo,canRedo,title", "", true},
      {"member f", R"([{"op":"ins","r":{"b":"{A}"},"at":0,"text":"x","f":null}])",
       "results,blocks,canUndo,canRedo", "A", true},
      {"toggle attribute", R"([{"op":"attr","b":"{A}","k":"toggle","v":true}])", "results,page", "",
       false},
      {"meta", R"([{"op":"meta","f":"full_width","v":true}])", "results,page", "", true},
      {"structure", R"([{"op":"ins","r":{"b":"{A}"},"at":0,"text":"x"},{"op":"indent","b":"{B}"}])",
       "results,page", "", false},
  };
  // The cases run one after another on the same page, so each sees the edits of those before it.
  // That is why the blocks are compared with the current view and not with fixed text.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t before = outbox();
    auto r = edit(c.ops);
    ASSERT_TRUE(r) << r.error();
    std::string keys;
    // Joined in the order of the object, so the order of the members is checked along with their
    // names.
    for (const auto& [k, v] : *r->as_object()) keys += (keys.empty() ? "" : ",") + k;
    EXPECT_EQ(keys, c.keys);
    if (const JsonValue* blocks = r->get("blocks")) {
      std::string ids;
      for (const auto& [id, block] : *blocks->as_object()) {
        // Turns an id back into its letter. An id outside ids_ would add nothing here, but a block
        // that the page does not hold would make the at() below throw.
        for (const auto& [name, known] : ids_) {
          if (known == id) ids += (ids.empty() ? "" : ",") + name;
        }
        EXPECT_EQ(json_to_vec(block),
                  json_to_vec(JsonValue(view_block_to_json(view().blocks.at(id)))));
      }
      EXPECT_EQ(ids, c.blocks);
    }
    if (const JsonValue* page = r->get("page")) {
      EXPECT_EQ(json_to_vec(*page), json_to_vec(open_page_json(repo(), page_)));
    }
    // New outbox rows right after the call mean that the page was written before the answer. In
    // the other cases only the stamp is set, and that includes the empty list and the block that
    // does not exist.
    EXPECT_EQ(outbox() > before, c.written_at_once);
    // Stamped for the write-behind, or written already.
    EXPECT_EQ(open().last_touch > 0, !c.written_at_once);
    // Clears the stamp and settles the outbox, so that the next case is judged on its own edit.
    ASSERT_TRUE(page_flush_in_repo(repo(), page_));
  }
}

TEST_F(PageEditTest, ResultsAndTitleValues) {
  // A width for a column the table does not have writes that column's register all the same.
  const std::string got =
      answer(R"([{"op":"ins","r":{"t":"title"},"at":6,"text":"!"},{"op":"del","r":{"b":"{A}"},)"
             R"("from":3,"to":1},{"op":"colWidth","table":"{T}","col":"nope","w":5}])");
  const ViewBlock& table = view().blocks.at(ids_["T"]);
  // The unknown column "nope" now shows up next to C, because the register written for its width
  // is enough to make it a column.
  ASSERT_EQ(table.columns.size(), 2u);
  EXPECT_EQ(got, fill(R"({"results":[null,null,null],"blocks":{"{A}":{"id":"{A}","t":"p","text":)"
                      R"([{"t":"alfa"}]},"{T}":)",
                      ids_) +
                     json_to_vec(JsonValue(view_block_to_json(table))) +
                     R"(},"canUndo":true,"canRedo":false,"title":[{"t":"Título!"}]})");
  // The results line up with the operations by index: the split gives the new block's id as a
  // string, the merge gives null.
  auto split = edit(R"([{"op":"split","b":"{A}","at":2},{"op":"merge","b":"{A}"}])");
  ASSERT_TRUE(split) << split.error();
  const JsonArray& results = *split->get("results")->as_array();
  ASSERT_TRUE(results[0].is_string());
  EXPECT_TRUE(results[1].is_null()) << "the first block has nothing before it to merge into";
}

TEST_F(PageEditTest, EveryCallIsOneNewUndoStep) {
  const size_t steps = editor().undo_stack.size();
  ASSERT_TRUE(edit(R"([{"op":"ins","r":{"b":"{A}"},"at":4,"text":"1"}])"));
  // This insert carries on where the first one ended, as typing does, and still becomes a step of
  // its own. The undo then takes back only the "2": "alfa12" becomes "alfa1".
  ASSERT_TRUE(edit(R"([{"op":"ins","r":{"b":"{A}"},"at":5,"text":"2"}])"));
  EXPECT_EQ(editor().undo_stack.size(), steps + 2);
  ASSERT_TRUE(edit(R"([{"op":"undo"}])"));
  EXPECT_EQ(plain("A"), "alfa1");
}

TEST_F(PageEditTest, UndoAfterAThreeOperationBatchRevertsAllThree) {
  const std::string before = page_state();
  // The batch mixes a text edit, a new block and a color, so its one undo step has to reverse
  // three kinds of change.
  auto batch = edit(R"([{"op":"ins","r":{"b":"{A}"},"at":4,"text":"!"},)"
                    R"({"op":"new","after":"{B}","spec":{"t":"h1","text":"nuevo"}},)"
                    R"({"op":"color","b":"{B}","c":"blue"}])");
  ASSERT_TRUE(batch) << batch.error();
  const std::string edited = page_state();
  EXPECT_EQ(plain("A"), "alfa!");
  // The set-up made three roots, A, B and T; the new heading is the fourth.
  EXPECT_EQ(view().roots.size(), 4u);

  auto undone = edit(R"([{"op":"undo"}])");
  ASSERT_TRUE(undone) << undone.error();
  // Compares title, root order and blocks as a whole, so a leftover of any of the three operations
  // would show.
  EXPECT_EQ(page_state(), before);
  EXPECT_EQ(json_to_vec(*undone->get("page")->get("canRedo")), "true");

  // A single redo brings the whole batch back, just as a single undo took it away.
  ASSERT_TRUE(edit(R"([{"op":"redo"}])"));
  EXPECT_EQ(plain("A"), "alfa!");
  EXPECT_EQ(view().roots.size(), 4u);
  EXPECT_EQ(view().blocks.at(ids_["B"]).color, "blue");
}

TEST_F(PageEditTest, ReadOnlyPagesAreRefusedBeforeAnyOperation) {
  // A commenter may not edit pages, so the page made in this space is read-only.
  ASSERT_TRUE(repo_create_space(repo(), "team", "team", "commenter", std::nullopt, std::nullopt));
  const std::string shown = make_page("t", ParentRef{ParentKind::Space, "team"});
  // The first operation is unknown and would be refused as "unknown op frob". Getting "read_only"
  // instead shows that the right to write is checked before any operation is looked at.
  JsonValue ops = *json_from_slice(R"([{"op":"frob"},{"op":"ins","r":{"t":"title"},"text":"x"}])");
  auto r = page_edit_in_repo(repo(), shown, *ops.as_array());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "read_only");
  // The refusal leaves nothing behind: no operation waiting to be written, and no stamp that would
  // ask for a write.
  EXPECT_TRUE(repo().open_pages.at(shown).editor.pending_ops.empty());
  EXPECT_EQ(repo().open_pages.at(shown).last_touch, 0);

  // A role lowered while the page is open: the page opened writable, the account may no longer
  // write.
  exec("UPDATE space SET role = 'reader' WHERE id = '" + repo().personal_space + "'");
  auto lowered = edit(R"([{"op":"ins","r":{"b":"{A}"},"at":0,"text":"x"}])");
  ASSERT_FALSE(lowered);
  EXPECT_EQ(lowered.error(), "read_only");
  EXPECT_EQ(plain("A"), "alfa");
}

// A batch refused part-way leaves the page, its undo and redo history and its stamp as they
// were; the history still undoes what came before.
TEST_F(PageEditTest, RefusedBatchIsTakenBackWhole) {
  struct Case {
    const char* name;
    const char* ops;
    const char* error;
  };
  // Wherever operations come before the failing one, they have already been applied and must be
  // reversed. The undo cases are the hardest: in "after an undo of older history" the batch takes
  // back the step made before it, and the insert that follows ends the redo history, so the
  // refusal has to restore both stacks and the page.
  const Case cases[] = {
      {"first operation", R"([{"op":"frob"}])", "unknown op frob"},
      {"after an insert", R"([{"op":"ins","r":{"b":"{A}"},"at":0,"text":"x"},{"op":"frob"}])",
       "unknown op frob"},
      {"not an object", R"([{"op":"ins","r":{"b":"{A}"},"at":0,"text":"x"},7])", "missing op"},
      {"editor refusal after new blocks",
       R"([{"op":"new","specs":[{"t":"p","text":"n"}]},{"op":"ins","r":{"b":"{B}"},"at":1,"text":"y"},)"
       R"({"op":"move","b":"{T}","parent":"{R}"}])",
       "no se puede mover un bloque dentro de sí mismo"},
      {"split of a missing block",
       R"([{"op":"ins","r":{"t":"title"},"at":0,"text":"t"},{"op":"meta","f":"font","v":"serif"},)"
       R"({"op":"split","b":"nope","at":0}])",
       "no existe nope"},
      {"after an undo",
       R"([{"op":"ins","r":{"b":"{A}"},"at":0,"text":"x"},{"op":"undo"},)"
       R"({"op":"ins","r":{"b":"{B}"},"at":0,"text":"z"},{"op":"bad"}])",
       "unknown op bad"},
      {"after an undo of older history",
       R"([{"op":"undo"},{"op":"ins","r":{"b":"{A}"},"at":0,"text":"x"},{"op":"redo"},)"
       R"({"op":"undo"},{"op":"split","b":"nope"}])",
       "no existe nope"},
      {"after undo and redo",
       R"([{"op":"undo"},{"op":"redo"},{"op":"delete","ids":["{A}"]},)"
       R"({"op":"rmCol"}])",
       "missing table"},
  };
  // Each case runs twice, with an empty redo stack and with one step on it, because a write inside
  // the batch would clear a redo step that the refusal must bring back.
  for (bool with_redo : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (with_redo ? " (with a redo step)" : ""));
      SetUp();  // a fresh page for each case
      // History before the batch: one step that added "1" to A, and maybe one to redo.
      ASSERT_TRUE(edit(R"([{"op":"ins","r":{"b":"{A}"},"at":4,"text":"1"}])"));
      if (with_redo) {
        ASSERT_TRUE(edit(R"([{"op":"ins","r":{"b":"{B}"},"at":4,"text":"2"}])"));
        ASSERT_TRUE(edit(R"([{"op":"undo"}])"));
      }
      // Sets the stamp back to 0, which the check of last_touch after the refusal relies on.
      ASSERT_TRUE(page_flush_in_repo(repo(), page_));
      const std::string before = page_state();
      const size_t undo_steps = editor().undo_stack.size();
      const size_t redo_steps = editor().redo_stack.size();

      auto r = edit(c.ops);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
      EXPECT_EQ(page_state(), before);
      EXPECT_EQ(editor().undo_stack.size(), undo_steps);
      EXPECT_EQ(editor().redo_stack.size(), redo_steps);
      // A depth above zero would mean that the refused batch is still open.
      EXPECT_EQ(editor().batch_depth, 0u);
      EXPECT_EQ(open().last_touch, 0) << "a refused batch is not stamped";

      // An equal number of steps does not prove that they still work, so the restored redo step is
      // run: "beta" becomes "beta2". The undo after it puts the stacks back for the check that
      // follows.
      if (with_redo) {
        ASSERT_TRUE(edit(R"([{"op":"redo"}])"));
        EXPECT_EQ(plain("B"), "beta2");
        ASSERT_TRUE(edit(R"([{"op":"undo"}])"));
      }
      // The undo now meets the step from before the batch and takes the "1" off A again.
      ASSERT_TRUE(edit(R"([{"op":"undo"}])"));
      EXPECT_EQ(plain("A"), "alfa");
      // The reversal reaches storage like any edit; what is stored is the page as it was.
      ASSERT_TRUE(page_close_in_repo(repo(), page_));
      ASSERT_TRUE(page_open_in_repo(repo(), page_));
      EXPECT_EQ(plain("A"), "alfa");
    }
  }
}

TEST_F(PageEditTest, RefusedBatchOnAFullUndoHistoryKeepsItsOldestStep) {
  // The steps of the set-up are removed, so the stack holds only steps made here.
  editor().undo_stack.clear();  // each step of the history gets its own time
  for (size_t i = 0; i < kUndoStackLimit; ++i) {
    // Moving the clock gives each step a time of its own, by which the first and last steps can be
    // recognized later.
    clock_.advance(1000);
    // The dots go into B, so that A still reads "alfa" when the refused batch is checked.
    ASSERT_TRUE(edit(R"([{"op":"ins","r":{"b":"{B}"},"at":0,"text":"."}])"));
  }
  ASSERT_EQ(editor().undo_stack.size(), kUndoStackLimit);
  const int64_t oldest = editor().undo_stack.front().time;
  const int64_t newest = editor().undo_stack.back().time;

  ASSERT_FALSE(edit(R"([{"op":"ins","r":{"b":"{A}"},"at":0,"text":"x"},{"op":"frob"}])"));
  EXPECT_EQ(editor().undo_stack.size(), kUndoStackLimit);
  // The size alone would not show a loss: pushing a step onto a full stack drops the oldest one,
  // and taking the new step back would not return it. Equal times at both ends show that neither
  // end has changed.
  EXPECT_EQ(editor().undo_stack.front().time, oldest);
  EXPECT_EQ(editor().undo_stack.back().time, newest);
  EXPECT_EQ(plain("A"), "alfa");

  // A batch that succeeds pushes the oldest step out, as any edit does.
  clock_.advance(1000);
  ASSERT_TRUE(edit(R"([{"op":"ins","r":{"b":"{A}"},"at":0,"text":"x"}])"));
  EXPECT_EQ(editor().undo_stack.size(), kUndoStackLimit);
  // The size is the same as before, so the later time at the front is what shows that the oldest
  // step was dropped.
  EXPECT_GT(editor().undo_stack.front().time, oldest);
}

TEST_F(PageEditTest, BatchWithoutWritesKeepsTheRedoHistory) {
  ASSERT_TRUE(edit(R"([{"op":"ins","r":{"b":"{A}"},"at":4,"text":"1"}])"));
  ASSERT_TRUE(edit(R"([{"op":"undo"}])"));
  ASSERT_EQ(editor().redo_stack.size(), 1u);
  // An empty range, from 2 to 2, deletes nothing, and the insert below has no text. Both calls
  // succeed without a write, so the redo step survives until "w" is inserted.
  ASSERT_TRUE(edit(R"([{"op":"del","r":{"b":"{A}"},"from":2,"to":2}])"));
  EXPECT_EQ(editor().redo_stack.size(), 1u);
  ASSERT_TRUE(edit(R"([{"op":"ins","r":{"b":"{A}"},"at":0}])"));
  EXPECT_EQ(editor().redo_stack.size(), 1u);
  ASSERT_TRUE(edit(R"([{"op":"ins","r":{"b":"{A}"},"at":0,"text":"w"}])"));
  EXPECT_EQ(editor().redo_stack.size(), 0u) << "a write ends the redo history";
}

// ---- The answer written as text ---------------------------------------------------------------

// Random batches on the page, structural and not: after each, the answer written as text is the
// text of the answer value built from the same state, byte for byte.
TEST_F(PageEditTest, TheAnswerTextIsTheValuesTextForRandomBatches) {
  // The fixed seed draws the same numbers on each run. Which block a number stands for also
  // depends on the order of the block map.
  std::mt19937 rng(20261218);
  // Gives a number from 0 to n - 1, so n must be above zero. any_block therefore checks for a page
  // whose blocks have all been deleted before it picks one.
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  auto any_block = [&]() -> std::string {
    const PageView& v = view();
    if (v.blocks.empty()) return "ghost";
    auto it = v.blocks.begin();
    std::advance(it, static_cast<long>(pick(v.blocks.size())));
    return it->first;
  };
  auto quoted = [](const std::string& s) {
    // The words include a quote, a line break and a backslash, which must be escaped to keep the
    // batch valid JSON.
    std::string out;
    json_write_str(out, s);
    return out;
  };
  // Text positions count UTF-16 units, so the emoji among the words counts as two. A block without
  // text has length 0.
  auto text_len = [&](const std::string& id) -> size_t {
    const ViewBlock* b = view_block(view(), id);
    return b && b->text ? static_cast<size_t>(rich_text_len_utf16(*b->text)) : 0;
  };
  const char* words[] = {"x", "ab", "é\"q", "😀", "line\nbreak", "\\"};
  for (int round = 0; round < 150; ++round) {
    SCOPED_TRACE(round);
    std::string ops = "[";
    const size_t n = 1 + pick(3);
    for (size_t k = 0; k < n; ++k) {
      if (k > 0) ops += ',';
      // The blocks of a batch are all picked from the page as it was before the batch, so a later
      // operation may name a block that an earlier one has deleted.
      const std::string b = any_block();
      const std::string word = quoted(words[pick(std::size(words))]);
      switch (pick(14)) {
        case 0:
          // The + 1 lets the split fall at the very end of the text too, and keeps pick away from
          // zero for a block without text.
          ops += R"({"op":"split","b":)" + quoted(b) + R"(,"at":)" +
                 std::to_string(pick(text_len(b) + 1)) + "}";
          break;
        case 1:
          ops += R"({"op":"ins","r":{"b":)" + quoted(b) + R"(},"at":0,"text":)" + word + "}";
          break;
        case 2:
          ops += R"({"op":"new","after":)" + quoted(b) + R"(,"specs":[{"t":"p","text":)" + word +
                 R"(},{"t":"todo","a":{"checked":true}}]})";
          break;
        case 3:
          ops += R"({"op":"indent","b":)" + quoted(b) + "}";
          break;
        case 4:
          ops += R"({"op":"outdent","b":)" + quoted(b) + "}";
          break;
        case 5:
          ops += R"({"op":"merge","b":)" + quoted(b) + "}";
          break;
        case 6:
          ops += R"({"op":"delete","ids":[)" + quoted(b) + "]}";
          break;
        case 7:
          ops += R"({"op":"type","b":)" + quoted(b) + R"(,"t":"h2"})";
          break;
        case 8:
          ops += R"({"op":"attr","b":)" + quoted(b) + R"(,"k":"toggle","v":true})";
          break;
        case 9:
          ops += R"({"op":"color","b":)" + quoted(b) + R"(,"c":"red_bg"})";
          break;
        case 10:
          ops += R"({"op":"meta","f":"icon","v":{"emoji":"🌱"}})";
          break;
        case 11:
          ops += R"({"op":"ins","r":{"t":"title"},"at":0,"text":)" + word + "}";
          break;
        case 12:
          ops += pick(2) ? R"({"op":"undo"})" : R"({"op":"redo"})";
          break;
        default:
          ops += R"({"op":"mark","r":{"b":)" + quoted(b) + R"(},"from":0,"to":1,"k":"bold","v":true})";
          break;
      }
    }
    ops += "]";
    auto list = json_from_slice(ops);
    ASSERT_TRUE(list && list->is_array()) << ops;
    // Applying and answering are separate steps here, so both forms of the answer are made from
    // the same result and the same state of the page.
    auto applied = page_edit_apply(repo(), page_, *list->as_array());
    if (!applied) continue;  // a refused batch answers its text either way
    const std::string value = json_to_vec(page_edit_answer(repo(), page_, *applied));
    EXPECT_EQ(page_edit_answer_text(repo(), page_, *applied), value) << ops;
    // Flushes in rounds 39, 79 and 119, unless that batch was refused, so the rounds after them
    // start from a page that has been written.
    if (round % 40 == 39) {
      ASSERT_TRUE(page_flush_in_repo(repo(), page_));
    }
  }
}

TEST_F(PageEditTest, TheTextAnswerOfACallHasEachForm) {
  struct Case {
    const char* ops;
    const char* keys;
  };
  // These run in order on one page. The final undo takes back the title insert before it, and
  // answers with the whole page although a title insert by itself does not.
  const Case cases[] = {
      {R"([{"op":"split","b":"{A}","at":2}])", "results,page"},
      {R"([{"op":"ins","r":{"b":"{B}"},"at":0,"text":"x"}])", "results,blocks,canUndo,canRedo"},
      {R"([{"op":"ins","r":{"t":"title"},"at":0,"text":"y"}])",
       "results,blocks,canUndo,canRedo,title"},
      {R"([{"op":"undo"}])", "results,page"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ops);
    auto ops = json_from_slice(fill(c.ops, ids_));
    ASSERT_TRUE(ops);
    auto applied = page_edit_apply(repo(), page_, *ops->as_array());
    ASSERT_TRUE(applied) << applied.error();
    auto text = std::optional<std::string>(page_edit_answer_text(repo(), page_, *applied));
    auto reread = json_from_slice(*text);
    ASSERT_TRUE(reread && reread->is_object()) << *text;
    // Parsing the text and writing it again must give the same bytes, which checks the escapes and
    // the member order as well as the syntax.
    EXPECT_EQ(json_to_vec(*reread), *text);
    std::string keys;
    for (const auto& [k, v] : *reread->as_object()) keys += (keys.empty() ? "" : ",") + k;
    EXPECT_EQ(keys, c.keys);
    if (const JsonValue* page = reread->get("page")) {
      EXPECT_EQ(json_to_vec(*page), json_to_vec(open_page_json(repo(), page_)));
    }
  }
  // An object without "op" is refused as the operation itself, before any text is made.
  auto refused = page_edit_apply(repo(), page_, JsonArray{JsonValue(JsonObject())});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "missing op");
}

}  // namespace
}  // namespace vell
