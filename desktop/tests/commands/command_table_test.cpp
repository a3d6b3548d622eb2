/*
 * Pins the static command table against hand-written expectations, so adding, renaming or
 * reclassifying a command has to be repeated here. The tests walk command_specs() or look up
 * single names with find_command(), then compare a spec's module, run class, context bits and
 * argument list with literals. Two tests also fill a CommandRegistry and check which table entries
 * still lack a body. The table is shared but const and each registry is local to its test, so the
 * tests do not depend on their order.
 */
#include "desktop/commands/command_table.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "desktop/commands/commands.hpp"

namespace vell {
namespace {

// A new command moves several totals at once: the table size, one name length, one module and one
// run class. Each of the three breakdowns adds up to the same 131, for example 5 + 6 + 120 for the
// run classes.
TEST(CommandTableTest, HoldsTheCommandsWithTheirCountsByLengthModuleAndWayOfRunning) {
  std::span<const CommandSpec> specs = command_specs();
  ASSERT_EQ(specs.size(), 131u);

  std::map<size_t, int> by_length;
  std::map<std::string_view, int> by_module;
  std::map<RunClass, int> by_class;
  for (const CommandSpec& spec : specs) {
    ++by_length[spec.name.size()];
    ++by_module[command_module_name(spec.module)];
    ++by_class[spec.runs];
  }
  // Comparing whole maps also fails on a length that is not listed. That keeps 19 free of
  // commands, which the lookup test below relies on for its 19-byte name.
  const std::map<size_t, int> lengths = {{4, 3},   {5, 5},   {6, 6},   {7, 8},   {8, 8},   {9, 15},
                                         {10, 15}, {11, 12}, {12, 18}, {13, 14}, {14, 12}, {15, 6},
                                         {16, 5},  {17, 2},  {18, 1},  {20, 1}};
  EXPECT_EQ(by_length, lengths);
  const std::map<std::string_view, int> modules = {
      {"cmd_page", 49}, {"cmd_app", 17}, {"cmd_sync", 16}, {"cmd_link", 13},
      {"cmd_io", 9},    {"cmd_team", 9}, {"cmd_db", 7},    {"cmd_avatar", 4},
      {"cmd_files", 3}, {"suggest", 2},  {"pickers", 1},   {"lib", 1}};
  EXPECT_EQ(by_module, modules);
  EXPECT_EQ(by_class[RunClass::Dispatcher], 5);
  EXPECT_EQ(by_class[RunClass::Sync], 6);
  EXPECT_EQ(by_class[RunClass::Task], 120);
}

// The sets name the 5 and 6 commands that the test above only counts, so swapping two commands
// between run classes fails here even though the totals stay the same.
TEST(CommandTableTest, TheCommandsThatAreNotTasksAreTheElevenNamed) {
  std::set<std::string_view> in_dispatcher, sync;
  for (const CommandSpec& spec : command_specs()) {
    if (spec.runs == RunClass::Dispatcher) in_dispatcher.insert(spec.name);
    if (spec.runs == RunClass::Sync) sync.insert(spec.name);
  }
  EXPECT_EQ(in_dispatcher, (std::set<std::string_view>{"quit", "ui_log", "app_ready",
                                                       "suggest_info", "open_data_folder"}));
  EXPECT_EQ(sync, (std::set<std::string_view>{"last_crash", "update_state", "memory_usage",
                                              "open_link", "inspect_code", "formula_functions"}));
}

TEST(CommandTableTest, EveryNameResolvesToItselfAndNothingElseResolves) {
  for (const CommandSpec& spec : command_specs()) {
    // The result must be the address of the table entry itself, not of an equal copy. ASSERT stops
    // before a null result would be dereferenced on the next line.
    const CommandSpec* found = find_command(spec.name);
    ASSERT_EQ(found, &spec) << spec.name;
    // The index is the entry's distance from the start of the table, so the third spec must give
    // 2.
    EXPECT_EQ(command_index(*found), static_cast<size_t>(&spec - command_specs().data()));
    std::string upper(spec.name);
    // Plain ASCII arithmetic, which presumes that a command name starts with a lower-case letter:
    // 'q' - 'a' + 'A' gives 'Q', so "quit" becomes "Quit".
    upper[0] = static_cast<char>(upper[0] - 'a' + 'A');
    EXPECT_EQ(find_command(upper), nullptr) << upper;
    EXPECT_EQ(find_command(std::string(spec.name) + " "), nullptr);
    // Dropping the last byte must not give another command. This also forbids adding a name that
    // is an existing one plus a single character, because the shorter name would then resolve.
    EXPECT_EQ(find_command(spec.name.substr(0, spec.name.size() - 1)), nullptr) << spec.name;
  }
  EXPECT_EQ(find_command(""), nullptr);
  EXPECT_EQ(find_command("abcdefghijklmnopqrs"), nullptr);  // 19 bytes
  // The explicit length 5 keeps the trailing NUL in the view. A lookup that stopped at the NUL
  // would see "quit" and wrongly match.
  EXPECT_EQ(find_command(std::string_view("quit\0", 5)), nullptr);
}

// The kinds that decide what an absent key and a null mean, for the commands where they
// matter.
TEST(CommandTableTest, ArgumentsCarryTheirKindsInReadingOrder) {
  // The pairs stand in the order in which the arguments are decoded. That order is visible to
  // callers, since only the first wrong argument is reported.
  struct Case {
    std::string_view command;
    std::vector<std::pair<std::string_view, ArgKind>> args;
  } cases[] = {
      {"children", {{"account", ArgKind::String}, {"parent", ArgKind::Json}}},
      {"create_page",
       {{"account", ArgKind::String},
        {"parent", ArgKind::Json},
        {"title", ArgKind::String},
        {"after", ArgKind::OptString},
        {"icon", ArgKind::OptString},
        {"blocks", ArgKind::OptJsonList}}},
      {"create_from_template",
       {{"account", ArgKind::String},
        {"template", ArgKind::String},
        {"parent", ArgKind::Json},
        {"after", ArgKind::OptString}}},
      {"move_page",
       {{"account", ArgKind::String},
        {"id", ArgKind::String},
        {"parent", ArgKind::Json},
        {"after", ArgKind::OptString}}},
      {"link_accept",
       {{"account", ArgKind::String},
        {"id", ArgKind::String},
        {"parent", ArgKind::Json},
        {"title", ArgKind::String}}},
      {"import_files",
       {{"account", ArgKind::String}, {"paths", ArgKind::Strings}, {"parent", ArgKind::OptJson}}},
      {"presence",
       {{"account", ArgKind::String},
        {"id", ArgKind::String},
        {"selection", ArgKind::OptJson},
        {"typing", ArgKind::Bool}}},
      {"recently_updated", {{"account", ArgKind::String}, {"limit", ArgKind::UInt}}},
      {"recents", {{"account", ArgKind::String}, {"limit", ArgKind::UInt}}},
      {"search",
       {{"account", ArgKind::String}, {"query", ArgKind::String}, {"limit", ArgKind::UInt}}},
      {"restore_version",
       {{"account", ArgKind::String}, {"id", ArgKind::String}, {"local", ArgKind::Int}}},
      {"version_preview",
       {{"account", ArgKind::String}, {"local", ArgKind::Int}, {"id", ArgKind::OptString}}},
      {"save_bytes", {{"path", ArgKind::String}, {"data", ArgKind::Bytes}}},
      {"save_voice",
       {{"account", ArgKind::String},
        {"page", ArgKind::String},
        {"data", ArgKind::Bytes},
        {"mime", ArgKind::String},
        {"name", ArgKind::String}}},
      {"add_attachment",
       {{"account", ArgKind::String},
        {"page", ArgKind::String},
        {"path", ArgKind::OptString},
        {"data", ArgKind::OptBytes},
        {"name", ArgKind::OptString},
        {"mime", ArgKind::OptString}}},
      {"set_reminder",
       {{"account", ArgKind::String}, {"id", ArgKind::String}, {"at", ArgKind::OptInt}}},
      {"inbox_read",
       {{"account", ArgKind::String}, {"ids", ArgKind::Ints}, {"remove", ArgKind::Bool}}},
      {"set_settings", {{"patch", ArgKind::Object}}},
      {"page_edit",
       {{"account", ArgKind::String}, {"id", ArgKind::String}, {"ops", ArgKind::JsonList}}},
      {"pick_paths", {{"req", ArgKind::Record}}},
      {"suggest_send", {{"req", ArgKind::Record}}},
      {"avatar_set",
       {{"account", ArgKind::String}, {"path", ArgKind::String}, {"crop", ArgKind::OptRecord}}},
      {"paste_blocks", {{"html", ArgKind::OptString}, {"text", ArgKind::String}}},
      {"ui_log", {{"level", ArgKind::String}, {"message", ArgKind::String}}},
      {"link_send",
       {{"app", ArgKind::String}, {"action", ArgKind::String}, {"payload", ArgKind::Json}}},
  };
  for (const Case& c : cases) {
    const CommandSpec* spec = find_command(c.command);
    ASSERT_NE(spec, nullptr) << c.command;
    // Checked before the loop, and fatal, so that the index stays within both lists. It also
    // catches an argument added to the table but not here.
    ASSERT_EQ(spec->arg_count, c.args.size()) << c.command;
    for (size_t i = 0; i < c.args.size(); ++i) {
      EXPECT_EQ(spec->args[i].key, c.args[i].first) << c.command;
      EXPECT_EQ(spec->args[i].kind, c.args[i].second) << c.command << " " << c.args[i].first;
    }
  }
}

// With no arguments to read, a command accepts any body, even text that is not JSON. Giving one of
// these an argument would make such calls fail.
TEST(CommandTableTest, CommandsWithoutArgumentsReadNone) {
  for (std::string_view name :
       {"quit", "app_ready", "suggest_info", "open_data_folder", "keyring_retry", "update_install",
        "account_add", "accounts_view", "app_info", "avatars_view", "link_pending", "link_unread",
        "link_apps", "last_crash", "memory_usage", "update_state", "formula_functions"}) {
    const CommandSpec* spec = find_command(name);
    ASSERT_NE(spec, nullptr) << name;
    EXPECT_EQ(spec->arg_count, 0) << name;
  }
  // Taking no arguments does not make a command an inline one: these three still run as tasks,
  // unlike "quit" or "last_crash" in the same list.
  for (std::string_view task : {"link_pending", "link_unread", "link_apps"}) {
    EXPECT_EQ(find_command(task)->runs, RunClass::Task) << task;
  }
}

TEST(CommandTableTest, PageAndDatabaseCommandsAreAccountScopedTasksWithTheSharedState) {
  for (const CommandSpec& spec : command_specs()) {
    if (spec.module != CommandModule::Page && spec.module != CommandModule::Db) continue;
    // The one exception among the two modules: it takes no arguments, so it has no account to be
    // scoped to, and its run class is Sync.
    if (spec.name == "formula_functions") continue;
    EXPECT_TRUE(spec.account_scoped()) << spec.name;
    EXPECT_EQ(spec.runs, RunClass::Task) << spec.name;
    EXPECT_EQ(spec.context, kCtxSt) << spec.name;
  }
  // The context is a set of bits, compared exactly. An extra bit fails as well as a missing one,
  // and 0 means that the body asks for nothing beyond its arguments.
  EXPECT_EQ(find_command("pick_paths")->context, kCtxWindow);
  EXPECT_EQ(find_command("open_attachment")->context, kCtxApp | kCtxSt);
  EXPECT_EQ(find_command("link_open_back")->context, kCtxApp | kCtxSt);
  EXPECT_EQ(find_command("paste_blocks")->context, 0);
}

// Two of the 131 commands get a body here, which leaves 129. The other three dispatcher-run
// commands have to be bound by other registration calls.
TEST(CommandTableTest, TheDispatchersOwnBodiesCoverQuitAndUiLogOnly) {
  CommandRegistry registry;
  register_dispatcher_commands(registry);
  EXPECT_TRUE(registry.bound("quit"));
  EXPECT_TRUE(registry.bound("ui_log"));
  EXPECT_EQ(registry.unbound().size(), 129u);
}

// Until a body is registered, this text is what the caller receives, so a command without a
// capability would give a message that breaks off after the colon.
TEST(CommandTableTest, EveryCommandNamesACapabilityForItsMissingBody) {
  for (const CommandSpec& spec : command_specs()) {
    std::string text = command_not_built(spec);
    EXPECT_TRUE(text.starts_with(std::string(spec.name) + " is not available: ")) << text;
    EXPECT_FALSE(command_capability(spec).empty()) << spec.name;
  }
  EXPECT_EQ(command_not_built(*find_command("presence")),
            "presence is not available: live presence not built yet");
  EXPECT_EQ(command_not_built(*find_command("sync_now")),
            "sync_now is not available: sync not built yet");
}

}  // namespace
}  // namespace vell

