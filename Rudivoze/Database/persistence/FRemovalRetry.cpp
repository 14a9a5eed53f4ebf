/*
 * Repeats the attempt on a timer of the given queue until it answers true or stop() is called.
 */
#include "Rudivoze/Database/persistence/FRemovalRetry.h"

FRemovalRetry::FRemovalRetry(os::dispatch::QueuePtr queue, Attempt attempt, double intervalSeconds)
    : queue_(std::move(queue)),
      attempt_(std::make_shared<const Attempt>(std::move(attempt))),
      intervalSeconds_(intervalSeconds) {}

FRemovalRetry::~FRemovalRetry() {
  stop();
}

void FRemovalRetry::start() {
  if (!queue_ || isRunning()) return;
  timer_ = os::dispatch::TimerSource::create(queue_);
  // Held weakly because the timer owns the handler: a strong hold would keep both alive.
  std::weak_ptr<os::dispatch::TimerSource> weakTimer = timer_;
  std::shared_ptr<const Attempt> attempt = attempt_;
  timer_->setHandler([weakTimer, attempt] {
    std::shared_ptr<os::dispatch::TimerSource> timer = weakTimer.lock();
    // Stopped (or a newer timer took over) while this tick waited.
    if (!timer || timer->isCancelled()) return;
    if ((*attempt)()) timer->cancel();
  });
  timer_->schedule(intervalSeconds_, intervalSeconds_);
  timer_->resume();
}

void FRemovalRetry::stop() {
  if (timer_) timer_->cancel();
  timer_.reset();
}

// A timer cancelled by its own tick stays in timer_, so the cancelled state must count as not
// running for start() to work again.
bool FRemovalRetry::isRunning() const {
  return timer_ && !timer_->isCancelled();
}
