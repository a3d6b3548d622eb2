// Remote changes merged in each actor's counter order: the ones that arrive ahead of a
// predecessor wait in the key-value table until it comes.
#include <algorithm>
#include <charconv>
#include <map>
#include <set>

#include <fmt/format.h>

#include "crdt/change.hpp"
#include "crdt/json.hpp"
#include "engine/repo/repo_commit.hpp"
#include "engine/repo/repo_edit.hpp"
#include "engine/repo/syncstore.hpp"
#include "engine/store/kv.hpp"

namespace vell {

namespace {

// Wide enough for any positive signed 64-bit counter, so keys sort in counter order.
constexpr int kCounterDigits = 19;

// The zero padding makes text order match number order: counter 42 becomes seventeen zeros and
// "42", which sorts before 100. With its fixed widths the tail after the prefix is always 16 + 1 +
// 19 = 36 characters for a positive counter, the length `parse_tail` insists on.
std::string held_key(std::string_view doc, ActorId actor, int64_t ctr) {
  return fmt::format("{}{}.{:0{}}", held_key_prefix(doc), actor_to_hex(actor), ctr,
                     kCounterDigits);
}

// Actor and counter are not added as fields here, because `decode_held` takes them back from the
// key. An entry therefore only makes sense under its own key. A missing server time is stored as
// null.
std::string encode_held(const RemoteChange& c) {
  JsonObject o;
  o.insert("seq", JsonValue(c.seq));
  o.insert("at", c.at ? JsonValue(*c.at) : JsonValue());
  o.insert("author", JsonValue(c.author));
  o.insert("change", JsonValue(encode_change(c.change)));
  return json_to_vec(JsonValue(std::move(o)));
}

// The key's tail after the document's prefix is exactly "{actor}.{counter}"; anything else
// belongs to another document whose id continues this one's.
constexpr size_t kActorHex = 16;

std::optional<std::pair<ActorId, int64_t>> parse_tail(std::string_view tail) {
  // The length test must come first, since it keeps the index into `tail` in range. It also tells
  // documents apart: the prefix for "a" matches keys of a document "a.b" too, but their tail is
  // "b." plus 36 characters and is turned away.
  if (tail.size() != kActorHex + 1 + kCounterDigits || tail[kActorHex] != '.') return std::nullopt;
  std::optional<ActorId> actor = actor_from_hex(tail.substr(0, kActorHex));
  std::string_view digits = tail.substr(kActorHex + 1);
  int64_t ctr = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), ctr);
  // Nineteen digits can exceed a signed 64-bit integer; `from_chars` then reports an error and the
  // key is rejected instead of giving a wrong counter.
  if (!actor || ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return std::pair{*actor, ctr};
}

// An entry without a readable sequence, author or change gives none. The time is optional: null or
// a value that is no integer just leaves `at` empty.
std::optional<RemoteChange> decode_held(std::string_view tail, std::string_view value) {
  auto key = parse_tail(tail);
  if (!key) return std::nullopt;
  auto json = json_from_slice(value);
  if (!json || !json->is_object()) return std::nullopt;
  const JsonObject& o = *json->as_object();
  const JsonValue* seq = o.find("seq");
  const JsonValue* at = o.find("at");
  const JsonValue* author = o.find("author");
  const JsonValue* change = o.find("change");
  if (!seq || !seq->as_i64() || !author || !author->as_string() || !change) return std::nullopt;
  auto decoded = decode_change(*change, key->first, key->second);
  if (!decoded) return std::nullopt;
  RemoteChange out;
  out.seq = *seq->as_i64();
  if (at && at->as_i64()) out.at = *at->as_i64();
  out.author = *author->as_string();
  out.change = std::move(*decoded);
  return out;
}

// A change covers a run of counters: one that starts at 5 and spans 3 covers 5, 6 and 7, so the
// result is 7.
int64_t last_counter(const DocChange& c) {
  const uint64_t span = change_counter_span(c);
  return c.ctr + static_cast<int64_t>(span) - 1;
}

// The document's version vector as it stands now: the open editor's, else the stored state's.
std::expected<VersionVector, std::string> current_vv(Repo& repo, const std::string& id) {
  if (auto open = repo.open_pages.find(id); open != repo.open_pages.end()) {
    return open->second.editor.doc.vv;
  }
  auto checked_out = repo_checkout_doc(repo, id);
  if (!checked_out) return std::unexpected(std::move(checked_out.error()));
  if (!*checked_out) return VersionVector{};
  // Copied before the document is moved back to the cache; afterwards `checked_out` no longer
  // holds a usable state.
  VersionVector vv = (*checked_out)->vv;
  repo_checkin_doc(repo, id, std::move(**checked_out));
  return vv;
}


}  // namespace

std::string held_key_prefix(std::string_view id) { return fmt::format("sync2.held.{}.", id); }

