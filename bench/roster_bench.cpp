// The replay of a 1,000-entry team roster on one core, against its bare Ed25519 verifications
// in the same run: half of its adds by invitation (three signatures each: the entry, the
// invitation, the acceptance), with role changes, removes and rotations. Then a verified roster
// read from the session's cache: as a copy, and shared as the write checks read it. Compare
// the first two: the replay should stay within 1.15x of the bare verifications.
#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "crdt/record.hpp"
#include "engine/base/guarded.hpp"
#include "engine/proto/canonical.hpp"
#include "engine/sync/keys_roster.hpp"
#include "engine/sync/roster_chain.hpp"

namespace vell {
namespace {

std::vector<uint8_t> fill(uint8_t b) { return std::vector<uint8_t>(32, b); }

struct Roster {
  std::vector<UserKeys> users;
  std::vector<std::string> pubs;
  std::vector<RosterEntryDto> chain;
  std::string json;
  InviteKeys invite = *invite_keys_derive(fill(0x17));

  Roster() {
    for (int i = 0; i < 700; ++i) {
      users.push_back(*user_keys_derive(fill(static_cast<uint8_t>(i % 251)), "u" + std::to_string(i)));
      pubs.push_back(b64_encode(users.back().signing_key.public_key()));
    }
    chain.push_back(build_genesis_roster_entry(users[0], "sp", 1, 0, std::nullopt));
    int64_t epoch = 0;
    int next = 1;
    std::vector<int> members;
    auto add = [&](const UserKeys& by, RosterEntryFields f) {
      const RosterEntryDto& head = chain.back();
      chain.push_back(build_signed_roster_entry(by, head.n, "sp", roster_entry_hash(head), f));
    };
    InvitePackage package;
    package.space = "sp";
    CreatedInvite inv = create_invite_record(
        users[0], {"inv-1", "sp", std::nullopt, "editor", 1LL << 50, 1000, std::nullopt}, package,
        invite);
    while (chain.size() < 1000) {
      const size_t step = chain.size() % 10;
      if (step < 6 && next < 700) {
        const int u = next++;
        if (step % 2 == 0) {
          add(users[0], {"add", users[u].user_id, "editor", 2, epoch, {}, {}, {}});
        } else {
          add(users[u], {"add", users[u].user_id, "editor", 2, epoch, inv.record,
                         sign_invite_accept(inv.keys, users[u]), {}});
        }
        members.push_back(u);
      } else if (step < 8 && !members.empty()) {
        add(users[0], {"role", users[members[members.size() / 2]].user_id, "reader", 3, epoch, {},
                       {}, {}});
      } else if (step == 8 && members.size() > 3) {
        add(users[0], {"remove", users[members.front()].user_id, {}, 4, epoch, {}, {}, {}});
        members.erase(members.begin());
      } else {
        ++epoch;
        add(users[0], {"rotate", users[0].user_id, {}, 5, epoch, {}, {}, {}});
      }
    }
    json = record_to_json(chain);
  }
  RosterKeyLookup lookup() const {
    return [this](std::string_view u) -> std::vector<std::string> {
      const int i = std::stoi(std::string(u.substr(1)));
      return {pubs[static_cast<size_t>(i)]};
    };
  }
};

const Roster& roster() {
  static Roster r;
  return r;
}

// Every signature the replay must check, checked bare.
void BM_RosterBareVerifications(benchmark::State& state) {
  const Roster& r = roster();
  for (auto _ : state) {
    for (const RosterEntryDto& e : r.chain) {
      const std::string pub = r.lookup()(e.by).front();
      benchmark::DoNotOptimize(
          ed25519_verify_b64(pub, bytes_of(roster_entry_message(e)), e.sig));
      if (e.invite) {
        benchmark::DoNotOptimize(verify_invite_record(*e.invite, r.pubs[0]));
        benchmark::DoNotOptimize(verify_invite_accept(*e.invite, e.target, pub, *e.invite_sig));
      }
    }
  }
}
BENCHMARK(BM_RosterBareVerifications)->Unit(benchmark::kMillisecond);

void BM_RosterReplayFromJson(benchmark::State& state) {
  const Roster& r = roster();
  for (auto _ : state) {
    auto entries = from_json_text<std::vector<RosterEntryDto>>(r.json);
    auto verified = validate_roster_chain("sp", *entries, r.lookup());
    if (!verified) state.SkipWithError(verified.error().c_str());
    benchmark::DoNotOptimize(verified);
  }
}
BENCHMARK(BM_RosterReplayFromJson)->Unit(benchmark::kMillisecond);

void BM_RosterFromCache(benchmark::State& state) {
  const Roster& r = roster();
  const VerifiedRoster verified = *validate_roster_chain("sp", r.chain, r.lookup());
  for (auto _ : state) {
    VerifiedRoster copy = verified;
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_RosterFromCache)->Unit(benchmark::kMicrosecond);

// What the write check of a pulled change reads: the shared roster under the cache's lock.
void BM_RosterSharedFromCache(benchmark::State& state) {
  const Roster& r = roster();
  Guarded<std::map<std::string, std::shared_ptr<const VerifiedRoster>, std::less<>>> cache;
  cache.lock()->emplace("sp", std::make_shared<const VerifiedRoster>(
                                  *validate_roster_chain("sp", r.chain, r.lookup())));
  for (auto _ : state) {
    std::shared_ptr<const VerifiedRoster> got;
    {
      auto map = cache.lock();
      got = map->find("sp")->second;
    }
    benchmark::DoNotOptimize(got);
  }
}
BENCHMARK(BM_RosterSharedFromCache)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vell

BENCHMARK_MAIN();
