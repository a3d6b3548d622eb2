// Batches applied whole or taken back whole: refusals at every point of a batch, with and
// without undo and redo inside it and before it, on a full undo history, batches that write
// nothing, and lone undos and redos.
#include "crdt/editor_batch.hpp"

#include <gtest/gtest.h>

#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "crdt/block_spec.hpp"
#include "crdt/editor_blocks.hpp"
#include "crdt/tests/editor_fixture.hpp"
#include "crdt/views.hpp"

namespace vell {
namespace {

using test::deliver;
using test::TestEditor;
using test::text_of;

using Applied = std::expected<void, std::string>;

// One operation of a batch: what it does to the history, and the edit itself.
struct Op {
  BatchOp kind = BatchOp::Edit;
  std::function<Applied(PageEditor&)> run;
};

Op ins(TextTarget target, uint64_t at, std::string text) {
  return {BatchOp::Edit, [=](PageEditor& ed) -> Applied {
            editor_insert_text(ed, target, at, text);
            return {};
          }};
}
Op ins(const std::string& block, uint64_t at, std::string text) {
  return ins(TextTarget::block(block), at, std::move(text));
}
Op del(const std::string& block, uint64_t from, uint64_t to) {
  return {BatchOp::Edit, [=](PageEditor& ed) -> Applied {
            editor_delete_text(ed, TextTarget::block(block), from, to);
            return {};
          }};
}
Op new_paragraph(std::string text) {
  return {BatchOp::Edit, [=](PageEditor& ed) -> Applied {
            const BlockSpec spec = block_spec_paragraph(text);
            editor_new_blocks(ed, std::nullopt, std::nullopt, std::span(&spec, 1));
            return {};
          }};
}
Op set_meta(std::string field, std::string value) {
  return {BatchOp::Edit, [=](PageEditor& ed) -> Applied {
            editor_set(ed, crdt_path2("m", field), JsonValue(value));
            return {};
          }};
}
Op delete_block(std::string block) {
  return {BatchOp::Edit, [=](PageEditor& ed) -> Applied {
            editor_delete_blocks(ed, std::vector{block});
            return {};
          }};
}
Op move_under(std::string block, std::string parent) {
  return {BatchOp::Edit, [=](PageEditor& ed) -> Applied {
            return editor_move_block(ed, block, parent, std::nullopt);
          }};
}
Op split(std::string block, uint64_t at) {
  return {BatchOp::Edit, [=](PageEditor& ed) -> Applied {
            auto r = editor_split_block(ed, block, at);
            if (!r) return std::unexpected(r.error());
            return {};
          }};
}
// An operation the caller refuses before it writes anything, as a malformed one.
Op refuse(std::string why) {
  return {BatchOp::Edit, [=](PageEditor&) -> Applied { return std::unexpected(why); }};
}
Op undo() {
  return {BatchOp::Undo, [](PageEditor& ed) -> Applied {
            editor_undo_redo(ed, true);
            return {};
          }};
}
Op redo() {
  return {BatchOp::Redo, [](PageEditor& ed) -> Applied {
            editor_undo_redo(ed, false);
            return {};
          }};
}

// Runs the operations as one batch; `calls` counts the operations that were applied.
Applied run(PageEditor& ed, const std::vector<Op>& ops, size_t* calls = nullptr) {
  std::vector<BatchOp> kinds;
  for (const Op& op : ops) kinds.push_back(op.kind);
  return editor_apply_batch(ed, kinds, [&](size_t i) {
    if (calls != nullptr) ++*calls;
    return ops[i].run(ed);
  });
}

// What the page shows: title, font, the block tree and every block's fields.
std::string page_state(DocState& doc) {
  const PageView& v = doc_refresh_view(doc);
  std::string out = plain_text(v.title) + "|" + v.font + "|";
  for (const std::string& r : v.roots) out += r + ",";
  std::map<std::string, const ViewBlock*> sorted;
  for (const auto& [id, b] : v.blocks) sorted[id] = &b;
  for (const auto& [id, b] : sorted) {
    out += "|" + id + " " + b->type + " " + b->color + " " + b->key + " [";
    for (const std::string& c : b->children) out += c + ",";
    out += "] " + (b->text ? plain_text(*b->text) : "-");
    for (const ViewTableColumn& c : b->columns) out += " col " + c.id + " " + c.key;
    for (const auto& [col, cell] : b->cells) out += " cell " + col + " " + plain_text(cell);
  }
  return out;
}

// The undo and redo stacks, step by step: name, time and how many inverses.
std::string history(const PageEditor& ed) {
  std::string out;
  for (const auto* stack : {&ed.undo_stack, &ed.redo_stack}) {
    out += "|";
    for (const UndoStep& step : *stack) {
      out += " " + step.name + "@" + std::to_string(step.time) + "/" +
             std::to_string(step.inverses.size());
    }
  }
  return out;
}

// A page of the paragraphs "alfa" (a) and "beta" (b) and a table of one column with one row,
// made by two batches, and a replica that receives everything the editor makes.
struct Page {
  TestEditor t;
  TestEditor replica{2};
  std::string a, b, table, row;

