/*
 * Keeps an account's event connection open and moves changes both ways over it. live_loop
 * connects, reads frames one by one and hands each to live_dispatch, which updates the
 * LiveSession, wakes another task or applies a change. Changes that arrive too early wait in
 * buffered_changes until they are retried or the sweep drops them. live_push_batch sends queued
 * rows one at a time and waits on a LiveReplySlot that the read loop fills. A "hello" and then a
 * "sub" from the server must arrive before a row is pushed. Leftover work goes to the sync task
 * through sync_wake.
 */
#include "engine/sync/live.hpp"

#include <algorithm>
#include <random>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "engine/base/runtime.hpp"
#include "engine/repo/listings.hpp"
#include "engine/repo/repo.hpp"
#include "engine/repo/syncstore.hpp"
#include "engine/sync/engine_pass.hpp"
#include "engine/sync/exchange.hpp"
#include "engine/sync/sealed_records.hpp"
#include "engine/sync/team.hpp"
#include "engine/sync/transport_events.hpp"

namespace vell {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

// Serves both as the count of numbers kept per space and as the longest distance live_seq_covered
// will walk.
constexpr size_t kSeqWindowMax = 512;

// Aborts the tasks it holds when it goes, the loop's own abort included.
struct ChildTasks {
  std::vector<JoinHandle<void>> tasks;
  ChildTasks() = default;
  // A copy would abort the same tasks when it goes, while the original still relies on them.
  ChildTasks(const ChildTasks&) = delete;
  ChildTasks& operator=(const ChildTasks&) = delete;
  ~ChildTasks() {
    for (const auto& t : tasks) t.abort();
  }
};

// Copies the pointer and frees the guard at once, so the socket outlives a disconnect that resets
// writer while the caller waits.
std::shared_ptr<LiveSocket> current_socket(LiveSession& live) { return *live.writer.lock(); }

// Shaped like a server refusal, so live_push_batch handles a lost connection on the same path as a
// real "nack".
EventV2 disconnected_nack() {
  EventV2 e;
  e.t = "nack";
  e.code = "disconnected";
  return e;
}

// The reply is stored before the wake, because await_reply reads it as soon as ready fires.
void deliver(const std::shared_ptr<LiveReplySlot>& slot, EventV2 event) {
  *slot->reply.lock() = std::move(event);
  slot->ready.notify_one();
}

}  // namespace

LiveSession::LiveSession() {
  // std::function needs a copyable target; through the shared pointer, copies of the function draw
  // from one locked generator.
  auto engine = std::make_shared<Guarded<std::mt19937_64>>(std::mt19937_64(std::random_device{}()));
  random = [engine] { return (*engine->lock())(); };
}

// ---- sequence windows -----------------------------------------------------------------------

bool live_seq_covered(LiveSession& live, std::string_view space, int64_t seq) {
  auto windows = live.seq_windows.lock();
  auto w = windows->find(space);
  if (w == windows->end()) return false;
  auto found = w->second.bounds.find(seq);
  if (found == w->second.bounds.end()) return false;
  const int64_t bound = found->second;
  // The distance is checked first: a bound far below the number is no window's business.
  if (seq > bound && static_cast<uint64_t>(seq) - static_cast<uint64_t>(bound) > kSeqWindowMax) {
    return false;
  }
  // With seq 10 and bound 7, the numbers 7, 8 and 9 must each have been noted. A bound equal to
  // seq needs nothing more.
  for (int64_t n = bound; n < seq; ++n) {
    if (!w->second.bounds.contains(n)) return false;
  }
  return true;
}

void live_note_space_seq(LiveSession& live, std::string_view space, int64_t seq, int64_t bound) {
  auto windows = live.seq_windows.lock();
  auto w = windows->find(space);
  if (w == windows->end()) w = windows->emplace(std::string(space), SeqWindow{}).first;
  auto [it, fresh] = w->second.bounds.insert_or_assign(seq, bound);
  (void)it;
  // A repeated number only gets its new bound. Queuing it twice would let the trim erase a bound
  // while order still lists its number.
  if (fresh) w->second.order.push_back(seq);
  // Eviction follows first arrival, not size, so a low number that came late outlives higher ones
  // seen before it.
  while (w->second.order.size() > kSeqWindowMax) {
    w->second.bounds.erase(w->second.order.front());
    w->second.order.pop_front();
  }
}

