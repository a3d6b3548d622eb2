// Delivers a concurrent editing session to a fresh replica in two orders and times both: in
// causal order (every change after the changes it was made on), and stream by stream (all of
// one author's changes, then all of the other's), where the first stream parks every operation
// that names an element of the second until that stream arrives.
//
// Usage: parking_bench [--reps N] [--order K] [trace]
//   --reps N   timed deliveries per order (default 5)
//   --order K  deliver in one order only: 0 causal, 1 first author first, 2 last author first
//              (for profiling)
//   trace      a concurrent trace in the shared traces folder (default friendsforever)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/trace.hpp"
#include "crdt/doc_state.hpp"
#include "crdt/fugue.hpp"
#include "crdt/json.hpp"
#include "crdt/path.hpp"
#include "crdt/rich_text.hpp"
#include "crdt/snapshot.hpp"

namespace vell::bench {
namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

const ContainerPath& text_path() {
  // Built on the first call and then shared, so each lookup and each recorded operation names the
  // same container.
  static const ContainerPath path = crdt_path3("b", "5eed0002", "t");
  return path;
}

// Agent 0 becomes 0xa9e00001 and agent 1 becomes 0xa9e00002: the actors are distinct and sort like
// the agents.
ActorId agent_actor(size_t agent) { return 0x00000000a9e00001 + agent; }

// `parents` holds indexes into Session::txns, each smaller than the transaction's own. The patches
// run in order, each position counted in the text the earlier patches left.
struct Txn {
  size_t agent = 0;
  std::vector<size_t> parents;
  std::vector<TracePatch> patches;
};

struct Session {
  std::string end_content;
  size_t agents = 0;
  std::vector<Txn> txns;
};

// Returns an error at the first value of the wrong shape, never a partial session. record_changes
// uses the agents and parents as indexes without checking them again.
std::expected<Session, std::string> load_session(const std::string& name) {
  auto bytes = gunzip_file(trace_path(name));
  if (!bytes) return std::unexpected(bytes.error());
  auto root = json_from_slice(*bytes);
  if (!root) return std::unexpected(name + ": " + root.error().text());
  Session s;
  const JsonValue* end = root->get("endContent");
  const JsonValue* agents = root->get("numAgents");
  const JsonValue* txns = root->get("txns");
  if (end == nullptr || !end->is_string() || agents == nullptr || !agents->as_u64() ||
      txns == nullptr || !txns->is_array()) {
    return std::unexpected(name + ": not a concurrent trace");
  }
  s.end_content = *end->as_string();
  s.agents = static_cast<size_t>(*agents->as_u64());
  for (const JsonValue& t : *txns->as_array()) {
    Txn txn;
    const JsonValue* agent = t.get("agent");
    const JsonValue* parents = t.get("parents");
    const JsonValue* patches = t.get("patches");
    if (agent == nullptr || !agent->as_u64() || *agent->as_u64() >= s.agents ||
        parents == nullptr || !parents->is_array() || patches == nullptr ||
        !patches->is_array()) {
      return std::unexpected(name + ": malformed transaction");
    }
    txn.agent = static_cast<size_t>(*agent->as_u64());
    for (const JsonValue& p : *parents->as_array()) {
      // `s.txns.size()` is the index this transaction is about to get, so for index 2 only parents
      // 0 and 1 pass. That lets record_changes work in a single forward pass, with a parent's
      // version complete before it is read.
      if (!p.as_u64() || *p.as_u64() >= s.txns.size()) {
        return std::unexpected(name + ": a parent that does not come first");
      }
      txn.parents.push_back(static_cast<size_t>(*p.as_u64()));
    }
    for (const JsonValue& p : *patches->as_array()) {
      const JsonValue* pos = p.at(0);
      const JsonValue* del = p.at(1);
      const JsonValue* ins = p.at(2);
      if (!pos || !del || !ins || !pos->as_u64() || !del->as_u64() || !ins->is_string()) {
        return std::unexpected(name + ": malformed patch");
      }
      txn.patches.push_back(TracePatch{*pos->as_u64(), *del->as_u64(), *ins->as_string(), 0});
    }
    s.txns.push_back(std::move(txn));
  }
  return s;
}

// The agent is kept beside the change so that run can sort the changes into streams.
struct Recorded {
  DocChange change;
  size_t agent = 0;
};

// Every edit as the change its author made: each author edits a replica that holds exactly the
// transactions its edit was made on, one change per deletion and per insertion.
std::vector<Recorded> record_changes(const Session& s) {
  const size_t n = s.txns.size();
  // Per transaction, how many of each author's transactions it was made on, itself included.
  std::vector<std::vector<size_t>> seen(n, std::vector<size_t>(s.agents, 0));
  std::vector<std::vector<size_t>> by_agent(s.agents);  // transaction indexes, in order
  std::vector<std::vector<size_t>> changes_of(n);       // indexes into the output
  std::vector<DocState> replicas;
  // applied[a][b] counts how many of author b's transactions author a's replica already holds, as
  // a prefix of by_agent[b].
  std::vector<std::vector<size_t>> applied(s.agents, std::vector<size_t>(s.agents, 0));
  for (size_t a = 0; a < s.agents; ++a) replicas.push_back(doc_new("parking-bench"));
  std::vector<Recorded> out;
  for (size_t i = 0; i < n; ++i) {
    const Txn& txn = s.txns[i];
    std::vector<size_t>& version = seen[i];
    // The version is the largest count per author over the parents: {3, 1} and {2, 4} give {3, 4}.
    // A count can stand for a set of transactions only because each author's transactions form one
    // line.
    for (size_t p : txn.parents) {
      for (size_t b = 0; b < s.agents; ++b) version[b] = std::max(version[b], seen[p][b]);
    }
    DocState& doc = replicas[txn.agent];
    std::vector<size_t>& done = applied[txn.agent];
    // The replicas only move forward. An author who went back to an older version of their own
    // would need changes taken out again, so such a trace is refused. With this check a replica
    // never holds more than the version asks for.
    if (version[txn.agent] != by_agent[txn.agent].size()) {
      fail("an author's transactions are not in one line");
    }
    // Brings the replica up to the version, one author after the other. A change may come here
    // before one it builds on from a later author; the version includes its ancestors too, so by
    // the end of the loop both are in. The author's own count already matches, so nothing of
    // theirs is applied twice.
    for (size_t b = 0; b < s.agents; ++b) {
      for (; done[b] < version[b]; ++done[b]) {
        for (size_t c : changes_of[by_agent[b][done[b]]]) doc_apply_change(doc, out[c].change);
      }
    }
    const ActorId actor = agent_actor(txn.agent);
    for (const TracePatch& p : txn.patches) {
      // Looked up again for each patch, because the text has no sequence until a first insertion
      // has been applied.
      auto it = doc.sequences.find(text_path());
      const FugueSequence* seq = it == doc.sequences.end() ? nullptr : &it->second;
      // Numbers the change one past the actor's last counter and one past the highest lamport the
      // replica has seen, then applies it at once, so the next patch sees its effect and gets the
      // next numbers. The output index is noted before the push, while out.size() is still the
      // change's own index.
      auto stamp = [&](DocOp op) {
        Recorded r;
        r.agent = txn.agent;
        r.change.ops.push_back(std::move(op));
        r.change.actor = actor;
        r.change.ctr = doc.vv.get(actor) + 1;
        r.change.lamport = doc.max_lamport + 1;
        doc_apply_change(doc, r.change);
        changes_of[i].push_back(out.size());
        out.push_back(std::move(r));
      };
      if (p.del > 0) {
        if (seq == nullptr) fail("a deletion from the empty text");
        stamp(DocOp{OpDel{text_path(), ids_to_ranges(fugue_ids_in_range(*seq, p.pos,
                                                                          p.pos + p.del))}});
      }
      if (!p.ins.empty()) {
        static const FugueSequence empty = fugue_new();
        // Runs after the deletion of the same patch has been applied, so the position counts in
        // the text without the deleted range. The empty sequence gives the very first insertion
        // its anchor through the same call.
        InsertOrigin origin = fugue_anchor_at(seq == nullptr ? empty : *seq, p.pos);
        stamp(DocOp{OpIns{text_path(), origin.parent, origin.side, p.ins, std::nullopt}});
      }
    }
    by_agent[txn.agent].push_back(i);
    // The replica already holds these changes from stamp, so they are counted as applied here;
    // otherwise the author's next transaction would deliver them again.
    ++done[txn.agent];
    version[txn.agent] = by_agent[txn.agent].size();
  }
  return out;
}

std::string doc_text(DocState& doc) {
  auto it = doc.sequences.find(text_path());
  if (it == doc.sequences.end()) return {};
  return plain_text(fugue_render(it->second));
}

struct Delivery {
  DocState doc;
  double ms = 0;
  size_t parked_peak = 0;  // operations pending at the worst moment
};

// Not inlined, so that a profiler can collect just the deliveries.
[[gnu::noinline]] Delivery deliver(const std::vector<const DocChange*>& order) {
  Delivery d;
  d.doc = doc_new("parking-bench");
  // The clock starts after the empty document is made and stops before any check, so the time
  // covers the deliveries and the peak tracking alone.
  const Clock::time_point t0 = Clock::now();
  for (const DocChange* c : order) {
    doc_apply_change(d.doc, *c);
    d.parked_peak = std::max(d.parked_peak, d.doc.pending.size());
  }
  d.ms = ms_since(t0);
  return d;
}

// Comparing these bytes is stricter than comparing text: two replicas can show the same words and
// still differ in the state they store.
std::string snapshot_bytes(DocState& doc) {
  return json_to_vec(JsonValue(encode_snapshot(doc_to_snapshot(doc))));
}

// A negative `only` runs all the orders. The orders hold pointers into `recorded`, which must
// therefore stay unchanged until the last delivery.
void run(const std::string& name, int reps, int only) {
  auto loaded = load_session(name);
  if (!loaded) fail(loaded.error());
  const Session& s = *loaded;
  if (s.agents < 2) fail(name + ": a single author parks nothing");
  const std::vector<Recorded> recorded = record_changes(s);

  std::vector<std::pair<std::string, std::vector<const DocChange*>>> orders;
  {
    std::vector<const DocChange*> causal;
    // The recorded order is already causal, since parents come before their children in the trace.
    for (const Recorded& r : recorded) causal.push_back(&r.change);
    orders.emplace_back("causal order", std::move(causal));
    std::vector<const DocChange*> forward;
    std::vector<const DocChange*> backward;
    // Each pass picks one author's changes in their recorded order, so counters still rise within
    // a stream. With changes c0 to c3 by authors 0, 1, 0, 1, forward is c0 c2 c1 c3 and backward
    // is c1 c3 c0 c2.
    for (size_t a = 0; a < s.agents; ++a) {
      for (const Recorded& r : recorded) {
        if (r.agent == a) forward.push_back(&r.change);
        if (r.agent == s.agents - 1 - a) backward.push_back(&r.change);
      }
    }
    orders.emplace_back("streams, first author first", std::move(forward));
    orders.emplace_back("streams, last author first", std::move(backward));
  }

  std::printf("\n== %s: %zu transactions by %zu authors, %zu changes\n", name.c_str(),
              s.txns.size(), s.agents, recorded.size());
  std::string reference;
  std::vector<double> best;
  for (size_t k = 0; k < orders.size(); ++k) {
    // The position in `orders` is the number --order takes, so the three must be added in the
    // order the usage text gives.
    if (only >= 0 && static_cast<size_t>(only) != k) continue;
    const auto& [label, order] = orders[k];
    std::vector<double> times;
    Delivery last;
    for (int rep = 0; rep < reps; ++rep) {
      // Only the last replica is kept for the checks below. Replacing the previous one happens
      // outside the timed part.
      last = deliver(order);
      times.push_back(last.ms);
    }
    if (doc_text(last.doc) != s.end_content) fail(name + ", " + label + ": final text differs");
    if (!last.doc.pending.empty()) fail(name + ", " + label + ": operations left pending");
    if (auto bad = fugue_check_invariants(last.doc.sequences.at(text_path()))) {
      fail(name + ", " + label + ": sequence invariant broken: " + *bad);
    }
    const std::string bytes = snapshot_bytes(last.doc);
    // The first order delivered sets the reference, which is the causal one whenever several run.
    // With --order there is nothing to compare against.
    if (reference.empty()) {
      reference = bytes;
    } else if (bytes != reference) {
      fail(name + ", " + label + ": snapshot differs from the causal delivery's");
    }
    best.push_back(min_of(times));
    std::printf("%-28s %9.1f ms best, %9.1f ms median of %d; at most %zu operations parked\n",
                label.c_str(), min_of(times), median(times), reps, last.parked_peak);
  }
  // The ratios need all three orders, with the causal time at index 0; 2.00 means the streams took
  // twice as long.
  if (best.size() == 3) {
    std::printf("streams / causal             %.2f and %.2f (best runs)\n", best[1] / best[0],
                best[2] / best[0]);
  }
  std::printf("final text and snapshot      equal endContent%s (%zu snapshot bytes)\n",
              best.size() > 1 ? " and each other" : "", reference.size());
}

}  // namespace
}  // namespace vell::bench

int main(int argc, char** argv) {
  int reps = 5;
  int only = -1;
  std::string name = "friendsforever";
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // A --reps or --order without a value after it falls through to the usage message.
    if (a == "--reps" && i + 1 < argc) {
      // atoi gives 0 for text that is not a number, which becomes 1 here, so run has at least one
      // delivery to time and check.
      reps = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--order" && i + 1 < argc) {
      // Out-of-range values are pulled in: 7 selects order 2, and text that is not a number
      // selects order 0.
      only = std::clamp(std::atoi(argv[++i]), 0, 2);
    } else if (a.starts_with("--")) {
      std::fprintf(stderr, "usage: %s [--reps N] [--order K] [trace]\n", argv[0]);
      return 2;
    } else {
      name = a;
    }
  }
  vell::bench::print_machine();
  vell::bench::run(name, reps, only);
  return 0;
}
