/*
 * Plays the client side against a sync server: it makes users, devices, spaces and documents,
 * signs and seals what the server is to hold, and sends it over one transport. A refused request
 * ends in a panic, so a returned value means the server accepted it. Raw document keys stay in
 * `dks_`, where sealing, sharing and key rotation find them later, while space keys travel in the
 * HarnessSpace the caller holds. An account comes first, since its token is what later requests
 * carry.
 */
#include "engine/testing/sync_harness.hpp"

#include "crdt/panic.hpp"
#include "crdt/snapshot.hpp"
#include "engine/appdata/app_file.hpp"
#include "engine/proto/canonical.hpp"
#include "engine/repo/account_repo.hpp"
#include "engine/repo/keystore.hpp"
#include "engine/repo/repo_commit.hpp"
#include "engine/store/kv.hpp"
#include "engine/store/workspace_db.hpp"
#include "engine/sync/keys.hpp"
#include "engine/sync/keys_roster.hpp"
#include "engine/sync/sealed_records.hpp"
#include "engine/sync/transport_api.hpp"
#include "engine/sync/transport_tls.hpp"

namespace vell::testing {
namespace {

// Panics with `what`, the error's code and its message, so a caller can write a request as one
// expression. The `if constexpr` lets the same helper serve requests that answer nothing, where
// there is no value to move out.
template <class T>
T must(SyncResult<T> r, std::string_view what) {
  if (!r) {
    VELL_PANIC(std::string("harness: ") + std::string(what) + ": " + r.error().code_text() + ": " +
               r.error().message);
  }
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

template <class T>
T must_crypto(CryptoResult<T> r, std::string_view what) {
  if (!r) VELL_PANIC(std::string("harness: ") + std::string(what) + ": " + r.error().message);
  return std::move(*r);
}

// Takes only what sign_user_keys returns, so the request body gets the public keys and the
// self-signature and no private key.
UserKeysDto published(const UserKeys& user) {
  PublishedUserKeys p = sign_user_keys(user);
  UserKeysDto dto;
  dto.id = p.id;
  dto.sign_pub = p.sign_pub;
  dto.box_pub = p.box_pub;
  dto.self_sig = p.self_sig;
  return dto;
}

// Draws 32 new random bytes on each call, so two calls for the same space and epoch give unrelated
// keys. The result has to be kept, as it cannot be derived again.
SpaceKeys fresh_space_keys(std::string_view space, int64_t epoch) {
  return must_crypto(space_keys_derive(space, static_cast<uint64_t>(epoch), random_bytes(32)),
                     "space keys");
}

// Sealing needs only the member's public box key, so an owner can do it for someone else's device.
EnvelopeDto envelope_for(const SpaceKeys& keys, const UserKeys& member) {
  Envelope e =
      must_crypto(seal_space_key_envelope(keys, member.user_id, member.box.public_key), "envelope");
  EnvelopeDto dto;
  dto.epoch = e.epoch;
  dto.wrapped = e.wrapped;
  dto.user_id = e.user_id;
  return dto;
}

// Wall-clock time, because it goes into certificates and roster entries that other machines read;
// a steady clock means nothing outside its own machine.
int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

SyncHarness::SyncHarness(SyncServer& server) : SyncHarness(server.url(), server.pin()) {}

SyncHarness::SyncHarness(std::string url, std::string pin)
    : url_(std::move(url)), pin_(std::move(pin)) {
  RuntimeOptions o;
  o.thread_name = "harness";
  o.workers = 2;
  auto rt = Runtime::build(o);
  if (!rt) VELL_PANIC("harness: no runtime");
  runtime_ = *rt;
  // The runtime has to exist by now, as the transport runs on its executor. The limits are short
  // (2 s to connect, 10 s in total) so that an unreachable server fails a test soon.
  TransportOptions t;
  t.executor = runtime_->executor();
  t.connect_timeout = std::chrono::milliseconds(2000);
  t.total_timeout = std::chrono::milliseconds(10000);
  t.backoff_base = std::chrono::milliseconds(10);
  transport_ = transport_new({url_}, pin_, {}, t);
}

// Engines from open_engine hold the same transport, whose executor belongs to this runtime, so
// they should be finished before the harness goes away.
SyncHarness::~SyncHarness() { runtime_->shutdown(); }

void SyncHarness::panic_task(const std::string& message) {
  VELL_PANIC("harness: task failed: " + message);
}

namespace {

// A new device of `user`, its certificate signed, its credentials those of `base` with the
// device's own members.
HarnessDevice new_device(UserKeys user, std::string_view name, AccountCredentials base) {
  // Key and id are new on each call; the user's signature on the certificate is what ties them to
  // the account.
  Ed25519SigningKey key = ed25519_key_new();
  std::string id = random_uuid_v4();
  DeviceCert cert = must_crypto(
      sign_device_cert(user, id, key.public_key(), name, "linux", now_ms()), "device certificate");
  // Starting from `base` keeps the servers, the pin and, for a further device, the personal space
  // id. A token in `base` comes along too, until the caller replaces it.
  AccountCredentials c = std::move(base);
  c.user_id = user.user_id;
  c.device_id = id;
  c.device_name = std::string(name);
  c.platform = "linux";
  c.ars = b64url_encode(user.ars);
  c.device_seed = b64url_encode(key.seed());
  c.device_cert = device_cert_to_dto(cert);
  // The device's token stays empty until the server answers the request that registers it; the
  // caller then sets it here and in the credentials.
  return HarnessDevice{std::move(user), DeviceSigner{std::move(cert), std::move(key)}, "",
                       std::move(c)};
}

// The server gets the id, name, platform and signed certificate; the seed and `ars` stay in the
// credentials.
NewDeviceDto new_device_dto(const HarnessDevice& d) {
  NewDeviceDto dto;
  dto.id = d.device_id();
  dto.name = d.credentials.device_name;
  dto.platform = d.credentials.platform;
  dto.cert = d.credentials.device_cert;
  return dto;
}

}  // namespace

HarnessAccount SyncHarness::create_account(std::string device_name,
                                           std::optional<std::string> bootstrap_code) {
  AccountCredentials base;
  base.servers = {url_};
  base.cert_sha256 = pin_;
  HarnessDevice d = new_device(user_keys_new(), device_name, std::move(base));
  CreateAccountBody body;
  body.bootstrap_code = std::move(bootstrap_code);
  body.user = published(d.user);
  body.device = new_device_dto(d);
  // Held twice: on the device for the harness's own requests, and in the credentials for the data
  // folder an engine runs on. It has to be set before the space is created, which needs it.
  d.token = must(run(api_create_account(transport_, body)), "create account").token;
  d.credentials.token = d.token;
  // What the first sync pass does for a new account: its personal space, owned, at epoch 0.
  HarnessSpace personal = create_space_of_kind(d, "personal");
  // write_data_folder later stores this id as the repository's personal space, so a device made by
  // add_device from this one inherits it too.
  d.credentials.personal_space_id = personal.id;
  return HarnessAccount{std::move(d), std::move(personal)};
}

// The existing device asks for the code with its token, and the new one enrols with that code,
// having no token yet. Both share the user's keys but have their own signing key and id.
HarnessDevice SyncHarness::add_device(const HarnessDevice& existing, std::string device_name) {
  EnrollCodeResponseV2 code =
      must(run(api_create_enroll_code(transport_, existing.token)), "enrolment code");
  HarnessDevice d = new_device(existing.user, device_name, existing.credentials);
  EnrollWithCodeBody body;
  body.user_id = d.user_id();
  body.code = code.code;
  body.device = new_device_dto(d);
  d.token = must(run(api_enroll_device(transport_, body)), "enrol device").token;
  d.credentials.token = d.token;
  return d;
}

HarnessSpace SyncHarness::create_space(const HarnessDevice& owner) {
  return create_space_of_kind(owner, "team");
}

// Personal and team spaces start alike: epoch 0, a genesis roster entry signed by the owner, and
// the space key sealed to that owner.
HarnessSpace SyncHarness::create_space_of_kind(const HarnessDevice& owner, std::string kind) {
  HarnessSpace space;
  space.id = random_uuid_v4();
  space.kind = std::move(kind);
  space.keys.emplace(0, fresh_space_keys(space.id, 0));
  CreateSpaceBody body;
  body.id = space.id;
  body.kind = space.kind;
  body.roster_genesis = build_genesis_roster_entry(owner.user, space.id, now_ms(), 0, std::nullopt);
  body.envelope = envelope_for(space.current(), owner.user);
  must(run(api_create_space(transport_, owner.token, body)), "create space");
  return space;
}

// Adds the member, then rotates the space key so that they are among those it is sealed to. From
// epoch 0, the add entry carries 0, the rotation entry and envelopes carry 1, and `space` ends up
// holding both keys. Copies of `space` made earlier do not get the new one.
void SyncHarness::add_member(const HarnessDevice& owner, HarnessSpace& space,
                             const HarnessDevice& member, std::string role) {
  RosterResponse roster = must(run(api_roster(transport_, owner.token, space.id, 0)), "roster");
  // Each roster entry is built on the number and hash of the one before it, so the current head is
  // fetched first. `back()` relies on the space having at least its genesis entry.
  const RosterEntryDto& head = roster.entries.back();
  int64_t epoch = static_cast<int64_t>(space.current().epoch);
  RosterEntryFields add{"add", member.user_id(), role, now_ms(), epoch, {}, {}, {}};
  RosterEntryDto entry =
      build_signed_roster_entry(owner.user, head.n, space.id, roster_entry_hash(head), add);
  must(run(api_append_roster(transport_, owner.token, space.id, entry)), "append roster");

  // Fetched after the add entry is accepted, so the answer can include the new member.
  MembersResponse members = must(run(api_members(transport_, owner.token, space.id)), "members");
  SpaceKeys next = fresh_space_keys(space.id, epoch + 1);
  RotateKeysBody body;
  body.epoch = epoch + 1;
  // Links the epochs: the current key travels wrapped with the next one, for members who receive
  // only the new key.
  body.chain = wrap_chain_link(next, space.current()).wrapped_prev;
  for (const auto& m : members.members) {
    // Without published keys there is no box key to seal to, so such a member gets no envelope.
    if (!m.keys) continue;
    auto box = b64_decode(m.keys->box_pub);
    if (!box) VELL_PANIC("harness: a member's box key does not decode");
    Envelope e = must_crypto(seal_space_key_envelope(next, m.user_id, *box), "envelope");
    body.envelopes[m.user_id] = e.wrapped;
  }
  RosterEntryFields rotate{"rotate", owner.user_id(), std::nullopt, now_ms(), epoch + 1, {}, {},
                           {}};
  // Follows `entry`, the add entry just sent, and not `head`, which already has a successor.
  body.roster_entries.push_back(
      build_signed_roster_entry(owner.user, entry.n, space.id, roster_entry_hash(entry), rotate));
  must(run(api_rotate_space_keys(transport_, owner.token, space.id, body)), "rotate keys");
  // Moved only now, since the chain link and the envelopes needed `next`; `space` gains the epoch
  // once the server has taken it.
  space.keys.emplace(epoch + 1, std::move(next));
}

std::string SyncHarness::create_doc(const HarnessDevice& by, const HarnessSpace& space,
                                    std::string kind) {
  return create_docs(by, space, 1, std::move(kind)).front();
}

std::vector<std::string> SyncHarness::create_docs(const HarnessDevice& by,
                                                  const HarnessSpace& space, int n,
                                                  std::string kind) {
  CreateDocsBody body;
  std::vector<std::string> ids;
  for (int i = 0; i < n; ++i) {
    std::string id = random_uuid_v4();
    SecretBytes dk(random_bytes(32));
    // Every document starts at key version 1 with a random key of its own, sent only wrapped under
    // the space's current key.
    WrappedDocKey w = wrap_doc_key(space.current(), id, 1, dk);
    NewDocEntry entry;
    entry.id = id;
    entry.kind = kind;
    entry.key_record.v = w.v;
    entry.key_record.epoch = w.epoch;
    entry.key_record.wrapped = w.wrapped;
    body.docs.push_back(std::move(entry));
    // The raw key is kept under (id, 1) for doc_keys, share_doc and seal. `id` is copied here and
    // moved only on the next line.
    dks_.emplace(std::pair{id, uint64_t{1}}, std::move(dk));
    ids.push_back(std::move(id));
  }
  must(run(api_create_docs(transport_, by.token, space.id, body)), "create docs");
  return ids;
}

// Derives the keys anew from the raw bytes. A version the harness did not make gives nullopt
// instead of a panic, so this can serve as the lookup in seal.
std::optional<DocKeys> SyncHarness::doc_keys(std::string_view doc, uint64_t version) const {
  auto it = dks_.find({std::string(doc), version});
  if (it == dks_.end()) return std::nullopt;
  auto keys = doc_keys_derive(doc, version, it->second);
  if (!keys) return std::nullopt;
  return std::move(*keys);
}

// Versions start at 1, which leaves 0 free to mean that none was found. The map holds all
// documents together: with (a, 1), (a, 2) and (b, 1), asking for a gives 2.
uint64_t SyncHarness::newest_version(std::string_view doc) const {
  uint64_t newest = 0;
  for (const auto& [key, dk] : dks_) {
    if (key.first == doc) newest = std::max(newest, key.second);
  }
  if (newest == 0) VELL_PANIC("harness: a document the harness did not make");
  return newest;
}

// Document keys rotate apart from space keys: the first call on a new document uploads version 2,
// wrapped under the space's current epoch, and returns 2. Version 1 stays in `dks_`, so changes
// can still be sealed with it.
uint64_t SyncHarness::rotate_doc_key(const HarnessDevice& by, const HarnessSpace& space,
                                     std::string_view doc) {
  const uint64_t next = newest_version(doc) + 1;
  SecretBytes dk(random_bytes(32));
  WrappedDocKey w = wrap_doc_key(space.current(), doc, next, dk);
  KeyRecord record;
  record.v = w.v;
  record.epoch = w.epoch;
  record.wrapped = w.wrapped;
  must(run(api_upload_doc_key(transport_, by.token, space.id, doc, record)), "upload doc key");
  dks_.emplace(std::pair{std::string(doc), next}, std::move(dk));
  return next;
}

// Grants the newest key version alone: after one rotation the envelopes hold just "2", and nothing
// for version 1.
void SyncHarness::share_doc(const HarnessDevice& by, const HarnessSpace& space,
                            std::string_view doc, const HarnessDevice& guest, std::string role) {
  const uint64_t version = newest_version(doc);
  const SecretBytes& dk = dks_.at({std::string(doc), version});
  GrantEntry grant;
  grant.doc_id = std::string(doc);
  grant.user_id = guest.user_id();
  grant.role = role;
  grant.envelopes[std::to_string(version)] =
      must_crypto(seal_doc_key_share(doc, version, dk, guest.user_id(), guest.user.box.public_key),
                  "sealed doc key");
  // Signed with the sharer's user keys, not the device's, over the same guest, role and version
  // the grant names, so the two have to be changed together.
  grant.proof =
      sign_share_proof(by.user, doc, guest.user_id(), role, static_cast<int64_t>(version));
  GrantsBody body;
  body.grants.push_back(std::move(grant));
  must(run(api_grant_shares(transport_, by.token, space.id, body)), "grant share");
}

// Signs with the device's key and sends nothing; push does that, so a test can reorder, repeat or
// alter the changes in between.
ChangeDto SyncHarness::seal(const HarnessDevice& by, std::string_view doc, const DocChange& change,
                            uint64_t version) const {
  DocKeyLookup keys = [this](std::string_view d, uint64_t v) { return doc_keys(d, v); };
  return must_crypto(seal_change_dto(by.signer, keys, doc, change, version), "seal change");
}

PushChangesResponse SyncHarness::push(const HarnessDevice& by, const HarnessSpace& space,
                                      std::vector<ChangeDto> changes) {
  PushChangesBody body;
  body.changes = std::move(changes);
  return must(run(api_push_changes(transport_, by.token, space.id, body)), "push changes");
}

// The steps build on each other: the account entry names the folder, the local key precedes the
// database, and the ids are stored before the repository first opens.
std::filesystem::path SyncHarness::write_data_folder(const HarnessDevice& device,
                                                     const std::filesystem::path& data_dir,
                                                     const std::vector<SpaceKeys>& keys) {
  auto store = app_file_from_json(data_dir);
  if (!store) VELL_PANIC("harness: " + store.error());
  auto entry = app_add_account(*store, "new");
  if (!entry) VELL_PANIC("harness: " + entry.error());
  std::filesystem::path folder = data_dir / "accounts" / entry->id;
  std::filesystem::create_directories(folder);
  SecretServiceBackend backend(keyring_off());
  // The local key first: a folder whose database exists without one is refused.
  if (auto key = open_workspace_store(folder, backend); !key) {
    VELL_PANIC("harness: no local key");
  }
  {
    // The identities the repository takes instead of making its own.
    auto db = open_workspace_db((folder / "workspace.db").string());
    if (!db) VELL_PANIC("harness: " + db.error().text());
    kv_set(*db, "user_id", device.credentials.user_id);
    kv_set(*db, "personal_space", device.credentials.personal_space_id);
  }
  // The connection above closed with its block, and the repository now finds both ids already
  // stored.
  auto opened = open_account_repo_with(folder, "Personal", backend);
  if (!opened) VELL_PANIC("harness: " + opened.error().text());
  {
    // The lock ends with this block, before the repository is handed to the key ring.
    auto repo = opened->repo->lock();
    if (auto saved = syncstore_save_account(*repo, device.credentials); !saved) {
      VELL_PANIC("harness: " + saved.error());
    }
  }
  // With no keys given, no ring is opened; open_engine passes none and stores the personal key
  // through its own ring.
  if (!keys.empty()) {
    auto ring = KeyRing::open(opened->repo, device.credentials);
    if (!ring) VELL_PANIC("harness: key ring: " + ring.error());
    for (const SpaceKeys& k : keys) (*ring)->store_space_key(k);
  }
  return folder;
}

SecretServiceOptions SyncHarness::keyring_off() {
  SecretServiceOptions off;
  off.env = [](std::string_view name) -> std::optional<std::string> {
    if (name == "VELLNOTE_KEYRING") return "off";
    return std::nullopt;
  };
  return off;
}

std::shared_ptr<SyncHandle> SyncHarness::open_engine(const HarnessAccount& a,
                                                     const std::filesystem::path& data_dir) {
  return open_engine(a.device, a.personal, data_dir);
}

std::shared_ptr<SyncHandle> SyncHarness::open_engine(const HarnessDevice& device,
                                                     const HarnessSpace& personal,
                                                     const std::filesystem::path& data_dir) {
  std::filesystem::path folder = write_data_folder(device, data_dir);
  SecretServiceBackend backend(keyring_off());
  auto opened = open_account_repo_with(folder, "Personal", backend);
  if (!opened) VELL_PANIC("harness: " + opened.error().text());
  auto ctx = std::make_shared<SyncContext>();
  ctx->repo = opened->repo;
  auto ring = KeyRing::open(ctx->repo, device.credentials);
  if (!ring) VELL_PANIC("harness: key ring: " + ring.error());
  ctx->keys = *ring;
  // A copy, so what the engine changes in its credentials does not reach `device`.
  ctx->account = std::make_shared<Guarded<AccountCredentials>>(device.credentials);
  ctx->transport = transport_;
  ctx->clock = steady_clock_source();
  auto h = sync_handle_new(std::move(ctx), false);
  h->ctx->keys->store_space_key(personal.current());
  return h;
}

// Gives an empty string when the checkout fails or finds no document. The state is taken out of
// the repository, so it goes back under the same lock, after the JSON is made from it.
std::string SyncHarness::doc_state_json(SyncHandle& h, const std::string& doc) {
  auto repo = h.ctx->repo->lock();
  auto state = repo_checkout_doc(*repo, doc);
  if (!state || !*state) return {};
  std::string json = doc_snapshot_json(**state);
  repo_checkin_doc(*repo, doc, std::move(**state));
  return json;
}

// Fills the outbox with `n` rows for a new document by cloning its oldest row. That row has to
// exist: with an empty outbox the INSERT ... SELECT copies nothing. Data and signature are the
// template's, while space, document and counter are replaced, so the rows suit tests of the queue,
// not of its contents.
std::string SyncHarness::queue_changes(const HarnessAccount& a, SyncHandle& h, int n) {
  std::string doc = create_doc(a.device, a.personal);
  auto dk = doc_keys(doc, 1);
  // Done before the lock below is taken, as the ring works on the same repository.
  if (!dk || !h.ctx->keys->install_doc_key(doc, 1, dk->dk)) VELL_PANIC("harness: doc key");
  auto repo = h.ctx->repo->lock();
  auto check = [](const auto& r) {
    if (!r) VELL_PANIC("harness: outbox: " + r.error().text());
  };
  // Kept apart from `check` because this error is a plain string without text().
  if (auto r = syncstore_ensure_doc_row(*repo, a.personal.id, doc, "page", 1); !r)
    VELL_PANIC("harness: doc row: " + r.error());
  // Thins the queue to the template's document; the template itself has to stay until the clones
  // are made.
  check(repo->conn.exec(
      "DELETE FROM outbox WHERE doc_id <> (SELECT doc_id FROM outbox ORDER BY id LIMIT 1)"));
  auto insert = repo->conn.prepare(
      "INSERT INTO outbox (space_id, doc_id, ctr, n, kv, data, sig, created_at, actor) "
      "SELECT ?1, ?2, ?3, n, kv, data, sig, created_at, actor FROM outbox ORDER BY id LIMIT 1");
  check(insert);
  // One transaction spares a commit per row, and another connection sees neither a half-filled
  // queue nor the template beside its clones.
  check(repo->conn.exec("BEGIN"));
  for (int i = 1; i <= n; ++i) {
    // SQLite refuses new bindings on a statement that was stepped and not reset, so this comes
    // before the binds.
    insert->reset();
    insert->bind_text(1, a.personal.id);
    insert->bind_text(2, doc);
    // Gives each clone its own counter: for `n` 3 they are 1001, 1002 and 1003.
    insert->bind_int64(3, 1000 + i);
    check(insert->step());
  }
  // Removes the template, leaving the rows of `doc`. The id is a UUID, with no quote to escape in
  // the SQL text.
  check(repo->conn.exec("DELETE FROM outbox WHERE doc_id <> '" + doc + "'"));
  check(repo->conn.exec("COMMIT"));
  return doc;
}

}  // namespace vell::testing
