/*
 * Builds small data folders in the 0.8.x layout and checks what importing them into a new account
 * folder brings over, refuses and leaves untouched. The main test follows one import to its end:
 * database, key reference, attachments and settings, and then opening the account with the old key
 * from an in-memory keyring. Digests of the folder tree taken before and after show that the
 * source is only read. The last tests cover the settings parser and the search for the old folder
 * on their own, without files.
 */
#include "engine/appdata/legacy_import.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <set>
#include <string>

#include "engine/crypto/primitives.hpp"
#include "engine/repo/account_repo.hpp"
#include "engine/store/keyring.hpp"
#include "engine/repo/keystore.hpp"
#include "engine/store/kv.hpp"
#include "engine/store/workspace_db.hpp"
#include "engine/testing/repo_fixture.hpp"
#include "engine/testing/memory_keyring.hpp"
#include "engine/testing/temp_files.hpp"

namespace vell {
namespace {

namespace fs = std::filesystem;
using testing::MemoryKeyring;
using testing::mode_of;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// stat follows links, so a link reports its target's inode. If the call fails, the zeroed struct
// gives 0.
ino_t inode_of(const fs::path& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_ino;
}

// Every file below the folder with its bytes, for "nothing was changed" checks.
std::map<std::string, std::string> tree_of(const fs::path& folder) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    const std::string name = fs::relative(entry.path(), folder).string();
    // The check follows links, so a link to a file is recorded by its content, and whatever is not
    // a regular file gets the folder marker.
    if (!entry.is_regular_file()) {
      out[name] = "<dir>";
      continue;
    }
    // A digest keeps a failure's message short.
    const std::string bytes = read_file(entry.path());
    // Twelve base64 characters carry 72 bits of the digest, plenty to notice a change.
    out[name] = b64_encode(sha256(bytes_of(bytes))).substr(0, 12);
  }
  return out;
}

// Stored under "actor" in the old database; after an import it is expected under "legacy_actor"
// instead.
constexpr std::string_view kLegacyActor = "00000000c0ffee01";
constexpr std::string_view kItemId = "6f9619ff-8b86-d011-b42d-00c04fc964ff";

// The data folder of a 0.8.x: a version-4 workspace.db with pages (one in the trash), an actor
// and sealed account credentials, and the key, attachment and settings files.
class LegacyFolder {
 public:
  // Only the folder and a fixed key exist after construction. Each test adds the parts it needs,
  // so an object left as it is stands for a folder without data.
  explicit LegacyFolder(fs::path dir) : dir_(std::move(dir)) {
    fs::create_directories(dir_);
    lk_.fill(0x5A);
  }

  // The ASSERT macros need a void return type and leave only this function, so a calling test
  // would carry on after a failed setup.
  void make_db(bool with_actor = true) {
    auto db = open_workspace_db((dir_ / "workspace.db").string());
    ASSERT_TRUE(db) << db.error().text();
    // Back to the 0.8.x schema: version 5 only added this column.
    ASSERT_TRUE(db->exec("ALTER TABLE outbox DROP COLUMN actor; PRAGMA user_version = 4"));
    if (with_actor) kv_set(*db, "actor", kLegacyActor);
    kv_set(*db, "user_id", "legacy-user");
    for (int i = 0; i < 4; ++i) {
      // Pages p0 to p2 get a NULL trashed_at and p3 gets 5, so an import that leaves out the trash
      // counts 3.
      auto r = db->run(
          "INSERT INTO page(id, space_id, parent_kind, parent_id, parent_stamp, sort_key, title, "
          "created_at, updated_at, trashed_at) VALUES (?1, 's', 'space', 's', '', 'a0', 't', 1, 1, "
          "?2)",
          "p" + std::to_string(i), i == 3 ? std::optional<int64_t>(5) : std::nullopt);
      ASSERT_TRUE(r) << r.error().text();
    }
    AccountCredentials credentials;
    credentials.user_id = "legacy-user";
    credentials.personal_space_id = "s";
    const std::string json = account_credentials_to_json(credentials);
    // The text bound to the sealed bytes names the same kind, ref and version as the row inserted
    // below, so the two must change together.
    auto sealed = seal_blob(lk_, bytes_of(json), "account|me|0");
    ASSERT_TRUE(db->run(
        "INSERT INTO key_store(kind, ref, ver, sealed) VALUES ('account', 'me', 0, ?1)", sealed));
  }
  // The file only names a keyring item; the key itself is not in it. A test that opens the account
  // must put the key into its keyring first.
  void make_lk_ref() { write_file(dir_ / "lk.ref", lk_ref_text(kItemId, "Secret Service")); }
  void make_attachments() {
    fs::create_directories(dir_ / "attachments" / "sub");
    // Three files have 64-character names directly in the folder. The one in "sub" is there to
    // show that nested files are not brought.
    for (char c : {'a', 'b', 'c'}) {
      write_file(dir_ / "attachments" / std::string(64, c), std::string("bytes-") + c);
    }
    write_file(dir_ / "attachments" / "sub" / "inner", "x");
  }