  Page() {
    std::vector<BlockSpec> specs{block_spec_paragraph("alfa"), block_spec_paragraph("beta"),
                                 block_spec_new("table")};
    specs[2].cols = {40};
    std::vector<std::string> ids;
    EXPECT_TRUE(run(t.ed, {{BatchOp::Edit, [&](PageEditor& ed) -> Applied {
                              ids = editor_new_blocks(ed, std::nullopt, std::nullopt, specs);
                              return {};
                            }}}));
    a = ids.at(0);
    b = ids.at(1);
    table = ids.at(2);
    BlockSpec r = block_spec_new("row");
    r.cells = {rich_text_from_str("x")};
    EXPECT_TRUE(
        run(t.ed, {{BatchOp::Edit, [&](PageEditor& ed) -> Applied {
                      row = editor_new_blocks(ed, table, std::nullopt, std::span(&r, 1)).at(0);
                      return {};
                    }}}));
  }

  std::string text(const std::string& block) { return text_of(t.ed, TextTarget::block(block)); }
  // The page as a replica that received every change shows it.
  std::string replicated() {
    deliver(t.ed, replica.ed);
    return page_state(replica.ed.doc);
  }
};

TEST(EditorBatchTest, RefusedBatchIsTakenBackWhole) {
  struct Case {
    const char* name;
    std::function<std::vector<Op>(const Page&)> ops;
    const char* error;
    size_t applied;  // operations run, the refused one included
  };
  const Case cases[] = {
      {"first operation", [](const Page&) { return std::vector{refuse("unknown op frob")}; },
       "unknown op frob", 1},
      {"after an insert",
       [](const Page& p) {
         return std::vector{ins(p.a, 0, "x"), refuse("unknown op frob")};
       },
       "unknown op frob", 2},
      {"editor refusal after new blocks",
       [](const Page& p) {
         return std::vector{new_paragraph("n"), ins(p.b, 1, "y"), move_under(p.table, p.row)};
       },
       kMoveIntoItself.data(), 3},
      {"editor refusal stops the operations after it",
       [](const Page& p) {
         return std::vector{ins(p.a, 1, "1"), move_under(p.a, p.a), ins(p.a, 0, "3")};
       },
       kMoveIntoItself.data(), 2},
      {"split of a missing block",
       [](const Page&) {
         return std::vector{ins(TextTarget::title(), 0, "t"), set_meta("font", "serif"),
                            split("nope", 0)};
       },
       "no existe nope", 3},
      {"after an undo",
       [](const Page& p) {
         return std::vector{ins(p.a, 0, "x"), undo(), ins(p.b, 0, "z"), refuse("unknown op bad")};
       },
       "unknown op bad", 4},
      {"after an undo of older history",
       [](const Page& p) {
         return std::vector{undo(), ins(p.a, 0, "x"), redo(), undo(), split("nope", 0)};
       },
       "no existe nope", 5},
      {"after undo and redo",
       [](const Page& p) {
         return std::vector{undo(), redo(), delete_block(p.a), refuse("missing table")};
       },
       "missing table", 4},
  };
  for (bool with_redo : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (with_redo ? " (with a redo step)" : ""));
      Page p;
      // History before the batch: one step that added "1" to a, and maybe one to redo.
      ASSERT_TRUE(run(p.t.ed, {ins(p.a, 4, "1")}));
      if (with_redo) {
        ASSERT_TRUE(run(p.t.ed, {ins(p.b, 4, "2")}));
        ASSERT_TRUE(run(p.t.ed, {undo()}));
      }
      const std::string before = page_state(p.t.ed.doc);
      const std::string steps = history(p.t.ed);
      // Steps the batch makes get a time of their own.
      p.t.now += 5000;

      size_t calls = 0;
      Applied r = run(p.t.ed, c.ops(p), &calls);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
      EXPECT_EQ(calls, c.applied);
      EXPECT_EQ(page_state(p.t.ed.doc), before);
      EXPECT_EQ(history(p.t.ed), steps);
      EXPECT_EQ(p.t.ed.batch_depth, 0u);
      EXPECT_FALSE(p.t.ed.open_step.has_value());
      // The reversal goes out like any edit: a replica ends with the page as it was.
      EXPECT_EQ(p.replicated(), before);

      // The history still undoes and redoes what came before.
      if (with_redo) {
        ASSERT_TRUE(run(p.t.ed, {redo()}));
        EXPECT_EQ(p.text(p.b), "beta2");
        ASSERT_TRUE(run(p.t.ed, {undo()}));
      }
      ASSERT_TRUE(run(p.t.ed, {undo()}));
      EXPECT_EQ(p.text(p.a), "alfa");
      EXPECT_EQ(p.replicated(), page_state(p.t.ed.doc));
    }
  }
}

