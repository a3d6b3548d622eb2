#include "desktop/shell/link.hpp"

#include <memory>
#include <mutex>

#include "desktop/shell/app_shell.hpp"
#include "engine/base/log.hpp"
#include "engine/base/runtime.hpp"

namespace vell {

namespace {

std::mutex g_cell_mu;
bool g_cell_set = false;
std::weak_ptr<AppShell> g_cell;

}  // namespace

void set_link_app_handle(const AppHandle& app) {
  std::lock_guard lock(g_cell_mu);
  if (g_cell_set) return;
  g_cell_set = true;
  g_cell = app.shell;
}

AppHandle link_app_handle() {
  std::lock_guard lock(g_cell_mu);
  return AppHandle(g_cell.lock());
}

bool link_service_running() { return false; }

boost::asio::awaitable<void> start_link_service() {
  log_warn(kLinkLogTarget, "link: sin servicio de enlace ({})", kLinkDisabled);
  co_return;
}

void link_startup(const AppHandle& app, Runtime* runtime) {
  set_link_app_handle(app);
  log_warn(kLinkLogTarget, "link: sin manifiesto ({})", kLinkDisabled);
  // The transit folder belongs to every sibling app; without the link library this build
  // does not know its layout, so it removes nothing there.
  if (runtime != nullptr) runtime->spawn(start_link_service());
}

void serve_link_file(const AppHandle&, std::string_view) {
  log_warn(kLinkLogTarget, "link: --link rechazado ({})", kLinkDisabled);
}

StickyServices link_sticky_services() { return StickyServices{}; }

}  // namespace vell
