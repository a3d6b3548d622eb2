#include "engine/sync/engine.hpp"

#include <charconv>

#include "engine/base/log.hpp"
#include "engine/store/kv.hpp"
#include "engine/text/md_text.hpp"

namespace vell {

namespace {

JsonValue opt_json(const std::optional<std::string>& v) { return v ? JsonValue(*v) : JsonValue(); }

}  // namespace

// ---- status ---------------------------------------------------------------------------------

JsonValue sync_status_view(const SyncStatus& s) {
  JsonObject o;
  o.push_back_unchecked("state", JsonValue(s.state));
  o.push_back_unchecked("errorCode", opt_json(s.error_code));
  o.push_back_unchecked("error", opt_json(s.error));
  o.push_back_unchecked("lastSyncAt", s.last_sync_at
                                          ? JsonValue(static_cast<long long>(*s.last_sync_at))
                                          : JsonValue());
  o.push_back_unchecked("live", JsonValue(s.live));
  o.push_back_unchecked("pending", JsonValue(static_cast<long long>(s.pending)));
  return JsonValue(std::move(o));
}

std::optional<int64_t> parse_last_sync(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text == "-") return std::nullopt;
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

template <class F>
void StatusChannel::modify(F f) {
  std::lock_guard lock(write_mu_);
  SyncStatus s = tx_.borrow();
  if (!f(s)) return;
  tx_.send(std::move(s));
}

void StatusChannel::replace(std::string state, std::optional<std::string> code,
                            std::optional<std::string> message, int64_t pending, bool live) {
  modify([&](SyncStatus& s) {
    s.state = std::move(state);
    s.error_code = std::move(code);
    s.error = std::move(message);
    s.pending = pending;
    s.live = live;
    return true;
  });
}

void StatusChannel::set_last_sync(int64_t at_ms) {
  modify([&](SyncStatus& s) {
    s.last_sync_at = at_ms;
    return true;
  });
}

void StatusChannel::set_device_revoked() {
  modify([](SyncStatus& s) {
    s.state = "error";
    s.error_code = "device_revoked";
    s.error = "this device was revoked";
    return true;
  });
}

void StatusChannel::set_pending(int64_t count) {
  modify([&](SyncStatus& s) {
    if (s.pending == count) return false;
    s.pending = count;
    return true;
  });
}

void StatusChannel::set_live(bool live) {
  modify([&](SyncStatus& s) {
    s.live = live;
    return true;
  });
}

// ---- team events ----------------------------------------------------------------------------

JsonValue team_event_json(const TeamEvent& event) {
  JsonObject o;
  o.push_back_unchecked("t", JsonValue(event.kind));
  for (const auto& [k, v] : event.fields) o.push_back_unchecked(k, JsonValue(v));
  return JsonValue(std::move(o));
}

JsonValue server_summary_json(const ServerSummary& s) {
  JsonObject o;
  o.push_back_unchecked("publicUrl", opt_json(s.public_url));
  o.push_back_unchecked("registration", JsonValue(s.registration));
  o.push_back_unchecked("teams", JsonValue(s.teams));
  o.push_back_unchecked("usernames", JsonValue(s.usernames));
  o.push_back_unchecked("serverVersion", JsonValue(s.server_version));
  return JsonValue(std::move(o));
}

// ---- handle ---------------------------------------------------------------------------------

Semaphore& sync_slots() {
  static Semaphore slots(2);
  return slots;
}

std::shared_ptr<SyncHandle> sync_handle_new(std::shared_ptr<SyncContext> context, bool realtime) {
  SyncStatus initial;
  {
    auto repo = context->repo->lock();
    if (auto text = sync2_kv_get(repo->conn, "last_sync_at")) {
      initial.last_sync_at = parse_last_sync(*text);
    }
  }
  return std::make_shared<SyncHandle>(std::move(context), std::move(initial), realtime);
}

std::string session_token(const SyncHandle& handle) {
  if (!handle.ctx->account) return {};
  return handle.ctx->account->lock()->token;
}

AccountCredentials account_snapshot(const SyncContext& context) {
  if (!context.account) return {};
  return *context.account->lock();
}

int64_t sync_now_ms(const SyncContext& context) {
  int64_t t = context.wall ? context.wall() : now_ms();
  return t < 0 ? 0 : t;
}

void publish_sync_status(SyncHandle& handle, std::string state, std::optional<std::string> code,
                         std::optional<std::string> message) {
  int64_t pending = 0;
  {
    auto repo = handle.ctx->repo->lock();
    pending = syncstore_pending_count(*repo);
  }
  const bool live = handle.live.connected.load();
  handle.status.replace(std::move(state), std::move(code), std::move(message), pending, live);
}

void sync_log_info(std::string_view text) { log_event(LogLevel::Info, "sync", text); }

void reset_session_pending(SyncHandle& handle) { handle.live.blocked_docs.lock()->clear(); }

// ---- small helpers --------------------------------------------------------------------------

UserDisplayInfo user_display_name(SyncHandle& h, std::string_view user_id) {
  UserDisplayInfo out;
  out.user = std::string(user_id);
  out.me = user_id == h.ctx->keys->identity().user_id;
  if (!out.me) out.verified = tofu_trust(*h.ctx->repo, user_id) == Trust::Verified;
  auto repo = h.ctx->repo->lock();
  std::optional<std::optional<std::string>> first_color;
  std::optional<std::string> chosen_name, chosen_color;
  bool chosen = false;
  if (auto stmt = repo->conn.cached("SELECT name, color FROM member WHERE user_id = ?1")) {
    stmt->bind_text(1, user_id);
    while (true) {
      auto step = stmt->step();
      if (!step || *step == Step::Done) break;
      std::optional<std::string> name, color;
      if (auto n = stmt->column_text_strict(0)) name = std::string(*n);
      if (auto c = stmt->column_text_strict(1)) color = std::string(*c);
      if (!first_color) first_color = color;
      if (name && !is_blank_text(*name)) {
        chosen_name = std::move(name);
        chosen_color = std::move(color);
        chosen = true;
        break;
      }
    }
  }
  if (chosen) {
    out.name = std::move(*chosen_name);
    out.color = std::move(chosen_color);
  } else {
    if (first_color) out.color = *first_color;
    out.name = sync2_kv_get(repo->conn, "name." + out.user).value_or("");
    if (out.me && out.name.empty()) out.name = kv_get(repo->conn, "user_name").value_or("");
  }
  return out;
}

}  // namespace vell