TEST(EditorBatchTest, RefusedBatchOnAFullUndoHistoryKeepsItsOldestStep) {
  struct Case {
    const char* name;
    std::function<std::vector<Op>(const Page&)> ops;
  };
  const Case cases[] = {
      {"writes only",
       [](const Page& p) {
         return std::vector{ins(p.a, 0, "x"), refuse("unknown op frob")};
       }},
      {"with an undo",
       [](const Page& p) {
         return std::vector{undo(), ins(p.a, 0, "x"), refuse("unknown op frob")};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Page p;
    p.t.ed.undo_stack.clear();  // each step of the history gets its own time
    for (size_t i = 0; i < kUndoStackLimit; ++i) {
      p.t.now += 1000;
      ASSERT_TRUE(run(p.t.ed, {ins(p.b, 0, ".")}));
    }
    ASSERT_EQ(p.t.ed.undo_stack.size(), kUndoStackLimit);
    const int64_t oldest = p.t.ed.undo_stack.front().time;
    const int64_t newest = p.t.ed.undo_stack.back().time;
    const std::string before = page_state(p.t.ed.doc);

    ASSERT_FALSE(run(p.t.ed, c.ops(p)));
    EXPECT_EQ(p.t.ed.undo_stack.size(), kUndoStackLimit);
    EXPECT_EQ(p.t.ed.undo_stack.front().time, oldest);
    EXPECT_EQ(p.t.ed.undo_stack.back().time, newest);
    EXPECT_TRUE(p.t.ed.redo_stack.empty());
    EXPECT_EQ(page_state(p.t.ed.doc), before);

    // Nor does one that goes through without writing lose it.
    ASSERT_TRUE(run(p.t.ed, {del(p.a, 1, 1)}));
    EXPECT_EQ(p.t.ed.undo_stack.size(), kUndoStackLimit);
    EXPECT_EQ(p.t.ed.undo_stack.front().time, oldest);

    // A batch that goes through pushes the oldest step out, as any edit does.
    p.t.now += 1000;
    ASSERT_TRUE(run(p.t.ed, {ins(p.a, 0, "x")}));
    EXPECT_EQ(p.t.ed.undo_stack.size(), kUndoStackLimit);
    EXPECT_GT(p.t.ed.undo_stack.front().time, oldest);
    EXPECT_EQ(p.text(p.a), "xalfa");
  }
}

TEST(EditorBatchTest, BatchWithoutWritesKeepsTheRedoHistory) {
  Page p;
  ASSERT_TRUE(run(p.t.ed, {ins(p.a, 4, "1")}));
  ASSERT_TRUE(run(p.t.ed, {undo()}));
  ASSERT_EQ(p.t.ed.redo_stack.size(), 1u);
  struct Case {
    const char* name;
    std::vector<Op> ops;
    size_t redo_after;
  };
  const Case cases[] = {
      {"an empty deletion", {del(p.a, 2, 2)}, 1},
      {"an empty insertion", {ins(p.a, 0, "")}, 1},
      {"two empty edits", {del(p.a, 1, 1), ins(p.b, 0, "")}, 1},
      {"a write ends the redo history", {ins(p.a, 0, "w")}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t undo_steps = p.t.ed.undo_stack.size();
    ASSERT_TRUE(run(p.t.ed, c.ops));
    EXPECT_EQ(p.t.ed.redo_stack.size(), c.redo_after);
    EXPECT_EQ(p.t.ed.undo_stack.size(), undo_steps + (c.redo_after == 0 ? 1 : 0));
  }
}

TEST(EditorBatchTest, BatchIsOneStepUntilAnUndo) {
  Page p;
  size_t steps = p.t.ed.undo_stack.size();
  ASSERT_TRUE(run(p.t.ed, {ins(p.a, 1, "1"), split(p.a, 1), ins(p.a, 0, "2")}));
  EXPECT_EQ(p.t.ed.undo_stack.size(), steps + 1);
  test::undo(p.t.ed);
  EXPECT_EQ(doc_refresh_view(p.t.ed.doc).roots.size(), 3u);
  EXPECT_EQ(p.text(p.a), "alfa");

  steps = p.t.ed.undo_stack.size();
  ASSERT_TRUE(run(p.t.ed, {ins(p.a, 1, "1"), undo(), ins(p.a, 0, "2")}));
  EXPECT_EQ(p.text(p.a), "2alfa");
  // The undo closed the batch's first step; the last insert opened one of its own.
  EXPECT_EQ(p.t.ed.undo_stack.size(), steps + 1);
  test::undo(p.t.ed);
  EXPECT_EQ(p.text(p.a), "alfa");
}

// A batch of one undo or redo does what the undo or redo does, even when there is nothing to
// take: the history is not prepared for a refusal, and moves as it would without a batch.
TEST(EditorBatchTest, LoneUndoOrRedoIsTheUndoOrRedo) {
  struct Case {
    const char* name;
    bool redo_first;  // the history has a step to redo
    BatchOp op;
  };
  const Case cases[] = {
      {"undo", false, BatchOp::Undo},
      {"redo", true, BatchOp::Redo},
      {"undo with a step to redo", true, BatchOp::Undo},
      {"redo with nothing to redo", false, BatchOp::Redo},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Page batched;
    Page direct;
    for (Page* p : {&batched, &direct}) {
      ASSERT_TRUE(run(p->t.ed, {ins(p->a, 4, "1")}));
      ASSERT_TRUE(run(p->t.ed, {ins(p->b, 4, "2")}));
      if (c.redo_first) {
        ASSERT_TRUE(run(p->t.ed, {undo()}));
      }
      p->t.now += 1000;
    }
    ASSERT_TRUE(run(batched.t.ed, {c.op == BatchOp::Undo ? undo() : redo()}));
    editor_undo_redo(direct.t.ed, c.op == BatchOp::Undo);
    EXPECT_EQ(page_state(batched.t.ed.doc), page_state(direct.t.ed.doc));
    ASSERT_EQ(batched.t.ed.undo_stack.size(), direct.t.ed.undo_stack.size());
    ASSERT_EQ(batched.t.ed.redo_stack.size(), direct.t.ed.redo_stack.size());
    for (size_t i = 0; i < batched.t.ed.undo_stack.size(); ++i) {
      EXPECT_EQ(batched.t.ed.undo_stack[i].time, direct.t.ed.undo_stack[i].time);
      EXPECT_EQ(batched.t.ed.undo_stack[i].inverses.size(),
                direct.t.ed.undo_stack[i].inverses.size());
    }
    EXPECT_EQ(batched.t.ed.pending_ops.size(), direct.t.ed.pending_ops.size());
    EXPECT_EQ(batched.t.ed.batch_depth, 0u);
  }
}

TEST(EditorBatchDeathTest, MisuseIsRefusedLoudly) {
  Page p;
  EXPECT_DEATH(
      run(p.t.ed, {{BatchOp::Undo, [](PageEditor&) -> Applied { return std::unexpected("no"); }}}),
      "deshacer o rehacer rechazado en un lote");
  EXPECT_DEATH(editor_batch(p.t.ed, [&] { (void)run(p.t.ed, {ins(p.a, 0, "x")}); }),
               "lote dentro de otro lote");
}

}  // namespace
}  // namespace vell