// ---- reconnect delays -----------------------------------------------------------------------

Clock::duration live_reconnect_wait(Clock::duration delay, uint64_t random) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(delay).count();
  const uint64_t quarter = static_cast<uint64_t>(std::max<int64_t>(ms, 0)) / 4;
  // For a delay of 1 s the quarter is 250, so 0 to 250 ms are added. The plus one keeps the
  // divisor above zero for delays under 4 ms.
  return delay + std::chrono::milliseconds(random % (quarter + 1));
}

Clock::duration live_next_delay(Clock::duration delay) {
  // Starting at 1 s the delays run 1, 2, 4, 8, 16, 32 and then 60, where 64 is capped.
  return std::min(delay * 2, kLiveMaxDelay);
}

// ---- the session ----------------------------------------------------------------------------

void live_reset_on_disconnect(SyncHandle& h) {
  LiveSession& live = h.live;
  // The writer goes first, so a live_send that starts from here on finds no socket. seq_windows
  // and blocked_docs are left alone and carry over to the next connection.
  live.writer.lock()->reset();
  live.connected = false;
  live.subscribed.lock()->clear();
  live.last_sub.lock()->reset();
  live.key_reviewed.lock()->clear();
  {
    auto in_flight = live.in_flight.lock();
    // Emptying the map along with answering means a waiting push ends now instead of sitting out
    // its reply timeout.
    auto taken = std::exchange(*in_flight, {});
    for (auto& [id, slot] : taken) deliver(slot, disconnected_nack());
  }
  live.buffered_changes.lock()->clear();
  h.status.set_live(false);
}

boost::asio::awaitable<bool> live_send(SyncHandle& h, const EventV2& event) {
  std::shared_ptr<LiveSocket> socket = current_socket(h.live);
  if (!socket) co_return false;
  std::string text;
  text.reserve(128);
  event_v2_to_json(event, text);
  // Shared with the pings and the closing frame, so writes on the socket never overlap. The event
  // is already serialized, which keeps the hold short.
  SemaphorePermit permit = co_await socket->write_lock.acquire();
  auto sent = co_await socket->writer.send(std::move(text));
  co_return sent.has_value();
}

// ---- live changes ---------------------------------------------------------------------------

boost::asio::awaitable<void> live_apply_buffered(SyncHandle& h, std::string_view doc) {
  std::vector<BufferedChange> list;
  {
    auto buffered = h.live.buffered_changes.lock();
    auto it = buffered->find(doc);
    if (it == buffered->end()) co_return;
    // The list is taken out whole, so the lock is not held while changes are applied and new
    // arrivals can still be buffered.
    list = std::move(it->second);
    buffered->erase(it);
  }
  // Lower numbers go first, so a change can follow its predecessor within one pass: 12 and 11 are
  // tried as 11, 12. Changes without a number sort to the front.
  std::ranges::stable_sort(list, {}, [](const BufferedChange& b) {
    return b.change.seq ? *b.change.seq : std::numeric_limits<int64_t>::min();
  });
  std::vector<BufferedChange> kept;
  bool pull = false;
  for (auto& record : list) {
    LiveApplyResult r = co_await live_apply_change(h, record.space, record.change, record.prev);
    if (r == LiveApplyResult::Applied) {
      const int64_t seq = record.change.seq.value_or(0);
      live_note_space_seq(h.live, record.space, seq, record.seq.value_or(seq));
    } else if (r == LiveApplyResult::Gap) {
      // Moved back with its first received_at, so repeated tries do not extend its life past the
      // sweep.
      kept.push_back(std::move(record));
    } else {
      // Neither applied nor waiting for a predecessor: the change is dropped here and the sync
      // task is woken once after the loop.
      pull = true;
    }
  }
  if (!kept.empty()) {
    auto buffered = h.live.buffered_changes.lock();
    auto& into = (*buffered)[std::string(doc)];
    std::ranges::move(kept, std::back_inserter(into));
  }
  if (pull) h.sync_wake.notify_one();
}

bool live_expire_buffered(SyncHandle& h) {
  const Clock::time_point now = h.ctx->clock->now();
  bool dropped = false;
  auto buffered = h.live.buffered_changes.lock();
  for (auto it = buffered->begin(); it != buffered->end();) {
    // One old change drops the document's whole list. With arrivals at 0 and 400 ms, both go at
    // 500 ms, since the younger may depend on the older.
    bool old = std::ranges::any_of(
        it->second, [&](const BufferedChange& b) { return now - b.received_at >= kLiveBufferAge; });
    if (old) {
      it = buffered->erase(it);
      dropped = true;
    } else {
      ++it;
    }
  }
  return dropped;
}

