// Saving pages as templates, listing the templates of all spaces and deleting them.
#include "engine/repo/templates.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crdt/views.hpp"
#include "engine/repo/listings.hpp"
#include "engine/text/fold.hpp"
#include "engine/repo/trash.hpp"
#include "engine/tests/repo/page_ops_fixture.hpp"
#include "engine/repo/repo_edit.hpp"

namespace vell::testing {
namespace {

using templates::TemplateEntry;

class TemplatesTest : public PageOpsTest {
 protected:
  // Returns an empty id after recording a failure, so the calling test continues.
  std::string save(std::string_view page, std::string_view name) {
    auto id = repo_save_as_template(repo(), page, name);
    EXPECT_TRUE(id) << id.error();
    return id ? *id : std::string();
  }
  // Keeps the order of the listing, which the sorting test depends on.
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const TemplateEntry& e : repo_templates(repo())) out.push_back(e.name);
    return out;
  }
  // Writes the "tpl" register of a space directly, so tests can store entries that saving a page
  // would not produce, such as a bare string or a null.
  void put_template(std::string_view space, std::string_view id, const JsonValue& value) {
    set_registers(DocTarget{space, space, "space", true}, {{crdt_path2("tpl", id), value}});
  }
  // Builds the same shape that saving writes. The parts are joined without escaping, so name and
  // page must not contain quotes or backslashes.
  JsonValue entry(std::string_view name, std::string_view page) {
    return json("{\"name\":\"" + std::string(name) + "\",\"k\":\"a0\",\"page\":\"" +
                std::string(page) + "\"}");
  }
  // The id must be in the index, because the result of find is dereferenced without a check. The
  // reference points into the index, so use it before the index changes.
  const PageMeta& meta(std::string_view id) { return repo().page_index.by_id.find(id)->second; }
};

// The source page has a parent, a child, an icon, a reminder, a source address and a trash mark.
// The copy must keep title, icon and source address, and lose the other four.
TEST_F(TemplatesTest, SavingCopiesThePageAsATemplatePage) {
  std::string parent = make_page("Carpeta");
  std::string page = make_page("Acta semanal", under(parent));
  make_page("Hija", under(page));
  set_meta(page, "icon", json("{\"emoji\":\"📝\"}"));
  set_meta(page, "reminder", json("{\"at\":5,\"done\":false}"));
  set_meta(page, "source_url", JsonValue("https://example.org"));
  // A page in the trash can still be saved as a template, and the mark is not copied.
  mark_trashed(page, 77);

  std::string first = save(page, "Reunión");
  // Saving the same page under the same name again does not replace the first template: there are
  // then two entries, each with its own copy of the page.
  std::string second = save(page, "Reunión");
  EXPECT_NE(first, second);
  std::vector<TemplateEntry> listed = repo_templates(repo());
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_NE(listed[0].page_id, listed[1].page_id);
  for (const TemplateEntry& e : listed) {
    SCOPED_TRACE(e.id);
    EXPECT_EQ(e.name, "Reunión");
    EXPECT_EQ(e.space_id, repo().personal_space);
    EXPECT_EQ(e.icon, "📝");
    const PageMeta& m = meta(e.page_id);
    // The page copy keeps the title of its source; the name given on saving is stored only in the
    // entry.
    EXPECT_EQ(m.title, "Acta semanal");
    EXPECT_TRUE(m.is_template);
    // The copy hangs directly from the space, not from "Carpeta", the source's parent.
    EXPECT_EQ(m.parent_kind, ParentKind::Space);
    EXPECT_EQ(m.parent_id, repo().personal_space);
    EXPECT_FALSE(m.trashed_at);
    EXPECT_FALSE(m.reminder_at);
    EXPECT_TRUE(index_all_children(repo().page_index, under(e.page_id)).empty());
    EXPECT_EQ(reg(e.page_id, crdt_path2("m", "source_url")), "\"https://example.org\"");
    EXPECT_EQ(reg(repo().personal_space, crdt_path2("tpl", e.id)),
              "{\"name\":\"Reunión\",\"k\":\"a0\",\"page\":\"" + e.page_id + "\"}");
  }
  // Template pages are not live children of the root.
  EXPECT_EQ(index_children(repo().page_index, root()), std::vector<std::string>{parent});

  auto missing = repo_save_as_template(repo(), "nadie", "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "página nadie");
}

// The target is the space of the source page, not the personal one. Entry and page copy must end
// up there together.
TEST_F(TemplatesTest, SavedInTheSpaceOfThePage) {
  ASSERT_TRUE(repo_create_space(repo(), "equipo", "team", "owner", std::string("Equipo"), {}));
  std::string page = make_page("En equipo", ParentRef{ParentKind::Space, "equipo"});
  std::string id = save(page, "Equipo");
  std::vector<TemplateEntry> listed = repo_templates(repo());
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].id, id);
  EXPECT_EQ(listed[0].space_id, "equipo");
  EXPECT_EQ(meta(listed[0].page_id).space_id, "equipo");
}

