#include "desktop/shell/exit.hpp"

#include <algorithm>
#include <memory>

#include "engine/base/log.hpp"
#include "engine/repo/repo_commit.hpp"

namespace vell {

namespace {

constexpr std::string_view kLogTarget = "vellnote::desktop::shell::exit";

}  // namespace

std::vector<std::string> unwritten_pages(const Repo& repo) {
  std::vector<std::string> ids;
  for (const auto& [id, page] : repo.open_pages) {
    if (page.last_touch > 0 || page.needs_write || !page.editor.finished_changes.empty()) {
      ids.push_back(id);
    }
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

void flush_account_at_exit(AccountSession& session) {
  auto repo = session.repository->lock();
  auto flushed = repo_flush_all(*repo);
  // A failed write keeps its edits pending, so a second pass retries exactly those; a
  // passing trouble (a busy disk, a lock of another reader) is not worth losing edits over.
  if (!flushed) flushed = repo_flush_all(*repo);
  if (flushed) return;
  std::string message = "guardar al salir (" + session.account_id + "): " + flushed.error();
  std::vector<std::string> pages = unwritten_pages(*repo);
  if (!pages.empty()) {
    message += "; páginas sin guardar: ";
    for (size_t i = 0; i < pages.size(); ++i) {
      if (i > 0) message += ", ";
      message += pages[i];
    }
  }
  log_warn(kLogTarget, "{}", message);
}

bool exit_app(const AppContext& ctx, const ExitShell& shell) {
  AppState& state = *ctx.state;
  if (state.quitting.exchange(true)) return false;

  if (shell.save_main_window) shell.save_main_window();

  for (const std::shared_ptr<AccountSession>& session : sessions_snapshot(state)) {
    flush_account_at_exit(*session);
    std::shared_ptr<SyncHandle> engine = session->sync_engine.copy();
    if (engine && ctx.services.stop_account_tasks) ctx.services.stop_account_tasks(engine);
  }

  if (shell.quit) shell.quit(0);
  return true;
}

}  // namespace vell
