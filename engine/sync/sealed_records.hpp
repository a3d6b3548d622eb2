// Sealing and opening in the form the server speaks: sealed changes and snapshots as
// `ChangeDto` and `SnapshotDto` with the signer's `DeviceCertDto`, and the key answers
// (`SpaceKeysResponse`, `KeyRecord`s) as the key ring takes them. The crypto room works on
// narrow copies of these records (it cannot see the wire records); these are the only
// conversions, so a member the server adds (seq, rosterSeq, at, id) never reaches what is
// signed, and every member that is signed always does.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "engine/crypto/sealed.hpp"
#include "engine/proto/records.hpp"
#include "engine/sync/keys.hpp"

namespace vell {

SealedChange sealed_change_from_dto(const ChangeDto& dto);
// The server's members (seq, rosterSeq, at) absent.
ChangeDto sealed_change_to_dto(const SealedChange& change);
SealedSnapshot sealed_snapshot_from_dto(const SnapshotDto& dto);
// The server's members (id, at) absent.
SnapshotDto sealed_snapshot_to_dto(const SealedSnapshot& snapshot);

RingSpaceKeys ring_space_keys(const SpaceKeysResponse& response);
std::vector<WrappedDocKey> wrapped_doc_keys(const std::vector<KeyRecord>& records);

CryptoResult<ChangeDto> seal_change_dto(const DeviceSigner& signer, const DocKeyLookup& keys,
                                        std::string_view doc_id, const DocChange& change,
                                        uint64_t key_version);
// The steps and errors of `open_change`, on the record as received and the certificate of its
// `device` (from `device_cert_cached`).
CryptoResult<DocChange> open_change_dto(const PinnedKeyLookup& pinned, const DocKeyLookup& keys,
                                        const ChangeDto& change, const DeviceCertDto& cert);

CryptoResult<SnapshotDto> seal_snapshot_dto(const DeviceSigner& signer, const DocKeyLookup& keys,
                                            std::string_view doc_id, const DocSnapshot& snapshot,
                                            std::string_view kind, int64_t covers_seq,
                                            uint64_t key_version);
CryptoResult<DocSnapshot> open_snapshot_dto(const PinnedKeyLookup& pinned,
                                            const DocKeyLookup& keys, const SnapshotDto& snapshot,
                                            const DeviceCertDto& cert);
// A "legacy" snapshot's body as its record; Auth "bad legacy snapshot body: {}" when the
// opened JSON is not one.
CryptoResult<LegacySnapshotBody> open_legacy_snapshot_dto(const PinnedKeyLookup& pinned,
                                                          const DocKeyLookup& keys,
                                                          const SnapshotDto& snapshot,
                                                          const DeviceCertDto& cert);

}  // namespace vell