namespace {

boost::asio::awaitable<void> on_change(SyncHandle& h, const EventV2& e) {
  if (!e.space || !e.change || !e.change->seq) co_return;
  LiveApplyResult r = co_await live_apply_change(h, *e.space, *e.change, e.prev);
  if (r == LiveApplyResult::Applied) {
    live_note_space_seq(h.live, *e.space, *e.change->seq, e.seq.value_or(*e.change->seq));
    // The change just applied may be the predecessor that buffered ones were waiting for.
    co_await live_apply_buffered(h, e.change->doc);
  } else if (r == LiveApplyResult::LeftToPass) {
    h.sync_wake.notify_one();
  } else {
    auto buffered = h.live.buffered_changes.lock();
    (*buffered)[e.change->doc].push_back(
        BufferedChange{*e.change, e.prev, e.seq, *e.space, h.ctx->clock->now()});
  }
}

}  // namespace

// ---- dispatch -------------------------------------------------------------------------------

boost::asio::awaitable<void> live_dispatch(SyncHandle& h, const EventV2& e) {
  LiveSession& live = h.live;
  const std::string& t = e.t;
  if (t == "hello") {
    if (e.id && *e.id >= 1) {
      live.connected = true;
      h.status.set_live(true);
      live.subscribe_wake.notify_one();
    }
  } else if (t == "sub") {
    DocIdSet docs;
    // The server's list replaces the old set completely; an event without docs leaves nothing
    // subscribed and so stops live pushing.
    if (e.docs) docs.insert(e.docs->begin(), e.docs->end());
    *live.subscribed.lock() = std::move(docs);
    live.push_wake.notify_one();
  } else if (t == "ack" || t == "nack") {
    // Ids of pushes are unsigned, so a negative one would turn into a huge number in the cast
    // below.
    if (!e.id || *e.id < 0) co_return;
    std::shared_ptr<LiveReplySlot> slot;
    {
      auto in_flight = live.in_flight.lock();
      auto it = in_flight->find(static_cast<uint64_t>(*e.id));
      if (it == in_flight->end()) co_return;
      slot = std::move(it->second);
      // Erased along with the delivery, so a second reply with the same id finds no slot and is
      // ignored.
      in_flight->erase(it);
      deliver(slot, e);
    }
  } else if (t == "seq") {
    // A number already covered by changes seen or pushed on this connection costs no pass; an
    // incomplete event wakes one to be sure.
    if (!e.space || !e.seq || !live_seq_covered(live, *e.space, *e.seq)) h.sync_wake.notify_one();
  } else if (t == "keys") {
    // Earlier reviews no longer count, so live_push_batch calls rotate_doc_key again before the
    // next push of each document.
    live.key_reviewed.lock()->clear();
    h.sync_wake.notify_one();
  } else if (t == "inbox") {
    h.directory.inbox_dirty = true;
    h.inbox.requested = true;
    h.sync_wake.notify_one();
  } else if (t == "change") {
    co_await on_change(h, e);
  } else if (t == "roster" || t == "shares") {
    h.sync_wake.notify_one();
  } else if (t == "revoked") {
    // The companion tasks see this flag after their next wait, and live_loop once the connection
    // has ended.
    h.revoked = true;
    h.status.set_device_revoked();
  }
}

// ---- live push ------------------------------------------------------------------------------

namespace {

constexpr int64_t kLivePushBatch = 500;
constexpr size_t kLiveChangeDataMax = 40960;
constexpr Clock::duration kLivePushReplyWait = std::chrono::seconds(10);

enum class RowEnd { Next, EndBatch };

// The reply to one push, or none when it did not come in time or the slot went.
boost::asio::awaitable<std::optional<EventV2>> await_reply(SyncHandle& h, uint64_t id,
                                                           std::shared_ptr<LiveReplySlot> slot) {
  // The reply may have landed while the send was still finishing, in which case there is nothing
  // to wait for.
  if (!slot->reply.lock()->has_value()) {
    co_await (slot->ready.notified() || sleep_for(*h.ctx->clock, kLivePushReplyWait));
  }
  // Read again whichever side of the wait ended first, so a reply that arrives right at the
  // timeout still counts. Without one, the slot is removed and a late answer is ignored.
  std::optional<EventV2> reply = *slot->reply.lock();
  if (!reply) h.live.in_flight.lock()->erase(id);
  co_return reply;
}

}  // namespace

