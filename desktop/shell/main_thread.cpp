#include "desktop/shell/main_thread.hpp"

#include <glib.h>

#include <atomic>
#include <memory>
#include <thread>

namespace vell {
namespace {

std::atomic<std::thread::id> g_main_thread{};

using Posted = std::move_only_function<void()>;

gboolean run_posted(gpointer data) {
  (*static_cast<Posted*>(data))();
  return G_SOURCE_REMOVE;
}

void drop_posted(gpointer data) { std::unique_ptr<Posted>(static_cast<Posted*>(data)); }

}  // namespace

void shell_mark_main_thread() { g_main_thread.store(std::this_thread::get_id()); }

bool on_main_thread() { return g_main_thread.load() == std::this_thread::get_id(); }

void post_to_main(std::move_only_function<void()> fn) {
  auto boxed = std::make_unique<Posted>(std::move(fn));
  g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, boxed.release(), drop_posted);
}

}  // namespace vell
