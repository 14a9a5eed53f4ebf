// APMScheduler: owner of the measurement engine's serial worker queue.
//
// What a caller may rely on:
//  - Blocks run one at a time, in submission order, each under a block ID
//    ("APMMeasurement:687") that names where it came from.
//  - An exception escaping a block never reaches the caller or ends the
//    process: it is logged through the monitor with the block ID (30000 for
//    an asynchronous block; 30003 and then 30004 for a synchronous one), and
//    the next block runs normally.
//  - An empty block is not queued (30005 asynchronous, 30002 synchronous).
//  - dispatchSyncOnWorkerQueueBlockID returns once the block has run or
//    thrown. Called from a block already on the worker queue, it runs the
//    block in place instead of waiting for itself.
//  - checkOnBackgroundThreadWithMethodName answers false (and logs 30001) on
//    the main thread only.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "os/dispatch/Dispatch.h"

class APMScheduler {
 public:
  explicit APMScheduler(std::string workerQueueLabel);

  void scheduleOnWorkerQueueBlockID(std::string_view blockID, std::function<void()> block);
  void dispatchSyncOnWorkerQueueBlockID(std::string_view blockID, std::function<void()> block);
  const os::dispatch::QueuePtr& workerQueue() const { return workerQueue_; }

  static bool checkOnBackgroundThreadWithMethodName(std::string_view methodName);

 private:
  os::dispatch::QueuePtr workerQueue_;
};
