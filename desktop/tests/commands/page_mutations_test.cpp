/*
 * Sends the commands that change pages, tags, spaces and account records, and checks both the
 * answer and what was stored. The stored side is read from document registers, SQL rows, the page
 * index or a later listing command. Refusal tests also compare the outbox count before and after,
 * so a command that writes something and then fails is caught. Collected change notices have to be
 * discarded with take() before the call under test, or those from the setup would be counted as
 * its own.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crdt/path.hpp"
#include "desktop/tests/page_cmds_fixture.hpp"
#include "engine/repo/favourites.hpp"
#include "engine/repo/listings.hpp"
#include "engine/repo/repo_commit.hpp"
#include "engine/repo/repo_edit.hpp"
#include "engine/repo/syncstore.hpp"

namespace vell::testing {
namespace {

class PageMutationsTest : public PageCmdTest {
 protected:
  // The comma is added only when more arguments follow, so a call with just an id stays valid
  // JSON.
  std::string with_id(std::string_view id, std::string_view rest = "") {
    return acct("\"id\":\"" + std::string(id) + "\"" + (rest.empty() ? "" : ",") +
                std::string(rest));
  }

  // A tag defined in the space's own document.
  void space_tag(std::string_view space, std::string_view tag) {
    set_registers(DocTarget{space, space, "space", /*create=*/true},
                  {{crdt_path2("tagdef", tag), json("{\"name\":\"x\"}")}});
  }

  // Page properties sit under "m" in the page's document. The answer is JSON text, and a cleared
  // property reads as "null".
  std::string meta(std::string_view id, std::string_view key) {
    return reg(id, crdt_path2("m", key));
  }

  // Reading the notices consumes them, so a second call sees only what was announced in between.
  bool has_team_notice() {
    for (const RepoChange& c : take()) {
      if (c.kind == RepoChange::Kind::Team) return true;
    }
    return false;
  }
};

// Every command that writes a page or a space refuses before its first write when the account
// may only read it; the account's own records (favourites, preferences, name) stay writable.
TEST_F(PageMutationsTest, ReadOnlyPagesAndSpacesRefuseEveryWrite) {
  struct Role {
    std::string space;
    std::string role;
    std::optional<std::string> share;  // the guest's share of the page
  };
  const std::vector<Role> roles = {
      {"s-reader", "reader", std::nullopt},
      {"s-commenter", "commenter", std::nullopt},
      {"s-guest", "guest", "view"},
  };
  for (const Role& r : roles) {
    SCOPED_TRACE(r.role);
    // Page, child, tag and trash mark are all written while the role is still owner. The role is
    // lowered only afterwards, since the setup itself consists of writes.
    std::string page = team_page(r.space, "owner", "title");
    std::string child = make_page("child", under(page));
    space_tag(r.space, "tag-" + r.role);
    // The trashed child gives restore_page and empty_trash something to act on; with nothing in
    // the trash, empty_trash answers 0 instead of refusing.
    mark_trashed(child, 5);
    ASSERT_TRUE(db().run("UPDATE space SET role = ?1 WHERE id = ?2", r.role, r.space));
    if (r.share) {
      ASSERT_TRUE(db().run("INSERT INTO shared_doc(doc_id, space_id, role) VALUES (?1, ?2, ?3)",
                           page, r.space, *r.share));
    }
    // This page lies outside the read-only space, so moves can be tried in both directions.
    std::string mine = make_page("mine");
    const std::string tag = "tag-" + r.role;

    // The three move_page calls cover taking a page out of the read-only space, putting one under
    // a read-only page, and putting one directly into the space.
    const std::vector<std::pair<std::string, std::string>> calls = {
        {"set_title", with_id(page, "\"title\":\"x\"")},
        {"set_meta", with_id(page, "\"field\":\"full_width\",\"value\":true")},
        {"trash_page", with_id(page)},
        {"restore_page", with_id(child)},
        {"delete_forever", with_id(page)},
        {"set_reminder", with_id(page, "\"at\":5")},
        {"set_reminder_done", with_id(page, "\"done\":true")},
        {"set_page_tags", with_id(page, "\"tags\":[\"a\"]")},
        {"duplicate_page", with_id(page, "\"withChildren\":true")},
        {"save_as_template", with_id(page, "\"name\":\"n\"")},
        {"move_page", with_id(page, "\"parent\":{\"t\":\"page\",\"id\":\"" + mine + "\"}")},
        {"move_page", with_id(mine, "\"parent\":{\"t\":\"page\",\"id\":\"" + page + "\"}")},
        {"move_page", with_id(mine, "\"parent\":{\"t\":\"space\",\"id\":\"" + r.space + "\"}")},
        {"create_tag", acct("\"name\":\"n\",\"parent\":\"" + tag + "\"")},
        {"rename_tag", with_id(tag, "\"name\":\"n\"")},
        {"delete_tag", with_id(tag)},
        {"set_space_meta", acct("\"space\":\"" + r.space + "\",\"name\":\"n\"")},
        {"empty_trash", acct()},
    };
    // Drops the notices from the setup, so that the empty check after the calls covers only the
    // refused commands.
    take();
    const int64_t rows = outbox();
    for (const auto& [command, args] : calls) {
      EXPECT_EQ(answer(command, args), "error: read_only") << command << " " << args;
    }
    EXPECT_EQ(outbox(), rows);
    EXPECT_TRUE(take().empty());
    // The name column is still NULL, so the refused set_space_meta did not reach the row either.
    EXPECT_EQ(text("SELECT name FROM space WHERE id = ?1", r.space), std::nullopt);

    EXPECT_EQ(answer("set_favorite", with_id(page, "\"favorite\":true")), "null");
    EXPECT_EQ(answer("set_user_pref", acct("\"name\":\"p\",\"value\":1")), "null");
    EXPECT_EQ(answer("set_user_name", acct("\"name\":\"me\"")), "null");
    // An id that matches no page is not a refusal: there is nothing to delete, and the answer is
    // null.
    EXPECT_EQ(answer("delete_forever", with_id(child + "-unknown")), "null");
  }
}

