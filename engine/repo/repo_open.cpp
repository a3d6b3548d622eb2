// Opening a repository: the account folder, the database, the identities and the personal
// space; and the creation of spaces.
#include <array>
#include <system_error>

#include "crdt/editor.hpp"
#include "crdt/ids.hpp"
#include "crdt/views.hpp"
#include "engine/base/private_file.hpp"
#include "engine/repo/account_repo.hpp"
#include "engine/repo/fts_rows.hpp"
#include "engine/repo/repo.hpp"
#include "engine/repo/repo_edit.hpp"
#include "engine/store/kv.hpp"
#include "engine/store/workspace_db.hpp"

namespace vell {

// Reads hexadecimal digits of either case after at most one leading '+', and gives nothing for an
// empty text, a lone '+' or any other character. "+1f" becomes 1, then (1 << 4) | 15 = 31.
std::optional<ActorId> parse_stored_actor(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  ActorId value = 0;
  for (char c : text) {
    unsigned digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    // The next shift would push the top four bits out, so a value that already fills them is
    // refused instead of losing its first digit. Leading zeros leave the value at 0 and so do not
    // count toward the limit.
    if (value >> 60) return std::nullopt;
    value = (value << 4) | digit;
  }
  return value;
}

namespace {

// Takes the stored actor when it parses; a missing or unparsable entry is replaced by a fresh
// random one, written back so that the next opening finds it.
ActorId load_actor(Db& db) {
  if (auto stored = kv_get(db, "actor")) {
    if (auto actor = parse_stored_actor(*stored)) return *actor;
  }
  std::array<uint8_t, 8> bytes{};
  random_fill(bytes);
  ActorId actor = 0;
  // The first byte ends up highest: bytes 01 and 02 at the start give an id that begins 0x0102.
  for (uint8_t b : bytes) actor = (actor << 8) | b;
  kv_set(db, "actor", actor_to_hex(actor));
  return actor;
}

// The first call for a key makes the id and stores it; later calls return the stored text. Other
// ids hang on this: repo_user_doc_id derives the user document's id from "user_id".
std::string load_or_make_uuid(Db& db, std::string_view key) {
  if (auto stored = kv_get(db, key)) return std::move(*stored);
  std::string id = new_uuid_v4();
  kv_set(db, key, id);
  return id;
}

// Whether the personal space row is known to exist; a failed count says no.
bool space_row_exists(Db& db, std::string_view id) {
  auto stmt = db.prepare("SELECT COUNT(*) FROM space WHERE id = ?1");
  if (!stmt || !stmt->bind_text(1, id)) return false;
  auto step = stmt->step();
  // COUNT(*) yields a row even when nothing matches, so the number in it decides, not the presence
  // of a row.
  return step && *step == Step::Row && stmt->column_int64(0) >= 1;
}

// Writes just the fields that were given; an absent name or icon leaves that path of the document
// untouched.
void edit_init_space(PageEditor& editor, const std::optional<std::string>& name,
                     const std::optional<IconValue>& icon) {
  if (name) editor_set(editor, crdt_path2("s", "name"), JsonValue(*name));
  if (icon) editor_set(editor, crdt_path2("s", "icon"), JsonValue(icon_value(*icon)));
}

}  // namespace

// Builds the repository around an open connection, which it takes over. The order matters:
// identities first, then the connection moves in, then the steps that work through `repo`, and
// last the personal space, whose creation needs the actor, cache and clock already set.
std::expected<Repo, std::string> repo_new(Db conn, const std::filesystem::path& dir,
                                          std::optional<LocalKey> local_key,
                                          std::string_view personal_name, RepoClock clock) {
  Repo repo;
  repo.dir = dir;
  repo.attachments_dir = dir / "attachments";
  repo.tmp_dir = dir / "tmp";
  // A failure to create these two folders does not stop the opening.
  std::error_code ignored;
  std::filesystem::create_directories(repo.attachments_dir, ignored);
  std::filesystem::create_directories(repo.tmp_dir, ignored);

  // The three loads go through `conn` and must come before it is moved into `repo` below.
  repo.actor = load_actor(conn);
  repo.user_id = load_or_make_uuid(conn, "user_id");
  repo.personal_space = load_or_make_uuid(conn, "personal_space");
  repo.conn = std::move(conn);
  // Started on the connection in its place inside `repo`, since `conn` has been moved from by now.
  repo.wal_checkpointer = WalCheckpointer::start(repo.conn);
  repo.local_key = local_key;
  repo.db_cache = db_cache_new();
  repo.clock = std::move(clock);
  // Full-text rows a crash left behind their pages.
  repo_recover_fts_rows(repo);

  // True on the first opening, when the id has just been made, and also when an earlier opening
  // stored the id but did not get as far as the row.
  if (!space_row_exists(repo.conn, repo.personal_space)) {
    // The call takes the id as a view while it changes `repo`, so it gets a copy of its own to
    // look at.
    std::string id = repo.personal_space;
    auto created =
        repo_create_space(repo, id, "personal", "owner", std::string(personal_name), std::nullopt);
    if (!created) return std::unexpected(std::move(created.error()));
  }
  return repo;
}

// Creates the folder before the database, which is a file inside it, then hands the open
// connection to repo_new. Each failure comes back as text, with the folder's path in it when the
// folder could not be made.
std::expected<Repo, std::string> repo_open(const std::filesystem::path& dir,
                                           std::optional<LocalKey> local_key,
                                           std::string_view personal_name, RepoClock clock) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected("crear " + dir.string() + ": " + ec.message());
  auto conn = open_workspace_db((dir / "workspace.db").string());
  if (!conn) return std::unexpected(conn.error().text());
  return repo_new(std::move(*conn), dir, local_key, personal_name, std::move(clock));
}