  const fs::path& dir() const { return dir_; }
  const LK& lk() const { return lk_; }

 private:
  fs::path dir_;
  LK lk_;
};

// Opening read-only means that a check cannot create a missing database. nullopt stands both for a
// database that did not open and for an absent key.
std::optional<std::string> kv_of(const fs::path& db_path, std::string_view key) {
  auto db = Db::open(db_path.string(), SQLITE_OPEN_READONLY);
  if (!db) return std::nullopt;
  return kv_get(*db, key);
}

TEST(LegacyImport, BringsDatabaseKeyAttachmentsAndSettings) {
  TempDir tmp;
  LegacyFolder old(tmp.path() / "vellnote");
  old.make_db();
  old.make_lk_ref();
  old.make_attachments();
  write_file(old.dir() / "desk-ui.properties", "theme=dark\nsidebar.collapsed=true\n");
  // Taken once the last old file is written, since a later addition would show up as a change.
  const auto before = tree_of(old.dir());
  // None of these parent folders exist yet, so the import has to create the whole chain.
  const fs::path account = tmp.path() / "v3" / "accounts" / "new";

  auto imported = import_legacy_workspace(old.dir(), account);
  ASSERT_TRUE(imported) << imported.error();
  // Four pages are in the table and one is in the trash.
  EXPECT_EQ(imported->pages, 3);
  EXPECT_EQ(imported->attachments, 3);
  EXPECT_TRUE(imported->account);
  EXPECT_TRUE(imported->keyring);
  ASSERT_EQ(imported->settings.size(), 2u);
  EXPECT_TRUE(json_value_eq(*imported->settings.find("theme"), JsonValue("dark")));
  EXPECT_TRUE(json_value_eq(*imported->settings.find("sidebarCollapsed"), JsonValue(true)));

  EXPECT_EQ(read_file(account / "lk.ref"), read_file(old.dir() / "lk.ref"));
  EXPECT_EQ(mode_of(account / "lk.ref"), 0600u);
  EXPECT_FALSE(fs::exists(account / "lk.key"));
  std::set<std::string> files;
  for (const auto& entry : fs::directory_iterator(account / "attachments")) {
    files.insert(entry.path().filename().string());
    // An equal inode means the attachment shares its data with the old file rather than being a
    // copy. This works because both folders lie in one temporary folder, on the same file system.
    EXPECT_EQ(inode_of(entry.path()), inode_of(old.dir() / "attachments" / entry.path().filename()))
        << "hard-linked";
  }
  EXPECT_EQ(files, (std::set<std::string>{std::string(64, 'a'), std::string(64, 'b'),
                                          std::string(64, 'c')}));

  EXPECT_EQ(kv_of(account / "workspace.db", "legacy_actor"), kLegacyActor);
  // The check above has shown that this database opens, so an empty result here means the key is
  // gone.
  EXPECT_FALSE(kv_of(account / "workspace.db", "actor"));
  // The map also holds file names, so a journal or other side file left beside the old database
  // would fail this too.
  EXPECT_EQ(tree_of(old.dir()), before) << "the old folder is only read";
  EXPECT_EQ(kv_of(old.dir() / "workspace.db", "actor"), kLegacyActor);

  // The account opens like any other: its key from the keyring item the 0.8.x made.
  MemoryKeyring keyring;
  // The item name is derived from the id written in lk.ref, and the value is the raw key in
  // base64.
  keyring.items[lk_item_key(kItemId)] = b64_encode(old.lk());
  auto opened = open_account_repo_with(account, "Personal", keyring);
  ASSERT_TRUE(opened) << opened.error().text();
  auto repo = opened->repo->lock();
  EXPECT_EQ(repo->user_id, "legacy-user");
  EXPECT_NE(kv_get(repo->conn, "actor"), std::optional<std::string>(kLegacyActor))
      << "the account draws an actor of its own";
  auto credentials = syncstore_load_account(*repo);
  // There are two layers to rule out before the value is read: a load that failed, and one that
  // worked but found no credentials.
  ASSERT_TRUE(credentials && *credentials) << "the copied key store opens with the old key";
  EXPECT_EQ((*credentials)->user_id, "legacy-user");
}

