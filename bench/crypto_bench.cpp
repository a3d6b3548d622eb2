// Speed of the end-to-end cryptography on one core: AES-256-GCM, sealing and opening changes
// against OpenSSL's bare Ed25519 rates (one signature or verification per change is the
// bound), a 1 MiB body, HPKE boxes, Argon2id at the production cost (compare with Debian's
// `argon2` tool, `echo -n pw | argon2 saltsalt -id -t 3 -m 16 -p 1 -l 32`), safety numbers,
// the blob key and id of 100 MiB, a chain walk over 1,000 epochs, and the check of a roster of
// 1,000 entries (each signature and each link to the entry before).
#include <benchmark/benchmark.h>

#include <map>
#include <memory>

#include "engine/crypto/blobs.hpp"
#include "engine/crypto/directory.hpp"
#include "engine/crypto/sealed.hpp"
#include "engine/proto/canonical.hpp"
#include "engine/sync/keys_roster.hpp"

namespace vell {
namespace {

std::vector<uint8_t> fill(size_t n, uint8_t b) { return std::vector<uint8_t>(n, b); }

struct World {
  UserKeys user = *user_keys_derive(fill(32, 0xa1), "alice");
  Ed25519SigningKey device = *ed25519_from_seed(fill(32, 0x10));
  DeviceSigner signer{*sign_device_cert(user, "phone", device.public_key(), "Phone", "linux", 1),
                      device};
  DocKeys doc = *doc_keys_derive("doc-a", 1, fill(32, 0xd1));
  PinnedKeyLookup pinned = [this](std::string_view) -> std::optional<std::string> {
    return b64_encode(user.signing_key.public_key());
  };
  DocKeyLookup keys = [this](std::string_view, uint64_t) -> std::optional<DocKeys> { return doc; };
};

World& world() {
  static World w;
  return w;
}

// A change of one text insertion whose JSON body is about `bytes` long.
DocChange change_of(size_t bytes) {
  DocChange c;
  c.actor = 0xab;
  c.ctr = 1;
  std::string text;
  while (text.size() < bytes) text += "lorem ipsum dolor sit amet, consectetur adipiscing elit. ";
  text.resize(bytes);
  c.ops.push_back(DocOp{OpIns{{"b", "k", "t"}, std::nullopt, Side::R, text, std::nullopt}});
  return c;
}

void BM_AesGcmSeal64KiB(benchmark::State& state) {
  const auto key = fill(32, 1), nonce = fill(12, 2), plain = fill(65536, 3);
  for (auto _ : state) benchmark::DoNotOptimize(aes_gcm_seal_detached(key, nonce, plain, {}));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 65536);
}
BENCHMARK(BM_AesGcmSeal64KiB);

void BM_AesGcmOpen64KiB(benchmark::State& state) {
  const auto key = fill(32, 1), nonce = fill(12, 2);
  const auto sealed = aes_gcm_seal_detached(key, nonce, fill(65536, 3), {});
  for (auto _ : state) benchmark::DoNotOptimize(aes_gcm_open(key, nonce, sealed, {}));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 65536);
}
BENCHMARK(BM_AesGcmOpen64KiB);

void BM_Ed25519SignBare1KiB(benchmark::State& state) {
  const auto msg = fill(1024, 5);
  for (auto _ : state) benchmark::DoNotOptimize(world().device.sign(msg));
}
BENCHMARK(BM_Ed25519SignBare1KiB);

void BM_Ed25519VerifyBare1KiB(benchmark::State& state) {
  const auto msg = fill(1024, 5);
  const auto sig = world().device.sign(msg);
  for (auto _ : state)
    benchmark::DoNotOptimize(ed25519_verify(world().device.public_key(), msg, sig));
}
BENCHMARK(BM_Ed25519VerifyBare1KiB);

void BM_SealChange1KiB(benchmark::State& state) {
  World& w = world();
  const DocChange c = change_of(1024);
  for (auto _ : state) benchmark::DoNotOptimize(seal_change(w.signer, w.keys, "doc-a", c, 1));
}
BENCHMARK(BM_SealChange1KiB);

// The device's certificate is verified once and remembered, so each opening verifies one
// signature, as the bound asks.
void BM_OpenChange1KiB(benchmark::State& state) {
  World& w = world();
  const SealedChange sealed = *seal_change(w.signer, w.keys, "doc-a", change_of(1024), 1);
  for (auto _ : state)
    benchmark::DoNotOptimize(open_change(w.pinned, w.keys, sealed, w.signer.cert));
}
BENCHMARK(BM_OpenChange1KiB);

void BM_SealChange1MiB(benchmark::State& state) {
  World& w = world();
  const DocChange c = change_of(1 << 20);
  for (auto _ : state) benchmark::DoNotOptimize(seal_change(w.signer, w.keys, "doc-a", c, 1));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) << 20);
}
BENCHMARK(BM_SealChange1MiB)->Unit(benchmark::kMillisecond);

void BM_OpenChange1MiB(benchmark::State& state) {
  World& w = world();
  const SealedChange sealed = *seal_change(w.signer, w.keys, "doc-a", change_of(1 << 20), 1);
  for (auto _ : state)
    benchmark::DoNotOptimize(open_change(w.pinned, w.keys, sealed, w.signer.cert));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) << 20);
}
BENCHMARK(BM_OpenChange1MiB)->Unit(benchmark::kMillisecond);

