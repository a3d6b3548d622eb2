/*
 * Turns account ids from the channel into one `ws` event per account. The loop gathers a batch of
 * ids, takes each account's notices under its repository lock, folds them into flags and a page
 * list, checks the sticky notes and then emits. The repository lock is held only while notices are
 * taken or pages are looked up, not while events go out.
 */
#include "desktop/threads/ws_events.hpp"

#include <algorithm>
#include <utility>

#include "desktop/shell/settings.hpp"
#include "desktop/threads/threads.hpp"

namespace vell {

// Repeated notices collapse: Page a, Tree, Page b, Page a gives `tree` true and `pages` a, b.
WorkspaceChanges fold_repo_changes(std::string account, std::span<const RepoChange> changes) {
  WorkspaceChanges out;
  out.account = std::move(account);
  for (const RepoChange& change : changes) {
    switch (change.kind) {
      case RepoChange::Kind::Tree:
        out.tree = true;
        break;
      case RepoChange::Kind::Team:
        out.team = true;
        break;
      case RepoChange::Kind::Outbox:
        out.outbox = true;
        break;
      case RepoChange::Kind::Page:
        if (std::find(out.pages.begin(), out.pages.end(), change.page) == out.pages.end()) {
          out.pages.push_back(change.page);
        }
        break;
    }
  }
  return out;
}

JsonValue workspace_changes_json(const WorkspaceChanges& changes) {
  JsonArray pages;
  pages.reserve(changes.pages.size());
  for (const std::string& id : changes.pages) pages.emplace_back(id);
  JsonObject out;
  out.push_back_unchecked("account", JsonValue(changes.account));
  out.push_back_unchecked("tree", JsonValue(changes.tree));
  out.push_back_unchecked("team", JsonValue(changes.team));
  out.push_back_unchecked("outbox", JsonValue(changes.outbox));
  out.push_back_unchecked("pages", JsonValue(std::move(pages)));
  return JsonValue(std::move(out));
}

std::optional<std::vector<std::string>> gather_account_ids(AccountChangeReceiver& rx,
                                                           Clock& clock) {
  std::optional<std::string> first = rx.blocking_recv();
  if (!first) return std::nullopt;
  // The window opens with the first id and is not stretched by later ones.
  const Clock::time_point deadline = clock.now() + kWsGatherWindow;
  std::vector<std::string> ids;
  ids.push_back(std::move(*first));
  for (;;) {
    auto next = rx.blocking_recv_until(clock, deadline);
    // Timeout and a closed channel both end the batch. The ids in hand are still returned, and
    // after a close the next call finds the channel empty and returns none.
    if (!next) break;
    if (std::find(ids.begin(), ids.end(), *next) == ids.end()) ids.push_back(std::move(*next));
  }
  return ids;
}

bool sticky_notes_changed(const WorkspaceChanges& changes, Repo& repo, std::string_view root,
                          const StickyServices& sticky) {
  // A folded tree change carries no page id, so it cannot be narrowed down and counts as touching
  // the notes.
  if (changes.tree) return true;
  if (!sticky.page_is_or_under) return false;
  for (const std::string& id : changes.pages) {
    std::string_view page = id;
    if (page.starts_with("peers:") || page.starts_with("att:")) continue;
    // The prefix is 7 characters long, so "remote:p1" is looked up as "p1".
    if (page.starts_with("remote:")) page.remove_prefix(7);
    if (sticky.page_is_or_under(repo, root, page)) return true;
  }
  return false;
}

namespace {

// The cheap checks on settings and account come first, so the repository is locked only for the
// account that holds the sticky notes. Each unset service ends the check quietly, since calling an
// empty std::function would throw.
void check_sticky_notes(const AppContext& ctx, const StickyServices& sticky,
                        const WorkspaceChanges& changes) {
  if (!setting_bool(*ctx.state, "dockStickies", true)) return;
  std::optional<std::string> sticky_account = setting_text(*ctx.state, "stickyAccount");
  if (!sticky_account || *sticky_account != changes.account) return;
  if (!sticky.find_sticky_root) return;

  std::shared_ptr<AccountSession> session = find_open_session(*ctx.state, changes.account);
  if (!session) return;
  bool changed = false;
  {
    // Held across both lookups, as the services require, and released before the link service is
    // asked or anything is announced.
    auto repo = session->repository->lock();
    std::optional<std::string> root = sticky.find_sticky_root(*repo);
    if (!root) return;
    changed = sticky_notes_changed(changes, *repo, *root, sticky);
  }
  if (!changed || !sticky.link_service_running || !sticky.link_service_running()) return;
  if (sticky.sticky_change_counter == nullptr || !sticky.announce_sticky_change) return;
  // fetch_add gives the old value, so adding 1 yields the number this request left in the counter:
  // from 4 it becomes 5 and `value` is 5. If another request raises it to 6 during the wait, the
  // announcement holding 5 no longer matches, and only the last of a burst is announced.
  const uint64_t value = sticky.sticky_change_counter->fetch_add(1) + 1;
  if (ctx.state->runtime) ctx.state->runtime->spawn(sticky.announce_sticky_change(value));
}

}  // namespace

void emit_workspace_changes(const AppContext& ctx, const StickyServices& sticky,
                            std::span<const std::string> account_ids) {
  for (const std::string& id : account_ids) {
    std::shared_ptr<AccountSession> session = find_open_session(*ctx.state, id);
    // The account may have been closed after its id was sent.
    if (!session) continue;
    std::vector<RepoChange> notices;
    {
      // The lock must be gone before check_sticky_notes runs, because that function locks the same
      // repository itself.
      auto repo = session->repository->lock();
      notices = repo_take_changes(*repo);
    }
    // An earlier batch may already have taken the notices behind this id; no empty event is sent
    // then.
    if (notices.empty()) continue;
    WorkspaceChanges changes = fold_repo_changes(id, notices);
    check_sticky_notes(ctx, sticky, changes);
    ctx.emit_event("ws", workspace_changes_json(changes));
  }
}

void live_events_thread(AccountChangeReceiver rx, const AppContext& ctx,
                        const StickyServices& sticky) {
  while (auto ids = gather_account_ids(rx, *ctx.clock)) {
    emit_workspace_changes(ctx, sticky, *ids);
  }
}

std::expected<void, std::string> spawn_live_events_thread(AccountChangeReceiver rx,
                                                          const AppContext& ctx,
                                                          StickyServices sticky) {
  // The closure owns the receiver and its own copies of the context and services, since the
  // detached thread outlives this call. It is `mutable` so that the receiver can be moved out of
  // it.
  return spawn_detached_thread(kEventsThreadName,
                               [rx = std::move(rx), ctx, sticky = std::move(sticky)]() mutable {
                                 live_events_thread(std::move(rx), ctx, sticky);
                               });
}

}  // namespace vell
