// The one thread of the process that runs every data task's transfer, over a
// transfer library's multi handle. Internal to os/net.
//
//  - submit() starts a task's transfer; the engine completes it (through
//    Core::finish) with the answer or the error it ends with.
//  - abandon() stops a task's transfer, if any, without completing it: the
//    caller has completed the task already (cancel, invalidation).
//  - Idle timeouts are watched here in real time.
#pragma once

#include <memory>

#include "os/net/detail/TaskCore.h"

namespace os::net::detail {

class TransferEngine {
 public:
  static TransferEngine& shared();
  virtual ~TransferEngine() = default;
  virtual void submit(std::shared_ptr<URLSessionDataTask::Core> task) = 0;
  virtual void abandon(std::shared_ptr<URLSessionDataTask::Core> task) = 0;
};

}  // namespace os::net::detail