// The JSON part of the 1 MiB body, measured apart.
void BM_ChangeJson1MiB(benchmark::State& state) {
  const DocChange c = change_of(1 << 20);
  const std::string body = change_to_json_bytes(c);
  for (auto _ : state) {
    benchmark::DoNotOptimize(change_to_json_bytes(c));
    benchmark::DoNotOptimize(change_from_json_bytes(body, 0xab, 1));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) << 20);
}
BENCHMARK(BM_ChangeJson1MiB)->Unit(benchmark::kMillisecond);

// One X25519 scalar multiplication, the bound of a box: sealing makes two (the ephemeral's
// public key, the shared secret), opening with the own key pair one (the shared secret).
void BM_X25519Shared(benchmark::State& state) {
  World& w = world();
  const auto other = *x25519_public_key(fill(32, 4));
  for (auto _ : state)
    benchmark::DoNotOptimize(x25519_shared(w.user.box.secret, w.user.box.public_key, other));
}
BENCHMARK(BM_X25519Shared)->Unit(benchmark::kMicrosecond);

void BM_HpkeSealOpen(benchmark::State& state) {
  World& w = world();
  const auto sk = fill(32, 9);
  for (auto _ : state) {
    auto box = hpke_seal(w.user.box.public_key, bytes_of("info"), bytes_of("aad"), sk);
    benchmark::DoNotOptimize(hpke_open(w.user.box, *box, bytes_of("info"), bytes_of("aad")));
  }
}
BENCHMARK(BM_HpkeSealOpen)->Unit(benchmark::kMicrosecond);

void BM_Argon2idProductionCost(benchmark::State& state) {
  const auto salt = fill(16, 's');
  for (auto _ : state)
    benchmark::DoNotOptimize(argon2_derive(bytes_of("pw"), salt, 3, 65536, 1, 32));
}
BENCHMARK(BM_Argon2idProductionCost)->Unit(benchmark::kMillisecond);

void BM_SafetyNumber(benchmark::State& state) {
  const auto a = fill(32, 1), b = fill(32, 2);
  for (auto _ : state) benchmark::DoNotOptimize(pair_digest("ana", a, "luis", b));
}
BENCHMARK(BM_SafetyNumber)->Unit(benchmark::kMillisecond);

void BM_BlobKeyAndId100MiB(benchmark::State& state) {
  const SpaceKeys keys = *space_keys_derive("s", 0, fill(32, 3));
  const std::vector<uint8_t> content(100u << 20, 0x5a);
  for (auto _ : state) benchmark::DoNotOptimize(blob_key_and_id_of(keys, content));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (100 << 20));
}
BENCHMARK(BM_BlobKeyAndId100MiB)->Unit(benchmark::kMillisecond);

// One space's keys from its SK: five HKDF derivations.
void BM_SpaceKeysDerive(benchmark::State& state) {
  const auto sk = fill(32, 7);
  for (auto _ : state) benchmark::DoNotOptimize(space_keys_derive("s", 1, sk));
}
BENCHMARK(BM_SpaceKeysDerive)->Unit(benchmark::kMicrosecond);

void BM_ChainWalk1000Epochs(benchmark::State& state) {
  std::vector<SpaceKeys> epochs;
  for (uint64_t e = 0; e <= 1000; ++e) {
    auto sk = fill(32, 0);
    sk[0] = static_cast<uint8_t>(e);
    sk[1] = static_cast<uint8_t>(e >> 8);
    epochs.push_back(*space_keys_derive("s", e, sk));
  }
  std::vector<ChainLink> links;
  for (uint64_t e = 1000; e >= 1; --e) links.push_back(wrap_chain_link(epochs[e], epochs[e - 1]));
  for (auto _ : state) {
    SpaceKeys current = epochs[1000];
    for (const ChainLink& link : links) current = *open_chain_link(current, link);
    benchmark::DoNotOptimize(current);
  }
}
BENCHMARK(BM_ChainWalk1000Epochs)->Unit(benchmark::kMillisecond);

// One genesis entry and 999 additions, checked the way a roster is read back: every entry under
// its author's keys and every `prev` against the hash of the entry before.
void BM_RosterCheck1000Entries(benchmark::State& state) {
  const UserKeys& owner = world().user;
  std::vector<RosterEntryDto> roster{build_genesis_roster_entry(owner, "sp", 1, 0, std::nullopt)};
  for (int i = 1; i < 1000; ++i) {
    const RosterEntryDto& last = roster.back();
    roster.push_back(build_signed_roster_entry(
        owner, last.n, "sp", roster_entry_hash(last),
        {"add", "user-" + std::to_string(i), "editor", i, 0, {}, {}, {}}));
  }
  const std::vector<std::string> keys{b64_encode(owner.signing_key.public_key())};
  for (auto _ : state) {
    bool ok = true;
    for (size_t i = 0; i < roster.size(); ++i) {
      ok = ok && verify_roster_entry_by_any(roster[i], keys);
      if (i > 0) ok = ok && roster[i].prev == roster_entry_hash(roster[i - 1]);
    }
    if (!ok) state.SkipWithError("roster does not check");
    benchmark::DoNotOptimize(ok);
  }
}
BENCHMARK(BM_RosterCheck1000Entries)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vell

BENCHMARK_MAIN();