TEST(LegacyImport, KeyFileIsCopiedWhateverItsSize) {
  TempDir tmp;
  LegacyFolder old(tmp.path() / "old");
  old.make_db();
  // Five bytes are no full key, yet the import copies them as they are; it does not judge the
  // length.
  write_file(old.dir() / "lk.key", "short");
  auto imported = import_legacy_workspace(old.dir(), tmp.path() / "new");
  ASSERT_TRUE(imported) << imported.error();
  EXPECT_FALSE(imported->keyring);
  EXPECT_EQ(imported->attachments, 0);
  // The old folder has no attachments, but the new account still gets an empty folder for them.
  EXPECT_TRUE(fs::is_directory(tmp.path() / "new" / "attachments"));
  EXPECT_EQ(read_file(tmp.path() / "new" / "lk.key"), "short");
  EXPECT_EQ(mode_of(tmp.path() / "new" / "lk.key"), 0600u);
  EXPECT_TRUE(imported->settings.empty()) << "no desk-ui.properties";
}

TEST(LegacyImport, LkRefWithoutIdAndNoKeyFileDeletesTheCopy) {
  TempDir tmp;
  LegacyFolder old(tmp.path() / "old");
  old.make_db();
  // The reference exists but has no id line, so it counts as no key at all.
  write_file(old.dir() / "lk.ref", "#Vell Note\nv=1\nbackend=Secret Service\n");
  const fs::path account = tmp.path() / "new";
  auto imported = import_legacy_workspace(old.dir(), account);
  ASSERT_FALSE(imported);
  EXPECT_EQ(imported.error(), "la 0.8.x no tiene llave local (ni lk.ref ni lk.key)");
  // An import that fails over the key must not leave a database behind, as a destination holding
  // one is refused on the next try.
  EXPECT_FALSE(fs::exists(account / "workspace.db"));
}

TEST(LegacyImport, WithoutActorNothingIsSetAside) {
  TempDir tmp;
  LegacyFolder old(tmp.path() / "old");
  old.make_db(/*with_actor=*/false);
  old.make_lk_ref();
  auto imported = import_legacy_workspace(old.dir(), tmp.path() / "new");
  ASSERT_TRUE(imported) << imported.error();
  EXPECT_FALSE(kv_of(tmp.path() / "new" / "workspace.db", "legacy_actor"));
}

