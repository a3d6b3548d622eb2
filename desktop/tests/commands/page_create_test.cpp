/*
 * Creates pages through the create_page and create_from_template commands on a real repository,
 * then reads registers, document rows and the child index to see what was stored. The helpers
 * splice raw JSON text into the arguments and turn a failure into a string, so that it shows up in
 * an ordinary comparison. Refusals are checked for their order, parent before account and parent
 * before template, and for leaving the document count as it was. The other tests follow a
 * successful create: its first registers, its place among its siblings, and the space it takes
 * from its parent.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crdt/path.hpp"
#include "crdt/views.hpp"
#include "desktop/tests/page_cmds_fixture.hpp"
#include "engine/repo/templates.hpp"

namespace vell::testing {
namespace {

class PageCreateTest : public PageCmdTest {
 protected:
  // Nothing is escaped here, so kind and id must hold no quote or backslash.
  std::string parent_json(std::string_view kind, std::string_view id) {
    return "{\"t\":\"" + std::string(kind) + "\",\"id\":\"" + std::string(id) + "\"}";
  }
  std::string in_root() { return parent_json("space", repo().personal_space); }

  // The new id, or "error: " and the refusal.
  std::string create(const std::string& parent, std::string_view rest = "\"title\":\"T\"") {
    // rest is put in as raw members after a comma, so it must hold at least one member; an empty
    // rest would leave a trailing comma and no valid JSON.
    auto made = run("create_page", acct("\"parent\":" + parent + "," + std::string(rest)));
    if (!made) return "error: " + made.error();
    // An EXPECT, since the ASSERT macros only work in functions that return void. An answer that
    // is not a string comes back as an empty id.
    EXPECT_TRUE(made->is_string());
    return std::string(made->str_or(""));
  }

  // Gives one entry for each root block in page order. A block without text gives an empty string
  // instead of being skipped, so the length is the number of roots.
  std::vector<std::string> root_texts(const std::string& id) {
    auto view = repo_read_page(repo(), id);
    EXPECT_TRUE(view);
    std::vector<std::string> out;
    if (!view) return out;
    for (const std::string& root : view->roots) {
      const ViewBlock& b = view->blocks.at(root);
      out.push_back(b.text ? plain_text(*b.text) : "");
    }
    return out;
  }

  // "?" stands for a page that cannot be read, which keeps it apart from a page whose title is
  // empty.
  std::string title_of(const std::string& id) {
    auto view = repo_read_page(repo(), id);
    return view ? plain_text(view->title) : "?";
  }
};

TEST_F(PageCreateTest, BadParentsAreRefusedBeforeTheAccount) {
  // Each entry breaks one rule: no object at all (twice), a kind in the wrong case, an unknown
  // kind, a missing id, and an id that is not a string.
  const std::vector<std::string> bad = {"null",
                                        "\"space\"",
                                        "{\"t\":\"Page\",\"id\":\"a\"}",
                                        "{\"t\":\"folder\",\"id\":\"a\"}",
                                        "{\"t\":\"space\"}",
                                        "{\"t\":\"db\",\"id\":1}"};
  for (const std::string& parent : bad) {
    // The unknown account "nobody" gets the parent error as well, which shows that the parent is
    // checked first. Only with a good parent, after the loop, does the account error appear.
    for (std::string_view account : {"acct", "nobody"}) {
      const std::string head = "{\"account\":\"" + std::string(account) + "\",\"parent\":" + parent;
      EXPECT_EQ(answer("create_page", head + ",\"title\":\"t\"}"), "error: bad parent") << parent;
      EXPECT_EQ(answer("create_from_template", head + ",\"template\":\"x\"}"), "error: bad parent")
          << parent;
    }
  }
  EXPECT_EQ(answer("create_page",
                   "{\"account\":\"nobody\",\"parent\":" + in_root() + ",\"title\":\"t\"}"),
            "error: unknown account nobody");
}

// Never filed under a parent that is not there: a missing page, database or space is refused
// and nothing is written.
TEST_F(PageCreateTest, MissingParentsAreRefused) {
  make_page("existing");
  const int64_t docs = count("SELECT COUNT(*) FROM doc");
  const int64_t rows = outbox();
  for (std::string_view kind : {"page", "db", "space"}) {
    EXPECT_EQ(create(parent_json(kind, "ghost")), "error: no existe ghost") << kind;
    // The template "x" does not exist either, yet the answer names the parent: the parent is
    // looked up before the template.
    EXPECT_EQ(answer("create_from_template",
                     acct("\"template\":\"x\",\"parent\":" + parent_json(kind, "ghost"))),
              "error: no existe ghost")
        << kind;
  }
  // Six refused calls, two commands for three kinds of parent, have added no document and no
  // outbox row.
  EXPECT_EQ(count("SELECT COUNT(*) FROM doc"), docs);
  EXPECT_EQ(outbox(), rows);
}

TEST_F(PageCreateTest, WritesTheInitialRegisters) {
  // A fixed clock makes the created register exact.
  clock_.set(1'700'000'555'000);
  std::string id = create(in_root(), "\"title\":\"Hola\",\"icon\":\"🌱\"");
  // The id is a version 4 UUID in text form: 32 hex digits and four hyphens make 36 characters,
  // and the version digit opens the third group, at index 14.
  ASSERT_EQ(id.size(), 36u) << id;
  EXPECT_EQ(id[14], '4');
  EXPECT_EQ(reg(id, crdt_path2("m", "parent")),
            "{\"t\":\"space\",\"id\":\"" + repo().personal_space + "\"}");
  // The sort key of a page with no siblings; the first child of a page gets the same key in a
  // later test.
  EXPECT_EQ(reg(id, crdt_path2("m", "sort")), "\"a0\"");
  EXPECT_EQ(reg(id, crdt_path2("m", "created")),
            "{\"at\":1700000555000,\"by\":\"" + repo().user_id + "\"}");
  EXPECT_EQ(reg(id, crdt_path2("m", "icon")), "{\"emoji\":\"🌱\"}");
  EXPECT_EQ(title_of(id), "Hola");
  EXPECT_EQ(text("SELECT kind FROM doc WHERE id = ?1", id), "page");
  EXPECT_EQ(text("SELECT space_id FROM doc WHERE id = ?1", id), repo().personal_space);
  EXPECT_EQ(count("SELECT key_ver FROM doc WHERE id = '" + id + "'"), 0);
}

TEST_F(PageCreateTest, TitleIconAndBlockVariants) {
  struct Case {
    std::string args;
    std::string title;
    std::string icon;
    std::vector<std::string> blocks;
  };
  // An icon that is missing or null leaves the register absent, while an empty string is still
  // written as an emoji. The bare 7 among the blocks does not fail the call: it becomes a third
  // root with no text to show.
  const std::vector<Case> cases = {
      {"\"title\":\"\"", "", "absent", {}},
      {"\"title\":\"a\",\"icon\":\"\"", "a", "{\"emoji\":\"\"}", {}},
      {"\"title\":\"a\",\"icon\":null,\"blocks\":null", "a", "absent", {}},
      {"\"title\":\"a\",\"blocks\":[]", "a", "absent", {}},
      {"\"title\":\"a\",\"blocks\":[{\"t\":\"p\",\"text\":[{\"t\":\"one\"}]},"
       "{\"t\":\"h1\",\"text\":[{\"t\":\"two\"}]},7]",
       "a",
       "absent",
       {"one", "two", ""}},
  };
  for (const Case& c : cases) {
    std::string id = create(in_root(), c.args);
    // This cannot catch a real id by mistake, because the letter r is not a hex digit.
    ASSERT_FALSE(id.starts_with("error")) << c.args << id;
    EXPECT_EQ(title_of(id), c.title) << c.args;
    EXPECT_EQ(reg(id, crdt_path2("m", "icon")), c.icon) << c.args;
    EXPECT_NE(reg(id, crdt_path2("m", "sort")), "absent") << c.args;
    EXPECT_EQ(root_texts(id), c.blocks) << c.args;
  }
}

TEST_F(PageCreateTest, PlacesThePageAmongTheLiveChildren) {
  std::string top = make_page("top");
  std::string parent = parent_json("page", top);
  std::string first = create(parent);
  EXPECT_EQ(reg(first, crdt_path2("m", "sort")), "\"a0\"");
  std::string second = create(parent);
  std::string third = create(parent, "\"title\":\"x\",\"after\":\"not-a-child\"");
  std::string between = create(parent, "\"title\":\"x\",\"after\":\"" + first + "\"");
  EXPECT_NE(first, second);
  // second is appended after first. third names an "after" that is no child of this page and goes
  // to the end as well. between was created last but lands right behind first, the sibling it
  // named.
  EXPECT_EQ(index_children(repo().page_index, under(top)),
            (std::vector<std::string>{first, between, second, third}));
}

TEST_F(PageCreateTest, DatabaseAndTeamParents) {
  ASSERT_TRUE(repo_create_space(repo(), "team", "team", "owner", std::nullopt, std::nullopt));
  std::string table = make_page("db", ParentRef{ParentKind::Space, "team"});
  std::string row = create(parent_json("db", table));
  // The row's parent register names the table, but its space_id is the table's own space, so a
  // page inside a database belongs to the team.
  EXPECT_EQ(text("SELECT space_id FROM doc WHERE id = ?1", row), "team");
  EXPECT_EQ(reg(row, crdt_path2("m", "parent")), "{\"t\":\"db\",\"id\":\"" + table + "\"}");

  // The role is changed directly in the table and counts from the next create on. It closes the
  // space itself and the database inside it, whose role comes from its space.
  ASSERT_TRUE(db().run("UPDATE space SET role = 'reader' WHERE id = 'team'"));
  const int64_t docs = count("SELECT COUNT(*) FROM doc");
  EXPECT_EQ(create(parent_json("space", "team")), "error: read_only");
  EXPECT_EQ(create(parent_json("db", table)), "error: read_only");
  EXPECT_EQ(count("SELECT COUNT(*) FROM doc"), docs);
}

TEST_F(PageCreateTest, FromTemplate) {
  std::string source = make_page("Plantilla");
  auto tpl = run("save_as_template", acct("\"id\":\"" + source + "\",\"name\":\"Plan\""));
  ASSERT_TRUE(tpl && tpl->is_string());
  std::string top = make_page("top");
  std::string sibling = make_page("s", under(top));
  std::string later = make_page("l", under(top));

  auto made = run("create_from_template", acct("\"template\":\"" + *tpl->as_string() +
                                               "\",\"parent\":" + parent_json("page", top) +
                                               ",\"after\":\"" + sibling + "\""));
  ASSERT_TRUE(made && made->is_string()) << (made ? json_to_vec(*made) : made.error());
  // The new page takes the title of the page the template was saved from, "Plantilla", not the
  // template's name "Plan".
  EXPECT_EQ(title_of(*made->as_string()), "Plantilla");
  // later already stood behind sibling, so the new page has to go between the two rather than to
  // the end.
  EXPECT_EQ(index_children(repo().page_index, under(top)),
            (std::vector<std::string>{sibling, *made->as_string(), later}));

  EXPECT_EQ(answer("create_from_template", acct("\"template\":\"nope\",\"parent\":" + in_root())),
            "error: plantilla nope");
}

}  // namespace
}  // namespace vell::testing
