// One sync pass and its steps. A pass works through the spaces in list order, personal first
// and guest spaces last; a failing space ends only its own steps, the rest of the pass goes on
// and the pass ends with the first such error.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "engine/crypto/primitives.hpp"
#include "engine/proto/records.hpp"
#include "engine/sync/engine.hpp"

namespace vell {

using DocIdSet = std::set<std::string, std::less<>>;

// The tally of one pass, lent to its steps.
struct PassCounters {
  int64_t applied = 0;
  int64_t ignored = 0;
  int64_t snapshots = 0;
  bool own_keys_fetched = false;  // the own devices were refreshed in this pass
  bool own_keys_failed = false;   // ... and that refresh did not answer
  int64_t registered = 0;
  int64_t uploaded = 0;
};
using PassContext = PassCounters;

boost::asio::awaitable<SyncResult<void>> sync_pass(SyncHandle& handle);

// A sealing failure as the sync steps report it: a missing key is "key_epoch_stale", anything
// else "tampered".
SyncError seal_error(const CryptoError& e);

// ---- steps ----------------------------------------------------------------------------------

// The me record's devices made trusted signers, revoked ones forgotten. Gives the number of
// certificates newly stored or changed.
size_t trust_own_devices(SyncHandle& handle, const MeResponse& me);

// Certificates of `user_id` that verify against the key pinned for that user are kept; none
// without a pin. Gives the number newly stored or changed.
size_t verified_signer_keys(SyncHandle& handle, std::string_view user_id,
                            const std::vector<DeviceCertDto>& certs);

// The guest spaces of the documents shared with the user, ascending id.
SyncResult<std::vector<SpaceRow>> store_shared_docs(SyncHandle& handle, const MeResponse& me);
void refresh_shared_docs(SyncHandle& handle, const DocIdSet& previous);

// The space list: personal first, then the me record's active spaces, then guest spaces.
boost::asio::awaitable<SyncResult<std::vector<SpaceRow>>> refresh_spaces(
    SyncHandle& handle, MeResponse me, const std::vector<SpaceRow>& guests);

boost::asio::awaitable<SyncResult<void>> sync_space_roster(SyncHandle& handle,
                                                           const SpaceRow& space);
boost::asio::awaitable<SyncResult<void>> sync_pull_doc_list(SyncHandle& handle,
                                                            std::string_view space_id);
boost::asio::awaitable<SyncResult<void>> sync_push_changes(SyncHandle& handle,
                                                           const DocIdSet& waiting_moves);
boost::asio::awaitable<SyncResult<void>> push_deleted_docs(SyncHandle& handle);

// What is known of a signing device: its verified certificate; unknown when every lookup
// answered and none has it (what it signed is ignored); undecided when a lookup failed, so the
// caller should try again later rather than drop what the device signed.
struct SignerLookup {
  enum class State { Found, Unknown, Undecided };
  State state = State::Unknown;
  std::optional<DeviceCertDto> cert;
};

// The stored certificates, then the own devices (once per pass), then the users of the space
// (once per space and pass): its members, the users it shares with and who share with us.
boost::asio::awaitable<SignerLookup> signer_keys(SyncHandle& handle, std::string_view device_id,
                                                 PassContext& pass,
                                                 std::optional<std::string_view> space_id);
inline boost::asio::awaitable<SignerLookup> resolve_device_cert(
    SyncHandle& handle, std::string_view device_id, PassContext& pass,
    std::optional<std::string_view> space_id) {
  return signer_keys(handle, device_id, pass, space_id);
}

// A local document that would be erased on the server's word but holds work the server has
// not seen (unsent rows, unwritten edits) is first copied into the personal space's trash.
// Gives the copy's id, or none when nothing needed keeping.
std::expected<std::optional<std::string>, std::string> keep_unsent_work(Repo& repo,
                                                                        std::string_view doc_id);

}  // namespace vell