boost::asio::awaitable<LivePushOutcome> live_push_batch(SyncHandle& h) {
  LivePushOutcome out;
  LiveSession& live = h.live;
  if (!live.connected || !current_socket(live)) co_return out;
  // A copy: a "sub" that arrives during the batch takes effect with the next one.
  const DocIdSet subscribed = *live.subscribed.lock();
  if (subscribed.empty()) co_return out;
  // One batch at a time; two at once could read the same outbox rows and send them twice.
  SemaphorePermit push = co_await live.push_lock.acquire();
  TextSet rejected;
  std::vector<OutboxItem> batch;
  {
    auto repo = h.ctx->repo->lock();
    rejected = syncstore_rejected_docs(*repo);
    batch = syncstore_outbox_batch(*repo, kLivePushBatch);
  }
  // Takes the reviews out to use them without the lock. They are merged back at the end, but not
  // when the batch ends in an error, so those documents are reviewed anew.
  DocIdSet reviewed = std::exchange(*live.key_reviewed.lock(), {});
  DocIdSet skip;
  // Once a row is held back, later rows of its document must be too, or they would overtake it.
  // The failed flag stops live_push_task and wakes the sync task.
  auto fail_skip = [&](const std::string& doc) {
    skip.insert(doc);
    out.failed = true;
  };
  for (const OutboxItem& row : batch) {
    const std::string& d = row.doc_id;
    if (!subscribed.contains(d)) continue;
    if (skip.contains(d) || rejected.contains(d) || live.blocked_docs.lock()->contains(d)) {
      out.failed = true;
      continue;
    }
    std::optional<SyncDocRow> doc;
    std::vector<MovedDocEntry> moved;
    std::optional<SpaceRow> space;
    {
      // Read afresh for each row, because the document can change during the waits for earlier
      // replies.
      auto repo = h.ctx->repo->lock();
      doc = syncstore_doc_row(*repo, d);
      moved = moved_doc_entries(repo->conn);
      space = syncstore_space(*repo, row.space_id);
    }
    // The row's space must still be the document's own; a row queued before a move is not sent
    // live.
    if (!doc || doc->key_ver <= 0 || doc->deleted || doc->space_id != row.space_id) {
      fail_skip(d);
      continue;
    }
    bool may = !std::ranges::any_of(moved, [&](const MovedDocEntry& m) { return m.doc_id == d; });
    // The review runs once per document while it stays in the set. A missing space, an error or a
    // negative answer all hold the document back.
    if (may && !reviewed.contains(d)) {
      may = false;
      if (space) {
        auto yes = co_await rotate_doc_key(h, *space, d);
        if (yes && *yes) {
          reviewed.insert(d);
          may = true;
        }
      }
    }
    if (!may) {
      fail_skip(d);
      continue;
    }
    // Looked up after the review, which may have changed the key, so the change is sealed under
    // the latest version.
    auto version = h.ctx->keys->cache().doc_latest_version(d);
    if (!version) {
      fail_skip(d);
      continue;
    }
    auto dto =
        seal_change_dto(h.ctx->keys->signer(), h.ctx->keys->doc_lookup(), d, row.change, *version);
    if (!dto) {
      out.error = seal_error(dto.error());
      break;
    }
    // A data size of 40960 still goes out; 40961 leaves the document for the sync task.
    if (dto->data.size() > kLiveChangeDataMax) {
      fail_skip(d);
      continue;
    }
    // The counter runs on across connections, so an answer to an old push cannot match a new one.
    // The slot is registered before the send because the reply may be read before live_send
    // returns.
    const uint64_t id = ++live.next_push_id;
    auto slot = std::make_shared<LiveReplySlot>();
    (*live.in_flight.lock())[id] = slot;
    if (!co_await live_send(h, push_event(static_cast<int64_t>(id), row.space_id, *dto))) {
      live.in_flight.lock()->erase(id);
      out.failed = true;
      break;
    }
    std::optional<EventV2> reply = co_await await_reply(h, id, slot);
    // Without an answer the outcome is unknown, so the row stays in the outbox.
    if (!reply) {
      out.failed = true;
      break;
    }
    if (reply->t == "ack" && reply->seq) {
      const int64_t n = *reply->seq;
      {
        auto repo = h.ctx->repo->lock();
        const int64_t ids[] = {row.id};
        if (auto acked = syncstore_ack_outbox(*repo, ids); !acked) {
          out.error = SyncError::internal(acked.error());
          break;
        }
      }
      // The applied position moves only if nothing before this change is missing here. With
      // applied 40 and pulled 42, a prev of 41 passes; a prev of 45 would hide a gap. apply_lock
      // is awaited first, since the repository lock must not be held across a wait.
      if (reply->prev) {
        SemaphorePermit apply = co_await live.apply_lock.acquire();
        auto repo = h.ctx->repo->lock();
        auto now_doc = syncstore_doc_row(*repo, d);
        auto now_space = syncstore_space(*repo, row.space_id);
        if (now_doc && now_space &&
            *reply->prev <= std::max(now_doc->applied_seq, now_space->pulled_seq)) {
          (void)syncstore_note_applied(*repo, d, n);
        }
      }
      co_await live_apply_buffered(h, d);
      // Bounded by itself, the number counts as covered, so a later "seq" event for it does not
      // wake a pass.
      live_note_space_seq(live, row.space_id, n, n);
      ++out.pushed;
      continue;
    }
    out.failed = true;
    const std::string code = reply->code.value_or("");
    if (code == "disconnected") break;
    // A stale key only needs a new review, and a rate limit only a pause. Other codes, or none,
    // block the document from live pushing beyond this batch.
    if (code == "key_epoch_stale") {
      reviewed.erase(d);
    } else if (code != "rate_limited") {
      live.blocked_docs.lock()->insert(d);
    }
    skip.insert(d);
  }
  if (out.error) {
    sync_log_info("live push failed: " + out.error->message);
    h.sync_wake.notify_one();
    co_return out;
  }
  live.key_reviewed.lock()->insert(reviewed.begin(), reviewed.end());
  // Released before the wake, so a woken task that needs push_lock does not find it still held.
  push.release();
  if (out.failed) h.sync_wake.notify_one();
  co_return out;
}

