/*
 * Checks where the 32-byte local key lives and how it is found again: in the system keyring, with
 * lk.ref on disk naming the item, or in a plain lk.key file beside the database. The tests climb
 * from the text formats to load_local_key, which only reads, then to open_workspace_store, which
 * may also create a key, and last to open_account_repo_with, which opens the repository using that
 * key. An in-memory keyring with switchable failures stands in for the real service, and a
 * temporary folder holds the files. At the higher levels a keyring failure must end either in a
 * usable lk.key plus one warning, or in a typed error that leaves no new key behind.
 */
#include "engine/store/keyring.hpp"
#include "engine/repo/account_repo.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/appdata/app_file.hpp"
#include "engine/base/log.hpp"
#include "engine/crypto/primitives.hpp"
#include "engine/repo/keystore.hpp"
#include "engine/testing/memory_keyring.hpp"
#include "engine/testing/repo_fixture.hpp"
#include "engine/testing/temp_files.hpp"

namespace vell {
namespace {

using testing::MemoryKeyring;
using testing::mode_of;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

namespace fs = std::filesystem;

// Repeats one byte over the whole key, so keys made from different fills can never compare equal
// and a test can tell which source a key came from.
LK key_of(uint8_t fill) {
  LK lk;
  lk.fill(fill);
  return lk;
}

// Gives the raw key bytes, the form lk.key holds, while the keyring item holds base64. Building
// from iterators keeps zero bytes that a C string would cut at.
std::string text_of(const LK& lk) { return std::string(lk.begin(), lk.end()); }

// Maps file names to contents, so two snapshots are equal only if no file was added, removed or
// given other bytes. Modes and timestamps are not compared.
std::map<std::string, std::string> folder_contents(const fs::path& folder) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::directory_iterator(folder)) {
    out[entry.path().filename().string()] = read_file(entry.path());
  }
  return out;
}

