// The page view kept by a state is refilled in place after each change of structure, and the
// placement of new blocks reads its sibling lists in place. Both against the general path:
// a view built afresh from the same state, and placement read from a copied sibling list.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "crdt/block_spec.hpp"
#include "crdt/doc_state.hpp"
#include "crdt/editor.hpp"
#include "crdt/editor_blocks.hpp"
#include "crdt/fractional.hpp"
#include "crdt/path.hpp"
#include "crdt/rich_text.hpp"
#include "crdt/tests/test_rng.hpp"
#include "crdt/views.hpp"

namespace vell {
namespace {

using test::Rng;

PageEditor make_editor() {
  PageEditor ed = editor_new(doc_new("page"), 7, false);
  auto cols = std::make_shared<int>(0);
  ed.new_id = [cols] { return "col" + std::to_string(++*cols); };
  ed.clock = [] { return int64_t{1000}; };
  return ed;
}

// A text as its bytes would be written: segments, marks and embeds, keys in their order.
std::string describe(const RichText& text) {
  std::string out;
  for (const RichSegment& s : text) {
    out += '[';
    out += s.text;
    if (s.embed()) out += "|e" + json_to_vec(JsonValue(*s.embed()));
    for (const auto& [k, v] : s.marks) out += "|" + k + "=" + json_to_vec(v);
    out += ']';
  }
  return out;
}

std::string describe(const ViewBlock& b) {
  std::string out = b.id + " " + b.type + " " + b.color + " key=" + b.key + " kids=";
  for (const std::string& c : b.children) out += c + ",";
  out += " text=" + (b.text ? describe(*b.text) : std::string("none"));
  for (const auto& [k, v] : b.attrs) out += " a:" + k + "=" + json_to_vec(v);
  for (const ViewTableColumn& c : b.columns) {
    out += " col:" + c.id + "@" + c.key + "/" + (c.width ? std::to_string(*c.width) : "-");
  }
  for (const auto& [k, t] : b.cells) out += " cell:" + k + "=" + describe(t);
  return out;
}

void expect_same_view(const PageView& kept, const PageView& fresh) {
  ASSERT_EQ(kept.roots, fresh.roots);
  ASSERT_EQ(kept.blocks.size(), fresh.blocks.size());
  for (const auto& [id, b] : fresh.blocks) {
    const ViewBlock* k = view_block(kept, id);
    ASSERT_TRUE(k) << id;
    EXPECT_EQ(describe(*k), describe(b));
  }
  ASSERT_EQ(kept.parents.size(), fresh.parents.size());
  for (const auto& [c, p] : fresh.parents) {
    auto it = kept.parents.find(c);
    ASSERT_NE(it, kept.parents.end()) << c;
    EXPECT_EQ(it->second, p) << c;
  }
  EXPECT_EQ(describe(kept.title), describe(fresh.title));
}

// The page's answer writes the blocks in the order of the view's map: a refilled map must
// walk as one cleared and filled again, in the build's order (breadth first from the top).
void expect_cleared_map_order(const PageView& view) {
  std::vector<std::string> bfs = view.roots;
  for (size_t i = 0; i < bfs.size(); ++i) {
    const ViewBlock* b = view_block(view, bfs[i]);
    ASSERT_TRUE(b);
    for (const std::string& c : b->children) bfs.push_back(c);
  }
  TextHashMap<int> again;
  again.rehash(view.blocks.bucket_count());
  ASSERT_EQ(again.bucket_count(), view.blocks.bucket_count());
  for (const std::string& id : bfs) again.emplace(id, 0);
  std::vector<std::string> want;
  for (const auto& [id, x] : again) want.push_back(id);
  std::vector<std::string> got;
  for (const auto& [id, b] : view.blocks) got.push_back(id);
  EXPECT_EQ(got, want);
}

// Visible blocks in reading order.
std::vector<std::string> reading_order(PageEditor& ed) {
  const PageView& view = doc_refresh_view(ed.doc);
  std::vector<std::pair<const ViewBlock*, uint64_t>> flat;
  view_flatten_blocks(view, view.roots, 0, flat);
  std::vector<std::string> out;
  for (const auto& [b, depth] : flat) out.push_back(b->id);
  return out;
}

RichText random_text(Rng& rng) {
  static const char* const kWords[] = {"alpha", "beta ", "😀", "e\xCC\x81", "a long run of words ", ""};
  RichText t;
  const uint64_t n = rng.below(4);
  for (uint64_t i = 0; i < n; ++i) {
    MarkAttrs marks;
    if (rng.chance(30)) marks.insert_or_assign("b", JsonValue(true));
    if (rng.chance(15)) marks.insert_or_assign("href", JsonValue("https://x.test/" + std::to_string(i)));
    std::string word = kWords[rng.below(6)];
    if (word.empty()) continue;
    t.push_back(RichSegment::run(word, marks));
  }
  return t;
}

BlockSpec random_spec(Rng& rng, int depth) {
  static const char* const kTypes[] = {"p", "ul", "ol", "todo", "h2", "toggle", "quote", "callout", "divider"};
  std::string type = kTypes[rng.below(9)];
  BlockSpec s = type == "divider" ? block_spec_new(type) : block_spec_with_text(type, random_text(rng));
  if (type == "todo" && rng.chance(50)) s.attrs.insert_or_assign("checked", JsonValue(true));
  if (type == "h2" && rng.chance(50)) s.attrs.insert_or_assign("toggle", JsonValue(true));
  if (rng.chance(15)) s.color = "red";
  if (depth < 2 && type != "divider" && rng.chance(25)) {
    const uint64_t kids = 1 + rng.below(3);
    for (uint64_t i = 0; i < kids; ++i) s.kids.push_back(random_spec(rng, depth + 1));
  }
  return s;
}

// One random edit of the page's structure, its texts or its history.
void random_edit(PageEditor& ed, Rng& rng) {
  std::vector<std::string> order = reading_order(ed);
  if (order.empty()) {
    editor_new_blocks(ed, std::nullopt, std::nullopt, std::vector{random_spec(rng, 0)});
    return;
  }
  const std::string b = order[rng.below(order.size())];
  const std::string other = order[rng.below(order.size())];
  const PageView& view = doc_refresh_view(ed.doc);
  const ViewBlock* block = view_block(view, b);
  const uint64_t len = block && block->text ? rich_text_len_utf16(*block->text) : 0;
  switch (rng.below(15)) {
    case 13: {
      // A position as another device may write it: any parent (cycles, refused children,
      // unknown ids), keys that tie or do not parse.
      static const char* const kKeys[] = {"a0", "a1", "a0", "", "!bad", "Zz"};
      std::optional<std::string> parent;
      if (rng.chance(50)) parent = rng.chance(10) ? std::string("ghost") : other;
      editor_apply(ed, DocOp{OpSet{crdt_path3("b", b, "pos"),
                                   JsonValue(block_pos_json(parent, kKeys[rng.below(6)]))}});
      break;
    }
    case 14:
      editor_apply(ed, DocOp{OpSet{crdt_path3("b", other, "del"), JsonValue(rng.chance(30))}});
      break;
    case 0:
    case 1:
    case 2: {
      // Splits at a character boundary (the editor snaps positions inside a pair).
      (void)editor_split_block(ed, b, rng.below(len + 1));
      break;
    }
    case 3:
      (void)editor_merge_block(ed, b);
      break;
    case 4:
      (void)editor_indent(ed, b);
      break;
    case 5:
      (void)editor_outdent(ed, b);
      break;
    case 6: {
      std::optional<std::string> parent;
      if (rng.chance(40) && other != b) parent = other;
      std::optional<std::string> after;
      if (rng.chance(70)) after = order[rng.below(order.size())];
      (void)editor_move_block(ed, b, parent, after);
      break;
    }
    case 7: {
      const std::vector<std::string> ids = {b};
      editor_delete_blocks(ed, ids);
      break;
    }
    case 8:
      editor_new_blocks(ed, std::nullopt, b, std::vector{random_spec(rng, 0)});
      break;
    case 9:
      if (block && block->text) {
        editor_insert_text(ed, TextTarget::block(b), rng.below(len + 1), "xy😀");
      }
      break;
    case 10:
      if (rng.chance(50)) {
        editor_set_type(ed, b, rng.chance(50) ? "p" : "toggle");
        editor_fix_children(ed, b);
      } else {
        editor_set_color(ed, b, rng.chance(50) ? "blue" : "default");
      }
      break;
    case 11:
      editor_undo_redo(ed, true);
      break;
    default:
      editor_undo_redo(ed, false);
      break;
  }
}

TEST(ViewRefillTest, RefilledViewEqualsAFreshBuildAfterRandomEdits) {
  for (uint64_t seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    Rng rng{seed};
    PageEditor ed = make_editor();
    std::vector<BlockSpec> specs;
    for (int i = 0; i < 8; ++i) specs.push_back(random_spec(rng, 0));
    editor_new_blocks(ed, std::nullopt, std::nullopt, specs);
    for (int step = 0; step < 120; ++step) {
      SCOPED_TRACE("step " + std::to_string(step));
      random_edit(ed, rng);
      const PageView& kept = doc_refresh_view(ed.doc);
      PageView fresh = view_build_meta(ed.doc);
      expect_same_view(kept, fresh);
      expect_cleared_map_order(kept);
      if (testing::Test::HasFailure()) return;
    }
  }
}

// A block's text stays the same object's contents when a rebuild finds it unchanged, and
// follows the text when it changed, emptied or went away with its type.
TEST(ViewRefillTest, TextsAcrossRebuilds) {
  PageEditor ed = make_editor();
  auto ids = editor_new_blocks(ed, std::nullopt, std::nullopt,
                               std::vector{block_spec_paragraph("one"), block_spec_paragraph("two")});
  ASSERT_EQ(ids.size(), 2u);
  (void)doc_refresh_view(ed.doc);
  editor_delete_text(ed, TextTarget::block(ids[1]), 0, 3);  // "two" emptied
  editor_set_type(ed, ids[0], "divider");                    // a type without text
  PageView fresh = view_build_meta(ed.doc);
  const PageView& kept = doc_refresh_view(ed.doc);
  expect_same_view(kept, fresh);
  ASSERT_TRUE(view_block(kept, ids[1])->text.has_value());
  EXPECT_TRUE(view_block(kept, ids[1])->text->empty());
  // A divider with a non-empty text sequence still shows it, as a fresh build does.
  ASSERT_TRUE(view_block(kept, ids[0])->text.has_value());
  EXPECT_EQ(plain_text(*view_block(kept, ids[0])->text), "one");
  editor_delete_text(ed, TextTarget::block(ids[0]), 0, 3);
  editor_set_color(ed, ids[1], "red");
  fresh = view_build_meta(ed.doc);
  expect_same_view(doc_refresh_view(ed.doc), fresh);
}

// Placement as it was read before: the sibling list copied, the excluded ids taken out, then
// the bounds around `after` and the siblings without a usable greater key.
std::vector<OrderKey> reference_keys(PageEditor& ed, std::optional<std::string_view> parent,
                                     std::optional<std::string_view> after, size_t n,
                                     const std::vector<std::string>& exclude,
                                     std::vector<std::string>& displaced) {
  std::vector<SiblingKey> siblings = editor_sibling_keys(ed, parent);
  std::unordered_set<std::string> excluded(exclude.begin(), exclude.end());
  std::erase_if(siblings, [&](const SiblingKey& s) { return excluded.contains(s.id); });
  auto usable = [](const std::string& k) { return !k.empty() && validate_order_key(k).has_value(); };
  std::optional<std::string_view> left;
  std::optional<std::string_view> right;
  displaced.clear();
  if (!siblings.empty()) {
    ptrdiff_t c = -1;
    if (after) {
      c = static_cast<ptrdiff_t>(siblings.size()) - 1;
      for (size_t i = 0; i < siblings.size(); ++i) {
        if (siblings[i].id == *after) {
          c = static_cast<ptrdiff_t>(i);
          break;
        }
      }
    }
    if (c >= 0 && usable(siblings[c].key)) left = siblings[c].key;
    for (size_t i = static_cast<size_t>(c + 1); i < siblings.size(); ++i) {
      if (usable(siblings[i].key) && (!left || *left < siblings[i].key)) {
        right = siblings[i].key;
        break;
      }
      displaced.push_back(siblings[i].id);
    }
  }
  auto keys = keys_between_n(left, right, n + displaced.size());
  if (!keys) keys = keys_between_n(std::nullopt, std::nullopt, n + displaced.size());
  return std::move(*keys);
}

TEST(ViewRefillTest, PlacementReadsTheSiblingsAsTheCopiedListDid) {
  static const char* const kKeys[] = {"a0", "a1", "a0", "", "!bad", "Zz", "a0V", "b01"};
  for (uint64_t seed = 1; seed <= 200; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    Rng rng{seed};
    PageEditor ed = make_editor();
    std::vector<BlockSpec> specs;
    for (int i = 0; i < 6; ++i) specs.push_back(random_spec(rng, 0));
    editor_new_blocks(ed, std::nullopt, std::nullopt, specs);
    // Some siblings get keys that tie, do not parse or are missing, so that placement has
    // siblings to displace.
    for (const std::string& id : reading_order(ed)) {
      if (!rng.chance(40)) continue;
      const PageView& view = doc_refresh_view(ed.doc);
      std::optional<std::string> parent;
      if (auto it = view.parents.find(id); it != view.parents.end()) parent = it->second;
      editor_apply(ed, DocOp{OpSet{crdt_path3("b", id, "pos"),
                                   JsonValue(block_pos_json(parent, kKeys[rng.below(8)]))}});
    }
    std::vector<std::string> order = reading_order(ed);
    if (order.empty()) continue;
    std::optional<std::string> parent;
    if (rng.chance(40)) parent = order[rng.below(order.size())];
    if (rng.chance(10)) parent = "ghost";
    std::optional<std::string> after;
    if (rng.chance(80)) after = rng.chance(15) ? std::string("ghost") : order[rng.below(order.size())];
    std::vector<std::string> exclude;
    for (const std::string& id : order) {
      if (rng.chance(15)) exclude.push_back(id);
    }
    if (after && rng.chance(20)) exclude.push_back(*after);
    const size_t n = 1 + rng.below(3);
    std::vector<std::string> displaced;
    const std::vector<OrderKey> want = reference_keys(ed, parent, after, n, exclude, displaced);
    const std::vector<OrderKey> got = editor_place_blocks(ed, parent, after, n, exclude);
    ASSERT_EQ(got.size(), n);
    for (size_t i = 0; i < n; ++i) EXPECT_EQ(got[i], want[i]) << i;
    // The displaced siblings were given the keys after the placed ones, in their order.
    for (size_t j = 0; j < displaced.size(); ++j) {
      const JsonValue* pos = reg_get(ed.doc, crdt_path3("b", displaced[j], "pos"));
      ASSERT_TRUE(pos) << displaced[j];
      EXPECT_EQ(pos->get("k")->str_or(""), std::string_view(want[n + j])) << displaced[j];
    }
  }
}

}  // namespace
}  // namespace vell
