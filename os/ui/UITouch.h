// UITouch and UIEvent: one finger on the screen and the event that carries
// it. The window creates and updates them (from the simulator's mouse or the
// test driver); views read locations in their own coordinates.
#pragma once

#include <memory>

#include "os/ui/Geometry.h"
#include "os/ui/NSObject.h"
#include "os/ui/UIResponder.h"

namespace os::ui {

class UIView;
class UIWindow;

enum class UITouchPhase { Began = 0, Moved = 1, Stationary = 2, Ended = 3, Cancelled = 4 };

class UITouch : public NSObject {
 public:
  // Location in `view`'s coordinates; window coordinates for nullptr.
  CGPoint locationInView(const std::shared_ptr<UIView>& view) const;
  CGPoint previousLocationInView(const std::shared_ptr<UIView>& view) const;
  UITouchPhase phase() const { return phase_; }
  double timestamp() const { return timestamp_; }
  int tapCount() const { return tapCount_; }
  std::shared_ptr<UIView> view() const { return view_.lock(); }
  std::shared_ptr<UIWindow> window() const { return window_.lock(); }

  // Set by the window.
  void setWindowLocation(CGPoint p, UITouchPhase phase, double timestamp);
  void setView(const std::shared_ptr<UIView>& v) { view_ = v; }
  void setWindow(const std::shared_ptr<UIWindow>& w) { window_ = w; }
  void setTapCount(int n) { tapCount_ = n; }
  CGPoint windowLocation() const { return location_; }
  CGPoint startWindowLocation() const { return start_; }

 private:
  CGPoint location_, previous_, start_;
  UITouchPhase phase_ = UITouchPhase::Began;
  double timestamp_ = 0;
  int tapCount_ = 1;
  std::weak_ptr<UIView> view_;
  std::weak_ptr<UIWindow> window_;
};
using UITouchPtr = std::shared_ptr<UITouch>;

class UIEvent {
 public:
  explicit UIEvent(UITouchSet touches, double timestamp)
      : touches_(std::move(touches)), timestamp_(timestamp) {}
  const UITouchSet& allTouches() const { return touches_; }
  double timestamp() const { return timestamp_; }

 private:
  UITouchSet touches_;
  double timestamp_;
};

}  // namespace os::ui