// The lambda owns its copy of the map, so the lookup stays valid after the argument is gone. An
// unset name gives nullopt, which stays distinct from a variable set to the empty string.
EnvLookup env_with(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// The whole value must equal "off", ignoring case. Nothing is trimmed or matched by prefix: "off
// ", "of" and "offf" all leave the keyring on, as do bytes that are not valid text.
TEST(KeyringSwitch, OffInAnyCaseOnly) {
  struct Case {
    std::optional<std::string> value;
    bool enabled;
  };
  const Case cases[] = {
      {std::nullopt, true},   {"off", false}, {"OFF", false}, {"Off", false},
      {"oFf", false},         {"off ", true}, {" off", true}, {"0", true},
      {"no", true},           {"of", true},   {"", true},     {"offf", true},
      {"\xff\xfe\xfd", true},
  };
  for (const Case& c : cases) {
    std::map<std::string, std::string> vars;
    // The nullopt row leaves the map empty, so it tests an unset variable, while the "" row tests
    // one that is set but empty.
    if (c.value) vars["VELLNOTE_KEYRING"] = *c.value;
    EXPECT_EQ(keyring_enabled_in(env_with(vars)), c.enabled) << c.value.value_or("<unset>");
  }
}

TEST(LkRef, WritesFourLinesAndReadsItsId) {
  EXPECT_EQ(lk_ref_text("1b4e28ba-2fa1-41d2-883f-0016d3cca427", "Secret Service"),
            "#Vell Note: the local key (LK) is in the system keyring as "
            "\"lk/1b4e28ba-2fa1-41d2-883f-0016d3cca427\"\n"
            "v=1\n"
            "id=1b4e28ba-2fa1-41d2-883f-0016d3cca427\n"
            "backend=Secret Service\n");
  // Writer and reader must agree on the format. The id comes back as written, and "abc" shows that
  // the reader does not insist on a UUID.
  EXPECT_EQ(lk_ref_id(lk_ref_text("abc", "Secret Service")), "abc");
}

// The name is case-sensitive, "=" and ":" both separate, and blanks around the name and value are
// dropped while inner ones stay, so "  id=  x y  \r\n" gives "x y". Lines starting with # or ! are
// skipped. An empty value does not end the search: in "id=\nid:abc\n" the first line is passed
// over and "abc" is returned. A value that is not valid UTF-8 gives no id.
TEST(LkRef, ReadsTheFirstNonEmptyIdLine) {
  struct Case {
    std::string text;
    std::optional<std::string> id;
  };
  const Case cases[] = {
      {"id = 1234", "1234"},
      {"ID=1234", std::nullopt},
      {"id=\nid:abc\n", "abc"},
      {"  id=  x y  \r\n", "x y"},
      {"#id=hidden\n!id=hidden\nid=shown", "shown"},
      {"v=1\nbackend=Secret Service\n", std::nullopt},
      {"idx=1\nid=2", "2"},
      {"id =\nid= \nid:3", "3"},
      {"", std::nullopt},
      {"id=\xff", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(lk_ref_id(c.text), c.id) << c.text;
}

TEST(LkKey, OnlyExactly32BytesCount) {
  TempDir dir;
  // Each round overwrites the same file. A wrong size reads as no key at all; the content is
  // neither cut nor padded to 32 bytes.
  for (size_t size : {0u, 31u, 33u}) {
    write_file(dir.path() / "lk.key", std::string(size, 'k'));
    EXPECT_FALSE(read_lk_key(dir.path())) << size;
  }
  write_file(dir.path() / "lk.key", std::string(32, 'k'));
  EXPECT_EQ(read_lk_key(dir.path()), key_of('k'));
}

// ---- load_local_key ----------------------------------------------------------------------------

enum class RefFile { None, WithId, NoId };
// What the keyring does when asked for the item. None is a successful answer without an item,
// whereas Error is a failed call; the loader reports the two with different reasons and kinds.
enum class Answer { Key, KeyWithBlanks, NotBase64, WrongLength, None, Error };
// Good holds 32 bytes, Short 31 and Long 33. The last two must behave like Absent.
enum class KeyFile { Absent, Good, Short, Long };
// NotFound is a successful load that holds no key, unlike Error, which is a failed result.
enum class Expect { FromKeyring, FromFile, NotFound, Error };

// One row of the decision table. An empty kind or fallback is itself an expectation: the test then
// asserts that the error carries no local_key, or that the loaded key carries no fallback.
struct LoadCase {
  const char* name;
  RefFile ref;
  Answer answer;
  KeyFile key;
  Expect expect;
  std::string error = {};
  std::optional<LocalKeyError::Kind> kind = {};
  std::optional<KeyringFallback::Reason> fallback = {};
};

TEST(LoadLocalKey, DecisionTable) {
  const LK keyring_lk = key_of(0xA1);
  const LK file_lk = key_of(0xB2);
  const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  const std::string unavailable =
      "la llave local está en el llavero del sistema y no responde (Secret Service: roto)";
  const LoadCase cases[] = {
      {"keyring key wins over lk.key", RefFile::WithId, Answer::Key, KeyFile::Good,
       Expect::FromKeyring},
      {"keyring text trimmed", RefFile::WithId, Answer::KeyWithBlanks, KeyFile::Absent,
       Expect::FromKeyring},
      {"not base64 even with lk.key", RefFile::WithId, Answer::NotBase64, KeyFile::Good,
       Expect::Error, "LK ilegible en el llavero"},
      {"wrong length even with lk.key", RefFile::WithId, Answer::WrongLength, KeyFile::Good,
       Expect::Error, "LK de tamaño incorrecto"},
      {"item gone, lk.key serves",
       RefFile::WithId,
       Answer::None,
       KeyFile::Good,
       Expect::FromFile,
       {},
       {},
       KeyringFallback::Reason::ItemMissing},
      {"item gone, no lk.key", RefFile::WithId, Answer::None, KeyFile::Absent, Expect::Error,
       "la llave local ya no está en el llavero del sistema", LocalKeyError::Kind::Missing},
      {"item gone, short lk.key", RefFile::WithId, Answer::None, KeyFile::Short, Expect::Error,
       "la llave local ya no está en el llavero del sistema", LocalKeyError::Kind::Missing},
      {"keyring fails, lk.key serves",
       RefFile::WithId,
       Answer::Error,
       KeyFile::Good,
       Expect::FromFile,
       {},
       {},
       KeyringFallback::Reason::KeyringFailed},
      {"keyring fails, no lk.key", RefFile::WithId, Answer::Error, KeyFile::Absent, Expect::Error,
       unavailable, LocalKeyError::Kind::Unavailable},
      {"ref without id, lk.key", RefFile::NoId, Answer::Key, KeyFile::Good, Expect::FromFile},
      {"ref without id, no lk.key", RefFile::NoId, Answer::Key, KeyFile::Absent, Expect::Error,
       "lk.ref ilegible", LocalKeyError::Kind::UnreadableRef},
      {"ref without id, long lk.key", RefFile::NoId, Answer::Key, KeyFile::Long, Expect::Error,
       "lk.ref ilegible", LocalKeyError::Kind::UnreadableRef},
      {"no ref, lk.key", RefFile::None, Answer::Key, KeyFile::Good, Expect::FromFile},
      {"nothing", RefFile::None, Answer::Key, KeyFile::Absent, Expect::NotFound},
      {"no ref, long lk.key", RefFile::None, Answer::Key, KeyFile::Long, Expect::NotFound},
  };
  for (const LoadCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    MemoryKeyring keyring;
    // The item is stored under the same id that lk.ref names. In rows without a usable ref the
    // item still exists, which proves that the loader does not look for a key that no id points
    // to.
    const std::string item_key = lk_item_key(id);
    switch (c.answer) {
      case Answer::Key:
        keyring.items[item_key] = b64_encode(keyring_lk);
        break;
      case Answer::KeyWithBlanks:
        // The blanks sit outside the base64 text, so trimming the ends is enough to recover the
        // key.
        keyring.items[item_key] = " \t" + b64_encode(keyring_lk) + "\n";
        break;
      case Answer::NotBase64:
        keyring.items[item_key] = "no es base64!";
        break;
      case Answer::WrongLength:
        // 31 bytes encode to valid base64, so this row passes decoding and reaches the length
        // check, which has its own message.
        keyring.items[item_key] = b64_encode(ByteView(keyring_lk).first(31));
        break;
      case Answer::None:
        break;
      case Answer::Error:
        keyring.get_error = "Secret Service: roto";
        break;
    }
    if (c.ref == RefFile::WithId)
      write_file(dir.path() / "lk.ref", lk_ref_text(id, "Secret Service"));
    // The file exists but has no id line. That is an error only when lk.key cannot serve either.
    if (c.ref == RefFile::NoId) write_file(dir.path() / "lk.ref", "#Vell Note\nv=1\n");
    // The file key is all 0xB2 and the keyring key all 0xA1, so comparing lk below shows which
    // source won.
    if (c.key == KeyFile::Good) write_file(dir.path() / "lk.key", text_of(file_lk));
    if (c.key == KeyFile::Short) write_file(dir.path() / "lk.key", std::string(31, 'x'));
    if (c.key == KeyFile::Long) write_file(dir.path() / "lk.key", std::string(33, 'x'));
    // Must come after the fixture files are written and before the load, or the comparison would
    // blame the loader for the setup.
    const auto before = folder_contents(dir.path());

    std::vector<std::string> warnings;
    auto loaded = load_local_key(dir.path(), keyring, [&](LogLevel level, std::string_view text) {
      EXPECT_EQ(level, LogLevel::Warn);
      warnings.emplace_back(text);
    });

    // Checked ahead of the switch, so it covers failing rows too. Even when lk.key steps in for a
    // lost item, the load leaves lk.ref as it was.
    EXPECT_EQ(folder_contents(dir.path()), before) << "a load changes nothing on disk";
    switch (c.expect) {
      case Expect::FromKeyring:
        // Two layers are tested: the outer result says the load did not fail, the inner one that a
        // key was found.
        ASSERT_TRUE(loaded && *loaded);
        EXPECT_EQ((*loaded)->lk, keyring_lk);
        EXPECT_EQ((*loaded)->item_id, id);
        EXPECT_FALSE((*loaded)->fallback);
        break;
      case Expect::FromFile:
        ASSERT_TRUE(loaded && *loaded);
        EXPECT_EQ((*loaded)->lk, file_lk);
        // A key read from lk.key has no item id, even when lk.ref names one, so item_id tells
        // callers where the key really came from.
        EXPECT_FALSE((*loaded)->item_id);
        // Only a keyring that was asked and did not deliver counts as a fallback. With no ref, or
        // a ref without an id, lk.key is used silently.
        if (c.fallback) {
          ASSERT_TRUE((*loaded)->fallback);
          EXPECT_EQ((*loaded)->fallback->reason, *c.fallback);
          ASSERT_EQ(warnings.size(), 1u);
          EXPECT_EQ(warnings[0], (*loaded)->fallback->warning());
        } else {
          EXPECT_FALSE((*loaded)->fallback);
          EXPECT_TRUE(warnings.empty());
        }
        break;
      case Expect::NotFound:
        ASSERT_TRUE(loaded);
        // Success without a key is how a folder that has none yet is told apart from one whose key
        // was lost.
        EXPECT_FALSE(*loaded);
        break;
      case Expect::Error:
        ASSERT_FALSE(loaded);
        EXPECT_EQ(loaded.error().message, c.error);
        // Only a missing key, an unavailable keyring and an unreadable ref carry a kind. Malformed
        // keyring text gives a plain error with just a message.
        if (c.kind) {
          ASSERT_TRUE(loaded.error().local_key);
          EXPECT_EQ(loaded.error().local_key->kind, *c.kind);
        } else {
          EXPECT_FALSE(loaded.error().local_key);
        }
        break;
    }
  }
}

// The backend's text travels unchanged into fallback->error and is then placed in parentheses in
// the warning. No log callback is passed here, so the loaded key alone must carry the cause.
TEST(LoadLocalKey, KeyringFailureNamesItsCauseInTheWarning) {
  TempDir dir;
  MemoryKeyring keyring;
  keyring.get_error = "Secret Service: no responde";
  write_file(dir.path() / "lk.ref", lk_ref_text("id-1", "Secret Service"));
  write_file(dir.path() / "lk.key", text_of(key_of(7)));
  auto loaded = load_local_key(dir.path(), keyring);
  ASSERT_TRUE(loaded && *loaded);
  ASSERT_TRUE((*loaded)->fallback);
  EXPECT_EQ((*loaded)->fallback->error, "Secret Service: no responde");
  EXPECT_EQ((*loaded)->fallback->warning(),
            "el llavero del sistema no responde (Secret Service: no responde); se usa lk.key, en "
            "la carpeta de la cuenta");
}

// ---- open_workspace_store ----------------------------------------------------------------------

TEST(OpenWorkspaceStore, KeyringOffWritesAPrivateKeyFile) {
  TempDir dir;
  MemoryKeyring keyring;
  // A disabled keyring is the user's choice, so the key goes straight to lk.key with no item, no
  // lk.ref and no fallback to report.
  keyring.enabled = false;
  auto made = open_workspace_store(dir.path(), keyring);
  ASSERT_TRUE(made) << made.error().message;
  EXPECT_FALSE(made->item_id);
  EXPECT_FALSE(made->fallback) << "a switched-off keyring is no fallback";
  EXPECT_FALSE(fs::exists(dir.path() / "lk.ref"));
  EXPECT_EQ(read_file(dir.path() / "lk.key"), text_of(made->lk));
  // lk.key holds the key unencrypted, so only its owner may read or write it.
  EXPECT_EQ(mode_of(dir.path() / "lk.key"), 0600u);
  EXPECT_TRUE(keyring.items.empty());

  // The second open must find the stored key. A newly drawn one would differ from the first and
  // fail the comparison.
  auto again = open_workspace_store(dir.path(), keyring);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->lk, made->lk);
}

// With a working keyring, the folder holds only the pointer: lk.ref carries a new UUID, the item
// is stored under "lk/" plus that UUID, and no lk.key is left as a second copy.
TEST(OpenWorkspaceStore, WorkingKeyringKeepsTheKeyAndWritesLkRef) {
  TempDir dir;
  MemoryKeyring keyring;
  auto made = open_workspace_store(dir.path(), keyring);
  ASSERT_TRUE(made) << made.error().message;
  ASSERT_TRUE(made->item_id);
  EXPECT_TRUE(is_uuid_text(*made->item_id));
  EXPECT_FALSE(fs::exists(dir.path() / "lk.key"));
  EXPECT_EQ(read_file(dir.path() / "lk.ref"), lk_ref_text(*made->item_id, "Secret Service"));
  EXPECT_EQ(mode_of(dir.path() / "lk.ref"), 0600u);
  const std::string& secret = keyring.items.at("lk/" + *made->item_id);
  // 32 bytes are ten groups of three plus two left over. Base64 turns that into 10 * 4 + 4 = 44
  // characters, the last one a single "=" of padding.
  EXPECT_EQ(secret.size(), 44u);
  EXPECT_EQ(secret.back(), '=');
  EXPECT_EQ(secret, b64_encode(made->lk));

  auto again = open_workspace_store(dir.path(), keyring);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->lk, made->lk);
  EXPECT_EQ(again->item_id, made->item_id);
}

// A successful set is not taken as proof: the item is read back and compared before the keyring is
// relied on. A failed set, a different text and an empty answer all lead to the same result, a key
// in lk.key and one warning, and differ only in the cause they report.
TEST(OpenWorkspaceStore, KeyringThatDoesNotKeepTheKeyFallsBackLoudly) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*setup)(MemoryKeyring&);
    std::string error;
  };
  const Case cases[] = {
      {"set fails", [](MemoryKeyring& k) { k.set_error = "Secret Service locked: cancelado"; },
       "Secret Service locked: cancelado"},
      {"read-back gives other text", [](MemoryKeyring& k) { k.readback = "otra cosa"; },
       "devolvió otra llave"},
      {"read-back gives nothing", [](MemoryKeyring& k) { k.forget_on_set = true; },
       "no devolvió la llave guardada"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    MemoryKeyring keyring;
    c.setup(keyring);
    std::vector<std::string> warnings;
    auto made = open_workspace_store(dir.path(), keyring, [&](LogLevel level, std::string_view t) {
      EXPECT_EQ(level, LogLevel::Warn);
      warnings.emplace_back(t);
    });
    ASSERT_TRUE(made) << made.error().message;
    EXPECT_FALSE(made->item_id);
    ASSERT_TRUE(made->fallback);
    EXPECT_EQ(made->fallback->reason, KeyringFallback::Reason::NotKept);
    EXPECT_EQ(made->fallback->error, c.error);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0], "el llavero del sistema no guardó la llave local (" + c.error +
                               "); queda en lk.key, en la carpeta de la cuenta");
    // Cleanup runs in every row, even when set itself reported the failure, so no stray item is
    // left that no lk.ref names.
    ASSERT_EQ(keyring.deleted.size(), 1u) << "the half-made item is deleted";
    EXPECT_TRUE(keyring.deleted[0].starts_with("lk/"));
    // A leftover lk.ref would send each later load to an item that was never kept, and so to
    // another warning, although lk.key is the real home of the key.
    EXPECT_FALSE(fs::exists(dir.path() / "lk.ref"));
    EXPECT_EQ(read_file(dir.path() / "lk.key"), text_of(made->lk));
    EXPECT_EQ(mode_of(dir.path() / "lk.key"), 0600u);
  }
}