TEST_F(PageMutationsTest, TrashStoresTheTimeAndRestoreRemovesIt) {
  std::string id = make_page("p");
  // The stored value must be exactly this clock reading, written as a plain number.
  clock_.set(1'700'000'123'456);
  EXPECT_EQ(answer("trash_page", with_id(id)), "null");
  EXPECT_EQ(meta(id, "trashed"), "1700000123456");
  EXPECT_EQ(answer("trash", acct()).find(id) != std::string::npos, true);
  EXPECT_EQ(answer("restore_page", with_id(id)), "null");
  // Restoring clears the register instead of storing false or zero.
  EXPECT_EQ(meta(id, "trashed"), "null");
}

TEST_F(PageMutationsTest, MetaAndPreferenceValues) {
  std::string id = make_page("p");
  struct Case {
    std::string value;
    std::string stored;
  };
  // The values false and 0 must be stored as they are and not be taken for "no value"; only null
  // clears.
  const std::vector<Case> cases = {
      {"false", "false"}, {"0", "0"}, {"{\"a\":[1]}", "{\"a\":[1]}"}, {"null", "null"}};
  for (const Case& c : cases) {
    // The field name is free text, here even with a space, and is used unchanged as the register
    // key.
    EXPECT_EQ(answer("set_meta", with_id(id, "\"field\":\"any name\",\"value\":" + c.value)),
              "null");
    EXPECT_EQ(meta(id, "any name"), c.stored) << c.value;

    EXPECT_EQ(answer("set_user_pref", acct("\"name\":\"p\",\"value\":" + c.value)), "null");
    std::string prefs = answer("user_prefs", acct());
    // A preference set to null disappears from the object, so the last case gives {} and not
    // {"p":null}.
    EXPECT_EQ(prefs, c.value == "null" ? "{}" : "{\"p\":" + c.stored + "}") << c.value;
  }
  // Leaving "value" out is an error, unlike sending null, which is a valid way to clear the field.
  EXPECT_EQ(answer("set_meta", acct("\"id\":\"x\",\"field\":\"f\"")),
            "error: invalid args `value` for command `set_meta`: command set_meta missing "
            "required key value");
}

