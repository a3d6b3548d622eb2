#include "engine/sync/directory.hpp"

#include <fmt/format.h>

#include "engine/crypto/account.hpp"
#include "engine/store/kv.hpp"
#include "engine/sync/engine_later.hpp"
#include "engine/sync/team.hpp"
#include "engine/sync/transport_api.hpp"

namespace vell {

namespace {

constexpr int64_t kInboxPollEveryMs = 300000;

bool refused_for_good(const SyncError& e) {
  static constexpr std::string_view kCodes[] = {"not_found", "too_large", "not_member",
                                                "bad_request", "role_forbidden"};
  if (e.kind != SyncError::Kind::Api) return false;
  for (std::string_view c : kCodes) {
    if (e.code == c) return true;
  }
  return false;
}

struct QueuedNotice {
  std::string recipient;
  InboxPayload payload;
};

std::optional<QueuedNotice> parse_queued(std::string_view text) {
  auto value = json_from_slice(text);
  if (!value) return std::nullopt;
  const JsonArray* pair = value->as_array();
  if (!pair || pair->size() != 2 || !(*pair)[0].as_string()) return std::nullopt;
  auto payload = from_json_text<InboxPayload>(json_to_vec((*pair)[1]));
  if (!payload) return std::nullopt;
  return QueuedNotice{*(*pair)[0].as_string(), std::move(*payload)};
}

void drop_entry(SyncHandle& h, const std::string& key) {
  auto repo = h.ctx->repo->lock();
  sync2_kv_set(repo->conn, key, std::nullopt);
}

std::string sync_error_text_short(const SyncError& e) {
  return e.kind == SyncError::Kind::Api ? e.code + ": " + e.message : e.message;
}

}  // namespace

boost::asio::awaitable<std::optional<X25519PublicKey>> user_box_pub(SyncHandle& h,
                                                                    std::string user_id) {
  auto box = co_await recipient_box_key(h, std::move(user_id));
  if (!box) co_return std::nullopt;
  co_return *box;
}

boost::asio::awaitable<SyncResult<void>> flush_inbox_queue(SyncHandle& h) {
  const std::string own = h.ctx->keys->user_keys().user_id;
  KvPairs queue;
  {
    auto repo = h.ctx->repo->lock();
    queue = sync2_kv_scan(repo->conn, kInboxQueuePrefix);
  }
  for (const auto& [key, value] : queue) {
    std::optional<QueuedNotice> notice = parse_queued(value);
    if (!notice || notice->recipient == own) {
      drop_entry(h, key);
      continue;
    }
    std::optional<X25519PublicKey> box = co_await user_box_pub(h, notice->recipient);
    if (!box) {
      sync_log_info(
          fmt::format("inbox: no trusted keys for {}, notice dropped", notice->recipient));
      drop_entry(h, key);
      continue;
    }
    const std::string plain = inbox_payload_to_json_bytes(notice->payload);
    const std::string aad = notice->recipient + "|" + own;
    static constexpr std::string_view kInfo = "vellnote/v2/inbox";
    auto sealed = hpke_seal(ByteView(box->data(), box->size()), bytes_of(kInfo), bytes_of(aad),
                            bytes_of(plain));
    if (!sealed)
      co_return std::unexpected(SyncError{SyncError::Kind::Tampered, {}, sealed.error().message});
    InboxSendBody body;
    body.sealed = b64_encode(*sealed);
    auto sent =
        co_await api_send_inbox(h.ctx->transport, session_token(h), notice->recipient, body);
    if (!sent) {
      if (!refused_for_good(sent.error())) co_return std::unexpected(std::move(sent.error()));
      sync_log_info(fmt::format("inbox: notice for {} refused ({})", notice->recipient,
                                sync_error_text_short(sent.error())));
    }
    drop_entry(h, key);
  }
  co_return SyncResult<void>();
}

boost::asio::awaitable<void> sync_inbox(SyncHandle& h) {
  if (auto flushed = co_await flush_inbox_queue(h); !flushed) {
    sync_log_info(fmt::format("inbox: {}", sync_error_text_short(flushed.error())));
    co_return;
  }
  const bool skip = !h.inbox.requested.load() && h.live.connected.load() &&
                    sync_now_ms(*h.ctx) - h.inbox.last_poll_ms.load() < kInboxPollEveryMs;
  if (skip) co_return;
  if (auto polled = co_await poll_inbox(h); !polled) {
    sync_log_info(fmt::format("inbox: {}", sync_error_text_short(polled.error())));
  }
}

}  // namespace vell
