// The command protocol between the page and the back end: every command name the page may
// send, the module that holds it, how it runs, the JSON arguments it reads (in reading order,
// each with its kind) and the context values it takes from the bridge.
//
// Lookup allocates and hashes nothing: the length picks a small group of names, then whole
// names are compared byte for byte.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace vell {

// How a JSON argument is read, and what an absent key and a JSON null mean for it.
enum class ArgKind : uint8_t {
  String,       // a string; absent or null refused
  OptString,    // a string; absent or null: not given
  Bool,         // true or false
  UInt,         // 0 ..= 2^64-1
  Int,          // -2^63 ..= 2^63-1
  OptInt,       // as Int; absent or null: not given
  Json,         // any value, null included; absent refused
  OptJson,      // any value but null; absent or null: not given
  Object,       // an object, keys in their order
  Strings,      // an array of strings
  Ints,         // an array of signed integers
  JsonList,     // an array, elements unchanged
  OptJsonList,  // as JsonList; absent or null: not given
  Bytes,        // an array of integers 0 ..= 255
  OptBytes,     // as Bytes; absent or null: not given
  Record,       // an object read by the record's own reader
  OptRecord,    // as Record; absent or null: not given
};

// Absent and null are "not given" for these kinds; every other kind must be present.
constexpr bool arg_kind_optional(ArgKind kind) {
  return kind == ArgKind::OptString || kind == ArgKind::OptInt || kind == ArgKind::OptJson ||
         kind == ArgKind::OptJsonList || kind == ArgKind::OptBytes || kind == ArgKind::OptRecord;
}

struct ArgSpec {
  std::string_view key;
  ArgKind kind = ArgKind::String;
  std::string_view record = {};  // Record kinds: the record's type name
};

enum class RunClass : uint8_t { Dispatcher, Sync, Task };

enum class CommandModule : uint8_t {
  Page,
  Db,
  App,
  Io,
  Files,
  Avatar,
  Pickers,
  Suggest,
  Lib,
  Sync,
  Team,
  Link,
};
inline constexpr size_t kCommandModuleCount = 12;
// "cmd_page", "cmd_db", ..., "pickers", "suggest", "lib".
std::string_view command_module_name(CommandModule module);

// Context values a body may take from the bridge; the page never sends them.
enum ContextFlag : uint8_t { kCtxSt = 1, kCtxApp = 2, kCtxWindow = 4 };

inline constexpr size_t kMaxCommandArgs = 6;

struct CommandSpec {
  std::string_view name;
  CommandModule module = CommandModule::Page;
  RunClass runs = RunClass::Task;
  uint8_t context = 0;  // ContextFlag bits
  uint8_t arg_count = 0;
  std::array<ArgSpec, kMaxCommandArgs> args{};

  std::span<const ArgSpec> arguments() const { return {args.data(), arg_count}; }
  // The body works on one account's repository: its first argument is `account`.
  bool account_scoped() const { return arg_count > 0 && args[0].key == "account"; }
};

inline constexpr size_t kCommandCount = 131;
inline constexpr size_t kMinCommandName = 4;
inline constexpr size_t kMaxCommandName = 20;

// All commands, grouped by module, each group in name order.
std::span<const CommandSpec> command_specs();
// The command of exactly that name, or null. No trimming, no case folding, no prefixes.
const CommandSpec* find_command(std::string_view name);
// Position of the command's entry in `command_specs()`.
size_t command_index(const CommandSpec& spec);

// What a command needs that this build may not have yet: the subsystem that does its work.
// Used in the answer of a command whose body is not registered.
std::string_view command_capability(const CommandSpec& spec);

}  // namespace vell
