// FIRAuthSerialTaskQueue: runs asynchronous tasks one after the other. A task
// holds the queue from its start until it calls the completion it was given;
// only then does the next task start. Every task starts on the auth global
// work queue.
//
// What a caller may rely on:
//  - Tasks start in the order they were enqueued, never two at once, even
//    when a task completes from another queue.
//  - Each task must call its completion exactly once; a task that never calls
//    it blocks every later task of this queue. A second call is ignored.
#pragma once

#include <functional>

#include "os/dispatch/Dispatch.h"

using FIRAuthSerialTaskCompletionBlock = std::function<void()>;
using FIRAuthSerialTask = std::function<void(FIRAuthSerialTaskCompletionBlock complete)>;

class FIRAuthSerialTaskQueue {
 public:
  FIRAuthSerialTaskQueue();
  void enqueueTask(FIRAuthSerialTask task);
  const os::dispatch::QueuePtr& dispatchQueue() const { return dispatchQueue_; }

 private:
  os::dispatch::QueuePtr dispatchQueue_;
};
