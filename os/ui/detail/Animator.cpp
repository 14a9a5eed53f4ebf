/*
 * Provides main run-loop scheduling and the stack of animation transactions. While a transaction
 * is open, its records hold the old values of changed layer properties; committing it animates
 * each one from there to the layer's present model value, then arranges the completion.
 */
#include "os/ui/detail/Animator.h"

#include "os/ui/CALayer.h"

namespace os::ui::detail {

uint64_t nowNanos() {
  return os::dispatch::uptimeNanos();
}

std::shared_ptr<os::dispatch::Timer> scheduleAfter(uint64_t delayNanos, std::function<void()> fn) {
  // Timers take seconds: 250,000,000 ns becomes 0.25.
  auto timer = os::dispatch::Timer::make(double(delayNanos) / 1e9, false,
                                         [fn = std::move(fn)](os::dispatch::Timer&) { fn(); });
  os::dispatch::RunLoop::main().addTimer(timer);
  return timer;
}

void performSoon(std::function<void()> fn) {
  os::dispatch::RunLoop::main().perform(std::move(fn));
}

namespace {
std::vector<AnimationTransaction>& transactions() {
  static std::vector<AnimationTransaction>& t = *new std::vector<AnimationTransaction>();
  return t;
}
SnapshotRenderer gSnapshot = nullptr;
}  // namespace

// The pointer goes into the vector, so it is good only until the next push or commit.
AnimationTransaction* currentTransaction() {
  auto& t = transactions();
  return t.empty() ? nullptr : &t.back();
}

void pushTransaction(AnimationTransaction t) {
  transactions().push_back(std::move(t));
}

void commitTransaction(std::function<void(bool)> completion) {
  auto& ts = transactions();
  if (ts.empty()) return;
  // Taken off the stack first, so the enclosing transaction, if there is one, is current during
  // the work below.
  AnimationTransaction t = std::move(ts.back());
  ts.pop_back();
  int created = 0;
  if (!t.disabled) {
    for (auto& r : t.records) {
      auto layer = r.layer.lock();
      if (!layer) continue;
      AnimValue to;
      // A property that ended up back at its old value needs no animation.
      if (!layer->modelState().valueForKeyPath(r.keyPath, to) || to == r.from) continue;
      auto anim = CABasicAnimation::animationWithKeyPath(r.keyPath);
      anim->setFromValue(r.from);
      anim->setToValue(to);
      anim->setDuration(t.duration);
      anim->setBeginTime(t.delay);
      anim->setTimingFunction(t.timing);
      layer->addAnimation(anim, r.keyPath);
      created++;
    }
  }
  if (!completion) return;
  // Also reached by disabled transactions. The completion skips the duration but still waits for
  // the run loop, so it does not run inside the commit.
  if (created == 0) {
    performSoon([completion] { completion(true); });
    return;
  }
  // A delay of 0.1 s and a duration of 0.3 s complete after 0.4 s.
  uint64_t total = os::dispatch::secondsToNanos(t.delay) + os::dispatch::secondsToNanos(t.duration);
  scheduleAfter(total, [completion] { completion(true); });
}

void setSnapshotRenderer(SnapshotRenderer fn) {
  gSnapshot = fn;
}
SnapshotRenderer snapshotRenderer() {
  return gSnapshot;
}

}  // namespace os::ui::detail
