/*
 * Copies fields between the server's records and the narrower ones the crypto calls take, and
 * wraps sealing and opening so callers handle DTOs alone. Sealing runs the crypto call and
 * converts its result; opening converts the record and its certificate first and lets the crypto
 * call judge them. Crypto errors are passed on unchanged, and the legacy snapshot path adds one of
 * its own. No state is kept between calls.
 */
#include "engine/sync/sealed_records.hpp"

#include <utility>

#include "engine/base/fmt.hpp"

namespace vell {

SealedChange sealed_change_from_dto(const ChangeDto& dto) {
  // The values go in by position, so they must follow the order in which `SealedChange` takes
  // them; two of the same type could trade places without a compile error.
  return SealedChange{dto.doc, dto.actor, dto.ctr, dto.n, dto.kv, dto.device, dto.data, dto.sig};
}

ChangeDto sealed_change_to_dto(const SealedChange& change) {
  // Set by name, so a member that is not assigned here keeps the default of `ChangeDto`.
  ChangeDto dto;
  dto.doc = change.doc;
  dto.actor = change.actor;
  dto.ctr = change.ctr;
  dto.n = change.n;
  dto.kv = change.kv;
  dto.device = change.device;
  dto.data = change.data;
  dto.sig = change.sig;
  return dto;
}

SealedSnapshot sealed_snapshot_from_dto(const SnapshotDto& dto) {
  // By position again: a field added to `SealedSnapshot` has to be added here and in
  // `sealed_snapshot_to_dto`, or it is lost on the way.
  return SealedSnapshot{dto.doc, dto.kind, dto.covers_seq, dto.kv, dto.device, dto.data, dto.sig};
}

SnapshotDto sealed_snapshot_to_dto(const SealedSnapshot& snapshot) {
  SnapshotDto dto;
  dto.doc = snapshot.doc;
  dto.kind = snapshot.kind;
  dto.covers_seq = snapshot.covers_seq;
  dto.kv = snapshot.kv;
  dto.device = snapshot.device;
  dto.data = snapshot.data;
  dto.sig = snapshot.sig;
  return dto;
}

// Envelopes and chain links keep the order of the response, and nothing is filtered or checked
// here.
RingSpaceKeys ring_space_keys(const SpaceKeysResponse& response) {
  RingSpaceKeys out;
  out.epoch = response.epoch;
  out.envelopes.reserve(response.envelopes.size());
  for (const EnvelopeDto& e : response.envelopes)
    out.envelopes.push_back(Envelope{e.epoch, e.wrapped, e.user_id});
  out.chain.reserve(response.chain.size());
  for (const ChainLinkDto& link : response.chain)
    out.chain.push_back(ChainLink{link.epoch, link.wrapped_prev});
  return out;
}

std::vector<WrappedDocKey> wrapped_doc_keys(const std::vector<KeyRecord>& records) {
  std::vector<WrappedDocKey> out;
  out.reserve(records.size());
  // One output per record, duplicates included; choosing among versions is left to whoever takes
  // the list.
  for (const KeyRecord& r : records) out.push_back(WrappedDocKey{r.v, r.epoch, r.wrapped});
  return out;
}

CryptoResult<ChangeDto> seal_change_dto(const DeviceSigner& signer, const DocKeyLookup& keys,
                                        std::string_view doc_id, const DocChange& change,
                                        uint64_t key_version) {
  CryptoResult<SealedChange> sealed = seal_change(signer, keys, doc_id, change, key_version);
  if (!sealed) return std::unexpected(std::move(sealed.error()));
  return sealed_change_to_dto(*sealed);
}

CryptoResult<DocChange> open_change_dto(const PinnedKeyLookup& pinned, const DocKeyLookup& keys,
                                        const ChangeDto& change, const DeviceCertDto& cert) {
  // `sealed_change_from_dto` only copies, so a damaged record is not noticed before `open_change`
  // looks at it.
  return open_change(pinned, keys, sealed_change_from_dto(change), device_cert_from_dto(cert));
}

CryptoResult<SnapshotDto> seal_snapshot_dto(const DeviceSigner& signer, const DocKeyLookup& keys,
                                            std::string_view doc_id, const DocSnapshot& snapshot,
                                            std::string_view kind, int64_t covers_seq,
                                            uint64_t key_version) {
  CryptoResult<SealedSnapshot> sealed =
      seal_snapshot(signer, keys, doc_id, snapshot, kind, covers_seq, key_version);
  if (!sealed) return std::unexpected(std::move(sealed.error()));
  return sealed_snapshot_to_dto(*sealed);
}

CryptoResult<DocSnapshot> open_snapshot_dto(const PinnedKeyLookup& pinned,
                                            const DocKeyLookup& keys, const SnapshotDto& snapshot,
                                            const DeviceCertDto& cert) {
  return open_snapshot(pinned, keys, sealed_snapshot_from_dto(snapshot), device_cert_from_dto(cert));
}

CryptoResult<LegacySnapshotBody> open_legacy_snapshot_dto(const PinnedKeyLookup& pinned,
                                                          const DocKeyLookup& keys,
                                                          const SnapshotDto& snapshot,
                                                          const DeviceCertDto& cert) {
  CryptoResult<JsonValue> value = open_legacy_snapshot(
      pinned, keys, sealed_snapshot_from_dto(snapshot), device_cert_from_dto(cert));
  if (!value) return std::unexpected(std::move(value.error()));
  // The opened value is written out as JSON text and parsed again, because the typed reader works
  // from text.
  auto body = from_json_text<LegacySnapshotBody>(json_to_vec(*value));
  // The snapshot has opened by now, so this failure is about the shape of its content. It is
  // returned as a `CryptoError` with the parser's message inside, which leaves callers one error
  // type to handle.
  if (!body)
    return std::unexpected(
        CryptoError::auth(fmt::format("bad legacy snapshot body: {}", body.error().text())));
  return std::move(*body);
}

}  // namespace vell
