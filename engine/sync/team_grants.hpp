// Page grants to users outside a space: each kept as a `doc_share` row and as a signed record
// under "sync2.grants.{doc}", and counted only when its proof holds against the verified
// roster and the signers' pinned keys. A grant is signed for the newest document key version
// the device holds; a rotation makes older ones void until signed again.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "engine/proto/records.hpp"
#include "engine/sync/engine.hpp"
#include "engine/sync/roster_chain.hpp"

namespace vell {

inline constexpr std::string_view kGrantsPrefix = "grants.";
inline constexpr std::string_view kShareSignedKey = "sharesigned";
inline constexpr std::string_view kDocKeyEntryPrefix = "dke.";

// The document's rows, each with the proof of its signed record when the roles agree.
std::vector<DocShareDto> stored_doc_shares(SyncHandle& handle, std::string_view doc_id);
// Rows replaced when they differ, the signed records rewritten when their text changes (a
// record list that does not read is moved aside as "{key}.bad-{ms}" with a warning, never
// overwritten in place), "sharesigned" set on the first proof. Internal on a storage failure.
SyncResult<void> store_doc_shares(SyncHandle& handle, std::string_view doc_id,
                                  const std::vector<DocShareDto>& shares);
// Each stored share of a listed user takes the listed proof; nothing is added or removed.
SyncResult<void> refresh_share_proofs(SyncHandle& handle, std::string_view doc_id,
                                      const std::vector<DocShareDto>& shares);

// "sync2.dke.{doc}" = "{version}:{epoch}": never moved back to a lower version, and not
// written for epoch 0 without an entry.
void note_doc_key_entry(SyncHandle& handle, std::string_view doc_id, int64_t version,
                        int64_t epoch);
int64_t read_dke_value(SyncHandle& handle, std::string_view doc_id);

// Whether a grant holds: a proof, a share role, a grantee outside the roster, signed for the
// newest cached key version by the own user or a member of at least editor rank, or by the
// grantee through a page invitation of an admin that covers this document (the invited page,
// a page below it or the comments document of one of them).
boost::asio::awaitable<bool> verify_share_grant(SyncHandle& handle, std::string space_id,
                                                DocShareDto grant, const VerifiedRoster& roster);
// The valid grants of the document; empty when the roster cannot be had.
boost::asio::awaitable<std::vector<DocShareDto>> doc_grants(SyncHandle& handle,
                                                            std::string space_id,
                                                            std::string doc_id);
// The first valid grant to `user_id` whose role carries `permission`.
boost::asio::awaitable<bool> granted(SyncHandle& handle, std::string space_id,
                                     std::string doc_id, std::string user_id,
                                     std::string permission, const VerifiedRoster& roster);

// Signs, uploads and stores a grant of `role` to `grantee` for each listed document with a
// cached key: "not_found" "keys of {} not available" without the grantee's box key (or the
// identity-changed refusal); a storage failure after the upload is Internal.
boost::asio::awaitable<SyncResult<void>> share_doc_with_user(SyncHandle& handle,
                                                             std::string space_id,
                                                             std::vector<std::string> doc_ids,
                                                             std::string grantee,
                                                             std::string role);

}  // namespace vell
