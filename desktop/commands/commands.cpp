/*
 * Turns a call from the page into typed arguments, finds the body registered for the command, runs
 * it and answers the reply. Dispatcher and Sync commands run on the calling thread; Task commands
 * go to the blocking pool and are decoded there. A body bound to an account then waits in a line
 * for its repository and runs with the repository locked, so commands of one account run one after
 * another while accounts do not hold each other up. All bodies must be registered before the
 * dispatcher is built, because it keeps the registry as a constant shared with its jobs. Bad input
 * from the page ends in a rejected reply, whereas a mismatch between a body and the command table
 * panics.
 */
#include "desktop/commands/commands.hpp"

#include <deque>
#include <exception>
#include <limits>
#include <mutex>
#include <unordered_map>

#include "crdt/panic.hpp"
#include "engine/base/fmt.hpp"
#include "engine/base/log.hpp"
#include "engine/repo/repo.hpp"

namespace vell {

// ---- Refusal texts --------------------------------------------------------------------------

std::string invalid_args_text(std::string_view command, std::string_view key,
                              std::string_view reason) {
  // The command comes first in the parameters but second in the text. A missing id gives: invalid
  // args `id` for command `page_get`: command page_get missing required key id.
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

// Only the reason part; the decoder wraps it with invalid_args_text, which is why the key appears
// twice in the final message.
std::string missing_key_reason(std::string_view command, std::string_view key) {
  return fmt::format("command {} missing required key {}", command, key);
}

std::string bytes_payload_reason(std::string_view command, std::string_view key) {
  return fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                     command, key);
}

// For a value of the wrong JSON type, such as a string where a number is expected. A number that
// is out of range uses invalid_value_reason instead.
std::string invalid_type_reason(const JsonValue& found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", json_unexpected_text(found), expected);
}

std::string invalid_value_reason(const JsonValue& found, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", json_unexpected_text(found), expected);
}

std::string unknown_account_text(std::string_view account_id) {
  return fmt::format("unknown account {}", account_id);
}

// Used for a command that the table knows but the registry has no body for. A name that is not in
// the table never gets this far.
std::string command_not_built(const CommandSpec& spec) {
  return fmt::format("{} is not available: {} not built yet", spec.name, command_capability(spec));
}

namespace {

std::string state_missing_text(std::string_view command) {
  return fmt::format("state `st` is not registered for command `{}`", command);
}

// ---- Readers of one argument value ----------------------------------------------------------

// Empty on success, else the reason.
using Reason = std::optional<std::string>;

// Kind Int is refused as a bad value, not a bad type, so a non-negative number has to arrive as
// UInt to be accepted.
Reason read_u64(const JsonValue& v, uint64_t& out) {
  if (v.kind() == JsonKind::UInt) {
    out = v.raw_uint();
    return std::nullopt;
  }
  if (v.kind() == JsonKind::Int) return invalid_value_reason(v, "u64");
  return invalid_type_reason(v, "u64");
}

// Both integer kinds are accepted, since a positive number may be stored as UInt.
Reason read_i64(const JsonValue& v, int64_t& out) {
  if (v.kind() == JsonKind::Int) {
    out = v.raw_int();
    return std::nullopt;
  }
  if (v.kind() == JsonKind::UInt) {
    // Compared as unsigned, before the cast. 9223372036854775807 passes; 9223372036854775808 is
    // refused instead of turning negative.
    if (v.raw_uint() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return invalid_value_reason(v, "i64");
    }
    out = static_cast<int64_t>(v.raw_uint());
    return std::nullopt;
  }
  return invalid_type_reason(v, "i64");
}

Reason read_u8(const JsonValue& v, uint8_t& out) {
  if (v.kind() == JsonKind::UInt) {
    // 255 passes and 256 is refused; without the check the cast would turn 256 into 0.
    if (v.raw_uint() > 255) return invalid_value_reason(v, "u8");
    out = static_cast<uint8_t>(v.raw_uint());
    return std::nullopt;
  }
  if (v.kind() == JsonKind::Int) return invalid_value_reason(v, "u8");
  return invalid_type_reason(v, "u8");
}

}  // namespace

// These are the commands in the table with a `data` argument of kind Bytes or OptBytes. A new
// command of that sort must be added here too, or a call with a raw body is refused before its
// content is looked at.
bool command_takes_bytes_body(const CommandSpec& spec) {
  return spec.name == "add_attachment" || spec.name == "save_voice" || spec.name == "save_bytes";
}

// ---- Decoding -------------------------------------------------------------------------------

std::expected<CommandArgs, std::string> CommandArgs::decode(const CommandSpec& spec, JsonValue args,
                                                            bool bytes_payload,
                                                            const std::string* body_bytes) {
  // Checks every argument against the table once, so that the readers further down can dereference
  // without checking again. Arguments are taken in table order and the first bad one decides the
  // message. Keys the table does not list are ignored.
  CommandArgs out;
  // Only the address is kept, so the spec must outlive the arguments; the entries of the command
  // table do.
  out.spec_ = &spec;
  // Arguments that are not an object leave the values empty, and the first required argument is
  // then refused as missing.
  if (JsonObject* object = args.as_object()) out.values_ = std::move(*object);

  for (size_t i = 0; i < spec.arg_count; ++i) {
    const ArgSpec& arg = spec.args[i];
    auto refuse = [&](std::string_view reason) {
      return std::unexpected(invalid_args_text(spec.name, arg.key, reason));
    };
    // Refuses the first argument even if it is optional. A command without arguments never enters
    // the loop and so accepts such a call.
    if (bytes_payload) return refuse(bytes_payload_reason(spec.name, arg.key));

    Slot& slot = out.slots_[i];
    // The raw body takes the place of a JSON array. The slot gets no entry position, which is fine
    // because the byte readers use only `slot.bytes`.
    if (body_bytes != nullptr && arg.key == "data" &&
        (arg.kind == ArgKind::Bytes || arg.kind == ArgKind::OptBytes)) {
      slot.given = true;
      slot.bytes.assign(body_bytes->begin(), body_bytes->end());
      continue;
    }
    // The slot stores the position of the value, not its address, so it stays right when the
    // CommandArgs is moved into the call and on into a job.
    std::optional<size_t> at = out.values_.find_index(arg.key);
    const JsonValue* v = at ? &out.values_.entry(*at).second : nullptr;
    // Has to come before the test for a missing key, otherwise an absent optional argument would
    // be refused. The slot keeps `given` false, and a JSON null counts the same as no key.
    if (arg_kind_optional(arg.kind) && (v == nullptr || v->is_null())) continue;
    if (v == nullptr) return refuse(missing_key_reason(spec.name, arg.key));
    slot.given = true;
    slot.entry = static_cast<uint32_t>(*at);

    Reason why;
    switch (arg.kind) {
      case ArgKind::String:
      case ArgKind::OptString:
        // Only the kind is checked; the text stays in `values_` until a reader views it or moves
        // it out.
        if (!v->is_string()) why = invalid_type_reason(*v, "a string");
        break;
      case ArgKind::Bool:
        if (!v->is_bool()) why = invalid_type_reason(*v, "a boolean");
        break;
      case ArgKind::UInt:
        why = read_u64(*v, slot.u);
        break;
      case ArgKind::Int:
      case ArgKind::OptInt:
        why = read_i64(*v, slot.i);
        break;
      case ArgKind::Json:
      // Nothing to check: for Json a null is a proper value, and for OptJson a null was already
      // skipped above.
      case ArgKind::OptJson:
        break;
      case ArgKind::Object:
        if (!v->is_object()) why = invalid_type_reason(*v, "a map");
        break;
      case ArgKind::Strings:
        if (const JsonArray* items = v->as_array()) {
          for (const JsonValue& item : *items) {
            if (!item.is_string()) {
              // The reason describes the offending element, not the array. The `break` leaves only
              // the loop; the one below leaves the switch.
              why = invalid_type_reason(item, "a string");
              break;
            }
          }
        } else {
          why = invalid_type_reason(*v, "a sequence");
        }
        break;
      case ArgKind::Ints:
        if (const JsonArray* items = v->as_array()) {
          // Sized first so that each number is written in place. Reading stops at the first bad
          // element, and the half-filled list is dropped with the refusal.
          slot.ints.resize(items->size());
          for (size_t k = 0; k < items->size() && !why; ++k)
            why = read_i64((*items)[k], slot.ints[k]);
        } else {
          why = invalid_type_reason(*v, "a sequence");
        }
        break;
      case ArgKind::JsonList:
      case ArgKind::OptJsonList:
        if (!v->is_array()) why = invalid_type_reason(*v, "a sequence");
        break;
      case ArgKind::Bytes:
      case ArgKind::OptBytes:
        if (const JsonArray* items = v->as_array()) {
          // As for Ints, with a range check on each element: [0, 255, 256] is refused at its third
          // element.
          slot.bytes.resize(items->size());
          for (size_t k = 0; k < items->size() && !why; ++k)
            why = read_u8((*items)[k], slot.bytes[k]);
        } else {
          why = invalid_type_reason(*v, "a sequence");
        }
        break;
      case ArgKind::Record:
      case ArgKind::OptRecord:
        // A request record may also come as its array of values; its own reader checks it.
        if (!v->is_object() && !(v->is_array() && (arg.record == std::string_view("PickReq") ||
                                                   arg.record == std::string_view("SuggestReq")))) {
          why = invalid_type_reason(*v, fmt::format("struct {}", arg.record));
        }
        break;
    }
    if (why) return refuse(*why);
  }
  return out;
}

// Picks the source of the arguments: nothing, the raw body plus the query, or the JSON of the
// call.
std::expected<CommandArgs, std::string> CommandArgs::decode_call(const CommandSpec& spec,
                                                                 const IpcCall& call) {
  // The JSON is not even parsed here, so a malformed body does no harm to a command that reads
  // nothing.
  if (spec.arg_count == 0) return decode(spec, JsonValue(), call.bytes_payload);
  // Must stand before the general refusal of byte payloads below, which would otherwise catch
  // these commands as well.
  if (call.bytes_payload && command_takes_bytes_body(spec)) {
    // The body is the content `data`; the other arguments are the query's texts.
    if (call.body_too_large) return std::unexpected(std::string(kBytesBodyTooLarge));
    JsonObject from_query;
    for (const auto& [key, value] : call.query) {
      // `data` must come from the body alone, and of a repeated key the first one counts. The test
      // is on the optional, not on the number inside, so a key at position 0 is recognised too.
      if (key == "bytes" || key == "data" || from_query.find_index(key)) continue;
      // The check for a repeated key just above is what makes the unchecked append valid.
      from_query.push_back_unchecked(key, JsonValue(value));
    }
    // Passes false for the payload flag, since the body is handed over separately and the other
    // arguments are ordinary strings by now.
    return decode(spec, JsonValue(std::move(from_query)), false, &call.body);
  }
  if (call.bytes_payload) return decode(spec, JsonValue(), true);
  auto args = call.args();
  // A body that does not parse belongs to no argument, so the first one is named. It exists,
  // because commands without arguments returned at the top.
  if (!args)
    return std::unexpected(invalid_args_text(spec.name, spec.args[0].key, args.error().text()));
  return decode(spec, std::move(*args), false);
}

// ---- Reading decoded arguments --------------------------------------------------------------

size_t CommandArgs::opt_slot_of(std::string_view key, ArgKind kind) const {
  // The key and the exact kind must both match the table: asking for an OptString with str()
  // panics. This reports a mistake in a command body, never bad input, which decode has already
  // refused.
  if (spec_ != nullptr) {
    for (size_t i = 0; i < spec_->arg_count; ++i) {
      if (spec_->args[i].key != key) continue;
      if (spec_->args[i].kind != kind) break;
      return i;
    }
  }
  VELL_PANIC(fmt::format("command {} has no argument {} of that kind",
                         spec_ != nullptr ? spec_->name : std::string_view("?"), key));
}

size_t CommandArgs::slot_of(std::string_view key, ArgKind kind) const {
  return opt_slot_of(key, kind);
}

// Valid only for a slot that took its value from the JSON. The optional readers therefore test
// `given` first, since a skipped slot has no position of its own.
JsonValue& CommandArgs::value_at(size_t slot) { return values_.entry(slots_[slot].entry).second; }
const JsonValue& CommandArgs::value_at(size_t slot) const {
  return values_.entry(slots_[slot].entry).second;
}

// Looks at the key alone, so it works for all kinds; a key the command does not have still panics.
bool CommandArgs::given(std::string_view key) const {
  if (spec_ != nullptr) {
    for (size_t i = 0; i < spec_->arg_count; ++i) {
      if (spec_->args[i].key == key) return slots_[i].given;
    }
  }
  VELL_PANIC(fmt::format("command has no argument {}", key));
}

// Dereferences without a test because decode let only strings through. The view points into the
// arguments and ends with them, or with a take_str of the same key.
std::string_view CommandArgs::str(std::string_view key) const {
  return *value_at(slot_of(key, ArgKind::String)).as_string();
}
// Moves the text out and leaves the argument present but with unspecified content, so take each
// key once and read nothing from it afterwards. The other take functions work the same way.
std::string CommandArgs::take_str(std::string_view key) {
  return std::move(*value_at(slot_of(key, ArgKind::String)).as_string());
}
std::optional<std::string_view> CommandArgs::opt_str(std::string_view key) const {
  size_t i = opt_slot_of(key, ArgKind::OptString);
  if (!slots_[i].given) return std::nullopt;
  return std::string_view(*value_at(i).as_string());
}
std::optional<std::string> CommandArgs::take_opt_str(std::string_view key) {
  size_t i = opt_slot_of(key, ArgKind::OptString);
  if (!slots_[i].given) return std::nullopt;
  return std::move(*value_at(i).as_string());
}
bool CommandArgs::boolean(std::string_view key) const {
  return *value_at(slot_of(key, ArgKind::Bool)).as_bool();
}
// Numbers were converted during decoding and come from the slot, not from the JSON.
uint64_t CommandArgs::u64(std::string_view key) const {
  return slots_[slot_of(key, ArgKind::UInt)].u;
}
int64_t CommandArgs::i64(std::string_view key) const {
  return slots_[slot_of(key, ArgKind::Int)].i;
}
std::optional<int64_t> CommandArgs::opt_i64(std::string_view key) const {
  size_t i = opt_slot_of(key, ArgKind::OptInt);
  if (!slots_[i].given) return std::nullopt;
  return slots_[i].i;
}
const JsonValue& CommandArgs::json(std::string_view key) const {
  return value_at(slot_of(key, ArgKind::Json));
}
JsonValue CommandArgs::take_json(std::string_view key) {
  return std::move(value_at(slot_of(key, ArgKind::Json)));
}
// Null means not given. A pointer that is returned never leads to a JSON null, because decode
// treats that as not given.
const JsonValue* CommandArgs::opt_json(std::string_view key) const {
  size_t i = opt_slot_of(key, ArgKind::OptJson);
  return slots_[i].given ? &value_at(i) : nullptr;
}
std::optional<JsonValue> CommandArgs::take_opt_json(std::string_view key) {
  size_t i = opt_slot_of(key, ArgKind::OptJson);
  if (!slots_[i].given) return std::nullopt;
  return std::move(value_at(i));
}
const JsonObject& CommandArgs::object(std::string_view key) const {
  return *value_at(slot_of(key, ArgKind::Object)).as_object();
}
JsonObject CommandArgs::take_object(std::string_view key) {
  return std::move(*value_at(slot_of(key, ArgKind::Object)).as_object());
}
// The vector is new, but its views point into the arguments, so it must not outlive them; use
// take_strings for text that has to last.
std::vector<std::string_view> CommandArgs::strings(std::string_view key) const {
  const JsonArray& items = *value_at(slot_of(key, ArgKind::Strings)).as_array();
  std::vector<std::string_view> out;
  out.reserve(items.size());
  for (const JsonValue& item : items) out.emplace_back(*item.as_string());
  return out;
}
std::vector<std::string> CommandArgs::take_strings(std::string_view key) {
  JsonArray& items = *value_at(slot_of(key, ArgKind::Strings)).as_array();
  std::vector<std::string> out;
  out.reserve(items.size());
  for (JsonValue& item : items) out.push_back(std::move(*item.as_string()));
  return out;
}
std::span<const int64_t> CommandArgs::ints(std::string_view key) const {
  return slots_[slot_of(key, ArgKind::Ints)].ints;
}
const JsonArray& CommandArgs::list(std::string_view key) const {
  return *value_at(slot_of(key, ArgKind::JsonList)).as_array();
}
JsonArray CommandArgs::take_list(std::string_view key) {
  return std::move(*value_at(slot_of(key, ArgKind::JsonList)).as_array());
}
const JsonArray* CommandArgs::opt_list(std::string_view key) const {
  size_t i = opt_slot_of(key, ArgKind::OptJsonList);
  return slots_[i].given ? value_at(i).as_array() : nullptr;
}
std::optional<JsonArray> CommandArgs::take_opt_list(std::string_view key) {
  size_t i = opt_slot_of(key, ArgKind::OptJsonList);
  if (!slots_[i].given) return std::nullopt;
  return std::move(*value_at(i).as_array());
}
std::span<const uint8_t> CommandArgs::bytes(std::string_view key) const {
  return slots_[slot_of(key, ArgKind::Bytes)].bytes;
}
std::vector<uint8_t> CommandArgs::take_bytes(std::string_view key) {
  return std::move(slots_[slot_of(key, ArgKind::Bytes)].bytes);
}
// Separates no data from empty data: an absent argument gives null, while an empty body gives a
// pointer to an empty vector.
const std::vector<uint8_t>* CommandArgs::opt_bytes(std::string_view key) const {
  size_t i = opt_slot_of(key, ArgKind::OptBytes);
  return slots_[i].given ? &slots_[i].bytes : nullptr;
}
// The reader to use where the record may come as an array of values; record() expects an object.
const JsonValue& CommandArgs::record_value(std::string_view key) const {
  return value_at(slot_of(key, ArgKind::Record));
}

const JsonObject& CommandArgs::record(std::string_view key) const {
  return *value_at(slot_of(key, ArgKind::Record)).as_object();
}
const JsonObject* CommandArgs::opt_record(std::string_view key) const {
  size_t i = opt_slot_of(key, ArgKind::OptRecord);
  return slots_[i].given ? value_at(i).as_object() : nullptr;
}

// ---- Registry -------------------------------------------------------------------------------

CommandRegistry::CommandRegistry() : bindings_(kCommandCount) {}

// Finds the free slot for a body. An unknown name or a second body panics at registration, so
// neither mistake can wait until the page sends the command.
CommandRegistry::Binding& CommandRegistry::slot_for(std::string_view name) {
  const CommandSpec* spec = find_command(name);
  if (spec == nullptr) VELL_PANIC(fmt::format("no command {} in the table", name));
  Binding& binding = bindings_[command_index(*spec)];
  if (!binding.empty()) VELL_PANIC(fmt::format("command {} has two bodies", name));
  return binding;
}

void CommandRegistry::add(std::string_view name, CommandBody body) {
  slot_for(name).plain = std::move(body);
}

void CommandRegistry::add_account(std::string_view name, AccountBody body) {
  // An empty check is stored as such, and the dispatcher skips it.
  add_account(name, CallCheck(), std::move(body));
}

void CommandRegistry::add_account(std::string_view name, CallCheck check, AccountBody body) {
  Binding& binding = slot_for(name);
  // Cannot be null, since slot_for has already panicked for an unknown name.
  const CommandSpec& spec = *find_command(name);
  // Each condition is something the dispatcher relies on: only the Task path looks at account
  // bodies, it reads the argument `account`, and it dereferences the state, which is tested for
  // null only when the command declares kCtxSt.
  if (spec.runs != RunClass::Task || !spec.account_scoped() || (spec.context & kCtxSt) == 0) {
    VELL_PANIC(fmt::format("command {} is not an account-scoped task", name));
  }
  binding.account = std::move(body);
  binding.check = std::move(check);
}

// An unknown name gives false here, not a panic as in registration.
bool CommandRegistry::bound(std::string_view name) const {
  const CommandSpec* spec = find_command(name);
  return spec != nullptr && !binding(*spec).empty();
}

std::vector<std::string_view> CommandRegistry::unbound() const {
  std::vector<std::string_view> out;
  for (const CommandSpec& spec : command_specs()) {
    if (binding(spec).empty()) out.push_back(spec.name);
  }
  return out;
}

// ---- Sessions -------------------------------------------------------------------------------

std::expected<std::shared_ptr<AccountSession>, std::string> session_for_account(
    const AppState& st, std::string_view account_id) {
  // The shared pointer is copied under the lock and used after it. A session removed from the map
  // meanwhile stays alive for the caller, and the map is not locked while a command runs.
  std::shared_ptr<AccountSession> session;
  {
    auto sessions = st.sessions.lock();
    auto it = sessions->find(std::string(account_id));
    if (it != sessions->end()) session = it->second;
  }
  if (!session) return std::unexpected(unknown_account_text(account_id));
  return session;
}

// ---- The dispatcher -------------------------------------------------------------------------

namespace {

void answer(IpcReply& reply, CommandResult result) {
  if (result) {
    reply.resolve(*result);
  } else {
    reply.reject(result.error().value);
  }
}

// The parts of a call that its job needs; the reply answers it.
struct PendingCall {
  const CommandSpec* spec;
  IpcCall call;
  IpcReply reply;
};

// Decodes the call and builds what its body gets, or answers the refusal.
std::optional<CommandCall> prepare(PendingCall& pending, const SharedAppState& st) {
  // Runs once for each call, as it moves the app and window handles out. The reply stays with the
  // pending call, so the caller can still answer it after success.
  const CommandSpec& spec = *pending.spec;
  // Tested before decoding, and only for commands that declare the state; the others run without
  // one.
  if ((spec.context & kCtxSt) != 0 && !st) {
    pending.reply.reject_text(state_missing_text(spec.name));
    return std::nullopt;
  }
  auto args = CommandArgs::decode_call(spec, pending.call);
  if (!args) {
    pending.reply.reject_text(args.error());
    return std::nullopt;
  }
  CommandCall call;
  call.spec = &spec;
  call.args = std::move(*args);
  call.st = st;
  call.app = std::move(pending.call.app);
  call.window = std::move(pending.call.window);
  return call;
}

}  // namespace

// Each account's commands wait here, in arrival order, for the one pool job that runs them.
// An account has a line exactly while such a job exists.
struct IpcCommands::Lines {
  using Job = std::move_only_function<void()>;

