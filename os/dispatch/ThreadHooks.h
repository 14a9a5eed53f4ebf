// os::dispatch thread hooks: functions run on every thread the dispatch
// layer itself creates (the worker pool's threads, the scheduler's thread
// and each Thread), for per-thread set-up a component needs on all of them,
// such as the crash reporter's alternate signal stack.
//
// What a caller may rely on:
//  - addThreadHooks(onStart, onEnd): `onStart` runs on such a thread before
//    it runs its first block; a thread already running when the pair is
//    added runs it before its next block (a pool job, a scheduler entry, a
//    task of a Thread's run loop). `onEnd` runs on the thread as it ends,
//    once for each `onStart` that ran there, the last added first.
//  - Hooks are plain functions (either may be null). They run outside every
//    lock of this layer and must not wait for dispatch work. A pair cannot be
//    removed; at most kMaxThreadHooks pairs, addThreadHooks answers false
//    beyond that.
//  - Threads made elsewhere (std::thread or pthread_create by a component or
//    a library, and the process's main thread) run no hooks.
#pragma once

#include <cstddef>

namespace os::dispatch {

using ThreadHook = void (*)();
inline constexpr size_t kMaxThreadHooks = 8;

bool addThreadHooks(ThreadHook onStart, ThreadHook onEnd);

namespace detail {
// Called by this layer's threads: as they start, before each block they run
// (to catch up with pairs added since), and as they end.
void threadHooksStart();
void threadHooksCatchUp();
void threadHooksEnd();
}  // namespace detail

}  // namespace os::dispatch
