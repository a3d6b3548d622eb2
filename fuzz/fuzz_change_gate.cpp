// Change pages come from the server, and the order of their changes is the server's to choose.
// Two halves, picked by the first byte:
// - a page as the server sends it, each change opened with fixed keys: nothing the fixed
//   signer did not sign may open;
// - changes of three actors with fuzzed counters, spans and order, sorted against a fuzzed
//   version vector: what is ready continues each actor's counters without a gap, in ascending
//   order, what waits lies beyond a gap, nothing is lost or kept twice.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "crdt/doc_state.hpp"
#include "crdt/record.hpp"
#include "engine/crypto/sealed.hpp"
#include "engine/proto/records.hpp"
#include "engine/repo/syncstore.hpp"
#include "engine/sync/sealed_records.hpp"

namespace {

using namespace vell;

void check(bool ok) {
  if (!ok) std::abort();
}

void open_page(std::string_view text) {
  auto page = from_json_text<ChangesResponseV2>(text);
  if (!page) return;
  // Keys nobody else holds: a pinned key that signs nothing here and a fixed document key.
  PinnedKeyLookup pinned = [](std::string_view) -> std::optional<std::string> {
    return std::string("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=");
  };
  DocKeyLookup keys = [](std::string_view, uint64_t) -> std::optional<DocKeys> {
    return std::nullopt;
  };
  DeviceCertDto cert;
  cert.u = "u";
  cert.d = "d";
  for (const ChangeDto& c : page->changes) {
    check(!open_change_dto(pinned, keys, c, cert).has_value());
  }
}

void gate(const uint8_t* data, size_t size) {
  if (size < 3) return;
  VersionVector vv;
  for (int a = 0; a < 3; ++a) vv.observe(static_cast<ActorId>(a + 1), data[a] % 8);
  data += 3;
  size -= 3;
  std::vector<RemoteChange> given;
  for (size_t i = 0; i + 2 < size && given.size() < 64; i += 3) {
    DocChange c;
    c.actor = static_cast<ActorId>(data[i] % 3 + 1);
    c.ctr = data[i + 1] % 24 + 1;
    const size_t len = data[i + 2] % 3 + 1;
    c.ops.push_back(DocOp{OpIns{{"title"}, std::nullopt, Side::R, std::string(len, 'x'),
                                std::nullopt}});
    given.push_back(RemoteChange{std::nullopt, std::move(c), "u", static_cast<int64_t>(i)});
  }
  std::set<std::pair<ActorId, int64_t>> distinct;
  for (const RemoteChange& c : given) distinct.emplace(c.change.actor, c.change.ctr);
  ReadyChanges split = split_ready_changes(vv, given);
  check(split.ready.size() + split.waiting.size() + split.known.size() == distinct.size());
  std::map<ActorId, int64_t> seen;
  for (const auto& [actor, counter] : vv.entries()) seen[actor] = counter;
  std::set<std::pair<ActorId, int64_t>> out;
  for (const RemoteChange& c : split.ready) {
    const int64_t last = c.change.ctr + static_cast<int64_t>(change_counter_span(c.change)) - 1;
    check(c.change.ctr <= seen[c.change.actor] + 1 && last > seen[c.change.actor]);
    seen[c.change.actor] = last;
    check(out.emplace(c.change.actor, c.change.ctr).second);
  }
  for (const RemoteChange& c : split.waiting) {
    check(c.change.ctr > seen[c.change.actor] + 1);
    check(out.emplace(c.change.actor, c.change.ctr).second);
  }
  for (const RemoteChange& c : split.known) {
    const int64_t last = c.change.ctr + static_cast<int64_t>(change_counter_span(c.change)) - 1;
    check(last <= vv.get(c.change.actor) || last <= seen[c.change.actor]);
    check(out.emplace(c.change.actor, c.change.ctr).second);
  }
  check(out == distinct);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  if (data[0] % 2 == 0) {
    open_page(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
  } else {
    gate(data + 1, size - 1);
  }
  return 0;
}
