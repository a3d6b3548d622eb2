// Remote changes merged in each actor's counter order: whatever order they are given in, the
// document ends as a replica fed in order, each change counted once, nothing left held.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "crdt/rich_text.hpp"
#include "crdt/views.hpp"
#include "engine/repo/repo_commit.hpp"
#include "engine/repo/repo_edit.hpp"
#include "engine/repo/syncstore.hpp"
#include "engine/store/kv.hpp"
#include "engine/testing/repo_fixture.hpp"

namespace vell::testing {
namespace {

constexpr ActorId kAna = 0xa11a;
constexpr ActorId kBea = 0xbea0;

class HeldChangesTest : public RepoTest {
 protected:
  // `n` changes of `actor`, each typing one letter at the title's end, with seq from `seq`.
  std::vector<RemoteChange> typed(const std::string& id, ActorId actor, std::string_view letters,
                                  int64_t seq) {
    auto state = decode_doc_state(stored_state(id));
    EXPECT_TRUE(state);
    PageEditor editor = editor_new(std::move(*state), actor, false);
    editor.clock = [] { return int64_t{5000}; };
    std::vector<RemoteChange> out;
    for (char c : letters) {
      uint64_t len = rich_text_len_utf16(doc_refresh_view(editor.doc).title);
      editor_insert_text(editor, TextTarget::title(), len, std::string(1, c));
      for (DocChange& change : editor_take_changes(editor)) {
        out.push_back(RemoteChange{std::nullopt, std::move(change), "ana", seq++});
      }
    }
    return out;
  }
  int64_t held_rows() { return count("SELECT COUNT(*) FROM kv WHERE key LIKE 'sync2.held.%'"); }
};

// The fault the gate mends: merged as given, change 2 before change 1 raises the actor's
// counter past change 1, which is then skipped as known and lost.
TEST_F(HeldChangesTest, WithoutTheGateAReversedActorLosesItsFirstChange) {
  std::string id = make_page("T");
  std::vector<RemoteChange> changes = typed(id, kAna, "ab", 10);
  ASSERT_EQ(changes.size(), 2u);
  ASSERT_TRUE(syncstore_merge_remote(repo(), id, std::span(&changes[1], 1)));
  ASSERT_TRUE(syncstore_merge_remote(repo(), id, std::span(&changes[0], 1)));
  EXPECT_NE(stored_title(id), "Tab");
}

TEST_F(HeldChangesTest, AnyOrderEndsAsTheReplicaFedInOrder) {
  struct Case {
    const char* name;
    bool one_call_each;
    int order;  // 0 as typed, 1 reversed, 2 shuffled (fixed seed), 3 interleaved actors reversed
  };
  const Case cases[] = {{"in order, one batch", false, 0},  {"reversed, one batch", false, 1},
                        {"reversed, one by one", true, 1},  {"shuffled, one by one", true, 2},
                        {"shuffled, one batch", false, 2},  {"two actors reversed", true, 3}};
  for (const Case& c : cases) {
    std::string id = make_page("T");
    std::vector<RemoteChange> ana = typed(id, kAna, "abcdef", 1);
    std::vector<RemoteChange> bea = typed(id, kBea, "xyz", 100);
    std::vector<RemoteChange> all = ana;
    all.insert(all.end(), bea.begin(), bea.end());

    // The replica: the same start fed in causal order.
    auto replica = decode_doc_state(stored_state(id));
    ASSERT_TRUE(replica);
    for (const RemoteChange& rc : all) doc_apply_change(*replica, rc.change);
    const std::string expected = plain_text(doc_page_view(*replica).title);

    std::vector<RemoteChange> given = c.order == 3 ? all : ana;
    if (c.order == 1 || c.order == 3) std::ranges::reverse(given);
    if (c.order == 2) std::ranges::shuffle(given, std::mt19937(7));
    int64_t held = 0;
    if (c.one_call_each) {
      for (const RemoteChange& rc : given) {
        auto r = syncstore_apply_remote(repo(), id, std::span(&rc, 1));
        ASSERT_TRUE(r) << c.name << ": " << r.error();
        held += r->held;
      }
    } else {
      auto r = syncstore_apply_remote(repo(), id, given);
      ASSERT_TRUE(r) << c.name << ": " << r.error();
      EXPECT_EQ(r->merged, static_cast<int64_t>(given.size())) << c.name;
    }
    if (c.order != 3) {
      ASSERT_TRUE(syncstore_apply_remote(repo(), id, bea)) << c.name;
    }
    EXPECT_EQ(stored_title(id), expected) << c.name;
    EXPECT_EQ(stored_title(id).size(), 10u) << c.name;
    EXPECT_EQ(held_rows(), 0) << c.name;
    EXPECT_EQ(syncstore_doc_row(repo(), id)->since_snap, 9) << c.name << ": each change once";
    if (c.order == 1 && c.one_call_each) {
      EXPECT_EQ(held, 5) << "all but the first wait";
    }
  }
}

// Held changes live in storage: a dropped cache, a change given twice or a reload loses none
// and counts none twice; the document's deletion takes them along.
TEST_F(HeldChangesTest, HeldChangesSurviveAndGoWithTheDocument) {
  std::string id = make_page("T");
  std::vector<RemoteChange> ana = typed(id, kAna, "abc", 7);
  auto first = syncstore_apply_remote(repo(), id, std::span(&ana[2], 1));
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, (RemoteApplied{0, 0, 1, 1}));
  auto again = syncstore_apply_remote(repo(), id, std::span(&ana[2], 1));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, (RemoteApplied{0, 0, 0, 1})) << "held once";
  EXPECT_EQ(syncstore_doc_row(repo(), id)->applied_seq, 0) << "a held change is not applied";
  std::vector<RemoteChange> stored = syncstore_held_changes(repo(), id);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].seq, 9);
  EXPECT_EQ(stored[0].change.ctr, ana[2].change.ctr);
  EXPECT_EQ(stored[0].author, "ana");
  EXPECT_EQ(syncstore_docs_holding(repo(), repo().personal_space), std::vector<std::string>{id});

  repo().doc_cache.clear();
  std::erase(repo().lru, id);
  auto rest = syncstore_apply_remote(repo(), id, std::span(ana.data(), 2));
  ASSERT_TRUE(rest);
  EXPECT_EQ(*rest, (RemoteApplied{3, 0, 0, 0}));
  EXPECT_EQ(stored_title(id), "Tabc");
  EXPECT_EQ(syncstore_doc_row(repo(), id)->applied_seq, 9);
  auto dup = syncstore_apply_remote(repo(), id, ana);
  ASSERT_TRUE(dup);
  EXPECT_EQ(dup->known, 3);
  EXPECT_EQ(syncstore_doc_row(repo(), id)->since_snap, 3);

  std::string gone = make_page("G");
  std::vector<RemoteChange> later = typed(gone, kAna, "ab", 1);
  ASSERT_TRUE(syncstore_apply_remote(repo(), gone, std::span(&later[1], 1)));
  EXPECT_EQ(held_rows(), 1);
  ASSERT_TRUE(repo_delete_doc(repo(), gone, false));
  EXPECT_EQ(held_rows(), 0);
}

}  // namespace
}  // namespace vell::testing
