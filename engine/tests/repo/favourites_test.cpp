// Favourites and their order keys, user preferences and the visited marker.
#include "engine/repo/favourites.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crdt/fractional.hpp"
#include "engine/store/kv.hpp"
#include "engine/tests/repo/page_ops_fixture.hpp"
#include "engine/repo/repo_edit.hpp"

namespace vell::testing {
namespace {

// Gives the key strictly between two others, where nullopt leaves that side open. An ASSERT cannot
// be used in a function that returns a value, so a failure is recorded with EXPECT and an empty
// key is returned.
OrderKey between(std::optional<std::string_view> a, std::optional<std::string_view> b) {
  auto k = key_between(a, b);
  EXPECT_TRUE(k) << k.error();
  return k.value_or("");
}

// The helpers look at a favourite from different sides: fav() gives the raw register of the
// per-user document as text, key() the order key, and favourites() the resulting list. A write can
// thus be told from its visible effect.
class FavouritesTest : public PageOpsTest {
 protected:
  std::string user() { return repo_user_doc_id(repo()); }
  std::string fav(std::string_view page) { return reg(user(), crdt_path2("fav", page)); }
  // The "-" stands for a page that has no order key, so a missing favourite shows up as a mismatch
  // in the comparison.
  std::string key(std::string_view page) { return favourite_sort_key(repo(), page).value_or("-"); }
  // Writes favourite keys straight into the per-user document.
  void keys(std::vector<std::pair<std::string, std::string>> favs) {
    std::vector<std::pair<ContainerPath, std::optional<JsonValue>>> regs;
    for (auto& [page, k] : favs) {
      // The order key is wrapped as {"k": key}, the same shape that marking a page writes.
      JsonObject o;
      json_map_insert(o, "k", JsonValue(k));
      regs.emplace_back(crdt_path2("fav", page), JsonValue(std::move(o)));
    }
    // Creation is allowed here because the per-user document does not exist until something is
    // written to it.
    set_registers(DocTarget{user(), repo().personal_space, "user", true}, std::move(regs));
  }
  void mark(std::string_view page, bool on = true) {
    auto done = repo_set_favorite(repo(), page, on);
    // A failed ASSERT leaves this helper alone, not the test that called it; the streamed error
    // text tells which call went wrong.
    ASSERT_TRUE(done) << done.error();
  }
  void move(std::string_view page, std::optional<std::string_view> after) {
    auto done = repo_move_favorite(repo(), page, after);
    ASSERT_TRUE(done) << done.error();
  }
  std::vector<std::string> favourites() { return repo_user_state(repo()).favourites; }
};

TEST_F(FavouritesTest, MarkingAppendsAfterTheLastFavourite) {
  // The ids in this test belong to no page. Marking needs just an id, and the first favourite gets
  // the key "a0".
  mark("p1");
  EXPECT_EQ(fav("p1"), R"({"k":"a0"})");
  EXPECT_EQ(count("SELECT COUNT(*) FROM doc WHERE id = '" + user() + "' AND kind = 'user'"), 1);
  mark("p2");
  EXPECT_EQ(key("p2"), between("a0", std::nullopt));
  mark("p3");
  EXPECT_EQ(favourites(), (std::vector<std::string>{"p1", "p2", "p3"}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM favorite"), 3);

  int64_t before = outbox();
  // Marking again commits nothing and keeps the old key. A new key would move p2 behind p3.
  mark("p2");  // already a favourite
  EXPECT_EQ(outbox(), before);
  EXPECT_EQ(favourites(), (std::vector<std::string>{"p1", "p2", "p3"}));
}

TEST_F(FavouritesTest, UnmarkingAlwaysWritesNull) {
  int64_t before = outbox();
  // Unmarking is written even for a page that was never marked, so the count grows by one and the
  // register holds null.
  mark("never", false);
  EXPECT_EQ(outbox(), before + 1);
  EXPECT_EQ(fav("never"), "null");

  mark("p1");
  mark("p2");
  mark("p1", false);
  // The register of p1 stays in the document with a null value, while the favourites list and the
  // favorite table drop the page.
  EXPECT_EQ(fav("p1"), "null");
  EXPECT_EQ(favourites(), std::vector<std::string>{"p2"});
  EXPECT_EQ(count("SELECT COUNT(*) FROM favorite"), 1);
}

TEST_F(FavouritesTest, AnUnusableLastKeyFallsBackToA0) {
  // The string "!!" is no valid order key, so no key can be derived after it. Marking must still
  // succeed and starts again at "a0".
  keys({{"bad", "!!"}});
  mark("p");
  EXPECT_EQ(key("p"), "a0");
}

// The new key is taken between two neighbours among the other favourites, with the moved page
// itself left out. Moving c after a in a=a1, b=a2, c=a3 gives a key between a1 and a2, and so the
// order a, c, b.
TEST_F(FavouritesTest, MovePlacesThePageBetweenItsNewNeighbours) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> favs;
    std::string page;
    std::optional<std::string> after;
    OrderKey expected;
    std::vector<std::string> order;
  };
  // No key fits between equal keys. When b and c both hold a2 and a is moved after b, the upper
  // bound is dropped and a ends up behind both.
  const Case cases[] = {
      {"no after: before the first other favourite",
       {{"a", "a1"}, {"b", "a2"}, {"c", "a3"}},
       "c",
       std::nullopt,
       between(std::nullopt, "a1"),
       {"c", "a", "b"}},
      {"after the last: after its key",
       {{"a", "a1"}, {"b", "a2"}, {"c", "a3"}},
       "a",
       "c",
       between("a3", std::nullopt),
       {"b", "c", "a"}},
      {"between two",
       {{"a", "a1"}, {"b", "a2"}, {"c", "a3"}},
       "c",
       "a",
       between("a1", "a2"),
       {"a", "c", "b"}},
      {"after B whose next favourite has the same key: no upper bound",
       {{"a", "a1"}, {"b", "a2"}, {"c", "a2"}},
       "a",
       "b",
       between("a2", std::nullopt),
       {"b", "c", "a"}},
      {"after the page itself: like no after",
       {{"a", "a1"}, {"b", "a2"}},
       "b",
       "b",
       between(std::nullopt, "a1"),
       {"b", "a"}},
      {"after an id that is no favourite: like no after",
       {{"a", "a1"}, {"b", "a2"}},
       "b",
       "zz",
       between(std::nullopt, "a1"),
       {"b", "a"}},
      {"a page that is no favourite becomes one at the place",
       {{"a", "a1"}, {"b", "a2"}},
       "n",
       "a",
       between("a1", "a2"),
       {"a", "n", "b"}},
      {"alone: the first key", {}, "n", std::nullopt, "a0", {"n"}},
      {"a neighbour key that is no order key: a0",
       {{"a", "!!"}, {"b", "a2"}},
       "n",
       "a",
       "a0",
       {"a", "n", "b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one user document, so each starts by clearing the favourites left by the one
    // before. A nullopt value clears the register.
    std::vector<std::pair<ContainerPath, std::optional<JsonValue>>> clear;
    for (const std::string& id : favourites()) {
      clear.emplace_back(crdt_path2("fav", id), std::nullopt);
    }
    // On the first pass there is nothing to clear and the user document does not exist yet, so the
    // write is skipped.
    if (!clear.empty()) set_registers(DocTarget{user(), "", "user"}, std::move(clear));
    // The case without favourites writes no keys. There the cleared registers remain in the
    // document, and they must not count as neighbours.
    if (!c.favs.empty()) keys(c.favs);
    move(c.page, c.after);
    EXPECT_EQ(key(c.page), c.expected);
    EXPECT_EQ(favourites(), c.order);
  }
}

TEST_F(FavouritesTest, ListLeavesOutTrashedAndUnknownPagesWhichStayFavourites) {
  std::string live = make_page("Viva");
  std::string trashed = make_page("Papelera");
  std::string parent = make_page("Padre");
  std::string child = make_page("Hija", under(parent));
  for (const std::string& id : {trashed, child, std::string("desconocida"), live}) mark(id);
  // The pages are trashed after they were marked. The child is not trashed itself: it drops out of
  // the list because its parent is in the trash.
  mark_trashed(trashed, 5);
  mark_trashed(parent, 6);

  EXPECT_EQ(ids_of(repo_favorites(repo())), std::vector<std::string>{live});
  // The stored favourites are untouched and keep the order of marking; repo_favorites filters them
  // on reading.
  EXPECT_EQ(favourites(), (std::vector<std::string>{trashed, child, "desconocida", live}));
}

TEST_F(FavouritesTest, PreferencesCommitOnlyChanges) {
  struct Case {
    const char* name;
    const char* pref;
    std::optional<std::string> value;  // JSON text; none clears
    bool commits;
    std::string stored;
  };
  // The cases run in order on one document, and each builds on the value stored by those before
  // it. Values are compared by meaning for objects, where key order does not count, but 1 and 1.0
  // are different values.
  const Case cases[] = {
      {"clearing a preference that does not exist", "tema", std::nullopt, false, "no doc"},
      {"a new value", "tema", R"("oscuro")", true, R"("oscuro")"},
      {"the same value", "tema", R"("oscuro")", false, R"("oscuro")"},
      {"an object", "vista", R"({"a":1,"b":[true]})", true, R"({"a":1,"b":[true]})"},
      {"the same object, keys in another order", "vista", R"({"b":[true],"a":1})", false,
       R"({"a":1,"b":[true]})"},
      {"an integer", "n", "1", true, "1"},
      {"the same number as a double is another value", "n", "1.0", true, "1.0"},
      {"clearing", "n", std::nullopt, true, "null"},
      {"clearing again", "n", std::nullopt, false, "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int64_t before = outbox();
    std::optional<JsonValue> value;
    if (c.value) value = json(*c.value);
    auto done = repo_set_user_pref(repo(), c.pref, std::move(value));
    ASSERT_TRUE(done) << done.error();
    // Exactly one outbox row for a real change and none otherwise, so setting an unchanged
    // preference causes no traffic.
    EXPECT_EQ(outbox(), before + (c.commits ? 1 : 0));
    EXPECT_EQ(reg(user(), crdt_path2("pref", c.pref)), c.stored);
  }
  // Of the three names used, "n" ended with a null register. It is left out of the preferences,
  // which leaves "tema" and "vista".
  auto prefs = repo_user_state(repo()).prefs;
  EXPECT_EQ(prefs.size(), 2u);
  EXPECT_FALSE(prefs.contains("n"));
}

TEST_F(FavouritesTest, VisitsKeepOneEntryWithTheLatestTime) {
  std::string page = make_page("P");
  clock_.set(1000);
  // The marker is one kv entry per page, so the second visit overwrites the first: 1000 is
  // replaced by 2500 and the scan finds one entry.
  repo_note_visited(repo(), page);
  clock_.set(2500);
  repo_note_visited(repo(), page);
  auto visits = kv_scan_prefix(db(), "visited:");
  ASSERT_EQ(visits.size(), 1u);
  EXPECT_EQ(visits[0].first, "visited:" + page);
  EXPECT_EQ(visits[0].second, "2500");

  clock_.set(-40);  // before 1970
  repo_note_visited(repo(), page);
  // A time before the epoch is stored as 0: the clock at -40 gives "0", not "-40".
  EXPECT_EQ(kv_get(db(), "visited:" + page), "0");
}

}  // namespace
}  // namespace vell::testing
