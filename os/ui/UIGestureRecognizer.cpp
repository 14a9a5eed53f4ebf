/*
 * Turns a stream of touches into tap, long-press, swipe and pan states. The base class records the
 * start and latest window points and times, and each subclass calls it first, then compares those
 * points and moves the state through setState(), which tells the observer and then the actions.
 * Recognition starts from Possible, so reset() has to run between touches before a recognizer can
 * succeed again. The long press also depends on a timer, which its handlers stop when the touch
 * fails or ends.
 */
#include "os/ui/UIGestureRecognizer.h"

#include <cmath>

#include "os/ui/UITouch.h"
#include "os/ui/UIView.h"
#include "os/ui/detail/Animator.h"

namespace os::ui {

UIGestureRecognizer::UIGestureRecognizer(Action action) {
  addTarget(std::move(action));
}
UIGestureRecognizer::UIGestureRecognizer(std::weak_ptr<const void> target, Action action) {
  addTarget(std::move(target), std::move(action));
}
UIGestureRecognizer::~UIGestureRecognizer() = default;

void UIGestureRecognizer::addTarget(Action action) {
  // An empty action is dropped here, because calling an empty std::function would throw when the
  // state changes.
  if (action) targets_.push_back({false, {}, std::move(action)});
}
void UIGestureRecognizer::addTarget(std::weak_ptr<const void> target, Action action) {
  // Read before the move empties `target`. It separates an action without a target, which keeps
  // running, from one whose target has died.
  bool has = !isEmptyWeak(target);
  if (action) targets_.push_back({has, std::move(target), std::move(action)});
}

void UIGestureRecognizer::setEnabled(bool e) {
  enabled_ = e;
  // Disabling during a touch ends the gesture. Began or Changed becomes Cancelled, which actions
  // hear; Possible becomes Failed, which reaches only the observer.
  if (!e && tracking_) {
    if (state_ == UIGestureRecognizerState::Began || state_ == UIGestureRecognizerState::Changed)
      setState(UIGestureRecognizerState::Cancelled);
    else
      setState(UIGestureRecognizerState::Failed);
  }
}

CGPoint UIGestureRecognizer::locationInView(const std::shared_ptr<UIView>& v) const {
  // Without a view the answer is in window coordinates.
  if (!v) return windowPoint_;
  return v->convertPointFromView(windowPoint_, nullptr);
}

void UIGestureRecognizer::track(const UITouchSet& touches) {
  // An empty set keeps the last known point and time. Otherwise only the first touch counts.
  if (touches.empty()) return;
  windowPoint_ = touches.front()->windowLocation();
  lastTime_ = touches.front()->timestamp();
}

void UIGestureRecognizer::touchesBegan(const UITouchSet& touches, UIEvent*) {
  tracking_ = true;
  // Must come before the start values are copied, or they would hold the previous touch's
  // position.
  track(touches);
  startWindowPoint_ = windowPoint_;
  startTime_ = lastTime_;
}
void UIGestureRecognizer::touchesMoved(const UITouchSet& touches, UIEvent*) {
  track(touches);
}
void UIGestureRecognizer::touchesEnded(const UITouchSet& touches, UIEvent*) {
  track(touches);
}
void UIGestureRecognizer::touchesCancelled(const UITouchSet& touches, UIEvent*) {
  // A gesture already reported as begun must be closed with Cancelled so its actions can clean up.
  // One still undecided fails without calling them.
  if (state_ == UIGestureRecognizerState::Began || state_ == UIGestureRecognizerState::Changed)
    setState(UIGestureRecognizerState::Cancelled);
  else if (state_ == UIGestureRecognizerState::Possible)
    setState(UIGestureRecognizerState::Failed);
}

void UIGestureRecognizer::reset() {
  // Written directly rather than through setState(), so neither the observer nor the actions hear
  // of a reset.
  state_ = UIGestureRecognizerState::Possible;
  tracking_ = false;
}

void UIGestureRecognizer::setState(UIGestureRecognizerState s) {
  // Stored first, so the observer and the actions read the new state from state().
  state_ = s;
  bool report = s == UIGestureRecognizerState::Began || s == UIGestureRecognizerState::Changed ||
                s == UIGestureRecognizerState::Ended || s == UIGestureRecognizerState::Cancelled;
  // The observer runs before the actions and hears every state set here, including Failed, which
  // the actions do not get.
  if (observer_) observer_(*this);
  if (!report) return;
  auto self = sharedAs<UIGestureRecognizer>();
  auto targets = targets_;  // an action may add or remove targets
  for (auto& t : targets) {
    if (t.hasTarget && t.target.expired()) continue;
    t.action(self);
  }
}

static CGFloat distance(CGPoint a, CGPoint b) {
  return std::hypot(a.x - b.x, a.y - b.y);
}

// ---- Tap ----

void UITapGestureRecognizer::touchesMoved(const UITouchSet& touches, UIEvent* e) {
  UIGestureRecognizer::touchesMoved(touches, e);
  // Exactly 10 points is still a tap: a move of 6 across and 8 down gives 10 and passes. Distance
  // is measured from the start, not summed along the path.
  if (state() == UIGestureRecognizerState::Possible &&
      distance(windowPoint_, startWindowPoint_) > 10)
    setState(UIGestureRecognizerState::Failed);
}

void UITapGestureRecognizer::touchesEnded(const UITouchSet& touches, UIEvent* e) {
  UIGestureRecognizer::touchesEnded(touches, e);
  if (state() == UIGestureRecognizerState::Possible) setState(UIGestureRecognizerState::Ended);
}

// ---- Long press ----

void UILongPressGestureRecognizer::touchesBegan(const UITouchSet& touches, UIEvent* e) {
  UIGestureRecognizer::touchesBegan(touches, e);
  // The timer holds only a weak reference, so a waiting press does not keep the recognizer alive.
  std::weak_ptr<UIGestureRecognizer> weak = sharedAs<UIGestureRecognizer>();
  timer_ = detail::scheduleAfter(os::dispatch::secondsToNanos(minimum_), [weak] {
    auto self = weak.lock();
    // Checked again when the timer fires, since the touch may have failed or been cancelled in the
    // meantime, and the base touchesCancelled() does not stop the timer.
    if (self && self->state() == UIGestureRecognizerState::Possible && self->isEnabled())
      self->setState(UIGestureRecognizerState::Began);
  });
}

void UILongPressGestureRecognizer::touchesMoved(const UITouchSet& touches, UIEvent* e) {
  UIGestureRecognizer::touchesMoved(touches, e);
  if (state() == UIGestureRecognizerState::Possible) {
    // The movement limit applies only until the press begins. After that, a move of any length
    // reports Changed.
    if (distance(windowPoint_, startWindowPoint_) > allowable_) {
      if (timer_) timer_->invalidate();
      setState(UIGestureRecognizerState::Failed);
    }
  } else if (state() == UIGestureRecognizerState::Began ||
             state() == UIGestureRecognizerState::Changed) {
    setState(UIGestureRecognizerState::Changed);
  }
}

void UILongPressGestureRecognizer::touchesEnded(const UITouchSet& touches, UIEvent* e) {
  UIGestureRecognizer::touchesEnded(touches, e);
  // Stopped before the state is settled, so the press cannot begin after the finger has lifted. A
  // lift while still Possible means the press was too short, and it fails.
  if (timer_) timer_->invalidate();
  if (state() == UIGestureRecognizerState::Began || state() == UIGestureRecognizerState::Changed)
    setState(UIGestureRecognizerState::Ended);
  else if (state() == UIGestureRecognizerState::Possible)
    setState(UIGestureRecognizerState::Failed);
}

void UILongPressGestureRecognizer::reset() {
  // Stops a timer left from the last touch, which could otherwise fire during the next one, when
  // the state is Possible again.
  if (timer_) timer_->invalidate();
  timer_.reset();
  UIGestureRecognizer::reset();
}

// ---- Swipe ----

void UISwipeGestureRecognizer::touchesMoved(const UITouchSet& touches, UIEvent* e) {
  UIGestureRecognizer::touchesMoved(touches, e);
  // A swipe is decided while the finger still moves, so moves after Ended or Failed are ignored.
  if (state() != UIGestureRecognizerState::Possible) return;
  CGFloat dx = windowPoint_.x - startWindowPoint_.x, dy = windowPoint_.y - startWindowPoint_.y;
  // The larger distance picks the axis, and a tie counts as horizontal.
  bool horizontal = std::fabs(dx) >= std::fabs(dy);
  unsigned dir = horizontal ? (dx > 0 ? UISwipeGestureRecognizerDirectionRight
                                      : UISwipeGestureRecognizerDirectionLeft)
                            : (dy > 0 ? UISwipeGestureRecognizerDirectionDown
                                      : UISwipeGestureRecognizerDirectionUp);
  CGFloat along = horizontal ? std::fabs(dx) : std::fabs(dy);
  CGFloat across = horizontal ? std::fabs(dy) : std::fabs(dx);
  // The first 10 points are too short to judge direction. Beyond that, a move along a direction
  // not in the mask fails at once.
  if (along > 10 && !(direction_ & dir)) {
    setState(UIGestureRecognizerState::Failed);
    return;
  }
  // A move of 60 across and 20 down passes, as 20 is at most 30. With 60 and 40 the swipe stays
  // Possible, and going on to 80 and 40 completes it.
  if (along >= 50 && across <= along * 0.5) setState(UIGestureRecognizerState::Ended);
}

void UISwipeGestureRecognizer::touchesEnded(const UITouchSet& touches, UIEvent* e) {
  UIGestureRecognizer::touchesEnded(touches, e);
  // Lifting before the distance was reached fails the swipe.
  if (state() == UIGestureRecognizerState::Possible) setState(UIGestureRecognizerState::Failed);
}

// ---- Pan ----

CGPoint UIPanGestureRecognizer::translationInView(const std::shared_ptr<UIView>& v) const {
  if (!v) return windowPoint_ - origin_;
  // Both points are converted before subtracting, so the view's own offset cancels out.
  return v->convertPointFromView(windowPoint_, nullptr) - v->convertPointFromView(origin_, nullptr);
}

void UIPanGestureRecognizer::setTranslation(CGPoint t, const std::shared_ptr<UIView>& v) {
  CGPoint here = v ? v->convertPointFromView(windowPoint_, nullptr) : windowPoint_;
  // Solves for the origin that makes translationInView() answer `t` now. Setting zero with the
  // finger at x = 150 puts the origin at 150, so a move to 157 then reads 7. Callers can do this
  // after each change to receive steps instead of totals.
  CGPoint originLocal = here - t;
  origin_ = v ? v->convertPointToView(originLocal, nullptr) : originLocal;
}

CGPoint UIPanGestureRecognizer::velocityInView(const std::shared_ptr<UIView>&) const {
  return velocity_;
}

void UIPanGestureRecognizer::touchesMoved(const UITouchSet& touches, UIEvent* e) {
  // The previous point and time are saved here because the base call overwrites them.
  CGPoint before = windowPoint_;
  double beforeTime = lastTime_;
  UIGestureRecognizer::touchesMoved(touches, e);
  double dt = lastTime_ - beforeTime;
  // Without time between samples (tests that do not advance the clock), a
  // move counts as one frame's.
  if (dt <= 0) dt = 1.0 / 60;
  velocity_ = {(windowPoint_.x - before.x) / dt, (windowPoint_.y - before.y) / dt};
  if (state() == UIGestureRecognizerState::Possible) {
    if (distance(windowPoint_, startWindowPoint_) > 10) {
      // Measures from where the touch started, not from where the pan was recognized, so a first
      // move of 12 points reports a translation of 12 at Began.
      origin_ = startWindowPoint_;
      setState(UIGestureRecognizerState::Began);
    }
  } else if (state() == UIGestureRecognizerState::Began ||
             state() == UIGestureRecognizerState::Changed) {
    setState(UIGestureRecognizerState::Changed);
  }
}

void UIPanGestureRecognizer::touchesEnded(const UITouchSet& touches, UIEvent* e) {
  // Velocity is not recomputed on lift, so an Ended action reads the speed of the last move.
  UIGestureRecognizer::touchesEnded(touches, e);
  if (state() == UIGestureRecognizerState::Began || state() == UIGestureRecognizerState::Changed)
    setState(UIGestureRecognizerState::Ended);
  else if (state() == UIGestureRecognizerState::Possible)
    setState(UIGestureRecognizerState::Failed);
}

void UIPanGestureRecognizer::reset() {
  // Keeps the speed of one pan from showing in the next. The origin needs no clearing, as it is
  // set again at Began.
  velocity_ = {};
  UIGestureRecognizer::reset();
}

}  // namespace os::ui
