// Timer sources: clock entries that deliver a handler to a queue.
#include "os/dispatch/Internal.h"

namespace os::dispatch {
namespace {

using detail::EntryId;

// Arms only once both schedule and resume have been called, in either order. A tick then goes from
// the clock entry to onDue, which re-arms and queues deliver, which runs the handler on queue_.
// mu_ guards the mutable state and is released before the handler runs.
class TimerSourceImpl final : public TimerSource,
                              public std::enable_shared_from_this<TimerSourceImpl> {
 public:
  explicit TimerSourceImpl(QueuePtr queue) : queue_(std::move(queue)) {}

  ~TimerSourceImpl() override {
    // Entries hold the source weakly; drop ours so the agenda forgets it.
    if (entry_) detail::cancelScheduled(entry_);
  }

  void schedule(double startSeconds, double intervalSeconds) override {
    EntryId old = 0;
    {
      std::lock_guard lock(mu_);
      if (cancelled_) return;
      old = entry_;
      entry_ = 0;
      nextDeadline_ = detail::saturatingAdd(uptimeNanos(), secondsToNanos(startSeconds));
      intervalNs_ = secondsToNanos(intervalSeconds);
      scheduled_ = true;
      if (resumed_) armLocked();
    }
    if (old) detail::cancelScheduled(old);
  }

  void setHandler(Block handler) override {
    std::lock_guard lock(mu_);
    if (!cancelled_) handler_ = std::move(handler);
  }

  void resume() override {
    std::lock_guard lock(mu_);
    if (cancelled_ || resumed_) return;
    resumed_ = true;
    if (scheduled_) armLocked();
  }

  // Final: schedule, setHandler and resume do nothing afterwards. A handler that deliver has
  // already copied still runs to its end.
  void cancel() override {
    Block dropped;
    EntryId old = 0;
    {
      std::lock_guard lock(mu_);
      if (cancelled_) return;
      cancelled_ = true;
      dropped = std::move(handler_);  // breaks cycles through the handler's captures
      old = entry_;
      entry_ = 0;
    }
    if (old) detail::cancelScheduled(old);
  }

  bool isCancelled() const override {
    std::lock_guard lock(mu_);
    return cancelled_;
  }

 private:
  // Call with mu_ held and entry_ at 0. The weak pointer keeps a waiting entry from holding the
  // source alive, and shared_from_this needs the shared_ptr ownership that create sets up.
  void armLocked() {
    std::weak_ptr<TimerSourceImpl> weak = shared_from_this();
    const uint64_t deadline = nextDeadline_;
    entry_ = detail::scheduleAt(deadline, [weak, deadline] {
      if (auto self = weak.lock()) self->onDue(deadline);
    });
  }

  // At the deadline: re-arm from the deadline (no drift; missed ticks are
  // skipped, not bunched), then deliver once unless a delivery is still
  // waiting on the queue.
  void onDue(uint64_t deadline) {
    {
      std::lock_guard lock(mu_);
      if (cancelled_) return;
      entry_ = 0;
      if (intervalNs_ > 0) {
        uint64_t next = detail::saturatingAdd(deadline, intervalNs_);
        const uint64_t now = uptimeNanos();
        if (next <= now) {
          // Steps to the first tick after now: with deadline 100, interval 30 and now 175, next is
          // 130, and (45 / 30 + 1) * 30 adds 60, giving 190.
          next = detail::saturatingAdd(next, ((now - next) / intervalNs_ + 1) * intervalNs_);
        }
        nextDeadline_ = next;
        armLocked();
      } else {
        scheduled_ = false;
      }
      if (deliveryPending_) return;
      deliveryPending_ = true;
    }
    queue_->async([self = shared_from_this()] { self->deliver(); });
  }

  void deliver() {
    Block h;
    {
      std::lock_guard lock(mu_);
      // Cleared before the handler runs, so a tick that falls during a long handler queues one
      // more delivery.
      deliveryPending_ = false;
      if (cancelled_) return;
      // Copied, so the handler can replace itself or cancel the source without deadlocking on mu_.
      h = handler_;
    }
    if (h) h();
  }

  const QueuePtr queue_;
  mutable std::mutex mu_;
  Block handler_;
  uint64_t nextDeadline_ = 0;
  uint64_t intervalNs_ = 0;
  bool scheduled_ = false;
  bool resumed_ = false;
  bool cancelled_ = false;
  bool deliveryPending_ = false;
  EntryId entry_ = 0;
};

}  // namespace

std::shared_ptr<TimerSource> TimerSource::create(QueuePtr queue) {
  if (!queue) queue = Queue::global();
  return std::make_shared<TimerSourceImpl>(std::move(queue));
}

}  // namespace os::dispatch
