// Whether the calling thread's random source (ids.hpp) is a replacement, for callers that keep
// the operating system's bytes in a buffer of their own and must then draw from the
// replacement instead.
#pragma once

namespace vell {

// True while `set_thread_random_source` has set a source on this thread.
bool thread_random_source_set();

}  // namespace vell