TEST_F(PageMutationsTest, UserNameIsTrimmedAndAnnounced) {
  // The doubled backslashes leave JSON escapes in the argument, so the command receives a real
  // tab, no-break space and newline. All of these are trimmed at the ends, the space inside "B o"
  // stays, and a name of nothing but blanks is stored as empty.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"  Ana \\t", "Ana"}, {"\\u00a0 \\n", ""}, {"B o", "B o"}};
  for (const auto& [sent, stored] : cases) {
    // Without this, a notice left from an earlier case could satisfy the check below.
    take();
    EXPECT_EQ(answer("set_user_name", acct("\"name\":\"" + sent + "\"")), "null");
    EXPECT_EQ(text("SELECT value FROM kv WHERE key = 'user_name'"), stored) << sent;
    EXPECT_TRUE(has_team_notice()) << sent;
  }
}

TEST_F(PageMutationsTest, MovePageRefusals) {
  std::string top = make_page("top");
  std::string mid = make_page("mid", under(top));
  std::string low = make_page("low", under(mid));
  const std::vector<std::string> bad = {"null",
                                        "\"x\"",
                                        "{\"t\":\"Page\",\"id\":\"a\"}",
                                        "{\"t\":\"folder\",\"id\":\"a\"}",
                                        "{\"t\":\"page\"}",
                                        "{\"t\":\"page\",\"id\":7}",
                                        "[]"};
  for (const std::string& parent : bad) {
    // Both accounts give the same message, so the parent's form is checked before the account is
    // resolved.
    for (std::string_view account : {"acct", "nobody"}) {
      EXPECT_EQ(answer("move_page", "{\"account\":\"" + std::string(account) + "\",\"id\":\"" +
                                        top + "\",\"parent\":" + parent + "}"),
                "error: bad parent")
          << parent << " " << account;
    }
  }
  EXPECT_EQ(answer("move_page",
                   "{\"account\":\"nobody\",\"id\":\"x\",\"parent\":{\"t\":\"space\","
                   "\"id\":\"s\"}}"),
            "error: unknown account nobody");

  const int64_t rows = outbox();
  // Moving top under itself or under low, its grandchild, would close a loop. Both are refused,
  // and the outbox shows that nothing was written.
  for (const std::string& target : {top, low}) {
    EXPECT_EQ(
        answer("move_page", with_id(top, "\"parent\":{\"t\":\"page\",\"id\":\"" + target + "\"}")),
        "error: ciclo");
  }
  EXPECT_EQ(outbox(), rows);
  EXPECT_EQ(answer("move_page", with_id(top, "\"parent\":{\"t\":\"page\",\"id\":\"nope\"}")),
            "error: no existe nope");
  // A null "after" puts the page first among its new siblings, so low ends up before mid.
  EXPECT_EQ(answer("move_page", with_id(low, "\"parent\":{\"t\":\"page\",\"id\":\"" + top +
                                                 "\"},\"after\":null")),
            "null");
  EXPECT_EQ(index_children(repo().page_index, under(top)), (std::vector<std::string>{low, mid}));
}

TEST_F(PageMutationsTest, UnknownIdsAndEmptyTrash) {
  // Deleting or renaming something unknown is quietly accepted, while duplicating a page or
  // setting its title needs the page to exist and names the missing id.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"delete_forever", "{\"account\":\"acct\",\"id\":\"nope\"}"},
      {"rename_tag", "{\"account\":\"acct\",\"id\":\"nope\",\"name\":\"n\"}"},
      {"delete_tag", "{\"account\":\"acct\",\"id\":\"nope\"}"},
      {"delete_template", "{\"account\":\"acct\",\"template\":\"nope\"}"},
      {"empty_trash", "{\"account\":\"acct\"}"},
      {"duplicate_page", "{\"account\":\"acct\",\"id\":\"nope\",\"withChildren\":false}"},
      {"set_title", "{\"account\":\"acct\",\"id\":\"nope\",\"title\":\"t\"}"},
  };
  // Matched to the cases above by position, so the two lists must be extended together.
  const std::vector<std::string> answers = {
      "null", "null", "null", "null", "0", "error: página nope", "error: página nope"};
  const int64_t rows = outbox();
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(answer(cases[i].first, cases[i].second), answers[i]) << cases[i].first;
  }
  // The quiet successes must not queue anything either.
  EXPECT_EQ(outbox(), rows);
}

