/*
 * Keeps a property animation's time: elapsed nanoseconds and eased progress come from a start time
 * that resuming moves forward past a pause. The start time, key, layer and timer sit in the shared
 * Run record, and the timer ends a resumed animation through the layer's finishPop().
 */
#include "os/ui/POPAnimation.h"

#include <algorithm>

#include "os/ui/CALayer.h"
#include "os/ui/detail/Animator.h"

namespace os::ui {

std::shared_ptr<POPBasicAnimation> POPBasicAnimation::animationWithPropertyNamed(
    const std::string& name) {
  auto a = animation();
  a->setProperty(name);
  return a;
}

uint64_t POPBasicAnimation::elapsedAt(uint64_t now) const {
  auto& r = run();
  if (r.frozen) return r.frozenElapsed;
  return now > r.startNanos ? now - r.startNanos : 0;
}

double POPBasicAnimation::progressAt(uint64_t now) const {
  uint64_t d = os::dispatch::secondsToNanos(duration_);
  // A zero duration counts as complete at once, which also avoids dividing by zero below.
  if (d == 0) return 1;
  double t = double(elapsedAt(now)) / double(d);
  if (t >= 1) return 1;
  return timing_ ? timing_->solve(t) : t;
}

void POPAnimation::setPaused(bool p) {
  auto layer = run_.layer.lock();
  bool running = layer && layer->pop_animationForKey(run_.key).get() == this;
  if (!running) {
    paused_ = p;
    return;
  }
  if (p == paused_) return;
  auto self = std::static_pointer_cast<POPAnimation>(shared_from_this());
  uint64_t now = detail::nowNanos();
  if (p) {
    run_.frozenElapsed = now > run_.startNanos ? now - run_.startNanos : 0;
    run_.frozen = true;
    if (run_.timer) run_.timer->invalidate();
    run_.timer.reset();
    // Outdates a stop callback scheduled earlier, since that callback compares the generation it
    // captured.
    run_.generation++;
    paused_ = true;
    return;
  }
  run_.frozen = false;
  // Back-dates the start so the frozen time counts as played: frozen at 0.1 s of 0.4 s, the
  // animation resumes a quarter through with 0.3 s left.
  run_.startNanos = now - run_.frozenElapsed;
  paused_ = false;
  uint64_t dur = 0;
  if (auto b = dynamic_cast<POPBasicAnimation*>(this))
    dur = os::dispatch::secondsToNanos(b->duration());
  uint64_t left = dur > run_.frozenElapsed ? dur - run_.frozenElapsed : 0;
  left = std::max(left, detail::kFrameNanos);
  uint64_t gen = ++run_.generation;
  std::weak_ptr<CALayer> weak = layer;
  std::weak_ptr<POPAnimation> weakAnim = self;
  std::string key = run_.key;
  run_.timer = detail::scheduleAfter(left, [weak, weakAnim, key, gen] {
    auto l = weak.lock();
    auto a = weakAnim.lock();
    if (l && a && a->run().generation == gen) l->finishPop(key, a);
  });
}

}  // namespace os::ui
