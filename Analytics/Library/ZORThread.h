// ZORThread: the tracker's own thread, "ZORThread", with its run loop; the
// hit store, the dispatcher and the tracker's connections work on it.
//
// What a caller may rely on:
//  - thread() is one thread for the process, started on first use and never
//    stopped or destroyed (a block queued while the process ends still finds
//    it).
//  - isCurrent() tells whether the caller runs on it.
//  - perform() runs a block there: inline when the caller is already there
//    and waits, queued behind earlier blocks otherwise. When it waits, an
//    exception the block throws is thrown again to the caller.
//  - It knows nothing of the rest of the tracker, so every part of it may
//    use it.
#pragma once

#include "os/dispatch/Dispatch.h"

class ZORThread {
 public:
  static os::dispatch::Thread& thread();
  static bool isCurrent();
  static void perform(os::dispatch::Block block, bool waitUntilDone);
};
