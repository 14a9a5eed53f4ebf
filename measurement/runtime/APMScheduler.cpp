/*
 * Runs blocks on one serial queue and turns whatever they throw into monitor log entries. Both
 * dispatch methods take an owned copy of the block ID, turn away an empty block before the queue
 * is involved, and catch inside the code handed to the queue.
 */
#include "measurement/runtime/APMScheduler.h"

#include <exception>

#include "measurement/runtime/APMMonitor.h"

APMScheduler::APMScheduler(std::string workerQueueLabel)
    : workerQueue_(os::dispatch::Queue::serial(std::move(workerQueueLabel))) {}

void APMScheduler::scheduleOnWorkerQueueBlockID(std::string_view blockID,
                                                std::function<void()> block) {
  // The queued lambda can run after the caller has freed the text behind blockID, so it needs an
  // owned string to capture.
  const std::string id(blockID);
  if (!block) {
    APMMonitor::shared()->logWithLevel(
        1, 30005, "Nil block dispatched asynchronously on worker queue. Block ID=" + id + ".");
    return;
  }
  workerQueue_->async([id, block = std::move(block)] {
    try {
      block();
    } catch (...) {
      APMMonitor::shared()->logWithLevel(
          1, 30000, "Exception on worker queue. Block ID=" + id + ". Exception",
          APMException::fromExceptionPtr(std::current_exception()));
    }
  });
}

void APMScheduler::dispatchSyncOnWorkerQueueBlockID(std::string_view blockID,
                                                    std::function<void()> block) {
  const std::string id(blockID);
  if (!block) {
    APMMonitor::shared()->logWithLevel(
        1, 30002, "Nil block dispatched synchronously on worker queue. Block ID=" + id + ".");
    return;
  }
  // Set only after block() returns, so a throw leaves it false and leads to the second log entry
  // below. Capturing it by reference works because the wrapper has finished, in place or through
  // sync, before this function goes on.
  bool completed = false;
  auto wrapper = [&] {
    try {
      block();
      completed = true;
    } catch (...) {
      APMMonitor::shared()->logWithLevel(
          1, 30003,
          "Exception on worker queue when processing sync block. Block ID=" + id + ". Exception",
          APMException::fromExceptionPtr(std::current_exception()));
    }
  };
  // A synchronous dispatch from the worker queue itself would wait for itself.
  if (workerQueue_->isCurrent()) {
    wrapper();
  } else {
    workerQueue_->sync(wrapper);
  }
  if (!completed) {
    APMMonitor::shared()->logWithLevel(4, 30004, "Synchronous task failed. Block ID=" + id);
  }
}

bool APMScheduler::checkOnBackgroundThreadWithMethodName(std::string_view methodName) {
  if (!os::dispatch::isMainThread()) return true;
  const std::string name = methodName.empty() ? "<empty method name>" : std::string(methodName);
  APMMonitor::shared()->logWithLevel(
      1, 30001, "Method " + name + " should execute on background thread", nullptr);
  return false;
}
