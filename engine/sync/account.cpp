/*
 * Builds an account's sync handle, runs its three background tasks and ends them. Building only
 * opens the key ring and fills the context; starting supplies a missing clock and transport before
 * the first spawn, since the server check uses both. The join handles sit in one process-wide
 * table keyed by the handle's address, so stopping needs the same handle that was started.
 */
#include "engine/sync/account.hpp"

#include <chrono>
#include <vector>

#include "engine/sync/account_transport.hpp"
#include "engine/sync/transport_api.hpp"
#include "engine/sync/transport_request.hpp"

namespace vell {

namespace {

// Task handles by engine: the handle itself stays free of the runtime's types.
struct TaskBook {
  std::mutex mu;
  // The key is a bare address and keeps no handle alive; stop_account_tasks removes the entry.
  std::map<const SyncHandle*, std::vector<JoinHandle<void>>> tasks;
};
TaskBook& task_book() {
  static TaskBook book;
  return book;
}

}  // namespace

std::expected<std::shared_ptr<SyncHandle>, std::string> new_account_sync(
    SharedRepository repo, std::shared_ptr<AccountCredentials> credentials, TransportPtr transport,
    bool realtime) {
  if (!credentials) return std::unexpected(std::string("sin credenciales"));
  // The ring is opened while `repo` is still held here; the move into the context comes after it.
  auto ring = KeyRing::open(repo, *credentials);
  if (!ring) return std::unexpected(std::move(ring.error()));
  auto account = std::make_shared<Guarded<AccountCredentials>>(*credentials);
  auto ctx = std::make_shared<SyncContext>();
  ctx->repo = std::move(repo);
  ctx->transport = std::move(transport);
  ctx->keys = std::move(*ring);
  ctx->account = std::move(account);
  return sync_handle_new(std::move(ctx), realtime);
}

void start_account_tasks(const std::shared_ptr<SyncHandle>& handle, Runtime& runtime) {
  TaskBook& book = task_book();
  std::lock_guard lock(book.mu);
  auto& tasks = book.tasks[handle.get()];
  // A second start finds the earlier tasks and leaves, so no handle runs two sync tasks. After a
  // stop the entry is gone and a start spawns again.
  if (!tasks.empty()) return;
  SyncContext& ctx = *handle->ctx;
  if (!ctx.clock) ctx.clock = runtime.clock_ptr();
  if (!ctx.transport) {
    TransportOptions options;
    options.executor = runtime.executor();
    options.clock = ctx.clock;
    ctx.transport = account_transport(account_snapshot(ctx), std::move(options));
    transport_set_listener(*ctx.transport,
                           store_server_list(ctx.account, ctx.repo, runtime.shared_from_this()));
  }
  tasks.push_back(runtime.spawn(sync_task(handle)));
  tasks.push_back(runtime.spawn(pending_count_task(handle)));
  tasks.push_back(runtime.spawn(account_check_task(handle)));
}

void stop_account_tasks(const std::shared_ptr<SyncHandle>& handle) {
  std::vector<JoinHandle<void>> tasks;
  {
    TaskBook& book = task_book();
    std::lock_guard lock(book.mu);
    auto it = book.tasks.find(handle.get());
    if (it == book.tasks.end()) return;
    // The list leaves the table under the lock and is aborted after the lock is released. A second
    // stop finds no entry and does nothing.
    tasks = std::move(it->second);
    book.tasks.erase(it);
  }
  for (const JoinHandle<void>& t : tasks) t.abort();
}

boost::asio::awaitable<SyncResult<ServerSummary>> check_server(SyncHandle& h) {
  auto info = co_await probe_servers(h.ctx->transport);
  if (!info) co_return std::unexpected(std::move(info.error()));
  std::string personal = account_snapshot(*h.ctx).personal_space_id;
  bool teams = false;
  // Only a failed probe fails the check. An id unfit for a path skips the member request, and a
  // refused request is no error either: both leave `teams` false.
  if (check_path_id(personal, false)) {
    auto members = co_await api_members(h.ctx->transport, session_token(h), personal);
    teams = members.has_value();
  }
  *h.public_url.lock() = info->public_url;
  ServerSummary summary{info->public_url, info->registration, teams,
                        info->usernames.value_or(false), info->server_version};
  *h.server_summary.lock() = summary;
  co_return summary;
}

boost::asio::awaitable<void> account_check_task(std::shared_ptr<SyncHandle> handle) {
  for (int attempt = 1; attempt <= 20; ++attempt) {
    if (co_await check_server(*handle)) co_return;
    // A success returns before this wait. When every check fails, the waits add up to 20 x 30 s,
    // ten minutes.
    co_await sleep_for(*handle->ctx->clock, std::chrono::seconds(30));
  }
}

}  // namespace vell
