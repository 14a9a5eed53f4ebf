/*
 * Runs a dispatch timer on the global queue whose handler only passes the block on to an operation
 * queue. make() creates the object and then starts it, and neither the handler nor the timer keeps
 * its target alive.
 */
#include "DurudirKit/ANSTimer.h"

std::shared_ptr<ANSTimer> ANSTimer::make(double timeInterval,
                                         std::shared_ptr<os::dispatch::OperationQueue> queue,
                                         std::string timerIdentifier, std::function<void()> block) {
  auto timer = std::make_shared<ANSTimer>(timeInterval, std::move(queue),
                                          std::move(timerIdentifier), std::move(block));
  // Cannot move into the constructor: weak_from_this() gives an empty pointer until a shared_ptr
  // owns the object.
  timer->scheduleTimer();
  return timer;
}

ANSTimer::ANSTimer(double timeInterval, std::shared_ptr<os::dispatch::OperationQueue> queue,
                   std::string timerIdentifier, std::function<void()> block)
    : timerIdentifier_(std::move(timerIdentifier)),
      timeInterval_(timeInterval),
      timerBlock_(std::move(block)),
      queue_(queue) {}

ANSTimer::~ANSTimer() {
  // A timer constructed directly, without make(), has no source to cancel.
  if (timerSource_) timerSource_->cancel();
}

void ANSTimer::scheduleTimer() {
  scheduleDispatchTimer();
}

void ANSTimer::scheduleDispatchTimer() {
  timerSource_ = os::dispatch::TimerSource::create(os::dispatch::Queue::global());
  timerSource_->schedule(timeInterval_, timeInterval_);
  // A shared pointer here would form a cycle through timerSource_, and the destructor that cancels
  // it would not run.
  std::weak_ptr<ANSTimer> weak = weak_from_this();
  timerSource_->setHandler([weak] {
    if (auto self = weak.lock()) self->executeBlock();
  });
  timerSource_->resume();
}

void ANSTimer::executeBlock() {
  // Once the queue is gone, a tick does nothing.
  auto queue = queue_.lock();
  if (queue && timerBlock_) queue->addOperation(timerBlock_);
}
