/*
 * Keeps one process-wide hook behind a mutex; a panic prints its message and place to stderr, runs
 * the hook, then aborts.
 */
#include "crdt/panic.hpp"

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace vell {
namespace {

std::mutex& hook_mutex() {
  static std::mutex m;
  return m;
}

PanicHook& hook_slot() {
  static PanicHook hook;
  return hook;
}

}  // namespace

PanicHook set_panic_hook(PanicHook hook) {
  std::lock_guard lock(hook_mutex());
  PanicHook previous = std::move(hook_slot());
  hook_slot() = std::move(hook);
  return previous;
}

void panic(std::string_view message, const std::source_location& where) {
  PanicHook hook;
  {
    // Copied so that the hook runs unlocked: a hook calling set_panic_hook would otherwise
    // deadlock.
    std::lock_guard lock(hook_mutex());
    hook = hook_slot();
  }
  std::fprintf(stderr, "panic: %.*s (%s:%u)\n", static_cast<int>(message.size()), message.data(),
               where.file_name(), static_cast<unsigned>(where.line()));
  if (hook) hook(message, where);
  std::abort();
}

}  // namespace vell
