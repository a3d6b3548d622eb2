// The operations of a signed-in account on its devices and its recovery phrase: list,
// revoke and rename devices, change the recovery phrase and check one. Each makes one request
// with the account's bearer token through the engine's transport; the Argon2 work runs on the
// runtime's blocking pool.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "engine/base/runtime.hpp"
#include "engine/proto/records.hpp"
#include "engine/sync/engine.hpp"

namespace vell {

struct DeviceView {
  std::string id;
  std::string name;
  std::string platform;
  int64_t created_at = 0;
  std::optional<int64_t> last_seen_at;
  bool current = false;
  friend bool operator==(const DeviceView&, const DeviceView&) = default;
};

// The server's list without the revoked devices, in its order; `current` is this device by id.
std::vector<DeviceView> device_views(const DeviceListResponseV2& list,
                                     std::string_view this_device);

boost::asio::awaitable<SyncResult<std::vector<DeviceView>>> account_list_devices(SyncHandle& h);
// Nothing local changes, also for this device's own id.
boost::asio::awaitable<SyncResult<void>> account_revoke_device(SyncHandle& h, std::string device);
// A new certificate carrying the name; on success the name and certificate are kept in the
// engine and saved with the credentials (Internal with the storage error when that fails).
boost::asio::awaitable<SyncResult<void>> account_rename_device(SyncHandle& h, std::string name);
// A new phrase of 19 random bytes and the blob sealing the root secret under it, sent with
// PUT /v2/me/recovery. The phrase is kept nowhere: the answer is its only copy.
boost::asio::awaitable<SyncResult<std::string>> account_change_phrase(SyncHandle& h,
                                                                      Runtime& runtime);
// Whether the phrase opens the server's recovery blob to this account's root secret. A server
// without a blob ("not_found") and every failure to open it answer false.
boost::asio::awaitable<SyncResult<bool>> check_recovery_phrase(SyncHandle& h, Runtime& runtime,
                                                               std::string phrase);

}  // namespace vell
