// A broken invariant is a panic: the installed hook (the crash report) runs, then the
// process aborts. Nothing is thrown across module boundaries.
#pragma once

#include <functional>
#include <source_location>
#include <string_view>

namespace vell {

using PanicHook = std::function<void(std::string_view message, const std::source_location& where)>;

// Installs the hook that runs before abort; returns the previous one so a caller can chain it.
PanicHook set_panic_hook(PanicHook hook);

[[noreturn]] void panic(std::string_view message,
                        const std::source_location& where = std::source_location::current());

}  // namespace vell

#define VELL_PANIC(msg) ::vell::panic((msg))
