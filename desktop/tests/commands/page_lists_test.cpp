/*
 * Runs the page-listing commands against a repository and compares the JSON they answer with
 * pages, tags and spaces set up beforehand. A test builds its data through the repo functions, or
 * with direct SQL where it needs a particular table state, then sends a command with a JSON
 * argument string. It reads the reply either as a parsed value or as plain text, where a refusal
 * appears as "error: ...". Key order is part of what is checked, because records are compared as
 * joined key lists or whole JSON strings.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "crdt/block_spec.hpp"
#include "crdt/editor_blocks.hpp"
#include "desktop/tests/page_cmds_fixture.hpp"
#include "engine/repo/favourites.hpp"
#include "engine/repo/reminders.hpp"
#include "engine/repo/repo_edit.hpp"
#include "engine/repo/tags.hpp"

namespace vell::testing {
namespace {

// The order matters: key_list output is compared with this as one string, so adding or moving a
// key in the page record means changing it here too.
constexpr std::string_view kMetaKeys =
    "id,spaceId,parentKind,parentId,title,icon,iconAtt,sortKey,createdAt,updatedAt,updatedBy,"
    "trashedAt,isDb,snippet,reminderAt,reminderDone,hasOpenTask,thumbAtt";

class PageListsTest : public PageCmdTest {
 protected:
  // The "id" of every element (or of its "src"/"page" record), in order.
  std::vector<std::string> ids(std::string_view command, const std::string& args) {
    // The function returns a value, so it cannot use ASSERT. A failed command is recorded by
    // EXPECT and then gives an empty list.
    auto listed = run(command, args);
    EXPECT_TRUE(listed) << command << ": " << listed.error();
    std::vector<std::string> out;
    if (!listed || !listed->as_array()) return out;
    for (const JsonValue& item : *listed->as_array()) {
      // A backlink carries its page in "src" and a search hit in "page"; an item with neither is
      // itself the record.
      const JsonValue* record = item.get("src") ? item.get("src") : item.get("page");
      if (!record) record = &item;
      out.push_back(std::string(record->get("id")->str_or("?")));
    }
    return out;
  }

  // The target goes in the block's "page" attribute. The backlinks test relies on this block type,
  // as it expects the kind "page_link".
  void link_to(const std::string& from, const std::string& to) {
    set_blocks(from, {block_spec_with_attr(block_spec_new("page_link"), "page", JsonValue(to))});
  }
  // The ASSERT leaves only this helper, so after a failure the calling test still continues.
  void set_blocks(const std::string& id, std::vector<BlockSpec> specs) {
    auto done = repo_edit_doc(repo(), DocTarget(id), [&](PageEditor& editor) {
      editor_new_blocks(editor, std::nullopt, std::nullopt, specs);
    });
    ASSERT_TRUE(done) << done.error();
  }
  // The kind and id are pasted in without escaping, so they must be free of quotes and
  // backslashes.
  std::string parent_arg(std::string_view kind, std::string_view id) {
    return acct("\"parent\":{\"t\":\"" + std::string(kind) + "\",\"id\":\"" + std::string(id) +
                "\"}");
  }
};

TEST_F(PageListsTest, ChildrenCountLiveChildrenUnderPagesAndDatabases) {
  std::string top = make_page("top");
  std::string sub = make_page("sub", under(top));
  // This row has the same parent id as sub but another parent kind, which keeps the two child
  // lists apart.
  make_page("row", ParentRef{ParentKind::Db, top});
  std::string gone = make_page("gone", under(top));
  std::string tpl = make_page("tpl", under(top));
  mark_trashed(gone, 3);
  set_meta(tpl, "template", JsonValue(true));

  auto listed = run("children", parent_arg("space", repo().personal_space));
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->as_array()->size(), 1u);
  const JsonValue& item = listed->as_array()->at(0);
  EXPECT_EQ(key_list(item), std::string(kMetaKeys) + ",hasChildren,childCount");
  EXPECT_EQ(*item.get("id")->as_string(), top);
  // Of the four pages created under top, sub and row count. The trashed one and the template do
  // not, which leaves 2.
  EXPECT_EQ(json_to_vec(*item.get("childCount")), "2");
  EXPECT_EQ(json_to_vec(*item.get("hasChildren")), "true");

  // Asking with kind "page" leaves out row, although childCount above includes it.
  EXPECT_EQ(ids("children", parent_arg("page", top)), std::vector<std::string>{sub});
  auto leaf = run("children", parent_arg("page", sub));
  EXPECT_EQ(json_to_vec(*leaf), "[]");
  // An unknown parent gives an empty list, not an error.
  EXPECT_EQ(answer("children", parent_arg("db", "unknown")), "[]");
}

TEST_F(PageListsTest, ChildrenRefuseABadParentBeforeTheAccount) {
  const std::vector<std::string> bad = {
      "null",
      "\"page\"",
      "[]",
      "{\"t\":\"Page\",\"id\":\"a\"}",
      "{\"t\":\"folder\",\"id\":\"a\"}",
      "{\"t\":\"page\"}",
      "{\"t\":\"page\",\"id\":3}",
      "{\"id\":\"a\"}",
  };
  for (const std::string& parent : bad) {
    // Getting the same message for an unknown account shows that the parent is checked before the
    // account is looked up.
    for (std::string_view account : {"acct", "nobody"}) {
      EXPECT_EQ(answer("children",
                       "{\"account\":\"" + std::string(account) + "\",\"parent\":" + parent + "}"),
                "error: bad parent")
          << parent << " " << account;
    }
  }
  // With a well-formed parent the account error comes through, even though the parent id does not
  // exist either.
  EXPECT_EQ(answer("children", "{\"account\":\"nobody\",\"parent\":{\"t\":\"db\",\"id\":\"a\"}}"),
            "error: unknown account nobody");
  // A missing key is refused while the arguments are decoded, with a different message from an
  // explicit null, which gives "bad parent".
  EXPECT_EQ(answer("children", acct()),
            "error: invalid args `parent` for command `children`: command children missing "
            "required key parent");
}

TEST_F(PageListsTest, SummaryOfKnownUnknownAndTrashedPages) {
  std::string id = make_page("p");
  mark_trashed(id, 9);
  // A favourite can be set for an id that has no page, so the summary can answer a null page
  // together with favorite true.
  ASSERT_TRUE(repo_set_favorite(repo(), "ghost", true));
  struct Case {
    std::string id;
    std::string page;  // "null", or the id the record must carry
    bool favorite;
  };
  const std::vector<Case> cases = {
      {"ghost", "null", true}, {"nobody", "null", false}, {id, id, false}};
  for (const Case& c : cases) {
    auto got = run("summary", acct("\"id\":\"" + c.id + "\""));
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(key_list(*got), "page,favorite");
    const JsonValue& page = *got->get("page");
    EXPECT_EQ(page.is_null() ? "null" : std::string(page.get("id")->str_or("")), c.page);
    // The fallback is the opposite of the expected value, so a "favorite" that is not a boolean
    // fails the comparison.
    EXPECT_EQ(got->get("favorite")->bool_or(!c.favorite), c.favorite) << c.id;
  }
  // Being trashed does not hide a page from summary; its record carries the time given to
  // mark_trashed.
  auto trashed = run("summary", acct("\"id\":\"" + id + "\""));
  EXPECT_EQ(json_to_vec(*trashed->get("page")->get("trashedAt")), "9");
}

TEST_F(PageListsTest, PathOfListsAncestorsOutermostFirst) {
  std::string top = make_page("top");
  std::string mid = make_page("mid", under(top));
  std::string low = make_page("low", ParentRef{ParentKind::Db, mid});
  // The path crosses the database parent like a page parent and stops before the page itself: low
  // gives top, mid.
  EXPECT_EQ(ids("path_of", acct("\"id\":\"" + low + "\"")), (std::vector<std::string>{top, mid}));
  // A page directly under the space and an unknown id both answer an empty path.
  for (const std::string& id : {top, std::string("unknown")}) {
    EXPECT_EQ(answer("path_of", acct("\"id\":\"" + id + "\"")), "[]") << id;
  }
}

TEST_F(PageListsTest, LimitsAreUnsignedAndZeroGivesNothing) {
  std::string id = make_page("zebra");
  // The visit puts the page in "recents"; the loop below expects the same single page from both
  // commands.
  repo_note_visited(repo(), id);
  for (std::string command : {"recents", "recently_updated"}) {
    EXPECT_EQ(ids(command, acct("\"limit\":5")), std::vector<std::string>{id});
    EXPECT_EQ(answer(command, acct("\"limit\":0")), "[]");
    // Negative, fractional and null limits are refused while decoding. The test looks only for the
    // part of the message that names the argument and the command.
    for (std::string_view limit : {"-1", "1.5", "null"}) {
      EXPECT_NE(answer(command, acct("\"limit\":" + std::string(limit)))
                    .find("error: invalid args `limit` for command `" + command + "`"),
                std::string::npos)
          << command << " " << limit;
    }
  }
  // The spaces around the query do not prevent the match.
  EXPECT_EQ(ids("search", acct("\"query\":\" zebra \",\"limit\":5")), std::vector<std::string>{id});
  EXPECT_EQ(answer("search", acct("\"query\":\"zebra\",\"limit\":0")), "[]");
  auto hits = run("search", acct("\"query\":\"zebra\",\"limit\":5"));
  // A hit wraps the page record, which keeps the full key set, and adds its own snippet and path
  // beside it.
  EXPECT_EQ(key_list(hits->as_array()->at(0)), "page,snippet,path");
  EXPECT_EQ(key_list(*hits->as_array()->at(0).get("page")), kMetaKeys);
}

// A page in the trash, and everything under it, leaves every list but the trash, which shows
// only the topmost trashed page.
TEST_F(PageListsTest, TrashedSubtreesLeaveTheLists) {
  std::string target = make_page("target");
  std::string keep = make_page("keep");
  std::string top = make_page("top");
  std::string low = make_page("low", under(top));
  auto tag = repo_create_tag(repo(), "t", std::nullopt);
  ASSERT_TRUE(tag) << tag.error();
  // All three pages get the same favourite, visit, reminder, tag and link, so being in the trash
  // is the only difference that can remove top and low from the lists.
  for (const std::string& id : {keep, top, low}) {
    ASSERT_TRUE(repo_set_favorite(repo(), id, true));
    repo_note_visited(repo(), id);
    ASSERT_TRUE(repo_set_reminder(repo(), id, 100));
    ASSERT_TRUE(repo_set_page_tags(repo(), id, std::vector<std::string>{*tag}));
    link_to(id, target);
  }
  // low is trashed in its own right before its parent, yet the trash must still show only top.
  mark_trashed(low, 1);
  mark_trashed(top, 2);

  const std::string tag_args = acct("\"tag\":\"" + *tag + "\"");
  const std::string link_args = acct("\"id\":\"" + target + "\"");
  const std::vector<std::pair<std::string, std::string>> lists = {
      {"favorites", acct()},        {"recents", acct("\"limit\":10")}, {"reminders", acct()},
      {"pages_with_tag", tag_args}, {"backlinks", link_args},
  };
  for (const auto& [command, args] : lists) {
    EXPECT_EQ(ids(command, args), std::vector<std::string>{keep}) << command;
  }
  // This list is checked by absence and not by equality, because target is a live page too and may
  // appear beside keep.
  const std::vector<std::string> updated = ids("recently_updated", acct("\"limit\":10"));
  EXPECT_EQ(std::count(updated.begin(), updated.end(), top), 0);
  EXPECT_EQ(std::count(updated.begin(), updated.end(), low), 0);
  EXPECT_EQ(ids("trash", acct()), std::vector<std::string>{top});

  auto links = run("backlinks", link_args);
  EXPECT_EQ(key_list(links->as_array()->at(0)), "src,blockId,kind");
  EXPECT_EQ(*links->as_array()->at(0).get("kind")->as_string(), "page_link");
}

TEST_F(PageListsTest, SpacesPersonalFirstGuestsLeftOut) {
  // The guest space g1 is the one left out, so the expected three are the personal space, t1 and
  // t2.
  for (auto [id, role] : {std::pair{"t1", "owner"}, {"g1", "guest"}, {"t2", "reader"}}) {
    ASSERT_TRUE(repo_create_space(repo(), id, "team", role, std::nullopt, std::nullopt));
  }
  // The personal row after the team rows in table order.
  ASSERT_TRUE(db().run("UPDATE space SET rowid = 1000 WHERE kind = 'personal'"));
  ASSERT_TRUE(db().run("UPDATE space SET name = 'Uno', icon = ?1 WHERE id = 't1'",
                       std::string_view("{\"emoji\":\"🐙\"}")));
  // An icon that does not parse must come out as null without failing the whole listing.
  ASSERT_TRUE(db().run("UPDATE space SET icon = 'not json' WHERE id = 't2'"));
  // The two rows give t1 its member count of 2, while t2 has none and shows 0.
  for (std::string_view user : {"u1", "u2"}) {
    ASSERT_TRUE(db().run(
        "INSERT INTO member(space_id, user_id, role, sign_pub) VALUES ('t1', ?1, 'editor', 'k')",
        user));
  }

  auto listed = run("spaces", acct());
  ASSERT_TRUE(listed) << listed.error();
  const JsonArray& spaces = *listed->as_array();
  ASSERT_EQ(spaces.size(), 3u);
  EXPECT_EQ(key_list(spaces[0]), "id,kind,name,icon,role,members");
  EXPECT_EQ(*spaces[0].get("kind")->as_string(), "personal");
  EXPECT_EQ(json_to_vec(spaces[1]),
            "{\"id\":\"t1\",\"kind\":\"team\",\"name\":\"Uno\",\"icon\":{\"emoji\":\"🐙\"},"
            "\"role\":\"owner\",\"members\":2}");
  // A space without a name is listed with an empty string, whereas space_title below answers null
  // for the same space.
  EXPECT_EQ(json_to_vec(spaces[2]),
            "{\"id\":\"t2\",\"kind\":\"team\",\"name\":\"\",\"icon\":null,\"role\":\"reader\","
            "\"members\":0}");

  EXPECT_EQ(answer("space_title", acct("\"space\":\"t1\"")),
            "{\"name\":\"Uno\",\"icon\":{\"emoji\":\"🐙\"}}");
  // A space with no usable name or icon gives the same answer as one that does not exist.
  for (std::string_view space : {"t2", "unknown"}) {
    EXPECT_EQ(answer("space_title", acct("\"space\":\"" + std::string(space) + "\"")),
              "{\"name\":null,\"icon\":null}")
        << space;
  }
}

TEST_F(PageListsTest, TagsWithPathsCountsAndColours) {
  auto outer = repo_create_tag(repo(), "Outer", std::nullopt);
  ASSERT_TRUE(outer);
  auto inner = repo_create_tag(repo(), "in", *outer);
  ASSERT_TRUE(inner);
  std::string page = make_page("p");
  ASSERT_TRUE(repo_set_page_tags(repo(), page, std::vector<std::string>{*inner}));
  // Only a string is accepted as a colour: the number 3 is listed as null, while "red" passes
  // through.
  ASSERT_TRUE(repo_set_user_pref(repo(), "desk.tagColor." + *outer, JsonValue(3)));
  ASSERT_TRUE(repo_set_user_pref(repo(), "desk.tagColor." + *inner, JsonValue("red")));

  auto listed = run("tags", acct());
  ASSERT_TRUE(listed) << listed.error();
  const JsonArray& tags = *listed->as_array();
  ASSERT_EQ(tags.size(), 2u);
  const std::string space = repo().personal_space;
  // The count covers pages carrying this tag itself. The page tagged with the inner tag adds
  // nothing to the outer one, so it stays at 0.
  EXPECT_EQ(json_to_vec(tags[0]), "{\"id\":\"" + *outer + "\",\"spaceId\":\"" + space +
                                      "\",\"name\":\"Outer\",\"parentId\":null,\"path\":\"Outer\","
                                      "\"count\":0,\"color\":null}");
  // The path joins the parent's name and the tag's own name with a slash.
  EXPECT_EQ(json_to_vec(tags[1]), "{\"id\":\"" + *inner + "\",\"spaceId\":\"" + space +
                                      "\",\"name\":\"in\",\"parentId\":\"" + *outer +
                                      "\",\"path\":\"Outer/in\",\"count\":1,\"color\":\"red\"}");
}

TEST_F(PageListsTest, TemplatesAndPreferences) {
  std::string page = make_page("p");
  set_meta(page, "icon", json("{\"emoji\":\"📋\"}"));
  auto id = run("save_as_template", acct("\"id\":\"" + page + "\",\"name\":\"Plan\""));
  ASSERT_TRUE(id && id->is_string());
  auto listed = run("templates", acct());
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->as_array()->size(), 1u);
  const JsonValue& t = listed->as_array()->at(0);
  EXPECT_EQ(key_list(t), "id,spaceId,name,pageId,icon");
  EXPECT_EQ(*t.get("id")->as_string(), *id->as_string());
  EXPECT_EQ(*t.get("name")->as_string(), "Plan");
  // The page holds its icon as an object, but the template listing gives just the emoji string.
  EXPECT_EQ(*t.get("icon")->as_string(), "📋");

  EXPECT_EQ(answer("user_prefs", acct()), "{}");
  ASSERT_TRUE(repo_set_user_pref(repo(), "zeta", JsonValue(1)));
  ASSERT_TRUE(repo_set_user_pref(repo(), "Alpha", json("[true]")));
  ASSERT_TRUE(repo_set_user_pref(repo(), "beta", JsonValue()));
  // The preference set to null is left out, and Alpha comes before zeta although it was stored
  // later.
  EXPECT_EQ(answer("user_prefs", acct()), "{\"Alpha\":[true],\"zeta\":1}");
}

}  // namespace
}  // namespace vell::testing