// A new key could not unlock what was stored under the old one, so a folder that already has a
// database must fail as Missing. The checks after the error show that no key was created on the
// way, on disk or in the keyring.
TEST(OpenWorkspaceStore, DatabaseWithoutItsKeyGetsNoNewKey) {
  TempDir dir;
  MemoryKeyring keyring;
  // An empty file is enough: the presence of workspace.db decides, not its contents.
  write_file(dir.path() / "workspace.db", "");
  auto made = open_workspace_store(dir.path(), keyring);
  ASSERT_FALSE(made);
  ASSERT_TRUE(made.error().local_key);
  EXPECT_EQ(made.error().local_key->kind, LocalKeyError::Kind::Missing);
  EXPECT_EQ(made.error().message, "la llave local ya no está en el llavero del sistema");
  EXPECT_FALSE(fs::exists(dir.path() / "lk.key"));
  EXPECT_FALSE(fs::exists(dir.path() / "lk.ref"));
  EXPECT_TRUE(keyring.items.empty());
}

TEST(OpenWorkspaceStore, DeletedItemMakesTheNextOpenMissing) {
  TempDir dir;
  MemoryKeyring keyring;
  auto made = open_workspace_store(dir.path(), keyring);
  ASSERT_TRUE(made && made->item_id);
  // lk.ref stays on disk and still names the item, so the next open sees a lost key and not a new
  // folder.
  keyring.items.clear();
  auto again = open_workspace_store(dir.path(), keyring);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "la llave local ya no está en el llavero del sistema");
}

