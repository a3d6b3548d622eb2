// The wall clock in milliseconds since 1970, as stamps on stored rows read it. Monotonic
// timers use `Clock` (engine/base/clock.hpp) instead.
#pragma once

#include <cstdint>
#include <functional>

namespace vell {

// Milliseconds since 1970 on the wall clock; 0 when the clock reads earlier.
int64_t now_ms();
// A wall clock that tests can replace.
using MsClock = std::function<int64_t()>;

}  // namespace vell
