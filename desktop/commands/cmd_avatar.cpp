#include "desktop/commands/cmd_avatar.hpp"

#include <map>
#include <memory>
#include <vector>

#include "desktop/commands/cmd_attachments.hpp"
#include "desktop/commands/commands.hpp"
#include "desktop/shell/picked_paths.hpp"
#include "desktop/shell/sessions.hpp"
#include "engine/sync/my_avatar.hpp"
#include "engine/base/log.hpp"

namespace vell {

namespace {

constexpr std::string_view kLogTarget = "vellnote_desktop_lib::cmd_avatar";

JsonValue view_entry_json(const AvatarViewEntry& entry) {
  JsonObject out;
  out.push_back_unchecked("h", JsonValue(entry.h));
  out.push_back_unchecked("small", JsonValue(entry.small));
  out.push_back_unchecked("large", entry.large ? JsonValue(*entry.large) : JsonValue());
  return JsonValue(std::move(out));
}

// The sync pass publishes the change; it runs now rather than at its next turn. The engine
// slot's lock is held only to take the reference.
void wake_sync(const CommandCall& call, AccountSession& session) {
  std::shared_ptr<SyncHandle> engine = session.sync_engine.copy();
  if (!engine) return;
  const AppContext ctx = app_context(call.st, call.app);
  if (ctx.services.wake) ctx.services.wake(*engine);
}

// The picture is read from a path the page names: only one the user chose in a file dialog of
// this run, so a page cannot have any file of the user's decoded and shown back to it.
std::optional<std::string> refuse_unpicked(const std::filesystem::path& path) {
  if (was_picked_path(path)) return std::nullopt;
  return std::string(kPathNotPicked);
}

CommandResult avatar_preview(CommandCall& call) {
  const std::filesystem::path path{std::string(call.args.str("path"))};
  if (auto refused = refuse_unpicked(path)) return command_fail(*refused);
  auto preview = avatar_preview_image(path);
  if (!preview) return command_fail(preview.error());
  return avatar_preview_json(*preview);
}

CommandResult avatar_set(CommandCall& call) {
  std::optional<Crop> crop;
  if (const JsonObject* given = call.args.opt_record("crop")) {
    auto parsed = crop_from_json(*given);
    if (!parsed) return command_fail(parsed.error());
    crop = *parsed;
  }
  auto session = session_for_account(*call.st, call.args.str("account"));
  if (!session) return command_fail(session.error());
  const std::filesystem::path path{std::string(call.args.str("path"))};
  if (auto refused = refuse_unpicked(path)) return command_fail(*refused);
  // Decoding and encoding take no lock: a large picture must not hold up the account.
  auto pictures = avatar_pictures_from_file(path, crop);
  if (!pictures) return command_fail(pictures.error());
  std::expected<void, std::string> saved;
  {
    auto repo = (*session)->repository->lock();
    saved = save_my_avatar(*repo, *pictures);
  }
  if (!saved) return command_fail(saved.error());
  wake_sync(call, **session);
  log_info(kLogTarget, "foto de perfil cambiada ({} B + {} B)", pictures->large.size(),
           pictures->small.size());
  return JsonValue();
}

CommandResult avatar_remove(CommandCall& call) {
  auto session = session_for_account(*call.st, call.args.str("account"));
  if (!session) return command_fail(session.error());
  std::expected<void, std::string> stored;
  {
    auto repo = (*session)->repository->lock();
    MyAvatar state;
    state.at = std::max<int64_t>(0, repo_now_ms(*repo));
    state.pending = true;
    stored = store_my_avatar(*repo, state);
  }
  // A removal that was not stored would come back on the next start: say so.
  if (!stored) return command_fail(stored.error());
  wake_sync(call, **session);
  return JsonValue();
}

}  // namespace

std::expected<Crop, std::string> crop_from_json(const JsonObject& object) {
  Crop crop;
  for (auto [key, slot] :
       {std::pair<std::string_view, double*>{"x", &crop.x}, {"y", &crop.y}, {"size", &crop.size}}) {
    const JsonValue* value = object.find(key);
    if (value == nullptr) {
      return std::unexpected(
          invalid_args_text("avatar_set", "crop", "missing field `" + std::string(key) + "`"));
    }
    std::optional<double> number = value->is_number() ? value->as_f64() : std::nullopt;
    if (!number)
      return std::unexpected(
          invalid_args_text("avatar_set", "crop", invalid_type_reason(*value, "f64")));
    *slot = *number;
  }
  return crop;
}

JsonValue avatar_preview_json(const AvatarPreview& preview) {
  JsonObject out;
  out.push_back_unchecked("url", JsonValue(preview.url));
  out.push_back_unchecked("w", JsonValue(static_cast<unsigned long long>(preview.width)));
  out.push_back_unchecked("h", JsonValue(static_cast<unsigned long long>(preview.height)));
  return JsonValue(std::move(out));
}

JsonValue avatars_view_json(const AppState& st) {
  std::vector<std::shared_ptr<AccountSession>> sessions;
  {
    auto map = st.sessions.lock();
    for (const auto& [id, session] : *map) sessions.push_back(session);
  }
  // Accounts in id order, so that which one's entry stays does not change between calls.
  std::sort(sessions.begin(), sessions.end(),
            [](const auto& a, const auto& b) { return a->account_id < b->account_id; });
  std::map<std::string, AvatarViewEntry> merged;
  for (const auto& session : sessions) {
    std::map<std::string, AvatarViewEntry> one;
    {
      auto repo = session->repository->lock();
      one = avatars_view_data(*repo);
    }
    for (auto& [user, entry] : one) merged.emplace(user, std::move(entry));
  }
  JsonObject out;
  for (const auto& [user, entry] : merged) out.push_back_unchecked(user, view_entry_json(entry));
  return JsonValue(std::move(out));
}

void register_avatar_commands(CommandRegistry& registry) {
  registry.add("avatars_view",
               [](CommandCall& call) -> CommandResult { return avatars_view_json(*call.st); });
  registry.add("avatar_preview", avatar_preview);
  registry.add("avatar_set", avatar_set);
  registry.add("avatar_remove", avatar_remove);
}

}  // namespace vell