TEST_F(PageMutationsTest, EmptyTrashCountsEveryTrashedPage) {
  std::string a = make_page("a");
  std::string b = make_page("b", under(a));
  std::string c = make_page("c");
  mark_trashed(a, 1);
  mark_trashed(b, 2);
  // Both a and its child b are counted, although the trash listing would show only a.
  EXPECT_EQ(answer("empty_trash", acct()), "2");
  // The next line reads the repository directly and not through a command, so the page index is
  // brought up to date first.
  repo_ensure_page_index(repo());
  EXPECT_EQ(ids_of(repo_recently_updated(repo(), 10)), std::vector<std::string>{c});
}

TEST_F(PageMutationsTest, SpaceMetaWritesNameAndIcon) {
  auto made = repo_create_space(repo(), "team", "team", "owner", std::nullopt, std::nullopt);
  ASSERT_TRUE(made) << made.error();
  take();
  EXPECT_EQ(
      answer("set_space_meta", acct("\"space\":\"team\",\"name\":\"Ventas\",\"icon\":\"🙂\"")),
      "null");
  EXPECT_TRUE(has_team_notice());
  EXPECT_EQ(text("SELECT name FROM space WHERE id = 'team'"), "Ventas");
  // The command takes a bare emoji string, but the document stores it wrapped in an object.
  EXPECT_EQ(reg("team", crdt_path2("s", "icon")), "{\"emoji\":\"🙂\"}");
  // A missing icon and a null icon mean the same: renaming without passing the icon again removes
  // the one set above.
  for (std::string icon : {"", ",\"icon\":null"}) {
    EXPECT_EQ(answer("set_space_meta", acct("\"space\":\"team\",\"name\":\"V2\"" + icon)), "null");
    EXPECT_EQ(reg("team", crdt_path2("s", "icon")), "null") << icon;
    EXPECT_EQ(reg("team", crdt_path2("s", "name")), "\"V2\"");
  }
}

// The space row's name is what the commit of the space document writes: after a rename here,
// after another device's change and in the repository opened again.
TEST_F(PageMutationsTest, TheSpaceRowNameFollowsTheSpaceDocument) {
  ASSERT_TRUE(repo_create_space(repo(), "team", "team", "owner", std::nullopt, std::nullopt));
  // Both lambdas query afresh on each call, so the same check can be repeated after every change.
  auto row_name = [&] { return text("SELECT name FROM space WHERE id = 'team'"); };
  auto title = [&] { return answer("space_title", acct("\"space\":\"team\"")); };

  EXPECT_EQ(answer("set_space_meta", acct("\"space\":\"team\",\"name\":\"Ventas\"")), "null");
  EXPECT_EQ(row_name(), "Ventas");

  // Another device renames the space.
  auto stored = repo_checkout_doc(repo(), "team");
  ASSERT_TRUE(stored && *stored);
  // The copy plays the other device. It is taken before the stored state is moved back, and the
  // check-in comes before the remote changes are applied to that document.
  DocState copy = **stored;
  repo_checkin_doc(repo(), "team", std::move(**stored));
  PageEditor other = editor_new(std::move(copy), 0xbeef, false);
  // A fixed time keeps the remote edit independent of the real clock.
  other.clock = [] { return int64_t{5000}; };
  editor_set(other, crdt_path2("s", "name"), JsonValue("Compras"));
  std::vector<RemoteChange> changes;
  for (DocChange& change : editor_take_changes(other)) {
    changes.push_back(RemoteChange{std::nullopt, std::move(change), "ana", 1});
  }
  // A single register was set, so exactly one change is expected to travel.
  ASSERT_EQ(changes.size(), 1u);
  auto applied = syncstore_apply_remote(repo(), "team", changes);
  ASSERT_TRUE(applied) << applied.error();
  // No command ran here: applying the remote change alone has to update the row as well as the
  // document.
  EXPECT_EQ(row_name(), "Compras");
  EXPECT_EQ(reg("team", crdt_path2("s", "name")), "\"Compras\"");
  EXPECT_EQ(title(), R"({"name":"Compras","icon":null})");

  // Repeating the checks on a reopened repository shows that the name was persisted and not just
  // held in memory.
  reopen();
  EXPECT_EQ(row_name(), "Compras");
  EXPECT_EQ(reg("team", crdt_path2("s", "name")), "\"Compras\"");
  EXPECT_EQ(title(), R"({"name":"Compras","icon":null})");
  // A local rename must still win over the remote one after reopening.
  EXPECT_EQ(answer("set_space_meta", acct("\"space\":\"team\",\"name\":\"Ventas 2\"")), "null");
  EXPECT_EQ(row_name(), "Ventas 2");
}