// ---- open_account_repo -------------------------------------------------------------------------

TEST(OpenAccountRepo, OpensTheRepositoryWithItsLocalKey) {
  TempDir dir;
  MemoryKeyring keyring;
  // Neither "accounts" nor "a" exists yet, so the open has to create the whole path.
  const fs::path folder = dir.path() / "accounts" / "a";
  auto opened = open_account_repo_with(folder, "Personal", keyring);
  ASSERT_TRUE(opened) << opened.error().text();
  LK lk;
  {
    auto repo = opened->repo->lock();
    ASSERT_TRUE(repo->local_key);
    lk = *repo->local_key;
    // The key store works with it.
    ASSERT_TRUE(syncstore_store_key(*repo, {{"doc", "d", 1, {1, 2, 3}}}));
  }
  // The first repository is dropped before the second opens the same folder, so the key and the
  // content key must come back from storage. The braces above have already released the lock.
  opened->repo.reset();
  auto again = open_account_repo_with(folder, "Personal", keyring);
  ASSERT_TRUE(again) << again.error().text();
  auto repo = again->repo->lock();
  EXPECT_EQ(repo->local_key, lk);
  auto keys = syncstore_load_content_keys(*repo);
  ASSERT_TRUE(keys);
  ASSERT_EQ(keys->size(), 1u);
  // Getting the same bytes back shows that the reopened store can still read what was written
  // under the first local key.
  EXPECT_EQ((*keys)[0].key, (std::vector<uint8_t>{1, 2, 3}));
}

