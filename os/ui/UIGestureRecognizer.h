// Gesture recognizers: tap, long press, swipe and pan, attached to a view.
//
// The window feeds each touch to the enabled recognizers of the touched view
// and its ancestors before (and alongside) the view itself. When one
// recognizes (a tap or swipe when it completes, a long press or pan when it
// begins) the others of that touch fail, and if it cancelsTouchesInView (the
// default) the view gets touchesCancelled instead of its remaining touches.
// As on the phone, a tap recognizer on an ancestor of a control does not take
// a tap inside the control (the control's own action wins), and pan/swipe
// recognizers on ancestors of a slider leave the slider's drags alone.
//
// Actions run synchronously on each state change that the platform reports:
// Began, Changed, Ended (Recognized) and Cancelled. An action registered with
// a target runs only while the target is alive. Taps need one touch and one
// tap. The long-press timer runs on the os/dispatch clock.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "os/dispatch/Dispatch.h"
#include "os/ui/Geometry.h"
#include "os/ui/NSObject.h"
#include "os/ui/UIResponder.h"

namespace os::ui {

class UIView;

enum class UIGestureRecognizerState {
  Possible = 0,
  Began = 1,
  Changed = 2,
  Ended = 3,
  Cancelled = 4,
  Failed = 5,
  Recognized = 3
};

class UIGestureRecognizer : public NSObject {
 public:
  using Action = std::function<void(const std::shared_ptr<UIGestureRecognizer>& sender)>;

  UIGestureRecognizer() = default;
  explicit UIGestureRecognizer(Action action);
  UIGestureRecognizer(std::weak_ptr<const void> target, Action action);
  ~UIGestureRecognizer() override;

  void addTarget(Action action);
  void addTarget(std::weak_ptr<const void> target, Action action);
  void removeAllTargets() { targets_.clear(); }

  UIGestureRecognizerState state() const { return state_; }
  std::shared_ptr<UIView> view() const { return view_.lock(); }
  bool isEnabled() const { return enabled_; }
  void setEnabled(bool e);
  bool cancelsTouchesInView() const { return cancelsTouches_; }
  void setCancelsTouchesInView(bool c) { cancelsTouches_ = c; }
  // Location of the touch (the last one) in `view`'s coordinates.
  CGPoint locationInView(const std::shared_ptr<UIView>& view) const;
  size_t numberOfTouches() const { return tracking_ ? 1 : 0; }
  // Discrete recognizers (tap, swipe) report one Ended; continuous ones
  // Began/Changed/Ended.
  virtual bool isContinuous() const { return false; }

  // Fed by the window.
  virtual void touchesBegan(const UITouchSet& touches, UIEvent* event);
  virtual void touchesMoved(const UITouchSet& touches, UIEvent* event);
  virtual void touchesEnded(const UITouchSet& touches, UIEvent* event);
  virtual void touchesCancelled(const UITouchSet& touches, UIEvent* event);
  virtual void reset();

  // Moves the state and calls the actions (for Began, Changed, Ended,
  // Cancelled).
  void setState(UIGestureRecognizerState s);
  // Internal.
  void setView(const std::shared_ptr<UIView>& v) { view_ = v; }
  void setStateObserver(std::function<void(UIGestureRecognizer&)> o) { observer_ = std::move(o); }

 protected:
  CGPoint startWindowPoint_, windowPoint_;
  double startTime_ = 0, lastTime_ = 0;
  bool tracking_ = false;
  void track(const UITouchSet& touches);

 private:
  struct Target {
    bool hasTarget;
    std::weak_ptr<const void> target;
    Action action;
  };
  std::vector<Target> targets_;
  std::weak_ptr<UIView> view_;
  UIGestureRecognizerState state_ = UIGestureRecognizerState::Possible;
  bool enabled_ = true;
  bool cancelsTouches_ = true;
  std::function<void(UIGestureRecognizer&)> observer_;
};
using UIGestureRecognizerPtr = std::shared_ptr<UIGestureRecognizer>;

class UITapGestureRecognizer : public UIGestureRecognizer {
 public:
  using UIGestureRecognizer::UIGestureRecognizer;
  int numberOfTapsRequired() const { return 1; }
  void touchesMoved(const UITouchSet& touches, UIEvent* event) override;
  void touchesEnded(const UITouchSet& touches, UIEvent* event) override;
};

class UILongPressGestureRecognizer : public UIGestureRecognizer {
 public:
  using UIGestureRecognizer::UIGestureRecognizer;
  double minimumPressDuration() const { return minimum_; }
  void setMinimumPressDuration(double d) { minimum_ = d; }
  CGFloat allowableMovement() const { return allowable_; }
  void setAllowableMovement(CGFloat m) { allowable_ = m; }
  bool isContinuous() const override { return true; }
  void touchesBegan(const UITouchSet& touches, UIEvent* event) override;
  void touchesMoved(const UITouchSet& touches, UIEvent* event) override;
  void touchesEnded(const UITouchSet& touches, UIEvent* event) override;
  void reset() override;

 private:
  double minimum_ = 0.5;
  CGFloat allowable_ = 10;
  std::shared_ptr<os::dispatch::Timer> timer_;
};

enum UISwipeGestureRecognizerDirection : unsigned {
  UISwipeGestureRecognizerDirectionRight = 1,
  UISwipeGestureRecognizerDirectionLeft = 2,
  UISwipeGestureRecognizerDirectionUp = 4,
  UISwipeGestureRecognizerDirectionDown = 8
};

// Recognizes a mostly straight move of at least 50 points in an allowed
// direction.
class UISwipeGestureRecognizer : public UIGestureRecognizer {
 public:
  using UIGestureRecognizer::UIGestureRecognizer;
  unsigned direction() const { return direction_; }
  void setDirection(unsigned d) { direction_ = d; }
  void touchesMoved(const UITouchSet& touches, UIEvent* event) override;
  void touchesEnded(const UITouchSet& touches, UIEvent* event) override;

 private:
  unsigned direction_ = UISwipeGestureRecognizerDirectionRight;
};

// Begins after a move of 10 points; reports translation and velocity.
class UIPanGestureRecognizer : public UIGestureRecognizer {
 public:
  using UIGestureRecognizer::UIGestureRecognizer;
  bool isContinuous() const override { return true; }
  CGPoint translationInView(const std::shared_ptr<UIView>& view) const;
  void setTranslation(CGPoint t, const std::shared_ptr<UIView>& view);
  // Points per second, from the last two moves.
  CGPoint velocityInView(const std::shared_ptr<UIView>& view) const;
  void touchesMoved(const UITouchSet& touches, UIEvent* event) override;
  void touchesEnded(const UITouchSet& touches, UIEvent* event) override;
  void reset() override;

 private:
  CGPoint origin_;  // window point translation is measured from
  CGPoint prevPoint_;
  double prevTime_ = 0;
  CGPoint velocity_;
};

}  // namespace os::ui
