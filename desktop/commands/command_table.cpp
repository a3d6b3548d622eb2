/*
 * Builds the command table at compile time, together with an index over it, and answers lookups by
 * name and by position. The static assertions check the index and the uniqueness of names, so a
 * bad entry stops the build and nothing has to be initialised at start. A lookup goes from the
 * length of the name to a range of the index, from there to table positions, and ends in a pointer
 * to a table entry. That pointer is the identity of a command: the position is computed from its
 * address, so callers must pass entries on by reference and not copy them.
 */
#include "desktop/commands/command_table.hpp"

#include <algorithm>
#include <initializer_list>

#include "crdt/panic.hpp"

namespace vell {
namespace {

using K = ArgKind;
using M = CommandModule;
using R = RunClass;

// Leaves the record name empty, so it fits the kinds that are not Record or OptRecord.
constexpr ArgSpec A(std::string_view key, ArgKind kind) { return ArgSpec{key, kind, {}}; }
// The record name is more than a label: the argument decoder prints it in its refusal ("struct
// Crop") and compares it to decide whether an array may stand in for the object. Renaming a record
// here therefore changes what is accepted.
constexpr ArgSpec Rec(std::string_view key, ArgKind kind, std::string_view record) {
  return ArgSpec{key, kind, record};
}

// Runs only during constant evaluation of the table. The context comes in as `unsigned` because
// or-ing two flags of an unscoped enum gives an integer, not a ContextFlag; kCtxApp | kCtxSt
// arrives as 3.
constexpr CommandSpec C(std::string_view name, CommandModule module, RunClass runs,
                        unsigned context, std::initializer_list<ArgSpec> args) {
  CommandSpec spec;
  spec.name = name;
  spec.module = module;
  spec.runs = runs;
  // The flags in use add up to at most 7, so narrowing to eight bits loses nothing.
  spec.context = static_cast<uint8_t>(context);
  // Later readers trust this count, not the array: slots past it keep a default ArgSpec with an
  // empty key and must not be read as arguments.
  spec.arg_count = static_cast<uint8_t>(args.size());
  size_t i = 0;
  // The array holds kMaxCommandArgs entries and there is no check here. A seventh argument would
  // index past the end, which is not allowed in a constant expression, so the build stops; raise
  // kMaxCommandArgs first.
  for (const ArgSpec& arg : args) spec.args[i++] = arg;
  return spec;
}

// Grouped by module, each group in name order; the arguments of each in the order they are read.
constexpr std::array<CommandSpec, kCommandCount> kCommands = {{
    C("backlinks", M::Page, R::Task, kCtxSt, {A("account", K::String), A("id", K::String)}),
    C("children", M::Page, R::Task, kCtxSt, {A("account", K::String), A("parent", K::Json)}),
    C("create_from_template", M::Page, R::Task, kCtxSt,
      {A("account", K::String), A("template", K::String), A("parent", K::Json),
       A("after", K::OptString)}),
    C("create_page", M::Page, R::Task, kCtxSt,
      {A("account", K::String), A("parent", K::Json), A("title", K::String),
       A("after", K::OptString), A("icon", K::OptString), A("blocks", K::OptJsonList)}),
    C("create_tag", M::Page, R::Task, kCtxSt,
      {A("account", K::String), A("name", K::String), A("parent", K::OptString)}),
    C("delete_forever", M::Page, R::Task, kCtxSt, {A("account", K::String), A("id", K::String)}),
    C("delete_tag", M::Page, R::Task, kCtxSt, {A("account", K::String), A("id", K::String)}),
    C("delete_template", M::Page, R::Task, kCtxSt,
      {A("account", K::String), A("template", K::String)}),
    C("duplicate_page", M::Page, R::Task, kCtxSt,
      {A("account", K::String), A("id", K::String), A("withChildren", K::Bool)}),
    C("empty_trash", M::Page, R::Task, kCtxSt, {A("account", K::String)}),
    C("favorites", M::Page, R::Task, kCtxSt, {A("account", K::String)}),
    C("history", M::Page, R::Task, kCtxSt, {A("account", K::String), A("id", K::String)}),
    C("move_favorite", M::Page, R::Task, kCtxSt,
      {A("account", K::String), A("id", K::String), A("after", K::OptString)}),
    C("move_page", M::Page, R::Task, kCtxSt,
      {A("account", K::String), A("id", K::String), A("parent", K::Json),
       A("after", K::OptString)}),
    C("page_close", M::Page, R::Task, kCtxSt, {A("account", K::String), A("id", K::String)}),
    C("page_edit", M::Page, R::Task, kCtxSt,
      {A("account", K::String), A("id", K::String), A("ops", K::JsonList)}),
    C("page_flush", M::Page, R::Task, kCtxSt, {A("account", K::String), A("id", K::String)}),
    C("page_get", M::Page, R::Task, kCtxSt, {A("account", K::String), A("id", K::String)}),
    C("page_open", M::Page, R::Task, kCtxSt, {A("account", K::String), A("id", K::String)}),
    C("pages_with_tag", M::Page, R::Task, kCtxSt, {A("account", K::String), A("tag", K::String)}),
    C("path_of", M::Page, R::Task, kCtxSt, {A("account", K::String), A("id", K::String)}),
    C("peers", M::Page, R::Task, kCtxSt, {A("account", K::String), A("id", K::String)}),
    C("presence", M::Page, R::Task, kCtxSt,
      {A("account", K::String), A("id", K::String), A("selection", K::OptJson),
       A("typing", K::Bool)}),
    C("recently_updated", M::Page, R::Task, kCtxSt, {A("account", K::String), A("limit", K::UInt)}),
    C("recents", M::Page, R::Task, kCtxSt, {A("account", K::String), A("limit", K::UInt)}),
    C("reminders", M::Page, R::Task, kCtxSt, {A("account", K::String)}),
    C("rename_tag", M::Page, R::Task, kCtxSt,
      {A("account", K::String), A("id", K::String), A("name", K::String)}),
    C("restore_page", M::Page, R::Task, kCtxSt, {A("account", K::String), A("id", K::String)}),
    C("restore_version", M::Page, R::Task, kCtxSt,
      {A("account", K::String), A("id", K::String), A("local", K::Int)}),
    C("save_as_template", M::Page, R::Task, kCtxSt,
      {A("account", K::String), A("id", K::String), A("name", K::String)}),
    C("search", M::Page, R::Task, kCtxSt,
      {A("account", K::String), A("query", K::String), A("limit", K::UInt)}),
    C("set_favorite", M::Page, R::Task, kCtxSt,
      {A("account", K::String), A("id", K::String), A("favorite", K::Bool)}),
    C("set_meta", M::Page, R::Task, kCtxSt,
      {A("account", K::String), A("id", K::String), A("field", K::String), A("value", K::Json)}),
    C("set_page_tags", M::Page, R::Task, kCtxSt,
      {A("account", K::String), A("id", K::String), A("tags", K::Strings)}),
    C("set_reminder", M::Page, R::Task, kCtxSt,
      {A("account", K::String), A("id", K::String), A("at", K::OptInt)}),
    C("set_reminder_done", M::Page, R::Task, kCtxSt,
      {A("account", K::String), A("id", K::String), A("done", K::Bool)}),
    C("set_space_meta", M::Page, R::Task, kCtxSt,
      {A("account", K::String), A("space", K::String), A("name", K::String),
       A("icon", K::OptString)}),
    C("set_title", M::Page, R::Task, kCtxSt,
      {A("account", K::String), A("id", K::String), A("title", K::String)}),
    C("set_user_name", M::Page, R::Task, kCtxSt, {A("account", K::String), A("name", K::String)}),
    C("set_user_pref", M::Page, R::Task, kCtxSt,
      {A("account", K::String), A("name", K::String), A("value", K::Json)}),
    C("space_title", M::Page, R::Task, kCtxSt, {A("account", K::String), A("space", K::String)}),
    C("spaces", M::Page, R::Task, kCtxSt, {A("account", K::String)}),
    C("summary", M::Page, R::Task, kCtxSt, {A("account", K::String), A("id", K::String)}),
    C("tags", M::Page, R::Task, kCtxSt, {A("account", K::String)}),
    C("templates", M::Page, R::Task, kCtxSt, {A("account", K::String)}),
    C("trash", M::Page, R::Task, kCtxSt, {A("account", K::String)}),
    C("trash_page", M::Page, R::Task, kCtxSt, {A("account", K::String), A("id", K::String)}),
    C("user_prefs", M::Page, R::Task, kCtxSt, {A("account", K::String)}),
    // "id" is optional: a page that names itself is shown only its own checkpoints.
    C("version_preview", M::Page, R::Task, kCtxSt,
      {A("account", K::String), A("local", K::Int), A("id", K::OptString)}),
    C("check_formula", M::Db, R::Task, kCtxSt,
      {A("account", K::String), A("db", K::String), A("prop", K::OptString),
       A("source", K::String)}),
    C("databases", M::Db, R::Task, kCtxSt, {A("account", K::String)}),
    C("db_op", M::Db, R::Task, kCtxSt, {A("account", K::String), A("op", K::Json)}),
    C("db_query", M::Db, R::Task, kCtxSt, {A("account", K::String), A("query", K::Json)}),
    C("db_row", M::Db, R::Task, kCtxSt, {A("account", K::String), A("row", K::String)}),
    C("db_schema", M::Db, R::Task, kCtxSt, {A("account", K::String), A("db", K::String)}),
    C("formula_functions", M::Db, R::Sync, 0, {}),
    C("account_add", M::App, R::Task, kCtxSt, {}),
    C("account_remove", M::App, R::Task, kCtxSt, {A("account", K::String), A("revoke", K::Bool)}),
    C("accounts_view", M::App, R::Task, kCtxSt, {}),
    C("app_info", M::App, R::Task, kCtxSt, {}),
    C("app_ready", M::App, R::Dispatcher, kCtxApp | kCtxSt, {}),
    C("inspect_code", M::App, R::Sync, 0, {A("text", K::String)}),
    C("last_crash", M::App, R::Sync, kCtxSt, {}),
    C("memory_usage", M::App, R::Sync, 0, {}),
    C("open_data_folder", M::App, R::Dispatcher, kCtxApp | kCtxSt, {}),
    C("open_link", M::App, R::Sync, kCtxApp, {A("url", K::String)}),
    C("quit", M::App, R::Dispatcher, kCtxApp, {}),
    C("set_active", M::App, R::Task, kCtxSt, {A("account", K::String)}),
    C("set_settings", M::App, R::Task, kCtxSt, {A("patch", K::Object)}),
    C("ui_log", M::App, R::Dispatcher, 0, {A("level", K::String), A("message", K::String)}),
    C("update_check", M::App, R::Task, kCtxSt, {A("lang", K::String)}),
    C("update_install", M::App, R::Task, kCtxApp | kCtxSt, {}),
    C("update_state", M::App, R::Sync, kCtxSt, {}),
    C("add_attachment", M::Io, R::Task, kCtxSt,
      {A("account", K::String), A("page", K::String), A("path", K::OptString),
       A("data", K::OptBytes), A("name", K::OptString), A("mime", K::OptString)}),
    C("export_all", M::Io, R::Task, kCtxSt, {A("account", K::String), A("dest", K::String)}),
    C("export_db_csv", M::Io, R::Task, kCtxSt,
      {A("account", K::String), A("db", K::String), A("dest", K::String)}),
    C("export_page", M::Io, R::Task, kCtxSt,
      {A("account", K::String), A("id", K::String), A("dest", K::String),
       A("withChildren", K::Bool)}),
    C("import_files", M::Io, R::Task, kCtxSt,
      {A("account", K::String), A("paths", K::Strings), A("parent", K::OptJson)}),
    C("open_attachment", M::Io, R::Task, kCtxApp | kCtxSt,
      {A("account", K::String), A("page", K::String), A("att", K::String)}),
    C("page_markdown", M::Io, R::Task, kCtxSt, {A("account", K::String), A("id", K::String)}),
    C("paste_blocks", M::Io, R::Task, 0, {A("html", K::OptString), A("text", K::String)}),
    C("save_attachment_as", M::Io, R::Task, kCtxSt,
      {A("account", K::String), A("page", K::String), A("att", K::String), A("dest", K::String)}),
    C("fetch_bookmark", M::Files, R::Task, kCtxSt, {A("url", K::String)}),
    C("save_bytes", M::Files, R::Task, 0, {A("path", K::String), A("data", K::Bytes)}),
    C("save_voice", M::Files, R::Task, kCtxSt,
      {A("account", K::String), A("page", K::String), A("data", K::Bytes), A("mime", K::String),
       A("name", K::String)}),
    C("avatar_preview", M::Avatar, R::Task, 0, {A("path", K::String)}),
    C("avatar_remove", M::Avatar, R::Task, kCtxSt, {A("account", K::String)}),
    C("avatar_set", M::Avatar, R::Task, kCtxSt,
      {A("account", K::String), A("path", K::String), Rec("crop", K::OptRecord, "Crop")}),
    C("avatars_view", M::Avatar, R::Task, kCtxSt, {}),
    C("pick_paths", M::Pickers, R::Task, kCtxWindow, {Rec("req", K::Record, "PickReq")}),
    C("suggest_info", M::Suggest, R::Dispatcher, kCtxApp, {}),
    C("suggest_send", M::Suggest, R::Task, kCtxApp, {Rec("req", K::Record, "SuggestReq")}),
    C("keyring_retry", M::Lib, R::Task, kCtxApp, {}),
    C("capabilities", M::Sync, R::Task, kCtxSt, {A("account", K::String)}),
    C("change_phrase", M::Sync, R::Task, kCtxSt, {A("account", K::String)}),
    C("check_phrase", M::Sync, R::Task, kCtxSt, {A("account", K::String), A("phrase", K::String)}),
    C("check_server", M::Sync, R::Task, kCtxSt, {A("url", K::String)}),
    C("create_account", M::Sync, R::Task, kCtxApp | kCtxSt,
      {A("account", K::String), A("text", K::String), A("name", K::OptString)}),
    C("devices", M::Sync, R::Task, kCtxSt, {A("account", K::String)}),
    C("fetch_attachment", M::Sync, R::Task, kCtxSt,
      {A("account", K::String), A("page", K::String), A("att", K::String)}),
    C("join_invite", M::Sync, R::Task, kCtxApp | kCtxSt,
      {A("account", K::String), A("text", K::String), A("name", K::OptString),
       A("profile", K::OptString)}),
    C("leave", M::Sync, R::Task, kCtxSt, {A("account", K::String), A("revoke", K::Bool)}),
    C("pair", M::Sync, R::Task, kCtxApp | kCtxSt,
      {A("account", K::String), A("text", K::String), A("phrase", K::OptString),
       A("name", K::OptString)}),
    C("pairing_payload", M::Sync, R::Task, kCtxSt, {A("account", K::String)}),
    C("qr_svg", M::Sync, R::Task, 0, {A("text", K::String)}),
    C("rename_device", M::Sync, R::Task, kCtxSt, {A("account", K::String), A("name", K::String)}),
    C("revoke_device", M::Sync, R::Task, kCtxSt, {A("account", K::String), A("device", K::String)}),
    C("sync_now", M::Sync, R::Task, kCtxSt, {A("account", K::String)}),
    C("sync_status", M::Sync, R::Task, kCtxSt, {A("account", K::String)}),
    C("directory_state", M::Team, R::Task, kCtxSt, {A("account", K::String)}),
    C("inbox", M::Team, R::Task, kCtxSt, {A("account", K::String)}),
    C("inbox_read", M::Team, R::Task, kCtxSt,
      {A("account", K::String), A("ids", K::Ints), A("remove", K::Bool)}),
    C("invites", M::Team, R::Task, kCtxSt, {A("account", K::String), A("space", K::String)}),
    C("members", M::Team, R::Task, kCtxSt, {A("account", K::String), A("space", K::String)}),
    C("page_shares", M::Team, R::Task, kCtxSt, {A("account", K::String), A("page", K::String)}),
    C("person", M::Team, R::Task, kCtxSt, {A("account", K::String), A("user", K::String)}),
    C("shared_with_me", M::Team, R::Task, kCtxSt, {A("account", K::String)}),
    C("team_op", M::Team, R::Task, kCtxSt, {A("account", K::String), A("op", K::Json)}),
    C("dock_seen", M::Link, R::Task, kCtxSt,
      {A("account", K::String), A("id", K::String), A("on", K::Bool)}),
    C("link_accept", M::Link, R::Task, kCtxSt,
      {A("account", K::String), A("id", K::String), A("parent", K::Json), A("title", K::String)}),
    C("link_apps", M::Link, R::Task, 0, {}),
    C("link_dismiss", M::Link, R::Task, 0, {A("id", K::String)}),
    C("link_launch", M::Link, R::Task, 0, {A("app", K::String)}),
    C("link_open_back", M::Link, R::Task, kCtxSt | kCtxApp, {A("link", K::String)}),
    C("link_page_out", M::Link, R::Task, kCtxSt, {A("account", K::String), A("id", K::String)}),
    C("link_pending", M::Link, R::Task, 0, {}),
    C("link_send", M::Link, R::Task, 0,
      {A("app", K::String), A("action", K::String), A("payload", K::Json)}),
    C("link_unread", M::Link, R::Task, 0, {}),
    C("set_dock", M::Link, R::Task, kCtxSt,
      {A("account", K::String), A("id", K::String), A("on", K::Bool)}),
    C("sticky_info", M::Link, R::Task, kCtxSt, {A("account", K::String)}),
    C("sticky_set_color", M::Link, R::Task, kCtxSt,
      {A("account", K::String), A("id", K::String), A("color", K::String)}),
}};

// Command positions grouped by name length: the names of length n are at
// by_length[start[n] .. start[n + 1]).
struct LengthIndex {
  // Holds positions in kCommands, not names. The highest is 130, so a byte is enough; a table of
  // more than 256 entries would need a wider type, because the casts that fill this array would
  // wrap silently.
  std::array<uint8_t, kCommandCount> by_length{};
  // One slot for each length from 0 to kMaxCommandName and one more for the end mark, since the
  // range of the longest names reads start[n + 1]. With a maximum of 20 that makes 22 slots, the
  // last being start[21].
  std::array<uint8_t, kMaxCommandName + 2> start{};
};

// A counting pass for each length: note where the group starts, then append the positions of all
// names of that length. Groups keep table order inside. The three names of four bytes are `tags`,
// `quit` and `pair`, so by_length begins 43, 66, 102, with start[4] = 0 and start[5] = 3.
constexpr LengthIndex make_length_index() {
  LengthIndex index;
  size_t next = 0;
  for (size_t len = 0; len <= kMaxCommandName; ++len) {
    // Written even when no name has this length. The group is then empty because its start equals
    // the next one: no name has 19 bytes, so start[19] and start[20] are both 130.
    index.start[len] = static_cast<uint8_t>(next);
    for (size_t i = 0; i < kCommands.size(); ++i) {
      if (kCommands[i].name.size() == len) index.by_length[next++] = static_cast<uint8_t>(i);
    }
  }
  // Closes the last group. `create_from_template` is the one name of 20 bytes, so start[20] is 130
  // and this mark is 131.
  index.start[kMaxCommandName + 1] = static_cast<uint8_t>(next);
  return index;
}

// Being constexpr, the index is ready before any code runs, so a lookup made during static
// initialisation elsewhere sees it complete.
constexpr LengthIndex kLengthIndex = make_length_index();
// The loop above never picks a name longer than kMaxCommandName, so such a name would leave the
// end mark short of the table size and fail here instead of becoming a command that no lookup can
// find.
static_assert(kLengthIndex.start[kMaxCommandName + 1] == kCommandCount,
              "every command name is 4 to 20 bytes long");

// Compares each pair once, 131 * 130 / 2 = 8515 comparisons, all at compile time.
constexpr bool names_unique() {
  for (size_t i = 0; i < kCommands.size(); ++i) {
    for (size_t j = i + 1; j < kCommands.size(); ++j) {
      if (kCommands[i].name == kCommands[j].name) return false;
    }
  }
  return true;
}
// find_command returns the first match in a group, so a second entry of the same name could never
// be reached, and its slot in the registry would stay without a body.
static_assert(names_unique());

}  // namespace

// The names cannot be derived by putting "cmd_" before the enumerator: `pickers`, `suggest` and
// `lib` go without the prefix. The switch has no default label, so a compiler that warns about
// unhandled enumerators can point at a newly added module.
std::string_view command_module_name(CommandModule module) {
  switch (module) {
    case CommandModule::Page:
      return "cmd_page";
    case CommandModule::Db:
      return "cmd_db";
    case CommandModule::App:
      return "cmd_app";
    case CommandModule::Io:
      return "cmd_io";
    case CommandModule::Files:
      return "cmd_files";
    case CommandModule::Avatar:
      return "cmd_avatar";
    case CommandModule::Pickers:
      return "pickers";
    case CommandModule::Suggest:
      return "suggest";
    case CommandModule::Lib:
      return "lib";
    case CommandModule::Sync:
      return "cmd_sync";
    case CommandModule::Team:
      return "cmd_team";
    case CommandModule::Link:
      return "cmd_link";
  }
  // Reached only by a value that is none of the enumerators, such as one made by a cast.
  VELL_PANIC("unknown command module");
}

// The span views a constant with static storage, so it and pointers taken from it stay valid for
// the whole run.
std::span<const CommandSpec> command_specs() { return kCommands; }

// Takes any text, since the name comes from the page. Looking up `trash` reads start[5] = 3 and
// start[6] = 8 and compares at most five names: `peers` fails, `trash` matches second.
const CommandSpec* find_command(std::string_view name) {
  // This is also the bounds check for the two reads below: a name of 21 bytes would otherwise read
  // start[22], one past the end of the array.
  if (name.size() < kMinCommandName || name.size() > kMaxCommandName) return nullptr;
  const size_t begin = kLengthIndex.start[name.size()];
  const size_t end = kLengthIndex.start[name.size() + 1];
  for (size_t i = begin; i < end; ++i) {
    // Two steps: the index yields a table position, and the position yields the entry.
    const CommandSpec& spec = kCommands[kLengthIndex.by_length[i]];
    // Returns the address of the table entry itself, not of a copy, which is what command_index
    // needs.
    if (spec.name == name) return &spec;
  }
  return nullptr;
}

// Inverse of indexing command_specs(): for the entry of `create_page` it gives 3. The command
// registry uses this number to choose the slot of a command's body, so reordering the table is
// harmless as long as the numbers are not stored beyond the run.
size_t command_index(const CommandSpec& spec) {
  const CommandSpec* first = kCommands.data();
  // A copied CommandSpec has equal fields but another address, so it is a programming error and
  // not a lookup that fails.
  if (&spec < first || &spec >= first + kCommands.size()) {
    VELL_PANIC("a command spec outside the command table");
  }
  // The subtraction counts entries, not bytes, and cannot be negative after the check above.
  return static_cast<size_t>(&spec - first);
}

// The text is set into a longer sentence, as in "presence is not available: live presence not
// built yet", so each one has to read as a noun phrase without a capital or a full stop.
std::string_view command_capability(const CommandSpec& spec) {
  switch (spec.module) {
    case CommandModule::Page:
      // Exceptions by name come before the text of the module. They are plain string comparisons,
      // so a renamed command falls back to the general text without any error from the compiler.
      if (spec.name == "presence" || spec.name == "peers") return "live presence";
      return "page commands";
    case CommandModule::Db:
      // `formula_functions` takes no account and runs inline, unlike the rest of its module, yet
      // it shares this text with `check_formula`.
      if (spec.name == "check_formula" || spec.name == "formula_functions") return "formulas";
      return "databases";
    case CommandModule::App:
      return "application and account commands";
    case CommandModule::Io:
      return "import and export";
    case CommandModule::Files:
      return "files and voice notes";
    case CommandModule::Avatar:
      return "profile photos";
    case CommandModule::Pickers:
      return "file pickers";
    case CommandModule::Suggest:
      return "suggestions";
    case CommandModule::Lib:
      return "keyring retry";
    case CommandModule::Sync:
      return "sync";
    case CommandModule::Team:
      return "teams";
    case CommandModule::Link:
      return "inter-app link";
  }
  VELL_PANIC("unknown command module");
}

}  // namespace vell
