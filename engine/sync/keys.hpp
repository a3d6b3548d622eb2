// The key ring of one open account: its own user keys, this device's certificate and signing
// key, every space and document key learned so far, and the verified certificates of other
// devices. Learned keys go to the account's sealed key store at once, so the next start finds
// them; space keys are taken from envelopes and key chains here and nowhere else.
//
// Each cache sits behind its own mutex, held only to copy an entry in or out; the repository
// lock is taken only around key-store writes and key-value reads, never together with a cache
// mutex. REQUIRES: callers do not hold the repository lock.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/crypto/sealed.hpp"
#include "engine/crypto/team.hpp"
#include "engine/proto/credentials.hpp"
#include "engine/repo/keystore.hpp"
#include "engine/sync/keys_pin.hpp"

namespace vell {

class KeyCache {
 public:
  std::optional<SpaceKeys> get(std::string_view space_id, uint64_t epoch) const;
  void put(SpaceKeys keys);
  std::optional<SpaceKeys> latest(std::string_view space_id) const;
  std::optional<uint64_t> latest_epoch(std::string_view space_id) const;
  // Every epoch held for the space, ascending.
  std::vector<uint64_t> epochs(std::string_view space_id) const;

  std::optional<DocKeys> doc_get(std::string_view doc_id, uint64_t version) const;
  void doc_put(DocKeys keys);
  // The highest key version held for the document.
  std::optional<uint64_t> doc_latest_version(std::string_view doc_id) const;
  // Copies of every version held for the document, ascending; empty when none.
  std::vector<DocKeys> doc_versions(std::string_view doc_id) const;

 private:
  mutable std::mutex space_mu_;
  std::unordered_map<std::string, std::map<uint64_t, SpaceKeys>> spaces_;
  mutable std::mutex doc_mu_;
  std::unordered_map<std::string, std::map<uint64_t, DocKeys>> docs_;
};

// What the server answers for a space's keys: the envelopes, the newest epoch, the chain.
struct RingSpaceKeys {
  std::vector<Envelope> envelopes;
  int64_t epoch = 0;
  std::vector<ChainLink> chain;
};

DeviceCert device_cert_from_dto(const DeviceCertDto& dto);
DeviceCertDto device_cert_to_dto(const DeviceCert& cert);

class KeyRing {
 public:
  // Credentials' ars and userId give the user keys, deviceSeed and deviceCert the signer; the
  // stored space and document keys fill the caches. The first error ends it.
  static std::expected<std::shared_ptr<KeyRing>, std::string> open(
      SharedRepository repository, const AccountCredentials& credentials);

  const UserKeys& user_keys() const { return user_; }
  const DeviceSigner& signer() const { return signer_; }
  KeyCache& cache() { return cache_; }
  const IdentityContext& identity() const { return identity_; }

  // The pinned-key lookup and the document key lookup of the sealing and opening code.
  PinnedKeyLookup pinned_lookup() const;
  DocKeyLookup doc_lookup() const;

  CryptoResult<void> install_doc_key(std::string_view doc_id, uint64_t version, ByteView dk);
  void store_space_key(SpaceKeys keys);
  // Version 1 of a new document, wrapped under the latest keys of the space. KeyUnavailable
  // "no key for space {}".
  CryptoResult<WrappedDocKey> new_doc_key(std::string_view space_id, std::string_view doc_id);
  // The versions newly learned from the records.
  CryptoResult<std::vector<uint64_t>> doc_keys_for(std::string_view space_id,
                                                   std::string_view doc_id,
                                                   const std::vector<WrappedDocKey>& records,
                                                   bool force);
  // The epochs newly learned, ascending. An epoch is kept only when its links open down to an
  // epoch this ring already held for the space and give the same key there (or when the ring
  // held none): a server cannot plant an epoch of its own. On any error nothing is kept.
  CryptoResult<std::vector<uint64_t>> space_keys_for(std::string_view space_id,
                                                     const RingSpaceKeys& response);

  std::optional<DeviceCertDto> device_cert_cached(std::string_view device_id);
  // Keeps a certificate the caller verified (memory and "sync2.cert.{id}").
  void remember_device_cert(const DeviceCertDto& cert);
  // Forgets a revoked device's certificate, in memory and in storage.
  void forget_device_cert(std::string_view device_id);

  // True when the key is trusted for that user: the own key, or a pin that does not change.
  bool tofu_pin_user_key(std::string_view user_id, std::string_view sign_pub);

 private:
  KeyRing(SharedRepository repository, UserKeys user, DeviceSigner signer);
  void write_keys(const std::vector<KeyToStore>& rows);

  SharedRepository repository_;
  UserKeys user_;
  DeviceSigner signer_;
  KeyCache cache_;
  IdentityContext identity_;
  std::mutex certs_mu_;
  std::unordered_map<std::string, DeviceCertDto> certs_;
};

}  // namespace vell
