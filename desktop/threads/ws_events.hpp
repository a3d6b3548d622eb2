// The workspace-change events thread ("vellnote-events"). Every repository's change listener
// sends its account id on the account-change channel; this thread gathers the ids that arrive
// within 120 ms of the first, takes each account's change notices and sends the page one `ws`
// event per account, {account, tree, team, outbox, pages}. On the way it tells the sibling dock
// when the pages it mirrors as sticky notes have changed.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "desktop/shell/sessions.hpp"

namespace vell {

inline constexpr auto kWsGatherWindow = std::chrono::milliseconds(120);

// What the sticky-note check needs of the desktop link integration.
struct StickyServices {
  // The account's sticky-notes root page. REQUIRES: repository lock.
  std::function<std::optional<std::string>(Repo&)> find_sticky_root;
  // The page is the root or a direct child of it. REQUIRES: repository lock.
  std::function<bool(Repo&, std::string_view root, std::string_view page)> page_is_or_under;
  std::function<bool()> link_service_running;
  // Process-wide; every announcement request increases it.
  std::atomic<uint64_t>* sticky_change_counter = nullptr;
  // Waits, then announces when the counter still holds the value.
  std::function<boost::asio::awaitable<void>(uint64_t value)> announce_sticky_change;
};

// The notices of one account, folded.
struct WorkspaceChanges {
  std::string account;
  bool tree = false;
  bool team = false;
  bool outbox = false;
  std::vector<std::string> pages;  // each once, in the order first met
};

WorkspaceChanges fold_repo_changes(std::string account, std::span<const RepoChange> changes);
JsonValue workspace_changes_json(const WorkspaceChanges& changes);

// Waits for an id, then gathers what arrives until 120 ms after it: the ids each once, in
// arrival order. None once every sender is gone.
std::optional<std::vector<std::string>> gather_account_ids(AccountChangeReceiver& rx, Clock& clock);

// Whether the notices touch the sticky notes: a tree change, or a page id (without a
// "remote:" prefix; "peers:" and "att:" ids never count) naming the root or a child of it.
bool sticky_notes_changed(const WorkspaceChanges& changes, Repo& repo, std::string_view root,
                          const StickyServices& sticky);

// Takes the notices of each gathered account and emits its `ws` event.
void emit_workspace_changes(const AppContext& ctx, const StickyServices& sticky,
                            std::span<const std::string> account_ids);

// The thread body: runs until every sender of the channel is gone.
void live_events_thread(AccountChangeReceiver rx, const AppContext& ctx,
                        const StickyServices& sticky);

// Starts the thread "vellnote-events", detached, with the channel's receiving end; the
// system's error when it cannot.
std::expected<void, std::string> spawn_live_events_thread(AccountChangeReceiver rx,
                                                          const AppContext& ctx,
                                                          StickyServices sticky);

}  // namespace vell
