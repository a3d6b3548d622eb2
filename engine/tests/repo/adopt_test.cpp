// Adopting a local workspace into an account: user document, personal space and identities.
#include "engine/repo/adopt.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "crdt/ids.hpp"
#include "crdt/views.hpp"
#include "engine/repo/repo_commit.hpp"
#include "engine/repo/repo_edit.hpp"
#include "engine/store/kv.hpp"
#include "engine/testing/repo_fixture.hpp"

namespace vell::testing {
namespace {

// Neither value equals an identity the repo starts with, so a test can change the user, the space
// or both by passing these or the old ones to adopt().
constexpr std::string_view kNewUser = "usuario-de-la-cuenta";
// This string serves twice: as the space's id in the rows, and as the id of the document that
// holds the space's registers.
constexpr std::string_view kNewSpace = "espacio-de-la-cuenta";

// Builds the {"name": ...} object that the tests store under tagdef and tpl registers. Its compact
// text, such as {"name":"rojo"}, is what the expectations compare.
JsonObject named(std::string_view name) {
  JsonObject o;
  json_map_insert(o, "name", JsonValue(name));
  return o;
}

// Ten paths go into one document and three come back. The first segment must be exactly s, tagdef
// or tpl, so S, tplx and pref are left out, and so are paths of one or three segments. The result
// follows path order, not write order: tpl/t1 is written first and comes out last.
TEST(WorkspaceEntryTest, OnlyLiveTwoSegmentSpaceFieldsInPathOrder) {
  struct Case {
    ContainerPath path;
    std::optional<JsonValue> value;  // none: written, then set to null
  };
  const Case cases[] = {
      {crdt_path2("tpl", "t1"), JsonValue(named("plantilla"))},
      {crdt_path2("s", "name"), JsonValue("Personal")},
      {crdt_path2("tagdef", "t2"), JsonValue(named("rojo"))},
      {crdt_path2("tagdef", "t3"), std::nullopt},
      {crdt_path1("tpl"), JsonValue(named("sola"))},
      {crdt_path3("tpl", "a", "b"), JsonValue(1)},
      {crdt_path3("s", "a", "b"), JsonValue(2)},
      {crdt_path2("pref", "tema"), JsonValue("oscuro")},
      {crdt_path2("S", "name"), JsonValue("x")},
      {crdt_path2("tplx", "t4"), JsonValue("x")},
  };
  PageEditor editor = editor_new(doc_new("space"), 3, false);
  for (const Case& c : cases) {
    // A case without a value is first given 1 and then cleared, so tagdef/t3 is a register that
    // exists and holds null, not one that was never written.
    editor_set(editor, c.path, c.value ? *c.value : JsonValue(1));
    if (!c.value) editor_set(editor, c.path, std::nullopt);
  }
  std::vector<std::string> got;
  for (const auto& [path, value] : workspace_entry_registers(editor.doc)) {
    std::string line;
    // Each segment is followed by a slash and the value's JSON is added at the end, so s, name and
    // "Personal" become s/name/"Personal". One string then checks path, value and order together.
    for (const std::string& segment : path.segments()) line += segment + "/";
    got.push_back(line + json_to_vec(value));
  }
  EXPECT_EQ(got, (std::vector<std::string>{R"(s/name/"Personal")", R"(tagdef/t2/{"name":"rojo"})",
                                           R"(tpl/t1/{"name":"plantilla"})"}));
  EXPECT_TRUE(workspace_entry_registers(doc_new("vacío")).empty());
}

// Keeps the identities the repo had before the call under test. A successful adoption overwrites
// personal_space and user_id in the repo, while the checks still need the old ids to show that
// their rows are gone.
class AdoptTest : public RepoTest {
 protected:
  void SetUp() override {
    // The base set-up has to run first, because the next two lines already read the repo.
    RepoTest::SetUp();
    old_space_ = repo().personal_space;
    old_user_ = repo().user_id;
  }
  // The register's compact JSON in the stored (or cached) document; none when absent or null.
  std::optional<std::string> reg(const std::string& id, const ContainerPath& path) {
    auto state = repo_checkout_doc(repo(), id);
    EXPECT_TRUE(state) << state.error();
    // Two results end here: a failed checkout, which has already failed the test above, and a
    // checkout that succeeds without a state, which simply counts as no register.
    if (!state || !*state) return std::nullopt;
    std::optional<std::string> out;
    // The pointer leads into the checked-out state, so the text is made here, before the state is
    // moved back by the checkin. Swapping the two steps would read a moved-from document.
    if (const JsonValue* v = reg_get(**state, path)) out = json_to_vec(*v);
    repo_checkin_doc(repo(), id, std::move(**state));
    return out;
  }
  // Writes all the registers in one edit and creates the document if it does not exist yet. A
  // failed ASSERT leaves this helper only, so the calling test would go on after it.
  void set_registers(const std::string& id, std::string_view space, std::string_view kind,
                     const std::vector<std::pair<ContainerPath, std::optional<JsonValue>>>& regs) {
    auto done =
        repo_edit_doc(repo(), DocTarget{id, space, kind, /*create=*/true}, [&](PageEditor& editor) {
          for (const auto& [path, value] : regs) {
            // A value of none clears the register, which lets a test build a document that has a
            // state but no live register.
            editor_set(editor, path, value);
          }
        });
    ASSERT_TRUE(done) << done.error();
  }
  std::optional<std::string> doc_space(const std::string& id) {
    return text("SELECT space_id FROM doc WHERE id = ?1", id);
  }
  std::expected<void, std::string> adopt(std::string_view space, std::string_view user) {
    return repo_adopt_into_account(repo(), space, user);
  }
  // The document id is computed from the user id, so the same user gives the same id again. A
  // change of user therefore means a different document, not a new owner for the old row.
  std::string new_user_doc() const { return derive_uuid_v5(kNewUser, "user"); }
  std::string old_user_doc() const { return derive_uuid_v5(old_user_, "user"); }
  // The parent register of a page that sits directly under a space, in the same compact JSON that
  // reg() returns, so the two can be compared as text.
  std::string root_parent(std::string_view space) {
    return json_to_vec(
        JsonValue(parent_ref_json(ParentRef{ParentKind::Space, std::string(space)})));
  }