std::vector<RemoteChange> syncstore_held_changes(Repo& repo, std::string_view id) {
  const std::string prefix = held_key_prefix(id);
  std::vector<RemoteChange> out;
  for (const auto& [key, value] : kv_scan_prefix(repo.conn, prefix)) {
    if (auto c = decode_held(std::string_view(key).substr(prefix.size()), value)) {
      out.push_back(std::move(*c));
    }
  }
  return out;
}

// Runs one prefix scan per document of the space. A document whose held entries are all unreadable
// is not listed.
std::vector<std::string> syncstore_docs_holding(Repo& repo, std::string_view space_id) {
  std::vector<std::string> out;
  for (const SyncDocRow& row : syncstore_doc_rows_of_space(repo, space_id)) {
    if (!syncstore_held_changes(repo, row.id).empty()) out.push_back(row.id);
  }
  std::ranges::sort(out);
  return out;
}

void syncstore_drop_held(Repo& repo, std::string_view id) {
  const std::string prefix = held_key_prefix(id);
  for (const auto& [key, value] : kv_scan_prefix(repo.conn, prefix)) {
    // Only the key has to parse, so an entry with an unreadable value is removed as well, while
    // entries of a document with a longer id stay.
    if (parse_tail(std::string_view(key).substr(prefix.size()))) {
      kv_set(repo.conn, key, std::nullopt);
    }
  }
}

// Sorts each actor's changes by first counter and walks them against the highest counter seen.
// With 4 in the vector and changes covering 5-7, 8 and 10, the first two are ready and raise
// `seen` to 8; 10 lies beyond 9 and waits. A waiting change does not raise `seen`, so later ones
// of that actor wait behind the same gap.
ReadyChanges split_ready_changes(const VersionVector& vv, std::vector<RemoteChange> changes) {
  ReadyChanges out;
  std::map<ActorId, std::map<int64_t, RemoteChange>> by_actor;
  for (RemoteChange& c : changes) {
    const ActorId actor = c.change.actor;
    const int64_t ctr = c.change.ctr;
    // The first copy of an actor and counter wins and later ones vanish without entering any list.
    // `syncstore_apply_remote` relies on this by putting the stored changes first.
    by_actor[actor].try_emplace(ctr, std::move(c));
  }
  for (auto& [actor, list] : by_actor) {
    int64_t seen = vv.get(actor);
    for (auto& [ctr, c] : list) {
      const int64_t last = last_counter(c.change);
      if (last <= seen) {
        out.known.push_back(std::move(c));
      } else if (ctr <= seen + 1) {
        seen = last;
        out.ready.push_back(std::move(c));
      } else {
        out.waiting.push_back(std::move(c));
      }
    }
  }
  // Causal order across actors as far as the clocks tell; each actor's stays ascending.
  std::ranges::stable_sort(out.ready, [](const RemoteChange& a, const RemoteChange& b) {
    return std::tie(a.change.lamport, a.change.actor, a.change.ctr) <
           std::tie(b.change.lamport, b.change.actor, b.change.ctr);
  });
  return out;
}

