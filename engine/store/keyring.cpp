/*
 * Finds or creates the local key of an account folder, held either in the system keyring or in
 * `lk.key`. `open_workspace_store` asks `load_local_key` first: `lk.ref` names the keyring item,
 * and `lk.key` serves when there is no reference or the keyring gives nothing. A new key goes to
 * the keyring when the backend has a name, and `lk.ref` is written only after the key was read
 * back unchanged. `SecretServiceBackend` reaches libsecret through functions that connect afresh
 * on each call and block until the service answers. Throughout, an empty optional means the item
 * is not there and an error means the keyring could not tell.
 */
#include "engine/store/keyring.hpp"

#include <libsecret/secret.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <fstream>
#include <iterator>
#include <system_error>
#include <utility>

#include "crdt/panic.hpp"
#include "crdt/rich_text.hpp"
#include "crdt/white_space.hpp"
#include "engine/base/private_file.hpp"
#include "engine/crypto/primitives.hpp"
#include "engine/store/secret_session.hpp"

namespace vell {
namespace {

constexpr std::string_view kKeyringDisabled = "keyring disabled";

// Returns a reference: the process lookup is static for that reason, and a caller's own lookup
// must outlive its use.
const EnvLookup& env_or_process(const EnvLookup& env) {
  static const EnvLookup process = process_env;
  return env ? env : process;
}

// ---- libsecret --------------------------------------------------------------------------------

struct GObjectUnref {
  // Drops one reference. `unique_ptr` does not call its deleter on null, so GLib is not handed a
  // null object.
  void operator()(gpointer object) const { g_object_unref(object); }
};
template <class T>
using GPtr = std::unique_ptr<T, GObjectUnref>;

struct HashTableUnref {
  void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};

struct ValueUnref {
  void operator()(SecretValue* value) const { secret_value_unref(value); }
};

// Owns the list nodes and one reference to each item. Moving leaves the source empty, so the list
// is released once; an empty list is a null pointer, which `g_list_free_full` accepts.
struct ItemList {
  GList* items = nullptr;
  ItemList() = default;
  explicit ItemList(GList* list) : items(list) {}
  ItemList(ItemList&& other) noexcept : items(std::exchange(other.items, nullptr)) {}
  ItemList(const ItemList&) = delete;
  ItemList& operator=(const ItemList&) = delete;
  ~ItemList() { g_list_free_full(items, g_object_unref); }
};

// Takes the error over: the text is copied before the error is freed, and the caller must not
// touch it afterwards.
std::string take_message(GError* error) {
  std::string out = error != nullptr && error->message != nullptr ? error->message : "error";
  if (error != nullptr) g_error_free(error);
  return out;
}

// A cheap check without connecting: either the variable is set or the user's socket exists, such
// as /run/user/1000/bus for user 1000.
bool session_bus_reachable(const EnvLookup& env) {
  if (env("DBUS_SESSION_BUS_ADDRESS")) return true;
  struct stat st;
  const std::string socket = "/run/user/" + std::to_string(::getuid()) + "/bus";
  return ::stat(socket.c_str(), &st) == 0;
}

// Unlocks one object (the collection or an item); the desktop may ask the user.
std::expected<void, std::string> unlock(SecretService* service, gpointer object) {
  // A list of one node on the stack that borrows the object, so it is not freed; the list that
  // comes back is owned and is.
  GList list{object, nullptr, nullptr};
  GList* unlocked = nullptr;
  GError* error = nullptr;
  gint n = secret_service_unlock_sync(service, &list, nullptr, &unlocked, &error);
  g_list_free_full(unlocked, g_object_unref);
  if (error != nullptr) return std::unexpected(take_message(error));
  // No error and nothing unlocked means the prompt was dismissed.
  if (n == 0) return std::unexpected(std::string("cancelado"));
  return {};
}

// Members are destroyed in reverse order, so the collection goes before the service it came from.
struct DefaultCollection {
  GPtr<SecretService> service;
  GPtr<SecretCollection> collection;
};

std::expected<DefaultCollection, std::string> connect_default(const EnvLookup& env) {
  if (!session_bus_reachable(env)) return std::unexpected(std::string("no session bus"));
  // Shared by the two calls below. GLib wants it null on entry, which holds because a failed first
  // call returns.
  GError* error = nullptr;
  GPtr<SecretService> service(secret_service_open_sync(
      SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION, nullptr, &error));
  if (!service) return std::unexpected("Secret Service: " + take_message(error));
  // libsecret falls back to the plain session when the service offers no other; the key must
  // not cross the bus in the clear.
  const gchar* algorithm = secret_service_get_session_algorithms(service.get());
  if (algorithm == nullptr || std::string_view(algorithm) != kSecretSessionAlgorithm) {
    return std::unexpected(std::string("Secret Service: sesión sin cifrar"));
  }
  GPtr<SecretCollection> collection(secret_collection_for_alias_sync(
      service.get(), "default", SECRET_COLLECTION_NONE, nullptr, &error));
  // A null collection without an error means that no collection carries the default alias, so
  // there is no message to take.
  if (!collection) {
    return std::unexpected("Secret Service: " +
                           (error != nullptr ? take_message(error) : "sin colección por defecto"));
  }
  // Done here so that callers get a collection ready for searching and writing; a refusal ends the
  // whole operation.
  if (secret_collection_get_locked(collection.get())) {
    if (auto opened = unlock(service.get(), collection.get()); !opened) {
      return std::unexpected("Secret Service locked: " + opened.error());
    }
  }
  return DefaultCollection{std::move(service), std::move(collection)};
}

// The two attributes of the item; the table borrows the texts.
std::unique_ptr<GHashTable, HashTableUnref> item_attributes(const std::string& key) {
  // Created without destroy functions, so releasing the table leaves its texts alone. `key` must
  // outlive it.
  std::unique_ptr<GHashTable, HashTableUnref> table(g_hash_table_new(g_str_hash, g_str_equal));
  g_hash_table_insert(table.get(), const_cast<char*>("application"),
                      const_cast<char*>(kKeyringApplication.data()));
  g_hash_table_insert(table.get(), const_cast<char*>("key"), const_cast<char*>(key.c_str()));
  return table;
}

// Without `all` at most one match comes back. The flags ask neither to unlock nor to load, so an
// item may be locked and carries no secret until the caller loads it.
std::expected<ItemList, std::string> search(SecretCollection* collection, const std::string& key,
                                            bool all) {
  auto attributes = item_attributes(key);
  GError* error = nullptr;
  GList* found =
      secret_collection_search_sync(collection, nullptr, attributes.get(),
                                    all ? SECRET_SEARCH_ALL : SECRET_SEARCH_NONE, nullptr, &error);
  if (error != nullptr) {
    g_list_free_full(found, g_object_unref);
    return std::unexpected(take_message(error));
  }
  return ItemList(found);
}

// ---- Key files --------------------------------------------------------------------------------

std::optional<std::string> read_whole(const std::filesystem::path& path) {
  // A file that cannot be opened gives nullopt; an empty file gives an empty string.
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return out;
}

// "Exists" as anything, a dangling link included.
bool path_present(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::symlink_status(path, ec).type() !=
             std::filesystem::file_type::not_found &&
         !ec;
}

// The keyring holds the key as base64 text, unlike `lk.key`, which holds the raw bytes. White
// space around the text is tolerated.
std::expected<LK, std::string> lk_from_keyring_text(std::string_view text) {
  if (!is_valid_utf8(text)) return std::unexpected(std::string("LK ilegible en el llavero"));
  auto decoded = b64_decode(trim_white_space(text));
  if (!decoded) return std::unexpected(std::string("LK ilegible en el llavero"));
  // Guards the copy below: a longer value would run past the end of `lk`.
  if (decoded->size() != sizeof(LK)) return std::unexpected(std::string("LK de tamaño incorrecto"));
  LK lk;
  std::copy(decoded->begin(), decoded->end(), lk.begin());
  return lk;
}

// `fallback` says why the file stands in for the keyring, and is empty when the file is the normal
// place. The warning is logged only once a key was found, so a caller can try this before settling
// on its error.
std::optional<LocalKeyFound> from_key_file(const std::filesystem::path& folder,
                                           std::optional<KeyringFallback> fallback,
                                           const StoreLog& log) {
  std::optional<LK> lk = read_lk_key(folder);
  if (!lk) return std::nullopt;
  if (fallback) log_line(log, LogLevel::Warn, fallback->warning());
  return LocalKeyFound{*lk, std::nullopt, std::move(fallback)};
}

}  // namespace

// Only the word "off", in upper or lower case, disables the keyring. Unset, empty, "0" or "false"
// leave it enabled.
bool keyring_enabled_in(const EnvLookup& env) {
  std::optional<std::string> value = env_or_process(env)("VELLNOTE_KEYRING");
  if (!value || value->size() != 3 || !is_valid_utf8(*value)) return true;
  for (size_t i = 0; i < 3; ++i) {
    // The cast matters: `tolower` on a negative char is undefined.
    if (std::tolower(static_cast<unsigned char>((*value)[i])) != "off"[i]) return true;
  }
  return false;
}

bool keyring_enabled() { return keyring_enabled_in(process_env); }

// This is the item's "key" attribute: "ab12" gives "lk/ab12". Changing the form would leave stored
// keys unfound.
std::string lk_item_key(std::string_view item_id) {
  std::string out = "lk/";
  out += item_id;
  return out;
}

// `cause` is used for an unavailable keyring alone; the other kinds are built with an empty one.
std::string LocalKeyError::text() const {
  switch (kind) {
    case Kind::Unavailable:
      return "la llave local está en el llavero del sistema y no responde (" + cause + ")";
    case Kind::Missing:
      return "la llave local ya no está en el llavero del sistema";
    case Kind::UnreadableRef:
      return "lk.ref ilegible";
  }
  return "lk.ref ilegible";
}

// `error` appears for a failed store and a failed answer; a vanished item has no error to quote.
std::string KeyringFallback::warning() const {
  switch (reason) {
    case Reason::NotKept:
      return "el llavero del sistema no guardó la llave local (" + error +
             "); queda en lk.key, en la carpeta de la cuenta";
    case Reason::ItemMissing:
      return "la llave local ya no está en el llavero del sistema; se usa lk.key, en la carpeta "
             "de la cuenta";
    case Reason::KeyringFailed:
      return "el llavero del sistema no responde (" + error +
             "); se usa lk.key, en la carpeta de la cuenta";
  }
  return {};
}

// ---- SecretServiceBackend ---------------------------------------------------------------------

SecretServiceBackend::SecretServiceBackend(SecretServiceOptions options)
    : options_(std::move(options)) {}

// Without a name `open_workspace_store` goes straight to `lk.key`, with no keyring attempt and no
// warning.
std::optional<std::string> SecretServiceBackend::name() {
  if (!keyring_enabled_in(options_.env)) return std::nullopt;
  return std::string(kSecretServiceBackendName);
}

std::expected<std::optional<std::string>, std::string> SecretServiceBackend::get(
    std::string_view key) {
  // An error and not nullopt: a disabled keyring has not said that the item is gone, and
  // `load_local_key` reports the two differently.
  if (!keyring_enabled_in(options_.env)) return std::unexpected(std::string(kKeyringDisabled));
  return local_key_from_keyring(key, options_);
}

std::expected<void, std::string> SecretServiceBackend::set(std::string_view key,
                                                           std::string_view secret) {
  if (!keyring_enabled_in(options_.env)) return std::unexpected(std::string(kKeyringDisabled));
  // Writes go to the default collection, while `get` may also find the key with another provider.
  return secret_service_set(key, secret, kKeyringItemLabel, options_.env);
}

std::expected<bool, std::string> SecretServiceBackend::delete_item(std::string_view key) {
  // Not an error, unlike `get` and `set`: nothing was deleted, and false says so.
  if (!keyring_enabled_in(options_.env)) return false;
  return secret_service_delete(key, options_.env);
}

// ---- Secret Service ---------------------------------------------------------------------------

std::expected<std::optional<std::string>, std::string> secret_service_get(std::string_view key,
                                                                          const EnvLookup& env) {
  auto connected = connect_default(env_or_process(env));
  if (!connected) return std::unexpected(std::move(connected.error()));
  // A copy with a terminating NUL, which the attribute table needs; a string_view may not have
  // one.
  const std::string item_key(key);
  auto found = search(connected->collection.get(), item_key, false);
  if (!found) return std::unexpected(std::move(found.error()));
  // The keyring answered and holds no such item, which is a success with nothing in it.
  if (found->items == nullptr) return std::nullopt;
  // Borrowed from `found`, which must stay alive while the item is used.
  auto* item = static_cast<SecretItem*>(found->items->data);
  // An item can be locked on its own even though its collection is open.
  if (secret_item_get_locked(item)) {
    if (auto opened = unlock(connected->service.get(), item); !opened) {
      return std::unexpected(std::move(opened.error()));
    }
  }
  GError* error = nullptr;
  // The search did not load secrets, so without this step there would be no value to read.
  if (!secret_item_load_secret_sync(item, nullptr, &error)) {
    return std::unexpected(take_message(error));
  }
  std::unique_ptr<SecretValue, ValueUnref> value(secret_item_get_secret(item));
  if (!value) return std::unexpected(std::string("sin secreto"));
  gsize length = 0;
  const gchar* data = secret_value_get(value.get(), &length);
  // Copied by length while `value` still owns the bytes.
  std::string text(data, length);
  if (!is_valid_utf8(text)) return std::unexpected(std::string("utf8"));
  return text;
}

std::expected<void, std::string> secret_service_set(std::string_view key, std::string_view secret,
                                                    std::string_view label, const EnvLookup& env) {
  auto connected = connect_default(env_or_process(env));
  if (!connected) return std::unexpected(std::move(connected.error()));
  const std::string item_key(key);
  const std::string item_label = std::string(label) + ": " + item_key;
  auto attributes = item_attributes(item_key);
  // The length is passed, so `secret` needs no terminating NUL.
  std::unique_ptr<SecretValue, ValueUnref> value(
      secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain"));
  GError* error = nullptr;
  // The replace flag overwrites an item with the same attributes, so storing a key twice leaves
  // one item.
  GPtr<SecretItem> item(secret_item_create_sync(connected->collection.get(), nullptr,
                                                attributes.get(), item_label.c_str(), value.get(),
                                                SECRET_ITEM_CREATE_REPLACE, nullptr, &error));
  if (!item) return std::unexpected(take_message(error));
  return {};
}

std::expected<bool, std::string> secret_service_delete(std::string_view key, const EnvLookup& env) {
  auto connected = connect_default(env_or_process(env));
  if (!connected) return std::unexpected(std::move(connected.error()));
  // Asks for all matches, so duplicates go too. The temporary key lives until `search` returns,
  // which is as long as the attributes need it.
  auto found = search(connected->collection.get(), std::string(key), true);
  if (!found) return std::unexpected(std::move(found.error()));
  bool deleted = false;
  for (GList* node = found->items; node != nullptr; node = node->next) {
    GError* error = nullptr;
    if (!secret_item_delete_sync(static_cast<SecretItem*>(node->data), nullptr, &error)) {
      // Stops at the first failure; items deleted before it stay deleted.
      return std::unexpected(take_message(error));
    }
    deleted = true;
  }
  return deleted;
}

std::expected<std::optional<std::string>, std::string> local_key_from_keyring(
    std::string_view key, const SecretServiceOptions& options) {
  // The default collection is asked first; the other providers are probed when it has no item or
  // fails. A key found there wins over earlier failures. Otherwise a probe failure is reported
  // first, then the default's own error, and nullopt remains for the case where nobody failed and
  // nobody had the item.
  auto first = secret_service_get(key, options.env);
  if (first && *first) return first;

  SecretProbeOptions probe = options.probe;
  // An environment set in the probe options takes precedence over the general one.
  if (!probe.env) probe.env = env_or_process(options.env);
  const SecretAttributes attributes = {{"application", std::string(kKeyringApplication)},
                                       {"key", std::string(key)}};
  std::optional<std::string> failure;
  for (const std::string& provider : probe_secret_providers(probe)) {
    SecretProbeOutcome outcome =
        probe_secret_provider(provider, attributes, options.probe_limit, probe);
    switch (outcome.kind) {
      case SecretProbeOutcome::Kind::Found: {
        std::string text(outcome.secret.begin(), outcome.secret.end());
        if (!is_valid_utf8(text)) {
          failure = provider + ": utf8";
          // Leaves the switch, not the loop: an unreadable secret counts as a failure and the next
          // provider is tried.
          break;
        }
        log_line(options.log, LogLevel::Info,
                 "llave local encontrada en " + provider +
                     " (el llavero por defecto no la tenía o no respondió)");
        return text;
      }
      case SecretProbeOutcome::Kind::NotFound:
      case SecretProbeOutcome::Kind::Absent:
        break;
      case SecretProbeOutcome::Kind::Failed:
        log_line(options.log, LogLevel::Warn, "llavero " + provider + ": " + outcome.error);
        // The last failure is the one returned; earlier ones remain in the log.
        failure = provider + ": " + outcome.error;
        break;
    }
  }
  // Comes before nullopt on purpose: if the default has no item and one provider failed, the key
  // may be there, so the caller must not hear that it is gone.
  if (failure) return std::unexpected(std::move(*failure));
  if (!first) return std::unexpected(std::move(first.error()));
  return std::nullopt;
}

// ---- Key files --------------------------------------------------------------------------------

std::string lk_ref_text(std::string_view item_id, std::string_view backend_name) {
  // The first line is a comment for a person opening the file and is skipped on reading. Of the
  // other lines `lk_ref_id` reads just the id.
  std::string out = "#Vell Note: the local key (LK) is in the system keyring as \"";
  out += lk_item_key(item_id);
  out += "\"\nv=1\nid=";
  out += item_id;
  out += "\nbackend=";
  out += backend_name;
  out += '\n';
  return out;
}

// Takes the first id that is not empty, written as "id=", "id:" or "id =": "id = ab12" gives
// "ab12". Blank lines, other fields and lines starting with "#" or "!" are passed over.
std::optional<std::string> lk_ref_id(std::string_view text) {
  if (!is_valid_utf8(text)) return std::nullopt;
  size_t pos = 0;
  // `<=` is fine for `substr`, and a last line without a newline moves `pos` past the size, which
  // ends the loop.
  while (pos <= text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = trim_white_space(text.substr(pos, end - pos));
    pos = end + 1;
    if (line.empty() || line.front() == '#' || line.front() == '!') continue;
    std::string_view offered;
    if (line.starts_with("id=") || line.starts_with("id:")) {
      offered = line.substr(3);
    } else if (line.starts_with("id =")) {
      offered = line.substr(4);
    } else {
      continue;
    }
    offered = trim_white_space(offered);
    if (!offered.empty()) return std::string(offered);
  }
  return std::nullopt;
}

// An absent file and one without an id look the same here; `load_local_key` tells them apart by
// checking the path.
std::optional<std::string> read_lk_ref(const std::filesystem::path& folder) {
  std::optional<std::string> text = read_whole(folder / "lk.ref");
  if (!text) return std::nullopt;
  return lk_ref_id(*text);
}

std::optional<LK> read_lk_key(const std::filesystem::path& folder) {
  std::optional<std::string> bytes = read_whole(folder / "lk.key");
  // A file of the wrong size is treated as no key, so nothing is cut or padded.
  if (!bytes || bytes->size() != sizeof(LK)) return std::nullopt;
  LK lk;
  std::copy(bytes->begin(), bytes->end(), lk.begin());
  return lk;
}

std::expected<void, std::string> write_lk_ref(const std::filesystem::path& folder,
                                              std::string_view item_id,
                                              std::string_view backend_name) {
  return write_file_private(folder / "lk.ref", lk_ref_text(item_id, backend_name));
}

// The reference leads: with an id in `lk.ref`, `lk.key` is read only when the keyring has no item
// or fails. Nullopt means that the folder holds neither a reference nor a usable key file, which
// lets the caller consider a new key.
std::expected<std::optional<LocalKeyFound>, KeyOpenError> load_local_key(
    const std::filesystem::path& folder, KeyringBackend& backend, const StoreLog& log) {
  if (std::optional<std::string> id = read_lk_ref(folder)) {
    auto answer = backend.get(lk_item_key(*id));
    if (answer && *answer) {
      auto lk = lk_from_keyring_text(**answer);
      // An item that is there but unreadable is an error at once, without turning to `lk.key`.
      if (!lk) return std::unexpected(KeyOpenError::other(std::move(lk.error())));
      return LocalKeyFound{*lk, std::move(*id), std::nullopt};
    }
    // The keyring answered without the item. The error branch after this one covers a keyring that
    // did not answer; both try the file before giving up.
    if (answer) {
      if (auto found = from_key_file(
              folder, KeyringFallback{KeyringFallback::Reason::ItemMissing, {}}, log)) {
        return found;
      }
      return std::unexpected(KeyOpenError::of({LocalKeyError::Kind::Missing, {}}));
    }
    if (auto found = from_key_file(
            folder, KeyringFallback{KeyringFallback::Reason::KeyringFailed, answer.error()}, log)) {
      return found;
    }
    return std::unexpected(
        KeyOpenError::of({LocalKeyError::Kind::Unavailable, std::move(answer.error())}));
  }
  // A reference without an id does not stop `lk.key` from being used. With no key file it is an
  // error, since nullopt could lead the caller to create a second key beside it.
  const bool ref_present = path_present(folder / "lk.ref");
  if (auto found = from_key_file(folder, std::nullopt, log)) return found;
  if (ref_present)
    return std::unexpected(KeyOpenError::of({LocalKeyError::Kind::UnreadableRef, {}}));
  return std::nullopt;
}

std::expected<LocalKeyFound, KeyOpenError> open_workspace_store(const std::filesystem::path& folder,
                                                                KeyringBackend& backend,
                                                                const StoreLog& log) {
  auto loaded = load_local_key(folder, backend, log);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  if (*loaded) return std::move(**loaded);
  // A database without its key is never given a new one.
  if (path_present(folder / "workspace.db")) {
    return std::unexpected(KeyOpenError::of({LocalKeyError::Kind::Missing, {}}));
  }

  std::vector<uint8_t> random = random_bytes(sizeof(LK));
  // Stops the program: the key has to be complete before it is copied or stored.
  if (random.size() != sizeof(LK)) VELL_PANIC("local key");
  LK lk;
  std::copy(random.begin(), random.end(), lk.begin());

  std::optional<KeyringFallback> fallback;
  if (std::optional<std::string> name = backend.name()) {
    // A fresh id per key, so the replacing store does not overwrite another folder's item.
    const std::string item_id = new_uuid_v4();
    const std::string text = b64_encode(lk);
    const std::string item_key = lk_item_key(item_id);
    std::string failure;
    // Stored, read back and compared before anything points to it, because a keyring may accept a
    // key and not return it. `lk.ref` comes last, so a written reference names an item that was
    // seen to work.
    if (auto stored = backend.set(item_key, text); !stored) {
      failure = std::move(stored.error());
    } else if (auto back = backend.get(item_key); !back) {
      failure = std::move(back.error());
    } else if (!*back) {
      failure = "no devolvió la llave guardada";
    } else if (**back != text) {
      failure = "devolvió otra llave";
    } else {
      if (auto written = write_lk_ref(folder, item_id, *name); !written) {
        return std::unexpected(KeyOpenError::other(std::move(written.error())));
      }
      return LocalKeyFound{lk, item_id, std::nullopt};
    }
    (void)backend.delete_item(item_key);
    // The delete above is best effort and its result is ignored, since the key goes to the file in
    // either case.
    fallback = KeyringFallback{KeyringFallback::Reason::NotKept, std::move(failure)};
  }

  // Raw bytes, the form and size `read_lk_key` checks for.
  const std::string_view bytes(reinterpret_cast<const char*>(lk.data()), lk.size());
  if (auto written = write_file_private(folder / "lk.key", bytes); !written) {
    return std::unexpected(KeyOpenError::other(std::move(written.error())));
  }
  // Logged after the write, because the message says that the key is in `lk.key`.
  if (fallback) log_line(log, LogLevel::Warn, fallback->warning());
  return LocalKeyFound{lk, std::nullopt, std::move(fallback)};
}

}  // namespace vell
