// The dispatcher of the page's commands and the way every command runs.
//
// A call is resolved by name against the command table (desktop/command_table.hpp). Commands
// that run in the dispatcher or synchronously are decoded and answered on the calling (main)
// thread. Every other call becomes a job of the runtime: its arguments are decoded in the
// table's order (the first that does not fit refuses the call), then its body runs and the
// call is answered once.
//
// A body of an account-scoped command (`CommandRegistry::add_account`) runs under its
// account's repository lock on the blocking pool. The commands of one account wait in a line
// of their own and take the lock one after the other, so a slow command delays only the next
// commands of the same account; each account keeps at most one pool thread busy.
//
// A module supplies its bodies through a register function that fills a `CommandRegistry`:
//
//   void register_page_list_commands(CommandRegistry& registry) {
//     registry.add_account("tags", [](AccountCall& call) -> CommandResult {
//       return tag_list_to_value(repo_tags(call.repo()));
//     });
//   }
//
// A name without a body answers that its capability is not built (`command_not_built`).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "crdt/json.hpp"
#include "crdt/page_view.hpp"
#include "desktop/commands/command_table.hpp"
#include "desktop/shell/ipc.hpp"
#include "desktop/shell/state.hpp"

namespace vell {

// ---- Results --------------------------------------------------------------------------------

// A rejection value: a text for every command of this layer (a few sync commands reject with
// an object carrying a code and a message).
struct CommandError {
  JsonValue value;
  CommandError(std::string text) : value(std::move(text)) {}  // NOLINT: a text is an error
  CommandError(const char* text) : value(text) {}             // NOLINT
  explicit CommandError(JsonValue rejection) : value(std::move(rejection)) {}
};

// The answer of a body: its JSON value (null for "nothing"), or its rejection.
using CommandResult = std::expected<JsonValue, CommandError>;

inline CommandResult command_fail(std::string text) {
  return std::unexpected(CommandError(std::move(text)));
}

// ---- Refusals written by the dispatcher ----------------------------------------------------

// "invalid args `{key}` for command `{command}`: {reason}"
std::string invalid_args_text(std::string_view command, std::string_view key,
                              std::string_view reason);
// "command {command} missing required key {key}"
std::string missing_key_reason(std::string_view command, std::string_view key);
// "command {command} expected a value for key {key} but the IPC call used a bytes payload"
std::string bytes_payload_reason(std::string_view command, std::string_view key);
// "invalid type: {found}, expected {expected}"
std::string invalid_type_reason(const JsonValue& found, std::string_view expected);
// "invalid value: {found}, expected {expected}"
std::string invalid_value_reason(const JsonValue& found, std::string_view expected);
// The commands whose `?bytes` call carries their content `data` as the body, the other
// arguments in the query: add_attachment, save_voice.
bool command_takes_bytes_body(const CommandSpec& spec);
inline constexpr std::string_view kBytesBodyTooLarge = "el fichero pasa de 256 MiB";
// "unknown account {id}"
std::string unknown_account_text(std::string_view account_id);
// The answer of a command whose body this build does not have; names its capability.
std::string command_not_built(const CommandSpec& spec);

// ---- Decoded arguments ----------------------------------------------------------------------

// The arguments of one call, decoded by the kinds of its command's table entry. Reading a key
// the command does not have, or with the reader of another kind, is a programming error and
// panics; every value a reader gives was checked by `decode`. The `take_` readers move the
// value out (read each at most once).
class CommandArgs {
 public:
  CommandArgs() = default;

  // The arguments in table order. The first one that is absent, null or of the wrong kind
  // (when its kind refuses that) gives the whole refusal text; later ones are not examined.
  // A bytes payload refuses the first argument. A body that is no object reads as one without
  // keys. Keys the command does not have are ignored.
  // With `body_bytes`, the argument "data" of a bytes kind is those bytes.
  static std::expected<CommandArgs, std::string> decode(const CommandSpec& spec, JsonValue args,
                                                        bool bytes_payload = false,
                                                        const std::string* body_bytes = nullptr);
  // The call's body read as JSON, then decoded; an unreadable body refuses the first argument
  // with the reader's message (a command without arguments never reads it).
  static std::expected<CommandArgs, std::string> decode_call(const CommandSpec& spec,
                                                             const IpcCall& call);

  const CommandSpec& spec() const { return *spec_; }
  // Whether an optional argument was given (always true for required ones).
  bool given(std::string_view key) const;

