#include "auth/FIRAuthGlobalWorkQueue.h"

os::dispatch::QueuePtr FIRAuthGlobalWorkQueue() {
  // The heap-allocated pointer is never deleted, so the queue stays usable during static
  // destruction at exit.
  static const os::dispatch::QueuePtr& queue =
      *new os::dispatch::QueuePtr(os::dispatch::Queue::serial("com.rudivoze.auth.globalWorkQueue"));
  return queue;
}