// The steps build on each other: the page, the tag and the copy made early on are used again until
// the end, so their order matters.
TEST_F(PageMutationsTest, ForwardingBodiesAnswerTheirValues) {
  std::string id = make_page("p");
  auto tag = run("create_tag", acct("\"name\":\"work\""));
  ASSERT_TRUE(tag && tag->is_string()) << (tag ? json_to_vec(*tag) : tag.error());
  const std::string tag_id = *tag->as_string();
  EXPECT_EQ(answer("set_page_tags", with_id(id, "\"tags\":[\"" + tag_id + "\"]")), "null");
  EXPECT_EQ(reg(id, crdt_path2("tag", tag_id)), "true");
  EXPECT_EQ(answer("rename_tag", with_id(tag_id, "\"name\":\"job\"")), "null");
  EXPECT_EQ(repo_tags(repo()).at(0).name, "job");

  EXPECT_EQ(answer("set_title", with_id(id, "\"title\":\"New\"")), "null");
  EXPECT_EQ(answer("set_reminder", with_id(id, "\"at\":77")), "null");
  // Setting a time also writes done as false. Marking it done later keeps the time of 77, and a
  // null time removes the whole reminder.
  EXPECT_EQ(meta(id, "reminder"), "{\"at\":77,\"done\":false}");
  EXPECT_EQ(answer("set_reminder_done", with_id(id, "\"done\":true")), "null");
  EXPECT_EQ(meta(id, "reminder"), "{\"at\":77,\"done\":true}");
  EXPECT_EQ(answer("set_reminder", with_id(id, "\"at\":null")), "null");
  EXPECT_EQ(meta(id, "reminder"), "null");

  auto copy = run("duplicate_page", with_id(id, "\"withChildren\":false"));
  ASSERT_TRUE(copy && copy->is_string());
  // The copy is placed right after its original under the same parent.
  EXPECT_EQ(index_children(repo().page_index, root()),
            (std::vector<std::string>{id, *copy->as_string()}));

  auto tpl = run("save_as_template", with_id(id, "\"name\":\"Plan\""));
  ASSERT_TRUE(tpl && tpl->is_string());
  EXPECT_EQ(answer("delete_template", acct("\"template\":\"" + *tpl->as_string() + "\"")), "null");

  EXPECT_EQ(answer("set_favorite", with_id(id, "\"favorite\":true")), "null");
  EXPECT_EQ(answer("set_favorite", with_id(*copy->as_string(), "\"favorite\":true")), "null");
  // With only an id given, the favourite moves to the front: the copy was added second but ends up
  // first.
  EXPECT_EQ(answer("move_favorite", with_id(*copy->as_string())), "null");
  EXPECT_EQ(repo_user_state(repo()).favourites, (std::vector<std::string>{*copy->as_string(), id}));
  EXPECT_EQ(answer("delete_tag", with_id(tag_id)), "null");
  // Deleting the tag also takes it off the page that carried it.
  EXPECT_EQ(reg(id, crdt_path2("tag", tag_id)), "null");
}

}  // namespace
}  // namespace vell::testing
