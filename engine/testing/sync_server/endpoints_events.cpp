// The live socket at "/v2/events": a greeting with a connection id, subscriptions answered
// with what the device may read, pushes answered on the socket, stored changes relayed to the
// subscribers of their document and announced by sequence to the other members, presence
// relayed between the subscribers of one document, and the faults a test asks for.
#include <algorithm>

#include "engine/testing/sync_server/server_state.hpp"

namespace vell::testing {

// Carries a live socket from handshake to close: `upgrade` authenticates and registers it,
// `socket_open` greets it, `socket_message` handles its subscriptions, presence and pushes, and
// `socket_closed` removes it and tells its documents' subscribers. Those four and the `SyncServer`
// controls take `mu` themselves. `send_event`, `tell_subscribers` and `announce_change` take no
// lock and rely on a caller that holds it, since `mu` is not recursive. Apart from the greeting,
// outgoing events pass through `send_event`, where the drop, reorder and repeat faults are counted
// down.
UpgradeReply SyncServer::State::upgrade(const RecordedRequest& req) {
  std::lock_guard lock(mu);
  UpgradeReply up;
  if (req.target != "/v2/events") {
    up.kind = UpgradeReply::Kind::Refuse;
    up.status = 404;
    up.body = R"({"code":"not_found","message":"no such endpoint"})";
    return up;
  }
  Call call{req, {}, "", ""};
  if (auto refused = authenticate(call)) {
    up.kind = UpgradeReply::Kind::Refuse;
    up.status = refused->status;
    up.body = refused->body;
  } else if (live_faults.refused_devices.contains(call.device)) {
    up.kind = UpgradeReply::Kind::Refuse;
    up.status = 503;
    up.body = R"({"code":"unavailable","message":"live connections refused"})";
  } else {
    // Registered with no documents, so no document's events reach this socket until its first
    // "sub".
    sockets[req.connection] = Socket{call.user, call.device, {}};
  }
  // Refused handshakes are recorded too, with their status; an accepted one counts as 101. A wrong
  // target has already returned and leaves no record.
  calls.push_back(SyncCall{"events", req.method, req.target, call.user, call.device,
                           up.kind == UpgradeReply::Kind::Accept ? 101 : up.status});
  return up;
}

// The faults are tried in a fixed order: a dropped event uses up neither a reorder nor a repeat,
// and a held one uses up no repeat. The counters are shared by all sockets, not kept per
// connection.
void SyncServer::State::send_event(uint64_t connection, const EventV2& event) {
  if (!http) return;
  std::string text = record_to_json(event);
  if (live_faults.drop > 0) {
    --live_faults.drop;
    return;
  }
  if (live_faults.reorder > 0) {
    // With `reorder` at 3, events A and B are held, C brings the counter to 0, and the three go
    // out as C, B, A, each to the connection it was meant for.
    held_events.emplace_back(connection, std::move(text));
    if (--live_faults.reorder > 0) return;
    auto held = std::exchange(held_events, {});
    for (auto it = held.rbegin(); it != held.rend(); ++it)
      http->websocket_send(it->first, it->second);
    return;
  }
  http->websocket_send(connection, text);
  if (live_faults.repeat > 0) {
    --live_faults.repeat;
    http->websocket_send(connection, text);
  }
}

void SyncServer::State::socket_open(uint64_t connection) {
  std::lock_guard lock(mu);
  auto socket = sockets.find(connection);
  if (socket == sockets.end()) return;
  EventV2 hello;
  hello.t = "hello";
  hello.id = next_hello++;
  // The greeting goes past the faults: a test that drops events means the ones after it.
  if (http) http->websocket_send(connection, record_to_json(hello));
  // The greeting is sent first, then the connection is dropped. The entry in `sockets` stays until
  // `socket_closed` erases it.
  if (live_faults.greet_and_drop.contains(socket->second.device) && http) {
    http->drop_websocket(connection);
  }
}

void SyncServer::State::tell_subscribers(uint64_t connection, std::string_view doc,
                                         const EventV2& event) {
  for (const auto& [other, socket] : sockets) {
    // The sender is skipped by connection, not by device, so another socket of the same device
    // still hears it.
    if (other != connection && socket.docs.contains(doc)) send_event(other, event);
  }
}

void SyncServer::State::socket_closed(uint64_t connection) {
  std::lock_guard lock(mu);
  auto socket = sockets.find(connection);
  if (socket == sockets.end()) return;
  // Moved out before the erase, which would destroy the document set the loop below walks.
  Socket gone = std::move(socket->second);
  sockets.erase(socket);
  for (const auto& doc : gone.docs) {
    EventV2 leave;
    leave.t = "presence";
    leave.doc = doc;
    leave.from = gone.device;
    leave.code = "leave";
    tell_subscribers(connection, doc, leave);
  }
}

void SyncServer::State::socket_message(uint64_t connection, const std::string& text) {
  std::lock_guard lock(mu);
  auto found = sockets.find(connection);
  auto event = from_json_text<EventV2>(text);
  if (found == sockets.end() || !event) return;
  Socket& socket = found->second;

  // A "sub" replaces the whole subscription rather than adding to it; one without `docs` clears
  // it. From {a, b}, a "sub" for b and c answers [b, c], then sends "join" for c and "leave" for
  // a, and nothing for b.
  if (event->t == "sub") {
    std::set<std::string, std::less<>> readable;
    for (const auto& doc : event->docs.value_or(std::vector<std::string>{})) {
      // `this->` is needed because the parameter `text` hides the member of that name. Unknown
      // documents and those in spaces where the user has no role are left out of the answer
      // without an error.
      auto space = this->text("SELECT space FROM docs WHERE id = ?1", doc);
      if (space && role_of(*space, socket.user)) readable.insert(doc);
    }
    auto before = std::exchange(socket.docs, readable);
    EventV2 answer;
    answer.t = "sub";
    answer.docs = std::vector<std::string>(readable.begin(), readable.end());
    send_event(connection, answer);
    EventV2 notice;
    notice.t = "presence";
    notice.from = socket.device;
    for (const auto& doc : readable) {
      if (before.contains(doc)) continue;
      notice.doc = doc;
      notice.code = "join";
      tell_subscribers(connection, doc, notice);
    }
    for (const auto& doc : before) {
      if (readable.contains(doc)) continue;
      notice.doc = doc;
      notice.code = "leave";
      tell_subscribers(connection, doc, notice);
    }
    return;
  }

  if (event->t == "presence") {
    if (!event->doc || !event->data || !socket.docs.contains(*event->doc)) return;
    EventV2 relay;
    relay.t = "presence";
    relay.doc = event->doc;
    // The sender's device comes from the registered socket, so a `from` in the incoming event has
    // no effect.
    relay.from = socket.device;
    relay.data = event->data;
    tell_subscribers(connection, *event->doc, relay);
    return;
  }

  if (event->t != "push" || !event->space || !event->change || !event->id) return;
  EventV2 answer;
  answer.id = event->id;
  // This nack comes before `push_one`, so the change is not stored. A code that is set but empty
  // gives a nack without a code.
  if (live_faults.nack_code) {
    answer.t = "nack";
    if (!live_faults.nack_code->empty()) answer.code = live_faults.nack_code;
    send_event(connection, answer);
    return;
  }
  auto role = role_of(*event->space, socket.user);
  // The savepoint groups the writes of `push_one`, and is committed before any answer goes out, so
  // an ack stands for a change already stored.
  auto sp = Savepoint::begin(db);
  if (!sp) VELL_PANIC("sync server: " + sp.error().text());
  PushChangeResult r = role ? push_one(*event->space, *role, socket.device, *event->change,
                                       doc_info(*event->space, event->change->doc))
                            : PushChangeResult{};
  if (auto done = sp->commit(); !done) VELL_PANIC("sync server: " + done.error().text());
  // The change is stored by now; only the answer is held back.
  if (live_faults.withhold_acks) return;
  // A duplicate is acked like a new change, so a client that lost the first ack can push again and
  // still get one. Seq 5 carries `prev` 4; seq 1 carries none.
  if (r.status == "ok" || r.status == "duplicate") {
    answer.t = "ack";
    answer.seq = r.seq;
    // Sequence numbers of a space are contiguous from 1.
    if (r.seq && *r.seq > 1) answer.prev = *r.seq - 1;
  } else {
    answer.t = "nack";
    answer.code = role ? r.code.value_or("bad_request") : "not_member";
  }
  send_event(connection, answer);
}

void SyncServer::State::announce_change(std::string_view space, std::string_view from,
                                        int64_t seq) {
  if (!http || sockets.empty()) return;
  auto change =
      record<ChangeDto>("SELECT change FROM changes WHERE space = ?1 AND seq = ?2", space, seq);
  if (!change) return;
  EventV2 relay;
  relay.t = "change";
  relay.space = std::string(space);
  relay.prev = seq - 1;
  relay.change = std::move(*change);
  EventV2 announce;
  announce.t = "seq";
  announce.space = std::string(space);
  announce.seq = seq;
  for (const auto& [connection, socket] : sockets) {
    // The role is looked up at each announcement, so a user removed from the space gets nothing
    // even while the socket still lists its documents.
    if (socket.device == from || !role_of(space, socket.user)) continue;
    send_event(connection, socket.docs.contains(relay.change->doc) ? relay : announce);
  }
}

// ---- controls -------------------------------------------------------------------------------

void SyncServer::set_live_faults(LiveFaults faults) {
  std::lock_guard lock(state_->mu);
  state_->live_faults = std::move(faults);
  // Events still held under the old faults are discarded, not sent, so the new reorder count
  // starts with none waiting.
  state_->held_events.clear();
}

// The union over all the device's sockets; empty when it has none.
std::set<std::string, std::less<>> SyncServer::live_subscriptions(std::string_view device) const {
  std::lock_guard lock(state_->mu);
  std::set<std::string, std::less<>> out;
  for (const auto& [connection, socket] : state_->sockets) {
    if (socket.device == device) out.insert(socket.docs.begin(), socket.docs.end());
  }
  return out;
}

void SyncServer::live_notice(std::string_view user, std::string_view kind) {
  std::lock_guard lock(state_->mu);
  EventV2 notice;
  notice.t = std::string(kind);
  for (const auto& [connection, socket] : state_->sockets) {
    // Goes through `send_event`, so pending faults can drop, hold or repeat a notice.
    if (socket.user == user) state_->send_event(connection, notice);
  }
}

}  // namespace vell::testing