TEST(LegacyImport, FolderNamesAreNeverReadAsUriParameters) {
  TempDir tmp;
  // In an SQLite URI "?" starts parameters, "#" a fragment and "%25" stands for "%". Pasted in
  // unescaped, "old?mode=rwc" would be cut to "old" and "100%25" would become "100%".
  for (std::string name :
       {"old?mode=rwc", "old#x", "a?vfs=unix-none&cache=shared#frag", "100%25"}) {
    SCOPED_TRACE(name);
    LegacyFolder old(tmp.path() / name);
    old.make_db();
    old.make_lk_ref();
    // The scan covers the whole temporary folder, because a misread name would create its file
    // next to the old folder, not in it. Entries starting with "new-" are the destinations and are
    // expected to appear.
    auto old_data = [&] {
      auto tree = tree_of(tmp.path());
      std::erase_if(tree, [](const auto& entry) { return entry.first.starts_with("new-"); });
      return tree;
    };
    const auto before = old_data();
    auto imported = import_legacy_workspace(old.dir(), tmp.path() / ("new-" + name));
    ASSERT_TRUE(imported) << imported.error();
    EXPECT_EQ(imported->pages, 3);
    EXPECT_EQ(old_data(), before) << "no file appears beside the old data";
  }
}

TEST(LegacyImport, Refusals) {
  TempDir tmp;
  // The constructor makes the folder, so this is an existing folder without a database, not a
  // missing one.
  LegacyFolder empty(tmp.path() / "empty");
  auto none = import_legacy_workspace(empty.dir(), tmp.path() / "a");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "no hay datos de la 0.8.x en " + empty.dir().string());

  LegacyFolder old(tmp.path() / "old");
  old.make_db();
  old.make_lk_ref();
  fs::create_directories(tmp.path() / "taken");
  write_file(tmp.path() / "taken" / "workspace.db", "mine");
  auto taken = import_legacy_workspace(old.dir(), tmp.path() / "taken");
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error(), "la carpeta de destino ya tiene datos");
  // One entry and the old bytes show that the refusal came before anything was written.
  EXPECT_EQ(tree_of(tmp.path() / "taken").size(), 1u);
  EXPECT_EQ(read_file(tmp.path() / "taken" / "workspace.db"), "mine");

  LegacyFolder broken(tmp.path() / "broken");
  // These bytes lack the SQLite header, so the file passes as present and the failure comes from
  // the copy step. Only the start of the message is fixed.
  write_file(broken.dir() / "workspace.db", std::string(4096, 'z'));
  auto copied = import_legacy_workspace(broken.dir(), tmp.path() / "b");
  ASSERT_FALSE(copied);
  EXPECT_TRUE(copied.error().starts_with("copiar la base de la 0.8.x: ")) << copied.error();
}

TEST(LegacyImport, SymbolicLinkAttachmentArrivesAsTheFile) {
  TempDir tmp;
  LegacyFolder old(tmp.path() / "old");
  old.make_db();
  old.make_lk_ref();
  fs::create_directories(old.dir() / "attachments");
  write_file(tmp.path() / "elsewhere", "content");
  fs::create_symlink(tmp.path() / "elsewhere", old.dir() / "attachments" / std::string(64, 'd'));
  // This target is never created, so of the two links just the first counts as an attachment.
  fs::create_symlink(tmp.path() / "nowhere", old.dir() / "attachments" / std::string(64, 'e'));
  auto imported = import_legacy_workspace(old.dir(), tmp.path() / "new");
  ASSERT_TRUE(imported) << imported.error();
  EXPECT_EQ(imported->attachments, 1) << "a dangling link is no regular file";
  const fs::path brought = tmp.path() / "new" / "attachments" / std::string(64, 'd');
  EXPECT_FALSE(fs::is_symlink(brought));
  EXPECT_EQ(read_file(brought), "content");
}

TEST(LegacySettings, ConvertsAndMapsKeys) {
  const std::string text =
      "# 0.8.x\n"
      "theme = dark\n"
      "text.scale=110\n"
      "sidebar.collapsed=true\n"
      "updates.auto=False\n"
      "unknown.key=1\n"
      "no equals sign\n";
  // Seven lines give four entries: the comment, the unknown key and the line without "=" are
  // dropped. Blanks around "=" are trimmed, and entries keep the order of the text.
  JsonObject settings = legacy_settings_from_properties(text);
  ASSERT_EQ(settings.size(), 4u);
  const std::pair<std::string, JsonValue> expected[] = {
      {"theme", JsonValue("dark")},
      {"textScale", JsonValue(110)},
      {"sidebarCollapsed", JsonValue(true)},
      {"autoUpdates", JsonValue("False")},
  };
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(settings.entry(i).first, expected[i].first);
    EXPECT_TRUE(json_identical(settings.entry(i).second, expected[i].second)) << i;
  }
}

