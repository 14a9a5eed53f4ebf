// ANSTimer: a repeating timer that adds its block as one operation to an
// operation queue every interval (leeway interval / 10), on the process
// clock. Releasing the timer stops it; changing the interval later does not
// reschedule it.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "os/dispatch/Dispatch.h"

class ANSTimer : public std::enable_shared_from_this<ANSTimer> {
 public:
  static std::shared_ptr<ANSTimer> make(double timeInterval,
                                        std::shared_ptr<os::dispatch::OperationQueue> queue,
                                        std::string timerIdentifier, std::function<void()> block);
  ~ANSTimer();
  double tolerance() const { return timeInterval_ / 10; }
  void executeBlock();
  const std::string& timerIdentifier() const { return timerIdentifier_; }
  double timeInterval() const { return timeInterval_; }
  void setTimeInterval(double interval) { timeInterval_ = interval; }

  ANSTimer(double timeInterval, std::shared_ptr<os::dispatch::OperationQueue> queue,
           std::string timerIdentifier, std::function<void()> block);

 private:
  void scheduleTimer();
  void scheduleDispatchTimer();
  std::string timerIdentifier_;
  double timeInterval_;
  std::function<void()> timerBlock_;
  std::weak_ptr<os::dispatch::OperationQueue> queue_;
  std::shared_ptr<os::dispatch::TimerSource> timerSource_;
};
