// FRemovalRetry: tries again, on the disk cache's own queue and on the
// dispatch clock, what the disk refused the cache: the removals of
// acknowledged writes (and the records and marks owed with them), and the
// record of acknowledged writes once there is room to make it. It runs
// while something is left and stops once an attempt answers that nothing
// is.
//
// What a caller may rely on:
//  - The attempt runs only on the queue given, never while start() or
//    stop() run, and never after the retry is destroyed or stopped.
//  - Without a queue (a cache used outside any queue) it never runs: what
//    is owed is then tried with the cache's next write, as before.
//  - No locking: start() and stop() come from the cache's queue.
#pragma once

#include <functional>
#include <memory>

#include "os/dispatch/Dispatch.h"

class FRemovalRetry {
 public:
  // Answers true when nothing is left to try.
  using Attempt = std::function<bool()>;
  static constexpr double kIntervalSeconds = 1.0;

  FRemovalRetry(os::dispatch::QueuePtr queue, Attempt attempt,
                double intervalSeconds = kIntervalSeconds);
  ~FRemovalRetry();
  FRemovalRetry(const FRemovalRetry&) = delete;
  FRemovalRetry& operator=(const FRemovalRetry&) = delete;

  // Tries every interval from now on, until an attempt answers true.
  void start();
  void stop();
  bool isRunning() const;

 private:
  os::dispatch::QueuePtr queue_;
  std::shared_ptr<const Attempt> attempt_;
  double intervalSeconds_;
  std::shared_ptr<os::dispatch::TimerSource> timer_;
};
