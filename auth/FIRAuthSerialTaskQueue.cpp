#include "auth/FIRAuthSerialTaskQueue.h"

#include <atomic>
#include <memory>

#include "auth/FIRAuthGlobalWorkQueue.h"

FIRAuthSerialTaskQueue::FIRAuthSerialTaskQueue()
    : dispatchQueue_(os::dispatch::Queue::serial("com.rudivoze.auth.serialTaskQueue")) {}

void FIRAuthSerialTaskQueue::enqueueTask(FIRAuthSerialTask task) {
  os::dispatch::QueuePtr queue = dispatchQueue_;
  // The step suspends the task queue before the task starts; the completion
  // resumes it. The task itself runs on the global work queue, the context
  // every auth state change runs in.
  queue->async([queue, task = std::move(task)] {
    queue->suspend();
    auto done = std::make_shared<std::atomic<bool>>(false);
    FIRAuthSerialTaskCompletionBlock complete = [queue, done] {
      // A second call would resume a queue that is not suspended.
      if (!done->exchange(true)) queue->resume();
    };
    FIRAuthGlobalWorkQueue()->async([task, complete] { task(complete); });
  });
}
