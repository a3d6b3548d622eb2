// Signing in against the loopback test sync server: `create_account` and `pair` beside the
// same requests sent bare (a fresh transport each, as a sign-in builds one), with the Argon2
// of the recovery blob reported apart; and the sync status read while four phrase checks run,
// beside the idle read. A main of its own: it prints medians and percentiles and the goals.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "engine/crypto/pairing.hpp"
#include "engine/repo/repo.hpp"
#include "engine/repo/syncstore.hpp"
#include "engine/sync/account.hpp"
#include "engine/sync/account_devices.hpp"
#include "engine/sync/account_signin.hpp"
#include "engine/sync/keys_roster.hpp"
#include "engine/sync/pairing_offer.hpp"
#include "engine/sync/transport_api.hpp"
#include "engine/sync/transport_request.hpp"
#include "engine/testing/sync_server/sync_server.hpp"
#include "engine/testing/temp_files.hpp"

using namespace vell;
using namespace vell::testing;
using Wall = std::chrono::steady_clock;

namespace {

double ms(Wall::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The samples come in by value, so the sort leaves the caller's vector in the order of the rounds.
// There must be at least one sample.
double pct(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  // Takes a measured sample, with no interpolation: for 12 rounds p = 0.5 gives index 6, the
  // seventh smallest, and for 2000 reads p = 0.99 gives index 1980. The min keeps p = 1.0 on the
  // last element.
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// Blocks the calling thread until the task ends. Only a failure of block_on itself aborts here; a
// SyncResult comes back as it is, so the caller still has to check it for the request's own error.
template <class T>
T run(Runtime& rt, boost::asio::awaitable<T> task) {
  auto r = rt.block_on(std::move(task));
  if (!r) std::abort();
  return std::move(*r);
}

// The key is the same on every call, which lets the folder a0 of the first round be opened again
// for the pairing part.
SharedRepository local_repo(const std::filesystem::path& dir) {
  LocalKey key{};
  key.fill(3);
  auto repo = repo_open(dir, key, "Personal");
  if (!repo) std::abort();
  return std::make_shared<Guarded<Repo>>(std::move(*repo));
}

}  // namespace

int main() {
  TempDir dir;
  SyncServer server(SyncServerOptions{dir.path() / "server", 0, true, "bench"});
  auto rt = *Runtime::build(RuntimeOptions{});
  TransportOptions o;
  o.executor = rt->executor();
  auto fresh = [&] { return transport_new({server.url()}, server.pin(), {}, o); };
  constexpr int kRounds = 12;

  std::vector<double> create, create_bare, argon, pair, pair_bare;
  std::vector<SignedIn> accounts;
  for (int i = 0; i < kRounds; ++i) {
    // Opening the repository and issuing the bootstrap text happen before the clock starts, so
    // neither counts as sign-in time.
    SharedRepository repo = local_repo(dir.path() / ("a" + std::to_string(i)));
    const std::string text = server.issue_bootstrap_text();
    auto t0 = Wall::now();
    SyncResult<SignedIn> made =
        run(*rt, create_account(SignInEnv{repo, rt, o, now_ms}, text, "Bench", "linux"));
    create.push_back(ms(Wall::now() - t0));
    if (!made) std::abort();

    // The Argon2 of the blob alone.
    UserKeys user = user_keys_new();
    t0 = Wall::now();
    // The keys are those of a new user, not of the account just made, so the bare requests below
    // register an account of their own.
    auto blob = recovery_blob_create(user.ars, made->phrase, user.user_id);
    argon.push_back(ms(Wall::now() - t0));
    if (!blob) std::abort();

    // The same three requests bare: probe, account, personal space.
    NewDevice device = new_device_identity(user, "Bench", "linux", now_ms());
    // Everything up to the next clock start prepares the bodies: signing, key derivation and
    // sealing stay out of the bare time, as does the Argon2 of the blob, which is reused here.
    PublishedUserKeys pub = sign_user_keys(user);
    CreateAccountBody body;
    body.user = UserKeysDto{pub.id, pub.sign_pub, pub.box_pub, pub.self_sig};
    body.device = NewDeviceDto{device.id, "Bench", "linux", device.cert};
    body.recovery = recovery_blob_dto(*blob);
    SpaceKeys personal = *space_keys_derive(random_uuid_v4(), 0, random_bytes(32));
    auto env = seal_space_key_envelope(
        personal, user.user_id, ByteView(user.box.public_key.data(), user.box.public_key.size()));
    CreateSpaceBody space;
    space.id = personal.space_id;
    space.kind = "personal";
    space.roster_genesis = build_genesis_roster_entry(user, space.id, now_ms(), 0, std::nullopt);
    space.envelope = EnvelopeDto{env->epoch, env->wrapped, env->user_id};
    t0 = Wall::now();
    // Building the transport is timed too, since create_account has to build one as well.
    TransportPtr t = fresh();
    if (!run(*rt, probe_servers(t))) std::abort();
    // The order is fixed: creating the space needs the token that creating the account returns.
    auto token = run(*rt, api_create_account(t, body));
    if (!token || !run(*rt, api_create_space(t, token->token, space))) std::abort();
    create_bare.push_back(ms(Wall::now() - t0));
    // Moved only now, because the blob above still needed the phrase.
    accounts.push_back(std::move(*made));
  }

  // Pairing a second device into the first account, round after round.
  SharedRepository a_repo = local_repo(dir.path() / "a0");
  auto a = *new_account_sync(a_repo, std::make_shared<AccountCredentials>(accounts[0].credentials),
                             accounts[0].transport, false);
  a->ctx->clock = steady_clock_source();
  auto snapshot = std::make_shared<AccountCredentials>(accounts[0].credentials);
  for (int i = 0; i < kRounds; ++i) {
    // The offer is the work of the device already signed in, so it is made before the clock
    // starts.
    auto offer = run(*rt, pairing_offer(a->ctx->transport, snapshot, now_ms));
    if (!offer) std::abort();
    SharedRepository repo = local_repo(dir.path() / ("b" + std::to_string(i)));
    auto t0 = Wall::now();
    auto paired = run(*rt, enroll_device(SignInEnv{repo, rt, o, now_ms}, offer->text, std::nullopt,
                                         "Phone", "linux"));
    pair.push_back(ms(Wall::now() - t0));
    if (!paired) std::abort();

    // A second offer gives the bare run a code of its own instead of the one enroll_device was
    // given.
    auto again = run(*rt, pairing_offer(a->ctx->transport, snapshot, now_ms));
    auto payload = pairing_open(again->text);
    // The secret in the offer yields the account's user keys, with which the new device's
    // certificate is made.
    UserKeys user = *user_keys_derive(*payload->secret, *payload->user_id);
    NewDevice device = new_device_identity(user, "Phone", "linux", now_ms());
    EnrollWithCodeBody body{*payload->user_id, payload->code,
                            NewDeviceDto{device.id, "Phone", "linux", device.cert}};
    t0 = Wall::now();
    TransportPtr t = fresh();
    if (!run(*rt, probe_servers(t))) std::abort();
    auto token = run(*rt, api_enroll_device(t, body));
    if (!token || !run(*rt, api_me(t, token->token))) std::abort();
    pair_bare.push_back(ms(Wall::now() - t0));
  }

  // The status read as `sync_status` makes it: the engine's status, the outbox counted.
  auto status_read = [&] {
    // The clock starts before the lock is taken, so waiting for another holder of the repository
    // shows up in the reading.
    auto t0 = Wall::now();
    SyncStatus s = a->status.current();
    int64_t pending;
    {
      auto repo = a_repo->lock();
      pending = syncstore_pending_count(*repo);
    }
    (void)s;
    (void)pending;
    return ms(Wall::now() - t0);
  };
  std::vector<double> idle, busy;
  // The idle reads must be complete before the checks are spawned, or they would not be idle.
  for (int i = 0; i < 2000; ++i) idle.push_back(status_read());
  std::vector<JoinHandle<SyncResult<bool>>> checks;
  for (int i = 0; i < 4; ++i) {
    checks.push_back(rt->spawn(check_recovery_phrase(*a, *rt, accounts[0].phrase)));
  }
  // Reads go on until the last check has finished, so the number of busy samples depends on how
  // long the checks take.
  while (std::ranges::any_of(checks, [](auto& c) { return !c.is_finished(); })) {
    busy.push_back(status_read());
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  // The results are dropped; the wait ensures that no check is still running when the account sync
  // it was given is reset below.
  for (auto& c : checks) (void)c.wait();

  std::printf(
      "create_account      p50 %7.2f ms  (bare requests p50 %6.2f ms, Argon2 alone p50 %6.2f ms)\n",
      pct(create, 0.5), pct(create_bare, 0.5), pct(argon, 0.5));
  // A difference of medians, not the median of the differences per round: medians of 52, 6 and 41
  // ms would print 5 ms.
  std::printf("  over bare + Argon2 p50 %6.2f ms   goal: within 10 ms\n",
              pct(create, 0.5) - pct(create_bare, 0.5) - pct(argon, 0.5));
  std::printf("pair                p50 %7.2f ms  (bare requests p50 %6.2f ms)\n", pct(pair, 0.5),
              pct(pair_bare, 0.5));
  std::printf("  over bare          p50 %6.2f ms   goal: within 10 ms\n",
              pct(pair, 0.5) - pct(pair_bare, 0.5));
  std::printf(
      "sync_status read    idle p99 %.4f ms, during four phrase checks p99 %.4f ms (%zu reads)"
      "   goal: <= 1 ms\n",
      pct(idle, 0.99), pct(busy, 0.99), busy.size());
  // The account sync goes first, while the runtime that its transport runs on is still up.
  a.reset();
  rt->shutdown();
  return 0;
}