// Pools the held and the given changes, splits them against the document's counters, updates the
// held entries, then merges what is ready. An empty list returns before the row lookup, so it
// succeeds even for an unknown id. Each error return after the savepoint begins leaves it
// uncommitted.
std::expected<RemoteApplied, std::string> syncstore_apply_remote(
    Repo& repo, std::string_view id_in, std::span<const RemoteChange> changes) {
  RemoteApplied out;
  if (changes.empty()) return out;
  const std::string id(id_in);
  std::optional<DocRow> row = repo_doc_row(repo, id);
  if (!row) return std::unexpected("doc " + id + " desconocido");
  if (row->deleted != 0) return out;

  auto sp = Savepoint::begin(repo.conn, "apply_remote");
  if (!sp) return std::unexpected(sp.error().text());
  auto vv = current_vv(repo, id);
  if (!vv) return std::unexpected(std::move(vv.error()));

  // The held ones first, so a change given again keeps its stored copy.
  std::vector<RemoteChange> pool = syncstore_held_changes(repo, id);
  // `stored` tells which waiting changes already have an entry and which entries to delete later;
  // `given` limits the `known` count to this call's changes.
  std::set<std::pair<ActorId, int64_t>> stored;
  for (const RemoteChange& c : pool) stored.emplace(c.change.actor, c.change.ctr);
  std::set<std::pair<ActorId, int64_t>> given;
  for (const RemoteChange& c : changes) {
    given.emplace(c.change.actor, c.change.ctr);
    pool.push_back(c);
  }
  ReadyChanges split = split_ready_changes(*vv, std::move(pool));

  std::set<std::pair<ActorId, int64_t>> waiting;
  for (const RemoteChange& c : split.waiting) {
    const std::pair key{c.change.actor, c.change.ctr};
    waiting.insert(key);
    // Already in the table, so it is neither written nor counted in `held` again; `still_held`
    // does include it.
    if (stored.contains(key)) continue;
    ++out.held;
    // Replacing matters because an unreadable entry is missing from `stored` while its key is
    // still taken; the new copy overwrites it.
    auto r = repo.conn.run("INSERT OR REPLACE INTO kv(key, value) VALUES (?1, ?2)",
                           held_key(id, key.first, key.second), encode_held(c));
    if (!r) return std::unexpected(r.error().text());
  }
  // Every stored change was in the pool, so one that no longer waits is now ready or known. Its
  // entry goes in the same savepoint as the merge, so a failed merge does not lose it.
  for (const auto& key : stored) {
    if (waiting.contains(key)) continue;
    auto r = repo.conn.run("DELETE FROM kv WHERE key = ?1", held_key(id, key.first, key.second));
    if (!r) return std::unexpected(r.error().text());
  }
  int64_t known_seq = 0;
  for (const RemoteChange& c : split.known) {
    if (given.contains({c.change.actor, c.change.ctr})) ++out.known;
    known_seq = std::max(known_seq, c.seq);
  }
  out.still_held = static_cast<int64_t>(split.waiting.size());
  out.merged = static_cast<int64_t>(split.ready.size());
  if (!split.ready.empty()) {
    if (auto merged = syncstore_merge_remote(repo, id, split.ready); !merged) {
      return std::unexpected(std::move(merged.error()));
    }
  }
  // What the document holds already counts as applied for the sequence filter.
  if (known_seq > 0) {
    if (auto noted = syncstore_note_applied(repo, id, known_seq); !noted) {
      return std::unexpected(std::move(noted.error()));
    }
  }
  if (auto c = sp->commit(); !c) return std::unexpected(c.error().text());
  return out;
}

}  // namespace vell

namespace vell {

// Builds the new state in memory and compares it with the present one before committing anything
// to the document. Each return of false leaves the document's state and its held changes as they
// were.
std::expected<bool, std::string> syncstore_rebuild_from_snapshot(Repo& repo, std::string_view id_in,
                                                                 DocSnapshot snapshot,
                                                                 int64_t covers_seq,
                                                                 std::vector<RemoteChange> later) {
  const std::string id(id_in);
  std::optional<DocRow> row = repo_doc_row(repo, id);
  if (!row) return std::unexpected("doc " + id + " desconocido");
  // An open page's state lives in its editor; it is rebuilt once it is closed.
  if (row->deleted != 0 || repo.open_pages.contains(id)) return false;
  auto local = current_vv(repo, id);
  if (!local) return std::unexpected(std::move(local.error()));
  auto state = doc_from_snapshot(std::move(snapshot));
  if (!state) return std::unexpected("instantánea ilegible: " + state.error());

  std::vector<RemoteChange> held = syncstore_held_changes(repo, id);
  for (RemoteChange& c : held) later.push_back(std::move(c));
  // Split against the snapshot's counters, not the local ones: what the snapshot covers ends up in
  // `known` and is dropped, and a gap that remains stops the rebuild.
  ReadyChanges split = split_ready_changes(state->vv, std::move(later));
  if (!split.waiting.empty()) return false;
  int64_t top_seq = covers_seq;
  for (const RemoteChange& c : split.ready) {
    doc_apply_change(*state, c.change);
    top_seq = std::max(top_seq, c.seq);
  }
  // What this device wrote and has not sent yet stays in.
  for (const OutboxItem& item : syncstore_outbox_batch(repo, -1)) {
    if (item.doc_id == id) doc_apply_change(*state, item.change);
  }
  // Guards against losing content. If the local state has an actor at 12 and the rebuilt one
  // reaches only 10, the rebuild is given up. This also covers a document with a refused outbox
  // row, whose queued changes the batch above leaves out.
  for (const auto& [actor, counter] : local->entries()) {
    if (state->vv.get(actor) < counter) return false;
  }

  auto sp = Savepoint::begin(repo.conn, "rebuild_doc");
  if (!sp) return std::unexpected(sp.error().text());
  if (auto committed = repo_commit_doc(repo, id, *state, {}, false, 0, std::nullopt); !committed) {
    return std::unexpected(std::move(committed.error()));
  }
  repo_checkin_doc(repo, id, std::move(*state));
  auto r = repo.conn.run(
      "UPDATE doc SET applied_seq = MAX(applied_seq, ?1), snap_seq = ?2, since_snap = ?3 "
      "WHERE id = ?4",
      top_seq, covers_seq, static_cast<int64_t>(split.ready.size()), id);
  if (!r) return std::unexpected(r.error().text());
  syncstore_drop_held(repo, id);
  if (auto c = sp->commit(); !c) return std::unexpected(c.error().text());
  return true;
}

}  // namespace vell