TEST(LegacySettings, ValueForms) {
  struct Case {
    std::string value;
    JsonValue expected;
  };
  // Only lower-case "true" and "false" become booleans. A number is one optional sign and digits
  // that fit in 64 signed bits, so "007" gives 7, while "+-5", "1.5" and the maximum plus one stay
  // text.
  const Case cases[] = {
      {"true", JsonValue(true)},
      {"false", JsonValue(false)},
      {"True", JsonValue("True")},
      {"+5", JsonValue(5)},
      {"-5", JsonValue(-5)},
      {"+-5", JsonValue("+-5")},
      {"-", JsonValue("-")},
      {"007", JsonValue(7)},
      {"1.5", JsonValue("1.5")},
      {"9223372036854775807", JsonValue(9223372036854775807LL)},
      {"-9223372036854775808", JsonValue(static_cast<long long>(INT64_MIN))},
      {"9223372036854775808", JsonValue("9223372036854775808")},
      {"", JsonValue("")},
      {"Inter Display", JsonValue("Inter Display")},
  };
  for (const Case& c : cases) {
    // The carriage return must be stripped with the line end; otherwise "true" would arrive as
    // "true\r" and stay text.
    JsonObject settings = legacy_settings_from_properties("page.font=" + c.value + "\r\n");
    ASSERT_EQ(settings.size(), 1u) << c.value;
    EXPECT_TRUE(json_identical(*settings.find("pageFont"), c.expected)) << c.value;
  }
}

TEST(LegacySettings, LaterLineReplacesAndBadTextGivesNothing) {
  JsonObject settings = legacy_settings_from_properties("theme=a\naccent=b\ntheme=c\n");
  ASSERT_EQ(settings.size(), 2u);
  // The later "theme" replaces the value in place, so the key keeps its first position ahead of
  // "accent".
  EXPECT_EQ(settings.entry(0).first, "theme");
  EXPECT_TRUE(json_identical(settings.entry(0).second, JsonValue("c")));
  // One invalid UTF-8 byte discards the whole text, not just its line.
  EXPECT_TRUE(legacy_settings_from_properties("theme=\xff\n").empty());
}

TEST(LegacyHome, WhereTheOldDataIsLookedFor) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string expected;
  };
  // These rules are looser than those for the current data folder: an own variable set to empty is
  // still used and gives an empty path, and a relative XDG_DATA_HOME is accepted. A blank
  // XDG_DATA_HOME and an own variable with invalid UTF-8 are passed over.
  const Case cases[] = {
      {{{"VELLNOTE_LEGACY_HOME", "/x/y"}, {"XDG_DATA_HOME", "/d"}}, "/x/y"},
      {{{"VELLNOTE_LEGACY_HOME", ""}, {"HOME", "/h"}}, ""},
      {{{"XDG_DATA_HOME", "rel"}, {"HOME", "/h"}}, "rel/vellnote"},
      {{{"XDG_DATA_HOME", " \t"}, {"HOME", "/h"}}, "/h/.local/share/vellnote"},
      {{{"HOME", "/h"}}, "/h/.local/share/vellnote"},
      {{}, "/.local/share/vellnote"},
      {{{"VELLNOTE_LEGACY_HOME", "\xff"}, {"HOME", "/h"}}, "/h/.local/share/vellnote"},
  };
  for (const Case& c : cases) {
    EnvLookup env = [&](std::string_view name) -> std::optional<std::string> {
      auto it = c.env.find(std::string(name));
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    EXPECT_EQ(legacy_home_dir_from(env).string(), c.expected);
  }
}

}  // namespace
}  // namespace vell