TEST_F(TemplatesTest, ListedByNameWithoutRegardToCase) {
  struct Case {
    std::vector<std::string> saved;
    std::vector<std::string> listed;
  };
  // In the second case "Álamo" comes after "zeta" because its lower-case form begins with the
  // UTF-8 byte 0xC3, which is above 0x7A for "z". This is byte order, not dictionary order.
  const Case cases[] = {
      {{"Banana", "apple"}, {"apple", "Banana"}},
      {{"zeta", "Álamo", "alto"}, {"alto", "zeta", "Álamo"}},  // lower-case forms as bytes
      {{"b", "A", "a", "B"}, {"A", "a", "b", "B"}},            // equal forms keep their ids' order
  };
  for (const Case& c : cases) {
    std::string page = make_page("Fuente");
    // Remembers which id each name received, since the ids are generated and decide the order of
    // names with equal lower-case forms. The names within a case must be distinct for the lookup
    // below to work.
    std::vector<std::pair<std::string, std::string>> by_id;
    for (const std::string& name : c.saved) by_id.emplace_back(save(page, name), name);
    std::vector<std::string> listed = names();
    std::vector<std::string> expected = c.listed;
    // Equal lower-case names come in template id order.
    for (size_t i = 0; i + 1 < expected.size(); ++i) {
      if (lower_case_text(expected[i]) != lower_case_text(expected[i + 1])) continue;
      std::string id_i, id_j;
      for (const auto& [id, name] : by_id) {
        if (name == expected[i]) id_i = id;
        if (name == expected[i + 1]) id_j = id;
      }
      // For {A, a, b, B} this may swap the first two and the last two, while "a" and "b" differ
      // and are passed over. Swapping neighbours is enough as long as no more than two names share
      // a form.
      if (id_j < id_i) std::swap(expected[i], expected[i + 1]);
    }
    EXPECT_EQ(listed, expected);
    // Empties the listing so that the next case starts without the templates of this one.
    for (const TemplateEntry& e : repo_templates(repo())) {
      ASSERT_TRUE(repo_delete_template(repo(), e.id));
    }
  }
}

TEST_F(TemplatesTest, OnlyUsableRegistersAreListed) {
  std::string page = make_page("Página");
  std::string gone = make_page("Borrada");
  std::string attached = make_page("Con icono adjunto");
  // The icon is an attachment, not an emoji. The template is still listed, but its icon field
  // stays empty.
  set_meta(attached, "icon", json("{\"att\":\"a1\"}"));
  const std::string& space = repo().personal_space;
  put_template(space, "t-number", json("{\"name\":\"Número\",\"page\":3}"));
  put_template(space, "t-gone", entry("Borrada", gone));
  // The entry was written while its page still existed; deleting the page afterwards is what makes
  // the entry unusable.
  ASSERT_TRUE(repo_delete_forever(repo(), gone));
  put_template(space, "t-text", JsonValue("no es objeto"));
  put_template(space, "t-noname", json("{\"page\":\"" + page + "\"}"));
  put_template(space, "t-att", entry("Adjunto", attached));
  put_template(space, "t-null", entry("Nula", page));
  // Overwrites a good entry with null, the value a deleted template's register has.
  put_template(space, "t-null", JsonValue(nullptr));

  std::vector<TemplateEntry> listed = repo_templates(repo());
  // Of the six ids only two are listed. A page that is a number, a page that is gone, a value that
  // is no object and a null each rule an entry out; a missing name does not.
  ASSERT_EQ(listed.size(), 2u);
  // The missing name is listed as an empty string, which sorts before "Adjunto".
  EXPECT_EQ(listed[0], (TemplateEntry{"t-noname", space, "", page, std::nullopt}));
  EXPECT_EQ(listed[1], (TemplateEntry{"t-att", space, "Adjunto", attached, std::nullopt}));
}

TEST_F(TemplatesTest, GuestSpacesAreNotSearched) {
  // The role is what matters here: entry and page are both well formed, so nothing but "guest"
  // keeps the template out of the listing.
  ASSERT_TRUE(repo_create_space(repo(), "ajeno", "team", "guest", std::string("Ajeno"), {}));
  std::string page = make_page("Invitada", ParentRef{ParentKind::Space, "ajeno"});
  put_template("ajeno", "t1", entry("Invitada", page));
  EXPECT_TRUE(repo_templates(repo()).empty());
}

TEST_F(TemplatesTest, DeletingClearsTheEntryAndThePage) {
  std::string page = make_page("Base");
  std::string keep = save(page, "Queda");
  std::string drop = save(page, "Se va");
  std::string orphan_page = make_page("Huérfana");
  put_template(repo().personal_space, "t-orphan", entry("Huérfana", orphan_page));
  // Leaves "t-orphan" in place with no page behind it.
  ASSERT_TRUE(repo_delete_forever(repo(), orphan_page));

  // The page id has to be looked up before the deletion, because afterwards the entry is no longer
  // listed.
  std::string dropped_page;
  for (const TemplateEntry& e : repo_templates(repo())) {
    if (e.id == drop) dropped_page = e.page_id;
  }
  ASSERT_TRUE(repo_delete_template(repo(), drop));
  // Deleting does two things: the register becomes null and the page copy leaves the index. The
  // other template, saved from the same source, has its own copy and stays.
  EXPECT_EQ(reg(repo().personal_space, crdt_path2("tpl", drop)), "null");
  EXPECT_FALSE(repo().page_index.by_id.contains(dropped_page));
  EXPECT_EQ(names(), std::vector<std::string>{"Queda"});

  const int64_t before = outbox();
  ASSERT_TRUE(repo_delete_template(repo(), "desconocida"));
  // An entry whose page is gone is not listed, so its id deletes nothing either.
  ASSERT_TRUE(repo_delete_template(repo(), "t-orphan"));
  // Both calls succeed without a commit, so the orphan's register still holds its value.
  EXPECT_EQ(outbox(), before);
  EXPECT_NE(reg(repo().personal_space, crdt_path2("tpl", "t-orphan")), "null");
  EXPECT_NE(reg(repo().personal_space, crdt_path2("tpl", keep)), "null");
}

}  // namespace
}  // namespace vell::testing
