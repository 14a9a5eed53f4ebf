// Core-Animation-style animations: timing functions, basic property
// animations and transitions, added to a layer with CALayer::addAnimation().
//
// Time: an animation starts when it is added (plus beginTime) and is a pure
// function of the os/dispatch clock (integer nanoseconds of uptime): a layer's
// presentation value at any moment is computed from the clock, never by
// summing steps, so virtual time gives exact, repeatable values. The end of an
// animation is a one-shot run-loop timer on the main run loop at its exact
// deadline; there the animation is removed (removedOnCompletion) and its
// delegate's animationDidStop(anim, true) runs. An animation removed or
// replaced earlier reports animationDidStop(anim, false) on the next pass of
// the main run loop.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>

#include "os/ui/Geometry.h"
#include "os/ui/NSObject.h"
#include "os/ui/UIColor.h"

namespace os::ui {

inline constexpr const char* kCAMediaTimingFunctionLinear = "linear";
inline constexpr const char* kCAMediaTimingFunctionEaseIn = "easeIn";
inline constexpr const char* kCAMediaTimingFunctionEaseOut = "easeOut";
inline constexpr const char* kCAMediaTimingFunctionEaseInEaseOut = "easeInEaseOut";
inline constexpr const char* kCAMediaTimingFunctionDefault = "default";

// A cubic Bezier easing curve from (0,0) to (1,1).
class CAMediaTimingFunction {
 public:
  CAMediaTimingFunction(std::string name, double c1x, double c1y, double c2x, double c2y);
  // One of the kCAMediaTimingFunction names; unknown names give linear.
  static std::shared_ptr<CAMediaTimingFunction> functionWithName(const std::string& name);
  const std::string& name() const { return name_; }
  // Eased progress for linear progress t in [0, 1].
  double solve(double t) const;

 private:
  std::string name_;
  double x1_, y1_, x2_, y2_;
};
using CAMediaTimingFunctionPtr = std::shared_ptr<CAMediaTimingFunction>;

// A value an animation moves between.
using AnimValue =
    std::variant<std::monostate, double, CGPoint, CGSize, CGRect, UIColor, CGAffineTransform>;
// Interpolates two values of the same kind (transforms by translation,
// rotation and scale); `to` when the kinds differ.
AnimValue interpolate(const AnimValue& from, const AnimValue& to, double t);

class CAAnimation;
class CAAnimationDelegate {
 public:
  virtual ~CAAnimationDelegate() = default;
  virtual void animationDidStart(const std::shared_ptr<CAAnimation>& anim) {}
  virtual void animationDidStop(const std::shared_ptr<CAAnimation>& anim, bool finished) {}
};

class CAAnimation : public NSObject {
 public:
  static std::shared_ptr<CAAnimation> animation() { return std::make_shared<CAAnimation>(); }

  double duration() const { return duration_; }
  void setDuration(double d) { duration_ = d; }
  double beginTime() const { return beginTime_; }  // seconds after being added
  void setBeginTime(double t) { beginTime_ = t; }
  const CAMediaTimingFunctionPtr& timingFunction() const { return timing_; }
  void setTimingFunction(CAMediaTimingFunctionPtr f) { timing_ = std::move(f); }
  bool isRemovedOnCompletion() const { return removedOnCompletion_; }
  void setRemovedOnCompletion(bool r) { removedOnCompletion_ = r; }
  std::weak_ptr<CAAnimationDelegate> delegate() const { return delegate_; }
  void setDelegate(std::weak_ptr<CAAnimationDelegate> d) { delegate_ = std::move(d); }
  // Called when the animation ends, after the delegate (UIView blocks use it).
  void setCompletion(std::function<void(bool finished)> c) { completion_ = std::move(c); }
  const std::function<void(bool)>& completion() const { return completion_; }

  // Set when added to a layer: clock time (uptime ns) at which it starts.
  uint64_t startNanos() const { return startNanos_; }
  void setStartNanos(uint64_t ns) { startNanos_ = ns; }
  uint64_t durationNanos() const;
  // Linear progress 0..1 at the clock time `now` (eased by the timing function).
  double progressAt(uint64_t nowNanos) const;
  bool isFinishedAt(uint64_t nowNanos) const;

 private:
  double duration_ = 0.25;
  double beginTime_ = 0;
  CAMediaTimingFunctionPtr timing_;
  bool removedOnCompletion_ = true;
  std::weak_ptr<CAAnimationDelegate> delegate_;
  std::function<void(bool)> completion_;
  uint64_t startNanos_ = 0;
};
using CAAnimationPtr = std::shared_ptr<CAAnimation>;

// Animates one key path of a layer ("opacity", "position", "bounds",
// "transform", "transform.rotation.z", "backgroundColor", "cornerRadius",
// "borderWidth", "borderColor", "shadowOpacity", "strokeStart", "strokeEnd",
// "lineWidth", "strokeColor", "fillColor").
class CABasicAnimation : public CAAnimation {
 public:
  static std::shared_ptr<CABasicAnimation> animationWithKeyPath(std::string keyPath);
  const std::string& keyPath() const { return keyPath_; }
  void setKeyPath(std::string k) { keyPath_ = std::move(k); }
  const AnimValue& fromValue() const { return from_; }
  void setFromValue(AnimValue v) { from_ = std::move(v); }
  const AnimValue& toValue() const { return to_; }
  void setToValue(AnimValue v) { to_ = std::move(v); }

 private:
  std::string keyPath_;
  AnimValue from_, to_;
};
using CABasicAnimationPtr = std::shared_ptr<CABasicAnimation>;

inline constexpr const char* kCATransitionFade = "fade";
inline constexpr const char* kCATransitionMoveIn = "moveIn";
inline constexpr const char* kCATransitionPush = "push";
inline constexpr const char* kCATransitionReveal = "reveal";
inline constexpr const char* kCATransitionFromRight = "fromRight";
inline constexpr const char* kCATransitionFromLeft = "fromLeft";
inline constexpr const char* kCATransitionFromTop = "fromTop";
inline constexpr const char* kCATransitionFromBottom = "fromBottom";

// A transition of a layer's whole content: the content as it was when the
// transition was added moves out / is covered by the content as it is drawn
// afterwards, for `duration` seconds.
class CATransition : public CAAnimation {
 public:
  static std::shared_ptr<CATransition> animation() { return std::make_shared<CATransition>(); }
  CATransition() { setDuration(0.25); }
  const std::string& type() const { return type_; }
  void setType(std::string t) { type_ = std::move(t); }
  const std::string& subtype() const { return subtype_; }
  void setSubtype(std::string s) { subtype_ = std::move(s); }

 private:
  std::string type_ = kCATransitionFade;
  std::string subtype_;
};
using CATransitionPtr = std::shared_ptr<CATransition>;

}  // namespace os::ui