boost::asio::awaitable<void> live_push_task(std::shared_ptr<SyncHandle> handle) {
  SyncHandle& h = *handle;
  for (;;) {
    // The one-second timer picks up rows queued without a wake.
    co_await (h.live.push_wake.notified() || sleep_for(*h.ctx->clock, 1s));
    if (h.revoked) co_return;
    for (;;) {
      if (!h.live.connected || h.live.subscribed.lock()->empty()) break;
      LivePushOutcome r = co_await live_push_batch(h);
      // With 1200 sendable rows the batches push 500, 500, 200 and 0, and the last ends the loop.
      // Stopping on failure avoids retrying the same rows without a pause.
      if (r.pushed == 0 || r.failed || r.error) break;
    }
  }
}

// ---- the loop -------------------------------------------------------------------------------

namespace {

boost::asio::awaitable<void> live_ping_task(std::shared_ptr<SyncHandle> handle,
                                            std::shared_ptr<LiveSocket> socket) {
  for (;;) {
    co_await sleep_for(*handle->ctx->clock, kLivePingPeriod);
    SemaphorePermit permit = co_await socket->write_lock.acquire();
    auto sent = co_await socket->writer.ping();
    // A failed ping ends only this task; the read loop notices the dead connection by itself.
    if (!sent) co_return;
  }
}

// The next frame, or none at its deadline, a read error or the end of the stream.
boost::asio::awaitable<std::optional<std::string>> read_frame(EventReader& reader, Clock& clock) {
  std::variant<std::expected<std::string, std::string>, std::monostate> got =
      co_await (reader.next() || sleep_for(clock, kLiveReadDeadline));
  // Index 0 means the reader finished first; otherwise the deadline won.
  if (got.index() != 0) co_return std::nullopt;
  auto& frame = std::get<0>(got);
  if (!frame) co_return std::nullopt;
  co_return std::move(*frame);
}

}  // namespace

std::vector<std::string> live_watched_docs(SyncHandle& h) {
  std::vector<std::string> docs;
  {
    auto repo = h.ctx->repo->lock();
    docs.reserve(repo->open_pages.size());
    for (const auto& [id, page] : repo->open_pages) docs.push_back(id);
  }
  // Sorted before the cut, so the same open pages give the same list, which live_subscribe_task
  // compares with the last one sent. Of 70 pages, the last 6 ids are left out.
  std::ranges::sort(docs);
  if (docs.size() > kLiveSubscribeMax) docs.resize(kLiveSubscribeMax);
  return docs;
}

