/*
 * Each schedule creates a fresh timer source, and a generation number ties its handler to that
 * schedule. The state sits behind a shared pointer that the handler holds weakly, so a firing
 * after the alarm is gone does nothing. The mutex guards only the fields; logging, cancelling the
 * source and running the block happen outside it.
 */
#include "measurement/runtime/APMAlarm.h"

#include <cmath>

#include "measurement/runtime/APMMonitor.h"

struct APMAlarm::State {
  os::dispatch::QueuePtr queue;
  std::string name;
  mutable std::mutex mu;
  std::shared_ptr<os::dispatch::TimerSource> timer;
  std::optional<os::Date> scheduledTimestamp;
  uint64_t generation = 0;  // tells a stale firing from the current one

  void cancel() {
    std::shared_ptr<os::dispatch::TimerSource> timer;
    {
      std::lock_guard lock(mu);
      // The timestamp is the mark of a pending schedule; without it the call returns silently.
      if (!scheduledTimestamp) return;
      timer = std::move(this->timer);
      scheduledTimestamp.reset();
      // Cancelling the source may come too late for a handler that has already started; the
      // changed number makes that handler return.
      ++generation;
    }
    const auto& monitor = APMMonitor::shared();
    monitor->logWithLevel(7, 2003, name + " canceled");
    if (!timer || timer->isCancelled()) {
      monitor->logWithLevel(4, 2004, name + " is not active");
    } else {
      timer->cancel();
    }
  }
};

APMAlarm::APMAlarm(os::dispatch::QueuePtr queue, std::string name)
    : s_(std::make_shared<State>()), name_(name.empty() ? "Timer" : std::move(name)) {
  s_->queue = std::move(queue);
  s_->name = name_;
}

APMAlarm::~APMAlarm() {
  s_->cancel();
}

void APMAlarm::runAfterDelay(double delay, std::function<void()> block) {
  const auto& monitor = APMMonitor::shared();
  if (!block) {
    monitor->logWithLevel(1, 2000, name_ + " tried to schedule an empty block");
    return;
  }
  s_->cancel();
  // Negative or NaN fires at once; beyond the clock's range is capped.
  if (!(delay > 0)) delay = 0;
  // Infinity is capped here as well.
  if (delay > kAPMAlarmMaxDelay) delay = kAPMAlarmMaxDelay;

  auto timer = os::dispatch::TimerSource::create(s_->queue);
  uint64_t generation;
  {
    std::lock_guard lock(s_->mu);
    s_->scheduledTimestamp = os::Date{os::dispatch::now() + delay};
    s_->timer = timer;
    // A first schedule gets 1; scheduling again while it is pending makes 2 in cancel() and 3
    // here, so the handler that holds 1 no longer matches.
    generation = ++s_->generation;
  }
  // The state owns the timer, so a strong reference in its handler would form a cycle.
  std::weak_ptr<State> weak = s_;
  timer->setHandler([weak, generation, block = std::move(block)] {
    auto s = weak.lock();
    if (!s) return;
    {
      std::lock_guard lock(s->mu);
      if (s->generation != generation) return;  // replaced or cancelled meanwhile
    }
    APMMonitor::shared()->logWithLevel(7, 2001, s->name + " fired");
    // This must come before the block: run afterwards, it would cancel whatever the block had just
    // scheduled. It also means that a normal firing logs 2001 and then 2003.
    s->cancel();
    block();
  });
  timer->schedule(delay, 0);
  timer->resume();
  monitor->logWithLevel(7, 2002, name_ + " scheduled to fire in approx. (s)", delay);
}

void APMAlarm::cancel() {
  s_->cancel();
}

bool APMAlarm::hasActiveTimer() const {
  std::lock_guard lock(s_->mu);
  return s_->timer && !s_->timer->isCancelled();
}

std::optional<os::Date> APMAlarm::scheduledTimestamp() const {
  std::lock_guard lock(s_->mu);
  return s_->scheduledTimestamp;
}