  std::string_view str(std::string_view key) const;  // String
  std::string take_str(std::string_view key);
  std::optional<std::string_view> opt_str(std::string_view key) const;  // OptString
  std::optional<std::string> take_opt_str(std::string_view key);
  bool boolean(std::string_view key) const;                    // Bool
  uint64_t u64(std::string_view key) const;                    // UInt
  int64_t i64(std::string_view key) const;                     // Int
  std::optional<int64_t> opt_i64(std::string_view key) const;  // OptInt
  const JsonValue& json(std::string_view key) const;           // Json (may be null)
  JsonValue take_json(std::string_view key);
  const JsonValue* opt_json(std::string_view key) const;  // OptJson: null pointer when not given
  std::optional<JsonValue> take_opt_json(std::string_view key);
  const JsonObject& object(std::string_view key) const;  // Object
  JsonObject take_object(std::string_view key);
  std::vector<std::string_view> strings(std::string_view key) const;  // Strings
  std::vector<std::string> take_strings(std::string_view key);
  std::span<const int64_t> ints(std::string_view key) const;  // Ints
  const JsonArray& list(std::string_view key) const;          // JsonList
  JsonArray take_list(std::string_view key);
  const JsonArray* opt_list(std::string_view key) const;  // OptJsonList
  std::optional<JsonArray> take_opt_list(std::string_view key);
  std::span<const uint8_t> bytes(std::string_view key) const;  // Bytes
  std::vector<uint8_t> take_bytes(std::string_view key);
  const std::vector<uint8_t>* opt_bytes(std::string_view key) const;  // OptBytes
  const JsonObject& record(std::string_view key) const;               // Record
  const JsonValue& record_value(std::string_view key) const;          // Record, object or array
  const JsonObject* opt_record(std::string_view key) const;           // OptRecord

 private:
  struct Slot {
    bool given = false;
    uint32_t entry = 0;  // position of the key in `values_`
    int64_t i = 0;
    uint64_t u = 0;
    std::vector<int64_t> ints;
    std::vector<uint8_t> bytes;
  };
  size_t slot_of(std::string_view key, ArgKind kind) const;
  size_t opt_slot_of(std::string_view key, ArgKind kind) const;
  JsonValue& value_at(size_t slot);
  const JsonValue& value_at(size_t slot) const;

  const CommandSpec* spec_ = nullptr;
  JsonObject values_;
  std::array<Slot, kMaxCommandArgs> slots_{};
};

// ---- Bodies ---------------------------------------------------------------------------------

// What a body gets: its command, the decoded arguments and the context values.
struct CommandCall {
  const CommandSpec* spec = nullptr;
  CommandArgs args;
  SharedAppState st;  // never null for a command whose context has `st`
  AppHandle app;      // empty only in tests without a shell
  std::string window;
};

// A step to run once the repository lock is released, given the body's result and giving the
// answer (the live wake-up after opening a page, the server part of the history).
using AfterUnlock = std::move_only_function<CommandResult(CommandResult)>;

// What an account-scoped body gets: the call, the account's session and its repository, whose
// lock is held for the whole body (the building of its JSON answer included).
struct AccountCall : CommandCall {
  std::shared_ptr<AccountSession> session;
  Repo* repo_ptr = nullptr;
  std::optional<AfterUnlock> after;
  // The answer as JSON text, when the body wrote it instead of building its value.
  std::optional<std::string> written;

  Repo& repo() const { return *repo_ptr; }
  // Answers with `json`, one JSON value, as it stands: `return call.answer_text(text);`. Not
  // with `after_unlock`.
  CommandResult answer_text(std::string json) {
    written.emplace(std::move(json));
    return JsonValue();
  }
  // Runs `step` without the lock, on a pool thread of its own, after the body; the account's
  // next command does not wait for it. At most one step per call.
  void after_unlock(AfterUnlock step) { after.emplace(std::move(step)); }
};

using CommandBody = std::function<CommandResult(CommandCall&)>;
using AccountBody = std::function<CommandResult(AccountCall&)>;
// Refuses a call from its decoded arguments alone, before its account is looked up: the
// refusal text, or none to let the call go on. Runs without any lock; must not block.
using CallCheck = std::function<std::optional<std::string>(const CommandArgs&)>;

// The bodies of the commands, one per name of the table at most.
class CommandRegistry {
 public:
  CommandRegistry();

  // A body that runs without a repository lock: on the calling thread for commands that run
  // in the dispatcher or synchronously, on the blocking pool for tasks. Panics for a name
  // that is not in the table or already has a body.
  void add(std::string_view name, CommandBody body);
  // A body under the lock of the account named by the argument `account`. Panics as `add`
  // does, and for a command that is not an account-scoped task.
  void add_account(std::string_view name, AccountBody body);
  // The same, for a command that refuses some arguments before its account: `check` runs
  // first, and only a call it lets through waits in the account's line.
  void add_account(std::string_view name, CallCheck check, AccountBody body);

  bool bound(std::string_view name) const;
  // The names of the table that have no body, in table order.
  std::vector<std::string_view> unbound() const;