boost::asio::awaitable<void> live_subscribe_task(std::shared_ptr<SyncHandle> handle) {
  SyncHandle& h = *handle;
  Clock& clock = *h.ctx->clock;
  for (;;) {
    co_await (h.live.subscribe_wake.notified() || sleep_for(clock, 1s));
    if (h.revoked) co_return;
    if (!h.live.connected) continue;
    std::vector<std::string> docs = live_watched_docs(h);
    // After a disconnect last_sub holds no value, which differs even from an empty list, so each
    // new connection gets its own "sub".
    if (*h.live.last_sub.lock() == docs) continue;
    EventV2 sub;
    sub.t = "sub";
    sub.docs = docs;
    // The list is remembered only after a successful send; otherwise the next turn tries again.
    if (!co_await live_send(h, sub)) continue;
    *h.live.last_sub.lock() = std::move(docs);
    co_await sleep_for(clock, kLiveSubscribePause);
  }
}

boost::asio::awaitable<void> live_expire_buffered_task(std::shared_ptr<SyncHandle> handle) {
  SyncHandle& h = *handle;
  for (;;) {
    co_await sleep_for(*h.ctx->clock, kLiveSweepPeriod);
    if (h.revoked) co_return;
    if (live_expire_buffered(h)) h.sync_wake.notify_one();
  }
}

boost::asio::awaitable<void> live_loop(std::shared_ptr<SyncHandle> handle) {
  SyncHandle& h = *handle;
  Clock& clock = *h.ctx->clock;
  Runtime* runtime = Runtime::current();
  ChildTasks companions;
  // The companions are started once and live through reconnects; they idle while connected is
  // false or there is nothing to do.
  companions.tasks.push_back(runtime->spawn(live_subscribe_task(handle)));
  companions.tasks.push_back(runtime->spawn(live_push_task(handle)));
  companions.tasks.push_back(runtime->spawn(live_expire_buffered_task(handle)));
  Clock::duration delay = kLiveFirstDelay;
  for (;;) {
    auto socket = co_await connect_events(h.ctx->transport, session_token(h));
    if (!socket) {
      const SyncError& err = socket.error();
      if (err.kind == SyncError::Kind::Api && err.code == "device_revoked") {
        h.revoked = true;
        h.status.set_device_revoked();
        co_return;
      }
      // Goes straight to the longest delay, so the next try comes after 60 to 75 s.
      if (err.kind == SyncError::Kind::Api && err.code == "unauthorized") delay = kLiveMaxDelay;
    } else {
      auto writer = std::make_shared<LiveSocket>(std::move(socket->writer));
      *h.live.writer.lock() = writer;
      // Scoped to this connection, so the ping task is aborted even when live_loop itself is
      // aborted mid-read.
      ChildTasks ping;
      ping.tasks.push_back(runtime->spawn(live_ping_task(handle, writer)));
      const Clock::time_point opened = clock.now();
      for (;;) {
        std::optional<std::string> frame = co_await read_frame(socket->reader, clock);
        if (!frame) break;
        auto event = from_json_text<EventV2>(*frame);
        // A frame that cannot be parsed is skipped and does not cost the connection.
        if (!event) continue;
        // Only a connection that held earns the short delay: a server that greets and drops
        // must not have us reconnect, and run a pass, every second.
        if (clock.now() - opened >= kLiveSettled) delay = kLiveFirstDelay;
        co_await live_dispatch(h, *event);
      }
      ping.tasks.front().abort();
      {
        // Waits for a write in progress, so the close does not cut into it. The close itself gets
        // 5 s, so a dead peer cannot hold up the reconnect.
        SemaphorePermit permit = co_await writer->write_lock.acquire();
        co_await (writer->writer.close() || sleep_for(clock, 5s));
      }
      live_reset_on_disconnect(h);
      if (h.revoked) co_return;
      // Events sent while offline are not replayed here, so a pass has to look for them.
      h.sync_wake.notify_one();
    }
    if (h.revoked) co_return;
    co_await sleep_for(clock, live_reconnect_wait(delay, h.live.random()));
    delay = live_next_delay(delay);
  }
}

}  // namespace vell
