/*
 * Keeps a touch in window coordinates and converts it to a view's coordinates on request.
 */
#include "os/ui/UITouch.h"

#include "os/ui/UIView.h"

namespace os::ui {

CGPoint UITouch::locationInView(const std::shared_ptr<UIView>& view) const {
  return view ? view->convertPointFromView(location_, nullptr) : location_;
}

CGPoint UITouch::previousLocationInView(const std::shared_ptr<UIView>& view) const {
  return view ? view->convertPointFromView(previous_, nullptr) : previous_;
}

void UITouch::setWindowLocation(CGPoint p, UITouchPhase phase, double timestamp) {
  // Runs before location_ is overwritten. Began at (10,10), then Moved to (14,10), leaves
  // previous_ at (10,10); Began itself shows no movement.
  previous_ = phase == UITouchPhase::Began ? p : location_;
  if (phase == UITouchPhase::Began) start_ = p;
  location_ = p;
  phase_ = phase;
  timestamp_ = timestamp;
}

}  // namespace os::ui