  std::string old_space_;
  std::string old_user_;
};

TEST_F(AdoptTest, SameIdentitiesOnlyMakeSureOfTheRows) {
  // With the row gone, the first call has to put it back. The second call then finds it present
  // and must not add another, hence the count of 1 in both rounds.
  exec("DELETE FROM space WHERE id = '" + old_space_ + "'");
  // Empties the list of reported changes, so that the check in the loop sees just what the
  // adoption itself reports.
  take();
  for (int call = 0; call < 2; ++call) {
    ASSERT_TRUE(adopt(old_space_, old_user_));
    EXPECT_EQ(count("SELECT COUNT(*) FROM space WHERE id = '" + old_space_ +
                    "' AND kind = 'personal' AND role = 'owner' AND epoch = 0"),
              1);
    // The user document gets a row but no state: making sure of the row must not write any
    // content.
    EXPECT_EQ(count("SELECT COUNT(*) FROM doc WHERE id = '" + old_user_doc() +
                    "' AND kind = 'user' AND state IS NULL AND space_id = '" + old_space_ + "'"),
              1);
    // A tree change is reported on both rounds, even on the second, where the rows are already in
    // place.
    EXPECT_EQ(take(), std::vector<RepoChange>{RepoChange::tree()});
  }
  EXPECT_EQ(repo().personal_space, old_space_);
  EXPECT_EQ(repo().user_id, old_user_);
}

TEST_F(AdoptTest, NewUserWithoutRegistersToCarry) {
  // Only a register set back to null.
  set_registers(old_user_doc(), old_space_, "user", {{crdt_path2("pref", "tema"), std::nullopt}});
  // The old document does have a state, yet no live register to carry. The new one is therefore
  // left as a bare row with a null state, and the old row is still removed.
  ASSERT_TRUE(adopt(old_space_, kNewUser));
  EXPECT_EQ(repo().user_id, kNewUser);
  EXPECT_EQ(kv_get(db(), "user_id"), kNewUser);
  EXPECT_EQ(count("SELECT COUNT(*) FROM doc WHERE id = '" + old_user_doc() + "'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM doc WHERE id = '" + new_user_doc() +
                  "' AND state IS NULL AND kind = 'user'"),
            1);
  // The id of the user document follows user_id at once, without reopening the repo.
  EXPECT_EQ(repo_user_doc_id(repo()), new_user_doc());
}

// The merge is decided register by register. For tema both sides have a value and the account's
// "claro" stays; idioma exists only locally and is carried over as "es"; nulo is null locally and
// must not wipe the account's 3.
TEST_F(AdoptTest, TheAccountsValuesWin) {
  set_registers(old_user_doc(), old_space_, "user",
                {{crdt_path2("pref", "tema"), JsonValue("oscuro")},
                 {crdt_path2("pref", "idioma"), JsonValue("es")},
                 {crdt_path2("pref", "nulo"), std::nullopt}});
  // The account's document exists before the adoption, so the local registers have to be merged
  // into it instead of filling an empty row.
  set_registers(new_user_doc(), kNewSpace, "user",
                {{crdt_path2("pref", "tema"), JsonValue("claro")},
                 {crdt_path2("pref", "nulo"), JsonValue(3)}});
  (void)repo_user_state(repo());
  ASSERT_TRUE(adopt(old_space_, kNewUser));
  EXPECT_EQ(reg(new_user_doc(), crdt_path2("pref", "tema")), "\"claro\"");
  EXPECT_EQ(reg(new_user_doc(), crdt_path2("pref", "idioma")), "\"es\"");
  EXPECT_EQ(reg(new_user_doc(), crdt_path2("pref", "nulo")), "3");
  EXPECT_EQ(count("SELECT COUNT(*) FROM doc WHERE id = '" + old_user_doc() + "'"), 0);
  // The user state was already read once before the adoption, when the old document had two live
  // preferences. Three can only come from the merged document, so an answer kept from the first
  // read would fail here.
  UserDoc user = repo_user_state(repo());
  ASSERT_EQ(user.prefs.size(), 3u) << "read again from the new document";
}

// The tree has two root pages, a and c, and b below a. Moving them must change the space of all
// three, but the parent register of the root pages only, since b's parent is a page and keeps its
// id.
TEST_F(AdoptTest, PagesMoveIntoTheAccountsSpace) {
  std::string a = make_page("A");
  std::string b = make_page("B", ParentRef{ParentKind::Page, a});
  std::string c = make_page("C");
  // Trashing sets a register and leaves c directly under the space, so c still needs a new parent
  // like any other root page.
  ASSERT_TRUE(repo_edit_doc(repo(), DocTarget{c, "", "page"}, [](PageEditor& e) {
    editor_set(e, crdt_path2("m", "trashed"), JsonValue(123));
  }));
  // Two of these registers are space fields that must travel, and two are not: x/y has a foreign
  // first segment and s/a/b has three segments. The last two disappear with the old space
  // document.
  ASSERT_TRUE(repo_set_space_registers(repo(), old_space_,
                                       std::vector<std::pair<ContainerPath, JsonValue>>{
                                           {crdt_path2("tagdef", "t1"), JsonValue(named("rojo"))},
                                           {crdt_path2("tpl", "x"), JsonValue(named("plantilla"))},
                                           {crdt_path2("x", "y"), JsonValue(1)},
                                           {crdt_path3("s", "a", "b"), JsonValue(2)}}));
  // The account's space already exists under the name "Cuenta", which gives the local name
  // something to replace.
  ASSERT_TRUE(repo_create_space(repo(), std::string(kNewSpace), "personal", "owner", "Cuenta",
                                std::nullopt));
  // Here the conflict goes the other way from the user document: t1 is defined on both sides and
  // the local "rojo" replaces "azul". The account's t2 has no local rival and keeps "verde".
  ASSERT_TRUE(
      repo_set_space_registers(repo(), kNewSpace,
                               std::vector<std::pair<ContainerPath, JsonValue>>{
                                   {crdt_path2("tagdef", "t1"), JsonValue(named("azul"))},
                                   {crdt_path2("tagdef", "t2"), JsonValue(named("verde"))}}));
  // A value other than 0 is needed to see that the move resets key_ver.
  exec("UPDATE doc SET key_ver = 2 WHERE space_id = '" + old_space_ + "'");
  // Counts the changes still waiting in the old space, except those of the space document, whose
  // id equals the space id. The page changes must move to the new space with their documents
  // instead of being dropped.
  const int64_t queued = count("SELECT COUNT(*) FROM outbox WHERE space_id = '" + old_space_ +
                               "' AND doc_id != '" + old_space_ + "'");
  ASSERT_GT(queued, 0);

  ASSERT_TRUE(adopt(kNewSpace, old_user_));

  EXPECT_EQ(count("SELECT COUNT(*) FROM doc WHERE space_id = '" + old_space_ + "'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM outbox WHERE space_id = '" + old_space_ + "'"), 0);
  // Root pages a and c each add one change for their new parent, and b adds none. If four changes
  // were waiting, six would be expected.
  EXPECT_EQ(count("SELECT COUNT(*) FROM outbox WHERE doc_id IN ('" + a + "', '" + b + "', '" + c +
                  "') AND space_id = '" + std::string(kNewSpace) + "'"),
            queued + 2)
      << "and the new parents of the two root pages";
  // A page's space is held in three places: the doc row, the page row and the index in memory. All
  // three are checked, because a move that missed one would leave them contradicting each other.
  for (const std::string& id : {a, b, c}) {
    EXPECT_EQ(doc_space(id), kNewSpace);
    EXPECT_EQ(count("SELECT key_ver FROM doc WHERE id = '" + id + "'"), 0);
    EXPECT_EQ(text("SELECT space_id FROM page WHERE id = ?1", id), kNewSpace);
    EXPECT_EQ(repo().page_index.by_id.at(id).space_id, kNewSpace);
  }
  EXPECT_EQ(reg(a, crdt_path2("m", "parent")), root_parent(kNewSpace));
  EXPECT_EQ(reg(c, crdt_path2("m", "parent")), root_parent(kNewSpace)) << "trashed pages too";
  EXPECT_EQ(reg(b, crdt_path2("m", "parent")),
            json_to_vec(JsonValue(parent_ref_json(ParentRef{ParentKind::Page, a}))));
  // For a root page the index holds the space's id as the parent, so it has to change along with
  // the register.
  EXPECT_EQ(repo().page_index.by_id.at(a).parent_id, kNewSpace);

  const std::string space_doc(kNewSpace);
  EXPECT_EQ(reg(space_doc, crdt_path2("s", "name")), "\"Personal\"") << "the local name wins";
  EXPECT_EQ(reg(space_doc, crdt_path2("tagdef", "t1")), json_to_vec(JsonValue(named("rojo"))));
  EXPECT_EQ(reg(space_doc, crdt_path2("tagdef", "t2")), json_to_vec(JsonValue(named("verde"))));
  EXPECT_EQ(reg(space_doc, crdt_path2("tpl", "x")), json_to_vec(JsonValue(named("plantilla"))));
  EXPECT_FALSE(reg(space_doc, crdt_path2("x", "y")));
  EXPECT_FALSE(reg(space_doc, crdt_path3("s", "a", "b")));
  // The tag table must follow the merged space document, so t1 is listed under the new space with
  // the name that won.
  EXPECT_EQ(text("SELECT name FROM tag WHERE id = 't1' AND space_id = ?1", space_doc), "rojo");

  EXPECT_EQ(count("SELECT COUNT(*) FROM doc WHERE id = '" + old_space_ + "'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM space WHERE id = '" + old_space_ + "'"), 0);
  EXPECT_EQ(repo().personal_space, kNewSpace);
  EXPECT_EQ(kv_get(db(), "personal_space"), kNewSpace);
  // The user did not change, so this document keeps its id and its row; only the space it belongs
  // to is new.
  EXPECT_EQ(doc_space(old_user_doc()), kNewSpace);

  const int64_t outbox = count("SELECT COUNT(*) FROM outbox");
  // Both arguments now equal the repo's own identities. Rewriting the parents or the space fields
  // again would queue more changes, which the outbox count would show.
  ASSERT_TRUE(adopt(kNewSpace, old_user_));
  EXPECT_EQ(count("SELECT COUNT(*) FROM outbox"), outbox) << "a second call changes nothing";
}

TEST_F(AdoptTest, SpaceWithoutPagesDeletesItsPageTombstones) {
  std::string gone = make_page("Borrada");
  exec("UPDATE doc SET key_ver = 1 WHERE id = '" + gone + "'");
  ASSERT_TRUE(repo_delete_doc(repo(), gone, /*tombstone=*/true));
  // This page row never had a state and is not marked deleted. It holds nothing to move, so it is
  // expected to go the same way as the tombstone.
  exec("INSERT INTO doc(id, space_id, kind, key_ver) VALUES ('vacia', '" + old_space_ +
       "', 'page', 1)");
  exec("INSERT INTO doc(id, space_id, kind, key_ver) VALUES ('otra-cosa', '" + old_space_ +
       "', 'comments', 1)");
  // The old space document holds a live tag on purpose. Since no page moves, the account's space
  // document must still not be created, which shows that the pages decide this and not the
  // presence of fields.
  ASSERT_TRUE(
      repo_set_space_registers(repo(), old_space_,
                               std::vector<std::pair<ContainerPath, JsonValue>>{
                                   {crdt_path2("tagdef", "t1"), JsonValue(named("rojo"))}}));

  ASSERT_TRUE(adopt(kNewSpace, old_user_));
  EXPECT_EQ(count("SELECT COUNT(*) FROM doc WHERE id IN ('" + gone + "', 'vacia')"), 0);
  EXPECT_EQ(doc_space("otra-cosa"), old_space_) << "other kinds keep their space";
  EXPECT_EQ(count("SELECT COUNT(*) FROM doc WHERE id = '" + std::string(kNewSpace) + "'"), 0)
      << "no space field is carried";
  EXPECT_EQ(count("SELECT COUNT(*) FROM doc WHERE id = '" + old_space_ + "'"), 0);
  // The space row goes although a document of another kind still names the space.
  EXPECT_EQ(count("SELECT COUNT(*) FROM space WHERE id = '" + old_space_ + "'"), 0);
  EXPECT_EQ(repo().personal_space, kNewSpace);
}

// The page index leaves out rows it cannot read; what a document holds decides, never the index.
TEST_F(AdoptTest, PageMissingFromTheIndexIsMovedNotDeleted) {
  std::string page = make_page("Contenido");
  // Text in the creation time makes the page row unreadable for the index, while the document and
  // its state stay intact.
  exec("UPDATE page SET created_at = 'roto' WHERE id = '" + page + "'");
  // Clearing the flag makes the next call build the index again from the rows; otherwise the entry
  // made by make_page would still be there. The assertion below confirms that the page has dropped
  // out.
  repo().index_loaded = false;
  repo_ensure_page_index(repo());
  ASSERT_FALSE(repo().page_index.by_id.contains(page));

  ASSERT_TRUE(adopt(kNewSpace, old_user_));
  // The state must have survived as well: a row kept without its content would be as bad as a
  // deleted page.
  EXPECT_EQ(count("SELECT COUNT(*) FROM doc WHERE id = '" + page + "' AND state IS NOT NULL"), 1);
  EXPECT_EQ(doc_space(page), kNewSpace);
}

TEST_F(AdoptTest, RootPageWithoutItsDocRowStopsTheAdoption) {
  std::string kept = make_page("Sigue");
  std::string lost = make_page("Perdida");
  // A page row that already names the account's space while its document is gone.
  exec("DELETE FROM doc WHERE id = '" + lost + "'");
  // Naming the account's space makes this row look like a root page that has already moved. The
  // adoption then tries to give it a new parent and finds no document to edit.
  exec("UPDATE page SET space_id = '" + std::string(kNewSpace) + "' WHERE id = '" + lost + "'");
  repo().index_loaded = false;
  repo_ensure_page_index(repo());
  auto adopted = adopt(kNewSpace, old_user_);
  ASSERT_FALSE(adopted);
  EXPECT_EQ(adopted.error(), "no existe el doc " + lost);
  // The rows are moved before the parents are rewritten, and that move stays in place when the
  // later step fails. The personal space is switched after both, so the repo and the kv table
  // still name the old one and the old space row remains.
  EXPECT_EQ(doc_space(kept), kNewSpace) << "moved before the failure";
  EXPECT_EQ(repo().personal_space, old_space_);
  EXPECT_EQ(kv_get(db(), "personal_space"), old_space_);
  EXPECT_EQ(count("SELECT COUNT(*) FROM space WHERE id = '" + old_space_ + "'"), 1);
}

TEST_F(AdoptTest, RowMovesAreAllOrNothing) {
  std::vector<std::string> pages = {make_page("A"), make_page("B"), make_page("C")};
  std::vector<std::string> listed;
  {
    auto stmt = db().prepare("SELECT id FROM doc WHERE space_id = ?1 AND kind = 'page'");
    ASSERT_TRUE(stmt && stmt->bind_text(1, old_space_));
    while (*stmt->step() == Step::Row) listed.emplace_back(stmt->column_text(0));
  }
  // Three ids are needed so that the last one has others before it. A move that goes through the
  // pages in this order has already changed two when the trigger fires.
  ASSERT_EQ(listed.size(), 3u);
  // In SQLite, RAISE(ABORT) undoes the failing statement but leaves the earlier ones and the
  // transaction in place. The adoption therefore has to roll back by itself, and the checks below
  // look for rows that stayed half moved.
  exec("CREATE TRIGGER no_move BEFORE UPDATE OF space_id ON page WHEN new.id = '" + listed.back() +
       "' BEGIN SELECT RAISE(ABORT, 'no'); END");
  const int64_t outbox_old =
      count("SELECT COUNT(*) FROM outbox WHERE space_id = '" + old_space_ + "'");

  ASSERT_FALSE(adopt(kNewSpace, old_user_));
  for (const std::string& id : pages) {
    EXPECT_EQ(doc_space(id), old_space_);
    EXPECT_EQ(text("SELECT space_id FROM page WHERE id = ?1", id), old_space_);
    // The index in memory must not run ahead of the database: it may show the new space only once
    // the rows have really moved.
    EXPECT_EQ(repo().page_index.by_id.at(id).space_id, old_space_);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM outbox WHERE space_id = '" + old_space_ + "'"), outbox_old);
  EXPECT_EQ(repo().personal_space, old_space_);
  // Autocommit is on only when no transaction is open, so this catches a failure path that returns
  // without ending its own.
  EXPECT_TRUE(db().autocommit());

  exec("DROP TRIGGER no_move");
  // The same call works once the trigger is gone, so the failed attempt left nothing behind that
  // blocks another one.
  ASSERT_TRUE(adopt(kNewSpace, old_user_));
  for (const std::string& id : pages) EXPECT_EQ(doc_space(id), kNewSpace);
}

// What is corrupt, how, and what is adopted.
enum class Corrupt { UserDoc, SpaceDoc };
// NotDeflate replaces the whole state with a few fixed bytes. CutShort keeps the first half, so a
// state of 100 bytes becomes one of 50 that starts correctly and then stops.
enum class Damage { NotDeflate, CutShort };
// Says which identities are new in the call; the one not named is passed with its present value.
enum class Adopted { Both, UserOnly, SpaceOnly };
// The name becomes part of the test's name, so GoogleTest needs it to be unique and made of
// letters, digits or underscores.
struct CorruptCase {
  const char* name;
  Corrupt corrupt;
  Damage damage;
  Adopted adopted;
};
// GoogleTest finds this function through the argument's type and prints the name in messages
// instead of the raw bytes of the struct.
void PrintTo(const CorruptCase& c, std::ostream* os) { *os << c.name; }

class AdoptCorruptTest : public AdoptTest, public ::testing::WithParamInterface<CorruptCase> {
 protected:
  // Every row the adoption could touch, as text: a failed adoption must leave it as it was.
  std::string rows() {
    std::string out;
    // A fixed order makes two dumps comparable as plain strings, and hex() turns the binary state
    // into text, so a single changed byte shows up.
    for (const char* sql : {
             "SELECT id, space_id, kind, key_ver, hex(state), vv, deleted FROM doc ORDER BY id",
             "SELECT id, space_id, doc_id, ctr FROM outbox ORDER BY id",
             "SELECT id, kind, role FROM space ORDER BY id",
             "SELECT id, space_id, parent_id FROM page ORDER BY id",
             "SELECT key, value FROM kv ORDER BY key",
         }) {
      auto stmt = db().prepare(sql);
      // EXPECT is used because ASSERT needs a function that returns void. A query that cannot be
      // prepared fails the test, and the loop goes on with the next table.
      EXPECT_TRUE(stmt) << stmt.error().text();
      if (!stmt) continue;
      while (true) {
        auto step = stmt->step();
        if (!step || *step != Step::Row) break;
        for (int i = 0; i < stmt->column_count(); ++i) {
          std::optional<std::string> v = stmt->column_opt_text(i);
          // A null is written as a word, so that it differs from an empty text: the first gives
          // "NULL|", the second just "|".
          out += v ? *v : "NULL";
          out += '|';
        }
        out += '\n';
      }
    }
    return out;
  }
};

TEST_P(AdoptCorruptTest, UnreadableDocumentStopsTheAdoptionBeforeAnyChange) {
  const CorruptCase& c = GetParam();
  // The user document and the space document both get live content, so that each has a stored
  // state to damage and something the adoption would want to carry.
  set_registers(old_user_doc(), old_space_, "user",
                {{crdt_path2("pref", "tema"), JsonValue("oscuro")}});
  ASSERT_TRUE(
      repo_set_space_registers(repo(), old_space_,
                               std::vector<std::pair<ContainerPath, JsonValue>>{
                                   {crdt_path2("tagdef", "t1"), JsonValue(named("rojo"))}}));
  const std::string page = make_page("Contenido");
  // The space document has the same id as the space, so old_space_ works as a document id here.
  const std::string target = c.corrupt == Corrupt::UserDoc ? old_user_doc() : old_space_;
  exec(c.damage == Damage::NotDeflate
           ? "UPDATE doc SET state = x'0badf00d0badf00d' WHERE id = '" + target + "'"
           : "UPDATE doc SET state = substr(state, 1, length(state) / 2) WHERE id = '" + target +
                 "'");
  reopen();  // nothing of the document stays in memory
  // The error of a plain checkout is kept as the expected one: the adoption has to pass on the
  // same message.
  auto unreadable = repo_checkout_doc(repo(), target);
  ASSERT_FALSE(unreadable) << "the stored state must not decode";
  // Taken after the damage and the reopening, so any difference found later comes from the
  // adoption alone.
  const std::string before = rows();
  (void)take();

  const std::string space = c.adopted == Adopted::UserOnly ? old_space_ : std::string(kNewSpace);
  const std::string user = c.adopted == Adopted::SpaceOnly ? old_user_ : std::string(kNewUser);
  auto done = adopt(space, user);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), unreadable.error());
  EXPECT_EQ(rows(), before) << "no document deleted, moved or written";
  // The identities in memory are checked apart from the dump, which covers just the database.
  EXPECT_EQ(repo().user_id, old_user_);
  EXPECT_EQ(repo().personal_space, old_space_);
  ASSERT_TRUE(repo().page_index.by_id.contains(page));
  EXPECT_EQ(repo().page_index.by_id.at(page).space_id, old_space_);
  // A failed adoption must not announce anything either, since listeners would reload for a change
  // that did not happen.
  EXPECT_EQ(take(), std::vector<RepoChange>{});
  EXPECT_TRUE(db().autocommit());
}

// Eight cases: two documents, two kinds of damage, and for each an adoption of both identities or
// of the one the damaged document belongs to. The document is thus one the adoption has to read in
// each case.
INSTANTIATE_TEST_SUITE_P(
    Cases, AdoptCorruptTest,
    ::testing::Values(
        CorruptCase{"UserDocNotDeflateBoth", Corrupt::UserDoc, Damage::NotDeflate, Adopted::Both},
        CorruptCase{"UserDocCutShortBoth", Corrupt::UserDoc, Damage::CutShort, Adopted::Both},
        CorruptCase{"UserDocNotDeflateUserOnly", Corrupt::UserDoc, Damage::NotDeflate,
                    Adopted::UserOnly},
        CorruptCase{"UserDocCutShortUserOnly", Corrupt::UserDoc, Damage::CutShort,
                    Adopted::UserOnly},
        CorruptCase{"SpaceDocNotDeflateBoth", Corrupt::SpaceDoc, Damage::NotDeflate, Adopted::Both},
        CorruptCase{"SpaceDocCutShortBoth", Corrupt::SpaceDoc, Damage::CutShort, Adopted::Both},
        CorruptCase{"SpaceDocNotDeflateSpaceOnly", Corrupt::SpaceDoc, Damage::NotDeflate,
                    Adopted::SpaceOnly},
        CorruptCase{"SpaceDocCutShortSpaceOnly", Corrupt::SpaceDoc, Damage::CutShort,
                    Adopted::SpaceOnly}),
    [](const ::testing::TestParamInfo<CorruptCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vell::testing
