/*
 * Builds an account's key ring from its credentials and stored rows, then keeps what it learns
 * both in memory and in the key store. Keys come in three ways: made here for a new document,
 * unwrapped from document records, or opened from space envelopes and chain links. A document
 * record opens only with the space key of its epoch, so space_keys_for has to learn that epoch
 * before doc_keys_for can use the record. Cache lookups hand out copies, so no caller keeps a
 * reference into a map that another thread may change.
 */
#include "engine/sync/keys.hpp"

#include <algorithm>
#include <set>

#include "engine/base/fmt.hpp"
#include "engine/store/kv.hpp"

namespace vell {

// ---- Caches -----------------------------------------------------------------------------------

std::optional<SpaceKeys> KeyCache::get(std::string_view space_id, uint64_t epoch) const {
  std::lock_guard lock(space_mu_);
  // find is used instead of operator[] so that asking for an unknown space does not add an empty
  // entry for it.
  auto it = spaces_.find(std::string(space_id));
  if (it == spaces_.end()) return std::nullopt;
  auto e = it->second.find(epoch);
  if (e == it->second.end()) return std::nullopt;
  return e->second;
}

void KeyCache::put(SpaceKeys keys) {
  std::lock_guard lock(space_mu_);
  auto& epochs = spaces_[keys.space_id];
  // The epoch is copied out before keys is moved from. A key put under an epoch already held
  // replaces the earlier one.
  const uint64_t epoch = keys.epoch;
  epochs.insert_or_assign(epoch, std::move(keys));
}

std::optional<SpaceKeys> KeyCache::latest(std::string_view space_id) const {
  std::lock_guard lock(space_mu_);
  auto it = spaces_.find(std::string(space_id));
  if (it == spaces_.end() || it->second.empty()) return std::nullopt;
  // The inner map is ordered by epoch, so its last entry is the newest: with epochs 1, 2 and 5
  // held, this gives 5.
  return it->second.rbegin()->second;
}

std::optional<uint64_t> KeyCache::latest_epoch(std::string_view space_id) const {
  std::lock_guard lock(space_mu_);
  auto it = spaces_.find(std::string(space_id));
  if (it == spaces_.end() || it->second.empty()) return std::nullopt;
  return it->second.rbegin()->first;
}

std::vector<uint64_t> KeyCache::epochs(std::string_view space_id) const {
  std::lock_guard lock(space_mu_);
  std::vector<uint64_t> out;
  auto it = spaces_.find(std::string(space_id));
  if (it != spaces_.end())
    for (const auto& [epoch, keys] : it->second) out.push_back(epoch);
  return out;
}

std::optional<DocKeys> KeyCache::doc_get(std::string_view doc_id, uint64_t version) const {
  std::lock_guard lock(doc_mu_);
  auto it = docs_.find(std::string(doc_id));
  if (it == docs_.end()) return std::nullopt;
  auto v = it->second.find(version);
  if (v == it->second.end()) return std::nullopt;
  return v->second;
}

std::optional<uint64_t> KeyCache::doc_latest_version(std::string_view doc_id) const {
  std::lock_guard lock(doc_mu_);
  auto it = docs_.find(std::string(doc_id));
  if (it == docs_.end() || it->second.empty()) return std::nullopt;
  return it->second.rbegin()->first;
}

std::vector<DocKeys> KeyCache::doc_versions(std::string_view doc_id) const {
  std::lock_guard lock(doc_mu_);
  std::vector<DocKeys> out;
  auto it = docs_.find(std::string(doc_id));
  if (it == docs_.end()) return out;
  for (const auto& [version, keys] : it->second) out.push_back(keys);
  return out;
}

// Replaces a key already held under the same version. doc_keys_for relies on this when the
// server's version 1 takes the place of one made here.
void KeyCache::doc_put(DocKeys keys) {
  std::lock_guard lock(doc_mu_);
  auto& versions = docs_[keys.doc_id];
  const uint64_t version = keys.version;
  versions.insert_or_assign(version, std::move(keys));
}

// ---- Certificates -----------------------------------------------------------------------------

DeviceCert device_cert_from_dto(const DeviceCertDto& dto) {
  return DeviceCert{dto.u, dto.d, dto.sp, dto.n, dto.p, dto.t, dto.sig};
}

DeviceCertDto device_cert_to_dto(const DeviceCert& cert) {
  return DeviceCertDto{cert.u, cert.d, cert.sp, cert.n, cert.p, cert.t, cert.sig};
}

// ---- Opening ----------------------------------------------------------------------------------

KeyRing::KeyRing(SharedRepository repository, UserKeys user, DeviceSigner signer)
    : repository_(std::move(repository)), user_(std::move(user)), signer_(std::move(signer)) {
  // The identity is built from user_, which the initializer list has already filled. This device's
  // own certificate goes straight into certs_, so device_cert_cached finds it without reading
  // storage.
  identity_ =
      IdentityContext{user_.user_id, b64_encode(user_.signing_key.public_key()), repository_};
  certs_.emplace(signer_.cert.d, device_cert_to_dto(signer_.cert));
}

std::expected<std::shared_ptr<KeyRing>, std::string> KeyRing::open(
    SharedRepository repository, const AccountCredentials& credentials) {
  CryptoResult<std::vector<uint8_t>> ars_raw = b64url_decode(credentials.ars);
  if (!ars_raw) return std::unexpected(ars_raw.error().display());
  const SecretBytes ars(std::move(*ars_raw));
  CryptoResult<UserKeys> user = user_keys_derive(ars, credentials.user_id);
  if (!user) return std::unexpected(user.error().display());
  CryptoResult<std::vector<uint8_t>> seed_raw = b64url_decode(credentials.device_seed);
  if (!seed_raw) return std::unexpected(seed_raw.error().display());
  const SecretBytes seed(std::move(*seed_raw));
  CryptoResult<DeviceSigner> signer =
      check_device_seed(seed, device_cert_from_dto(credentials.device_cert));
  if (!signer) return std::unexpected(signer.error().display());

  // The constructor is private, so std::make_shared could not call it.
  std::shared_ptr<KeyRing> ring(new KeyRing(repository, std::move(*user), std::move(*signer)));
  std::expected<std::vector<KeyStoreEntry>, std::string> rows;
  {
    auto repo = repository->lock();
    rows = syncstore_load_content_keys(*repo);
  }
  if (!rows) return std::unexpected(rows.error());
  // From here on nothing ends the opening: a row with a negative version, another kind or a key
  // that does not derive is left out, and the ring opens with the rest.
  for (KeyStoreEntry& row : *rows) {
    const SecretBytes key(std::move(row.key));
    // Cast to unsigned, -1 would become 18446744073709551615 and rank as the newest version or
    // epoch.
    if (row.ver < 0) continue;
    const auto ver = static_cast<uint64_t>(row.ver);
    if (row.kind == "doc") {
      if (CryptoResult<DocKeys> keys = doc_keys_derive(row.ref, ver, key))
        ring->cache_.doc_put(std::move(*keys));
    } else if (row.kind == "space") {
      if (CryptoResult<SpaceKeys> keys = space_keys_derive(row.ref, ver, key))
        ring->cache_.put(std::move(*keys));
    }
  }
  return ring;
}

// The lookup carries its own copy of the identity and does not refer back to the ring.
PinnedKeyLookup KeyRing::pinned_lookup() const {
  return [identity = identity_](std::string_view user_id) {
    return tofu_pinned_key(identity, user_id);
  };
}

// The lookup captures this, so the ring must outlive every copy of it. In return it also finds
// keys learned after it was handed out.
DocKeyLookup KeyRing::doc_lookup() const {
  return [this](std::string_view doc, uint64_t version) { return cache_.doc_get(doc, version); };
}

void KeyRing::write_keys(const std::vector<KeyToStore>& rows) {
  auto repo = repository_->lock();
  // A row that is not written is learned again from the server on the next start.
  (void)syncstore_store_key(*repo, rows);
}

// ---- Document keys ----------------------------------------------------------------------------

CryptoResult<void> KeyRing::install_doc_key(std::string_view doc_id, uint64_t version,
                                            ByteView dk) {
  // Deriving comes first, so a key that does not derive reaches neither the cache nor the store.
  CryptoResult<DocKeys> keys = doc_keys_derive(doc_id, version, dk);
  if (!keys) return std::unexpected(std::move(keys.error()));
  cache_.doc_put(std::move(*keys));
  write_keys({KeyToStore{"doc", std::string(doc_id), static_cast<int64_t>(version),
                         std::vector<uint8_t>(dk.begin(), dk.end())}});
  return {};
}

void KeyRing::store_space_key(SpaceKeys keys) {
  // The row is written first because the next step moves keys into the cache. Unlike
  // space_keys_for, this compares the key with nothing held.
  write_keys({KeyToStore{"space", keys.space_id, static_cast<int64_t>(keys.epoch),
                         std::vector<uint8_t>(keys.sk.view().begin(), keys.sk.view().end())}});
  cache_.put(std::move(keys));
}

CryptoResult<WrappedDocKey> KeyRing::new_doc_key(std::string_view space_id,
                                                 std::string_view doc_id) {
  SecretBytes dk;
  // A held version 1 is wrapped again instead of being replaced. If the space has moved from epoch
  // 3 to 4 since the last try, the same document key is now wrapped under 4.
  if (std::optional<DocKeys> held = cache_.doc_get(doc_id, 1)) {
    dk = held->dk;
  } else {
    dk = SecretBytes(random_bytes(32));
    // The key is installed before the space key is looked up. When the space has no key the call
    // fails, but the document key is kept for the next try.
    if (CryptoResult<void> installed = install_doc_key(doc_id, 1, dk); !installed)
      return std::unexpected(std::move(installed.error()));
  }
  std::optional<SpaceKeys> latest = cache_.latest(space_id);
  if (!latest)
    return std::unexpected(
        CryptoError::key_unavailable(fmt::format("no key for space {}", space_id)));
  return wrap_doc_key(*latest, doc_id, 1, dk);
}

CryptoResult<std::vector<uint64_t>> KeyRing::doc_keys_for(std::string_view space_id,
                                                          std::string_view doc_id,
                                                          const std::vector<WrappedDocKey>& records,
                                                          bool force) {
  std::vector<uint64_t> learned;
  std::vector<KeyToStore> rows;
  for (const WrappedDocKey& record : records) {
    if (record.v < 0 || record.epoch < 0)
      return std::unexpected(CryptoError::invalid("negative key version or epoch"));
    const auto version = static_cast<uint64_t>(record.v);
    std::optional<DocKeys> held = cache_.doc_get(doc_id, version);
    // Without force, a held version stands and its record is not even unwrapped.
    if (held && !force) continue;
    std::optional<SpaceKeys> space = cache_.get(space_id, static_cast<uint64_t>(record.epoch));
    // A record under a space epoch not held is passed over, not treated as an error. Its version
    // is missing from the result and can be learned by a later call.
    if (!space) continue;
    CryptoResult<SecretBytes> dk = unwrap_doc_key_record(*space, doc_id, record);
    if (!dk) return std::unexpected(std::move(dk.error()));
    // Reached with a held key only under force. An equal key is neither stored again nor reported
    // as learned.
    if (held && held->dk == *dk) continue;
    CryptoResult<DocKeys> keys = doc_keys_derive(doc_id, version, *dk);
    if (!keys) return std::unexpected(std::move(keys.error()));
    cache_.doc_put(std::move(*keys));
    learned.push_back(version);
    rows.push_back(KeyToStore{"doc", std::string(doc_id), record.v,
                              std::vector<uint8_t>(dk->view().begin(), dk->view().end())});
  }
  if (!rows.empty()) write_keys(rows);
  return learned;
}

// ---- Space keys -------------------------------------------------------------------------------

CryptoResult<std::vector<uint64_t>> KeyRing::space_keys_for(std::string_view space_id,
                                                            const RingSpaceKeys& response) {
  const auto fail = [&](std::string text) {
    return std::unexpected(CryptoError::auth(std::move(text)));
  };
  if (response.epoch < 0)
    return std::unexpected(CryptoError::invalid(fmt::format("space {}: negative epoch", space_id)));
  // Indexed by the upper epoch: the link of epoch 5 is opened with key 5 and yields key 4. If the
  // response repeats an epoch, the first link counts. The pointers refer into response.chain.
  std::map<uint64_t, const ChainLink*> links;
  for (const ChainLink& link : response.chain) {
    if (link.epoch < 0)
      return std::unexpected(
          CryptoError::invalid(fmt::format("space {}: negative epoch", space_id)));
    links.emplace(static_cast<uint64_t>(link.epoch), &link);
  }

  // What the ring held before this response: the anchors every new epoch must chain to.
  std::map<uint64_t, SpaceKeys> held;
  for (uint64_t epoch : cache_.epochs(space_id))
    if (std::optional<SpaceKeys> keys = cache_.get(space_id, epoch))
      held.emplace(epoch, std::move(*keys));

  // 1. The envelopes addressed to this user.
  std::map<uint64_t, SpaceKeys> opened;
  for (const Envelope& envelope : response.envelopes) {
    // An envelope that names no user is tried as well; one that names someone else is passed over.
    if (envelope.user_id && *envelope.user_id != user_.user_id) continue;
    if (envelope.epoch < 0)
      return std::unexpected(
          CryptoError::invalid(fmt::format("space {}: negative epoch", space_id)));
    const auto epoch = static_cast<uint64_t>(envelope.epoch);
    // An envelope never replaces a key already held, and of two for the same epoch the first
    // counts.
    if (held.contains(epoch) || opened.contains(epoch)) continue;
    CryptoResult<SpaceKeys> keys =
        open_space_key_envelope(user_.user_id, user_.box, space_id, envelope);
    if (!keys) return std::unexpected(std::move(keys.error()));
    opened.emplace(epoch, std::move(*keys));
  }

  // The pointer refers into held or opened, so neither map may change while it is in use. opened
  // is moved away only after all walks are done.
  const auto known = [&](uint64_t epoch) -> const SpaceKeys* {
    if (auto it = held.find(epoch); it != held.end()) return &it->second;
    if (auto it = opened.find(epoch); it != opened.end()) return &it->second;
    return nullptr;
  };

  // 2. Each opened epoch walks its links down, comparing with every key it meets, until it
  // reaches an epoch the ring held. With nothing held there is nothing to compare with.
  std::map<uint64_t, SpaceKeys> derived;  // epochs reached on the way, not yet known
  for (const auto& [top, top_keys] : opened) {
    // When the epoch just below is known, its link must be present. This also binds a first
    // response: with nothing held, envelopes for epochs 4 and 5 without a link for 5 are refused.
    if (top >= 1 && known(top - 1) != nullptr && !links.contains(top))
      return fail(fmt::format("space {}: no chain link for epoch {}", space_id, top));
    bool anchored = false;
    SpaceKeys current = top_keys;
    // Say epoch 3 is held, 5 was opened, and links 5 and 4 are present. Link 5 gives key 4, which
    // goes to derived; link 4 gives key 3, which must equal the held one, and then 5 is anchored.
    // Epoch 0 has nothing below it, so the walk ends there.
    while (current.epoch >= 1) {
      auto link = links.find(current.epoch);
      if (link == links.end()) break;
      CryptoResult<SpaceKeys> prev = open_chain_link(current, *link->second);
      if (!prev)
        return fail(fmt::format("space {}: the chain link of epoch {} does not open", space_id,
                                current.epoch));
      if (const SpaceKeys* known_prev = known(prev->epoch)) {
        if (known_prev->sk != prev->sk)
          return fail(fmt::format("space {}: epoch {} does not chain to epoch {}", space_id,
                                  current.epoch, prev->epoch));
        // Only a held epoch anchors. Agreement with another opened epoch is not enough, since both
        // came in the same response, so the walk goes on down.
        if (held.contains(prev->epoch)) {
          anchored = true;
          break;
        }
      } else {
        // Noted before the walk is known to be anchored. That is harmless because a failed walk
        // returns before derived is used.
        derived.insert_or_assign(prev->epoch, *prev);
      }
      current = std::move(*prev);
    }
    if (held.empty()) anchored = true;
    if (!anchored) {
      // An older epoch than those held must be reached from a held one instead.
      for (const auto& [epoch, keys] : held) {
        // held is in ascending order, so the walk starts from the nearest held epoch above top,
        // and the break at the end keeps it to that one. With 5 and 8 held and 3 opened, it goes
        // from 5 through 4 to 3 and compares the keys there.
        if (epoch <= top) continue;
        SpaceKeys walk = keys;
        while (walk.epoch > top) {
          auto link = links.find(walk.epoch);
          if (link == links.end()) break;
          CryptoResult<SpaceKeys> prev = open_chain_link(walk, *link->second);
          // A link that does not open only stops this walk; the check for an anchor below then
          // reports the failure.
          if (!prev) break;
          walk = std::move(*prev);
        }
        if (walk.epoch == top) {
          if (walk.sk != top_keys.sk)
            return fail(
                fmt::format("space {}: epoch {} does not chain to epoch {}", space_id, epoch, top));
          anchored = true;
        }
        break;
      }
    }
    if (!anchored) {
      // Picks the epoch named in the error: the nearest held one below top, or the lowest held if
      // there is none. With 2 and 6 held and top 4, it is 2. held cannot be empty here, because an
      // empty one counts as anchored above.
      const uint64_t anchor = held.lower_bound(top) == held.begin()
                                  ? held.begin()->first
                                  : std::prev(held.lower_bound(top))->first;
      return fail(
          fmt::format("space {}: epoch {} does not chain to epoch {}", space_id, top, anchor));
    }
  }

  // 3. Keep the opened epochs and the ones their walks reached; 4. then walk back from every
  // known epoch through the links present (never counting down through numbers the response
  // merely names).
  std::map<uint64_t, SpaceKeys> learned = std::move(opened);
  for (auto& [epoch, keys] : derived)
    if (!held.contains(epoch)) learned.insert_or_assign(epoch, std::move(keys));
  const auto is_known = [&](uint64_t epoch) {
    return held.contains(epoch) || learned.contains(epoch);
  };
  // The starting points are listed beforehand because the walks add to learned.
  std::vector<uint64_t> tops;
  for (const auto& [epoch, keys] : held) tops.push_back(epoch);
  for (const auto& [epoch, keys] : learned) tops.push_back(epoch);
  std::sort(tops.begin(), tops.end(), std::greater<>());
  for (uint64_t start : tops) {
    uint64_t o = start;
    // With 5 held and links for 5 and 4 only, this learns 4 and then 3, and stops there for want
    // of link 3. Testing o first keeps o - 1 from wrapping around at epoch 0.
    while (o >= 1 && !is_known(o - 1)) {
      auto link = links.find(o);
      if (link == links.end()) break;
      const SpaceKeys& keys = held.contains(o) ? held.at(o) : learned.at(o);
      CryptoResult<SpaceKeys> prev = open_chain_link(keys, *link->second);
      // Unlike a missing link, one that does not open fails the whole call. Nothing has been
      // stored or cached yet at this point.
      if (!prev) return std::unexpected(std::move(prev.error()));
      learned.insert_or_assign(o - 1, std::move(*prev));
      --o;
    }
  }

  std::vector<uint64_t> epochs;
  std::vector<KeyToStore> rows;
  for (auto& [epoch, keys] : learned) {
    epochs.push_back(epoch);
    rows.push_back(KeyToStore{"space", std::string(space_id), static_cast<int64_t>(epoch),
                              std::vector<uint8_t>(keys.sk.view().begin(), keys.sk.view().end())});
  }
  // Store and cache are first touched here, after every check has passed. The rows had to be
  // copied out before this, since the next loop moves the keys into the cache.
  if (!rows.empty()) write_keys(rows);
  for (auto& [epoch, keys] : learned) cache_.put(std::move(keys));
  return epochs;
}

// ---- Device certificates ----------------------------------------------------------------------

std::optional<DeviceCertDto> KeyRing::device_cert_cached(std::string_view device_id) {
  {
    std::lock_guard lock(certs_mu_);
    if (auto it = certs_.find(std::string(device_id)); it != certs_.end()) return it->second;
  }
  std::optional<std::string> stored;
  {
    auto repo = repository_->lock();
    stored = sync2_kv_get(repo->conn, fmt::format("cert.{}", device_id));
  }
  if (!stored) return std::nullopt;
  std::expected<DeviceCertDto, JsonError> cert = device_cert_from_json_bytes(*stored);
  // A stored certificate that cannot be read counts as absent.
  if (!cert) return std::nullopt;
  // The mutex was released during the storage read, so another thread may have added the same
  // entry meanwhile; insert_or_assign copes with that.
  std::lock_guard lock(certs_mu_);
  certs_.insert_or_assign(std::string(device_id), *cert);
  return *cert;
}

void KeyRing::remember_device_cert(const DeviceCertDto& cert) {
  {
    auto repo = repository_->lock();
    sync2_kv_set(repo->conn, fmt::format("cert.{}", cert.d), device_cert_to_json(cert));
  }
  std::lock_guard lock(certs_mu_);
  certs_.insert_or_assign(cert.d, cert);
}

void KeyRing::forget_device_cert(std::string_view device_id) {
  // The ring's own certificate is never dropped; such a request is ignored without an error.
  if (device_id == signer_.cert.d) return;
  {
    std::lock_guard lock(certs_mu_);
    certs_.erase(std::string(device_id));
  }
  auto repo = repository_->lock();
  sync2_kv_set(repo->conn, fmt::format("cert.{}", device_id), std::nullopt);
}

// The own key is compared with the one derived from the credentials, in the same base64 form, and
// is never pinned. For another user the first key seen is pinned and accepted; any outcome but a
// new pin or a match gives false.
bool KeyRing::tofu_pin_user_key(std::string_view user_id, std::string_view sign_pub) {
  if (user_id == user_.user_id) return sign_pub == identity_.own_signing_key;
  const TofuOutcome outcome = tofu_observe_key(*repository_, user_id, sign_pub);
  return outcome == TofuOutcome::PinnedNow || outcome == TofuOutcome::Matches;
}

}  // namespace vell
