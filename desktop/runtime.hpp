// The async runtime and the synchronisation primitives live in the engine, which runs on them
// too; the desktop reaches them through this header.
//   engine/app/runtime.hpp  Runtime, JoinHandle, JoinError, build_sync_runtime, sleep_for
//   engine/app/channel.hpp  Notify, Semaphore, LatestSender/Receiver, BroadcastSender/Receiver,
//                           unbounded_channel
//   engine/app/clock.hpp    Clock, steady_clock_source, ManualClock (tests)
//   engine/app/guarded.hpp  Guarded<T>
#pragma once

#include "engine/app/channel.hpp"
#include "engine/app/clock.hpp"
#include "engine/app/guarded.hpp"
#include "engine/app/runtime.hpp"
// API complete
