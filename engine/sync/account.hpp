// An account's sync engine started and stopped: the handle built from the account's
// repository, credentials and transport, and its background tasks (the sync task, the pending
// counter and the server check) kept so that closing the account can end them.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "engine/base/runtime.hpp"
#include "engine/sync/engine.hpp"

namespace vell {

// The handle of an enrolled account: its key ring opened from the credentials. Without a
// transport given, the tasks' start builds it on its runtime.
std::expected<std::shared_ptr<SyncHandle>, std::string> new_account_sync(
    SharedRepository repo, std::shared_ptr<AccountCredentials> credentials, TransportPtr transport,
    bool realtime);

// Starts the sync task, the pending counter and the server check on the runtime, once; first
// gives the handle its transport (from the credentials, writing the server lists it learns back
// to them) and its clock when it has none. REQUIRES: no task or command uses the handle yet.
void start_account_tasks(const std::shared_ptr<SyncHandle>& handle, Runtime& runtime);
// Aborts every task started for the handle.
void stop_account_tasks(const std::shared_ptr<SyncHandle>& handle);

// Finds a server that speaks protocol 2 and what it offers; keeps the findings in the handle.
boost::asio::awaitable<SyncResult<ServerSummary>> check_server(SyncHandle& handle);
// Up to 20 checks, 30 s apart, until one succeeds.
boost::asio::awaitable<void> account_check_task(std::shared_ptr<SyncHandle> handle);

}  // namespace vell