// Adds the space row and, when a name or icon is given, writes them into the document that carries
// the same id as the space. An id that already has a row keeps its kind, role and epoch because of
// OR IGNORE, but the given name and icon are still applied.
std::expected<void, std::string> repo_create_space(Repo& repo, std::string_view id,
                                                   std::string_view kind, std::string_view role,
                                                   std::optional<std::string> name,
                                                   std::optional<IconValue> icon) {
  auto inserted = repo.conn.run(
      "INSERT OR IGNORE INTO space(id, kind, role, epoch) VALUES (?1, ?2, ?3, 0)", id, kind, role);
  if (!inserted) return std::unexpected(inserted.error().text());
  // With nothing to write, the row alone is the result and no document is created.
  if (!name && !icon) return {};
  // The generic edit covers both roads: an open editor is flushed at once, otherwise the
  // document row is created when missing and the change committed with the newest change time.
  DocTarget target{id, id, "space", /*create=*/true, std::nullopt};
  return repo_edit_doc_ref(repo, target,
                           [&](PageEditor& editor) { edit_init_space(editor, name, icon); });
}

// ---- Opening an account -----------------------------------------------------------------------

std::string AccountRepoError::text() const {
  // With a context the text reads "llave local: " and then the message; without one no stray colon
  // is put in front.
  if (context.empty()) return message;
  return context + ": " + message;
}

// Runs in three steps, each needing the one before: the folder, the local key kept for it, and the
// repository opened with that key. Just the key step fills the error's first field and its
// context, so a caller can tell a key failure from a folder or database failure.
std::expected<AccountRepo, AccountRepoError> open_account_repo_with(
    const std::filesystem::path& folder, std::string_view personal_name, KeyringBackend& backend,
    const StoreLog& log, RepoClock clock) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return std::unexpected(AccountRepoError{std::nullopt, {}, os_error_text(ec.value())});

  // Comes before repo_open, so a key that cannot be had ends the opening before the database is
  // touched.
  auto key = open_workspace_store(folder, backend, log);
  if (!key) {
    return std::unexpected(AccountRepoError{std::move(key.error().local_key), "llave local",
                                            std::move(key.error().message)});
  }
  auto opened = repo_open(folder, key->lk, personal_name, std::move(clock));
  if (!opened)
    return std::unexpected(AccountRepoError{std::nullopt, {}, std::move(opened.error())});
  // The repository goes behind a shared, guarded pointer, and the key store's fallback is passed
  // on to the caller.
  return AccountRepo{std::make_shared<Guarded<Repo>>(std::move(*opened)), std::move(key->fallback)};
}

std::expected<AccountRepo, AccountRepoError> open_account_repo(const std::filesystem::path& folder,
                                                               std::string_view personal_name) {
  SecretServiceBackend backend;
  return open_account_repo_with(folder, personal_name, backend, store_log_to_logger());
}

}  // namespace vell