  struct Binding {
    CommandBody plain;
    AccountBody account;
    CallCheck check;  // account bodies only; may be empty
    bool empty() const { return !plain && !account; }
  };
  const Binding& binding(const CommandSpec& spec) const { return bindings_[command_index(spec)]; }

 private:
  Binding& slot_for(std::string_view name);
  std::vector<Binding> bindings_;
};

// The open session of the account, or "unknown account {id}". The accounts lock is held for
// the lookup only.
std::expected<std::shared_ptr<AccountSession>, std::string> session_for_account(
    const AppState& st, std::string_view account_id);

// ---- The dispatcher -------------------------------------------------------------------------

class IpcCommands final : public CommandDispatcher {
 public:
  // Jobs run on `runtime` (its workers decode, its blocking pool runs bodies); empty: the
  // state's runtime. REQUIRES: one of the two exists.
  IpcCommands(SharedAppState st, CommandRegistry registry, std::shared_ptr<Runtime> runtime = {});
  ~IpcCommands() override;
  IpcCommands(const IpcCommands&) = delete;
  IpcCommands& operator=(const IpcCommands&) = delete;

  // False for a name that is not in the table; otherwise the call is answered (now for the
  // dispatcher and synchronous commands, from its job for tasks) and true is returned.
  bool invoke(IpcCall& call, IpcReply& reply) override;

  struct Lines;  // the per-account lines of waiting commands

 private:
  void run_inline(const CommandSpec& spec, IpcCall& call, IpcReply& reply);

  SharedAppState st_;
  std::shared_ptr<const CommandRegistry> registry_;
  std::shared_ptr<Runtime> runtime_;
  std::shared_ptr<Lines> lines_;
};

// ---- The command modules --------------------------------------------------------------------

// `quit` and `ui_log`, the commands whose whole work is the dispatcher's.
void register_dispatcher_commands(CommandRegistry& registry);
// page_get, page_open, page_close, page_flush, page_edit.
void register_page_session_commands(CommandRegistry& registry);
// The page lists, mutations, creation and history: backlinks, children, favorites, ...,
// create_page, create_from_template, history, restore_version, version_preview.
void register_page_list_commands(CommandRegistry& registry);
// databases, db_schema, db_row, db_query, db_op, check_formula, formula_functions
// (desktop/commands/cmd_db.hpp).
void register_db_commands(CommandRegistry& registry);

// import_files, export_all, export_page, export_db_csv, page_markdown, paste_blocks
// (desktop/commands/cmd_import.hpp).
void register_io_commands(CommandRegistry& registry);
// app_info, accounts_view, account_add, set_active, set_settings, with the process environment
// and this build's account opening (desktop/commands/cmd_app.hpp).
void register_app_commands_of_this_build(CommandRegistry& registry);
// The start-up answers of the commands whose subsystem is missing; after every module.
void register_fallback_commands(CommandRegistry& registry);
// add_attachment, open_attachment, save_attachment_as (desktop/commands/cmd_attachments.hpp).
void register_attachment_commands(CommandRegistry& registry);
// save_bytes, save_voice, fetch_bookmark (desktop/commands/cmd_files.hpp).
void register_file_commands(CommandRegistry& registry);
// suggest_info, suggest_send (desktop/commands/cmd_suggest.hpp).
void register_suggest_commands(CommandRegistry& registry);
// avatars_view, avatar_preview, avatar_set, avatar_remove (desktop/commands/cmd_avatar.hpp).
void register_avatar_commands(CommandRegistry& registry);
// pairing_payload, with this build's services and clipboard (desktop/commands/cmd_sync.hpp).
void register_sync_commands_of_this_build(CommandRegistry& registry);
// The thirteen link commands (desktop/commands/cmd_link.hpp).
void register_link_commands(CommandRegistry& registry);

// Every module of this build. Defined here so that a program only links the modules when it
// builds the full registry.
inline CommandRegistry all_command_bodies() {
  CommandRegistry registry;
  register_dispatcher_commands(registry);
  register_page_session_commands(registry);
  register_page_list_commands(registry);
  register_io_commands(registry);
  register_db_commands(registry);
  register_app_commands_of_this_build(registry);
  register_attachment_commands(registry);
  register_file_commands(registry);
  register_suggest_commands(registry);
  register_avatar_commands(registry);
  register_sync_commands_of_this_build(registry);
  register_link_commands(registry);
  register_fallback_commands(registry);
  return registry;
}

// The dispatcher of the application, to be given to the shell as `ShellOptions::dispatcher`.
inline std::shared_ptr<CommandDispatcher> make_command_dispatcher(SharedAppState st) {
  return std::make_shared<IpcCommands>(std::move(st), all_command_bodies());
}

}  // namespace vell