// The repository layer wraps the key error in the context "llave local". short_text() gives that
// context alone, text() joins it to the cause with ": ", and local_key must survive the wrapping
// so callers can act on the kind without parsing text.
TEST(OpenAccountRepo, KeyFailuresKeepTheirKindUnderTheContext) {
  struct Case {
    const char* name;
    bool key_file;
    std::optional<std::string> get_error;
    LocalKeyError::Kind kind;
    std::string text;
  };
  const Case cases[] = {
      {"missing", false, std::nullopt, LocalKeyError::Kind::Missing,
       "llave local: la llave local ya no está en el llavero del sistema"},
      {"unavailable", false, "keyring disabled", LocalKeyError::Kind::Unavailable,
       "llave local: la llave local está en el llavero del sistema y no responde (keyring "
       "disabled)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    MemoryKeyring keyring;
    // The keyring is empty in both rows. Without get_error the lookup succeeds and finds nothing,
    // which is Missing; with it the lookup itself fails, which is Unavailable.
    write_file(dir.path() / "lk.ref", lk_ref_text("gone", "Secret Service"));
    keyring.get_error = c.get_error;
    auto opened = open_account_repo_with(dir.path(), "Personal", keyring);
    ASSERT_FALSE(opened);
    ASSERT_TRUE(opened.error().local_key);
    EXPECT_EQ(opened.error().local_key->kind, c.kind);
    EXPECT_EQ(opened.error().short_text(), "llave local");
    EXPECT_EQ(opened.error().text(), c.text);
    EXPECT_FALSE(fs::exists(dir.path() / "workspace.db")) << "nothing is opened without the key";
  }
}

// Opening still succeeds when the keyring refuses the key, so the caller learns of the weaker
// storage only through keyring_fallback, with the reason and cause unchanged.
TEST(OpenAccountRepo, FallbackReachesTheCaller) {
  TempDir dir;
  MemoryKeyring keyring;
  keyring.set_error = "no session bus";
  auto opened = open_account_repo_with(dir.path() / "acct", "Personal", keyring);
  ASSERT_TRUE(opened) << opened.error().text();
  ASSERT_TRUE(opened->keyring_fallback);
  EXPECT_EQ(opened->keyring_fallback->reason, KeyringFallback::Reason::NotKept);
  EXPECT_EQ(opened->keyring_fallback->error, "no session bus");
}

// Collects log records for a test to inspect. The logger owns the sink, but the list is shared, so
// the lines can still be read once the logger has been replaced. Target and message are copied
// into strings and do not depend on the record's lifetime.
class RecordingSink final : public LogSink {
 public:
  struct Line {
    LogLevel level;
    std::string target;
    std::string message;
  };
  explicit RecordingSink(std::shared_ptr<std::vector<Line>> lines) : lines_(std::move(lines)) {}
  void write(const LogRecord& r) override {
    lines_->push_back({r.level, std::string(r.target), std::string(r.message)});
  }

 private:
  std::shared_ptr<std::vector<Line>> lines_;
};

// Without a sink of its own, the caller that opens an account still gets the warning into the
// process log.
TEST(OpenAccountRepo, FallbackWarningReachesTheProcessLog) {
  struct Case {
    const char* name;
    bool existing;  // lk.ref and lk.key are there; the keyring fails to read
    std::string warning;
  };
  const Case cases[] = {
      {"new account", false,
       "el llavero del sistema no guardó la llave local (no responde); queda en lk.key, en la "
       "carpeta de la cuenta"},
      {"existing account", true,
       "el llavero del sistema no responde (no responde); se usa lk.key, en la carpeta de la "
       "cuenta"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path folder = dir.path() / "acct";
    MemoryKeyring keyring;
    // The two rows reach the warning by different paths. An existing account fails while reading
    // its item and uses lk.key; a new one fails while storing its key and writes lk.key.
    if (c.existing) {
      fs::create_directories(folder);
      write_file(folder / "lk.ref", lk_ref_text("id-1", "Secret Service"));
      write_file(folder / "lk.key", text_of(key_of(9)));
      keyring.get_error = "no responde";
    } else {
      keyring.set_error = "no responde";
    }
    auto lines = std::make_shared<std::vector<RecordingSink::Line>>();
    std::shared_ptr<Logger> old = swap_logger_for_test(std::make_shared<Logger>(
        *LogFilter::parse("warn"), std::make_unique<RecordingSink>(lines)));
    auto opened = open_account_repo_with(folder, "Personal", keyring);
    // Restored before the first ASSERT, because a failed ASSERT returns at once and would leave
    // the recording logger in place for later tests.
    swap_logger_for_test(old);
    ASSERT_TRUE(opened) << opened.error().text();
    ASSERT_TRUE(opened->keyring_fallback);
    // Exactly one line: the warning must not be logged again as the result passes up through the
    // layers.
    ASSERT_EQ(lines->size(), 1u);
    EXPECT_EQ(lines->front().level, LogLevel::Warn);
    EXPECT_EQ(lines->front().target, "vellnote::engine::store");
    EXPECT_EQ(lines->front().message, c.warning);
    EXPECT_EQ(opened->keyring_fallback->warning(), c.warning);
  }
}

// "Off" in mixed case goes through the same switch as above. A disabled backend has no name, and
// get and set fail with a fixed text.
TEST(SecretServiceBackend, SwitchedOffAnswersWithoutTheBus) {
  SecretServiceOptions options;
  options.env = env_with({{"VELLNOTE_KEYRING", "Off"}});
  SecretServiceBackend backend(options);
  EXPECT_FALSE(backend.name());
  auto got = backend.get("lk/x");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "keyring disabled");
  auto set = backend.set("lk/x", "secret");
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error(), "keyring disabled");
  auto deleted = backend.delete_item("lk/x");
  // Deleting is not an error here: the call succeeds and reports false, meaning nothing was
  // removed.
  ASSERT_TRUE(deleted);
  EXPECT_FALSE(*deleted);
}

TEST(SecretService, WithoutASessionBusNothingIsTried) {
  const std::string socket = "/run/user/" + std::to_string(::getuid()) + "/bus";
  // An empty environment hides bus variables but not a socket at the per-user path, for example
  // /run/user/1000/bus for uid 1000. With such a socket the calls could give another answer, so
  // the test is skipped.
  if (fs::exists(socket)) GTEST_SKIP() << "this machine has a user bus socket";
  const EnvLookup no_bus = env_with({});
  auto got = secret_service_get("lk/x", no_bus);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "no session bus");
  auto set = secret_service_set("lk/x", "s", "Vell Note", no_bus);
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error(), "no session bus");
  // Unlike the switched-off backend, a delete without a bus is a failure, since nobody can say
  // whether the item exists.
  auto deleted = secret_service_delete("lk/x", no_bus);
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error(), "no session bus");
}

}  // namespace
}  // namespace vell