  // Guards `waiting` and is never held while a job runs, so a slow command of one account does not
  // block another from joining its line.
  std::mutex mu;
  // The key is just an address. It stays distinct because every waiting job owns a share of its
  // repository.
  std::unordered_map<const void*, std::deque<Job>> waiting;  // by repository

  // Called on a blocking thread: a line that was empty is drained by the caller's own job.
  void enqueue_and_drain(const void* repo, Job job) {
    {
      std::lock_guard lock(mu);
      auto [it, fresh] = waiting.try_emplace(repo);
      it->second.push_back(std::move(job));
      // The line exists, so another thread is draining it and will reach this job. With three
      // commands for one repository, the first caller runs all three if the others arrive in time,
      // and those two return at once.
      if (!fresh) return;
    }
    drain(repo);
  }

  void drain(const void* repo) {
    for (;;) {
      Job job;
      {
        std::lock_guard lock(mu);
        // Always found: only the thread that drains a line erases it, and only right before it
        // returns.
        auto it = waiting.find(repo);
        if (it->second.empty()) {
          // Erased under the same lock as the test for emptiness. With a gap between them, a job
          // could be pushed to a line that is about to vanish and never run.
          waiting.erase(it);
          return;
        }
        // Taken out before the lock is released, because other threads may push to the same deque
        // while the job runs.
        job = std::move(it->second.front());
        it->second.pop_front();
      }
      // A body that throws leaves its call unanswered (the reply then rejects it); the line
      // must go on for the account's next commands.
      try {
        job();
      } catch (...) {
      }
    }
  }
};

// The runtime passed in wins, else the one of the state is used. The initialiser reads `st_`, as
// the parameter `st` has been moved from by then.
IpcCommands::IpcCommands(SharedAppState st, CommandRegistry registry,
                         std::shared_ptr<Runtime> runtime)
    : st_(std::move(st)),
      registry_(std::make_shared<const CommandRegistry>(std::move(registry))),
      runtime_(runtime ? std::move(runtime) : (st_ ? st_->runtime : nullptr)),
      lines_(std::make_shared<Lines>()) {
  if (!runtime_) VELL_PANIC("the command dispatcher needs a runtime");
}

IpcCommands::~IpcCommands() = default;

// Takes over the call and the reply, and answers before it returns. It looks only at plain bodies,
// because add_account refuses commands that are not tasks.
void IpcCommands::run_inline(const CommandSpec& spec, IpcCall& call, IpcReply& reply) {
  PendingCall pending{&spec, std::move(call), std::move(reply)};
  std::optional<CommandCall> prepared = prepare(pending, st_);
  if (!prepared) return;
  const CommandRegistry::Binding& binding = registry_->binding(spec);
  if (!binding.plain) {
    pending.reply.reject_text(command_not_built(spec));
    return;
  }
  answer(pending.reply, binding.plain(*prepared));
}

// False means the name is unknown, and the call and reply are left untouched for the caller. True
// means both were taken over; for a task the answer comes later, from another thread.
bool IpcCommands::invoke(IpcCall& call, IpcReply& reply) {
  const CommandSpec* spec = find_command(call.command);
  if (spec == nullptr) return false;
  if (spec->runs != RunClass::Task) {
    run_inline(*spec, call, reply);
    return true;
  }
  // The jobs capture a plain pointer and do not keep the runtime alive, so it has to outlive them.
  // The state, registry and lines are shared with each job.
  Runtime* runtime = runtime_.get();
  // Straight to the blocking pool, never through a worker: workers also resume every network
  // and attachment task, and a command queued behind those waits for all of them.
  runtime->spawn_blocking([runtime, st = st_, registry = registry_, lines = lines_,
                           pending = std::make_shared<PendingCall>(
                               PendingCall{spec, std::move(call), std::move(reply)})]() mutable {
    std::optional<CommandCall> prepared = prepare(*pending, st);
    if (!prepared) return;
    const CommandSpec& spec = *pending->spec;
    const CommandRegistry::Binding& binding = registry->binding(spec);
    if (binding.empty()) {
      pending->reply.reject_text(command_not_built(spec));
      return;
    }
    // Plain task bodies join no line and hold no repository lock, so several may run at the same
    // time, even for one account.
    if (binding.plain) {
      answer(pending->reply, binding.plain(*prepared));
      return;
    }

    // Runs before the session lookup and outside the line, so a refused argument costs no waiting
    // and is reported even if the account is unknown.
    if (binding.check) {
      if (std::optional<std::string> refused = binding.check(prepared->args)) {
        pending->reply.reject_text(*refused);
        return;
      }
    }
    auto session = session_for_account(*st, prepared->args.str("account"));
    if (!session) {
      pending->reply.reject_text(session.error());
      return;
    }
    SharedRepo repo = (*session)->repository;
    // Read before the capture list below moves `repo` away.
    const void* key = repo.get();
    AccountCall account_call;
    // Moves the shared part of the call into the base; the session, which only account calls have,
    // is set apart. `prepared` must not be read after this.
    static_cast<CommandCall&>(account_call) = std::move(*prepared);
    account_call.session = std::move(*session);
    lines->enqueue_and_drain(
        key, [runtime, registry, &binding, repo = std::move(repo), call = std::move(account_call),
              reply = std::move(pending->reply)]() mutable {
          CommandResult result;
          {
            // Holds the repository for the body alone. `repo_ptr` is valid only within this block
            // and is cleared before the lock goes, so that no later step can use it unlocked.
            auto guard = repo->lock();
            call.repo_ptr = guard.get();
            result = binding.account(call);
            call.repo_ptr = nullptr;
          }
          if (!call.after) {
            // Text that the body has already written as JSON is sent as it is, in place of the
            // result. An error takes precedence over it.
            if (result && call.written) {
              reply.resolve_json(std::move(*call.written));
              return;
            }
            answer(reply, std::move(result));
            return;
          }
          // The follow-up step gets a pool job of its own, without the repository, so the line can
          // go on meanwhile. Its answer may therefore come after that of a later command.
          runtime->spawn_blocking(
              [registry, step = std::move(*call.after), result = std::move(result),
               reply = std::move(reply)]() mutable { answer(reply, step(std::move(result))); });
        });
  });
  return true;
}

// ---- The dispatcher's own commands ----------------------------------------------------------

namespace {

inline constexpr std::string_view kUiLogTarget = "ui";

// The comparison is exact, so "Error" or an unknown level is logged as Info and not refused.
LogLevel ui_log_level(std::string_view level) {
  if (level == "error") return LogLevel::Error;
  if (level == "warn") return LogLevel::Warn;
  return LogLevel::Info;
}

}  // namespace

// Both commands have the class Dispatcher in the table and so need plain bodies that return
// quickly, as they run on the thread that called invoke.
void register_dispatcher_commands(CommandRegistry& registry) {
  registry.add("quit", [](CommandCall& call) -> CommandResult {
    // Without an application handle nothing is asked to exit, yet the call still succeeds.
    if (call.app) call.app->request_exit();
    return JsonValue();
  });
  registry.add("ui_log", [](CommandCall& call) -> CommandResult {
    log_event(ui_log_level(call.args.str("level")), kUiLogTarget, call.args.str("message"));
    return JsonValue();
  });
}

}  // namespace vell