namespace vell {
namespace {

// When a module gains or loses a body, both the list of unbound page commands and the subtraction
// below have to follow. The page part is 49 - 2 = 47.
TEST(CommandTableTest, TheBuildsModulesGiveEveryPageCommandButPresenceABody) {
  CommandRegistry registry = all_command_bodies();
  std::vector<std::string_view> page_unbound;
  size_t unbound = 0;
  for (const CommandSpec& spec : command_specs()) {
    if (registry.bound(spec.name)) continue;
    ++unbound;
    if (spec.module == CommandModule::Page) page_unbound.push_back(spec.name);
  }
  // A vector, not a set: the names are collected while walking the table, so "peers" has to stand
  // before "presence" there.
  EXPECT_EQ(page_unbound, (std::vector<std::string_view>{"peers", "presence"}));
  // 49 page commands less presence and peers, quit and ui_log, the five application commands
  // of the start, the four start-up answers of missing subsystems, the thirteen link commands,
  // the six attachment and
  // file commands, and account_remove, memory_usage, inspect_code, open_link,
  // open_data_folder and pick_paths, the seven database commands and the five import and export
  // commands, and the CSV export; the two suggestion commands; update_check and update_install;
  // the three avatar commands beside avatars_view; pairing_payload; sync_status; the twelve
  // other sync and account commands but join_invite.
  EXPECT_EQ(unbound,
            kCommandCount - 47 - 2 - 5 - 4 - 13 - 6 - 6 - 7 - 5 - 1 - 2 - 2 - 3 - 1 - 1 - 12);
  // A total alone could hide one body lost and another gained, so some commands are also checked
  // by name.
  for (std::string_view name :
       {"app_info", "accounts_view", "account_add", "set_active", "set_settings", "avatars_view",
        "update_state", "link_apps", "link_unread", "link_pending", "sticky_info", "inbox",
        "sync_now"}) {
    EXPECT_TRUE(registry.bound(name)) << name;
  }
}

}  // namespace
}  // namespace vell
