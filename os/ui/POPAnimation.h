// Property animations in the style of the POP library: a basic animation of
// one layer property from a value to a value over a duration, added to a
// layer under a key with CALayer::pop_addAnimation().
//
// Contract:
//  - Progress is a function of the os/dispatch clock (see CAAnimation.h);
//    while running the property's presentation value moves, and when the
//    animation stops the layer's model value becomes toValue.
//  - An animation with no fromValue starts from the property's current
//    presentation value.
//  - The stop is a run-loop timer at start + duration, but never earlier than
//    one frame (1/60 s) after the add, so a delegate that restarts the
//    animation from its stop callback cannot spin without time passing (a
//    zero or negative duration ends at the next frame).
//  - At the stop the animation is removed from its key first, then the
//    delegate's pop_animationDidStop(anim, true) and the completion block run;
//    the delegate may add the same animation again.
//  - Adding the same animation object under the key it already runs under
//    restarts it with its current settings, without a stop callback. Adding
//    another object under a used key, or removing one, stops the old one with
//    pop_animationDidStop(anim, false) on the next run-loop pass.
//  - paused() is true until the animation is added, false while it runs, and
//    true again once it stopped. setPaused(true) on a running animation
//    freezes it; setPaused(false) resumes it from where it froze.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "os/dispatch/Dispatch.h"
#include "os/ui/CAAnimation.h"
#include "os/ui/NSObject.h"

namespace os::ui {

class CALayer;

// Property names (layer key paths).
inline constexpr const char* kPOPLayerRotation = "transform.rotation.z";
inline constexpr const char* kPOPLayerScaleXY = "transform.scale";
inline constexpr const char* kPOPLayerOpacity = "opacity";
inline constexpr const char* kPOPLayerPosition = "position";
inline constexpr const char* kPOPLayerBounds = "bounds";
inline constexpr const char* kPOPLayerBackgroundColor = "backgroundColor";
inline constexpr const char* kPOPLayerCornerRadius = "cornerRadius";
inline constexpr const char* kPOPViewAlpha = "opacity";

class POPAnimation;
class POPAnimationDelegate {
 public:
  virtual ~POPAnimationDelegate() = default;
  virtual void pop_animationDidStart(const std::shared_ptr<POPAnimation>& anim) {}
  virtual void pop_animationDidStop(const std::shared_ptr<POPAnimation>& anim, bool finished) {}
};

class POPAnimation : public NSObject {
 public:
  const std::string& name() const { return name_; }
  void setName(std::string n) { name_ = std::move(n); }
  std::weak_ptr<POPAnimationDelegate> delegate() const { return delegate_; }
  void setDelegate(std::weak_ptr<POPAnimationDelegate> d) { delegate_ = std::move(d); }
  void setCompletionBlock(std::function<void(const std::shared_ptr<POPAnimation>&, bool)> b) {
    completion_ = std::move(b);
  }
  const std::function<void(const std::shared_ptr<POPAnimation>&, bool)>& completionBlock() const {
    return completion_;
  }
  bool paused() const { return paused_; }
  void setPaused(bool p);

  // Internal state kept by the layer that runs it.
  struct Run {
    std::weak_ptr<CALayer> layer;
    std::string key;
    uint64_t startNanos = 0;
    uint64_t frozenElapsed = 0;
    bool frozen = false;
    uint64_t generation = 0;
    std::shared_ptr<os::dispatch::Timer> timer;
  };
  Run& run() { return run_; }
  const Run& run() const { return run_; }
  void setPausedFlag(bool p) { paused_ = p; }

 private:
  std::string name_;
  std::weak_ptr<POPAnimationDelegate> delegate_;
  std::function<void(const std::shared_ptr<POPAnimation>&, bool)> completion_;
  bool paused_ = true;
  Run run_;
};
using POPAnimationPtr = std::shared_ptr<POPAnimation>;

class POPPropertyAnimation : public POPAnimation {
 public:
  const std::string& property() const { return property_; }
  void setProperty(std::string p) { property_ = std::move(p); }
  const AnimValue& fromValue() const { return from_; }
  void setFromValue(AnimValue v) { from_ = std::move(v); }
  const AnimValue& toValue() const { return to_; }
  void setToValue(AnimValue v) { to_ = std::move(v); }

 private:
  std::string property_;
  AnimValue from_, to_;
};

class POPBasicAnimation : public POPPropertyAnimation {
 public:
  static std::shared_ptr<POPBasicAnimation> animation() {
    return std::make_shared<POPBasicAnimation>();
  }
  static std::shared_ptr<POPBasicAnimation> animationWithPropertyNamed(const std::string& name);
  double duration() const { return duration_; }
  void setDuration(double d) { duration_ = d; }
  const CAMediaTimingFunctionPtr& timingFunction() const { return timing_; }
  void setTimingFunction(CAMediaTimingFunctionPtr t) { timing_ = std::move(t); }

  // Elapsed running time (ns) at the clock time `now`.
  uint64_t elapsedAt(uint64_t nowNanos) const;
  // Eased progress 0..1 at `now`.
  double progressAt(uint64_t nowNanos) const;

 private:
  double duration_ = 0.4;
  CAMediaTimingFunctionPtr timing_ =
      CAMediaTimingFunction::functionWithName(kCAMediaTimingFunctionDefault);
};
using POPBasicAnimationPtr = std::shared_ptr<POPBasicAnimation>;

}  // namespace os::ui
