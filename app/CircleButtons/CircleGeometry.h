// The geometry every round control computes when its interface file has
// loaded it: the outer radius is half the control's height, the inner one is
// that minus the control's inset, and both circles are centred in the square
// of the control's height at its left edge (so a control wider than high
// draws against its left edge).
#pragma once

#include <memory>

#include "os/ui/UIColor.h"
#include "os/ui/UIView.h"

namespace app {

struct CircleGeometry {
  os::ui::CGPoint centerPoint;
  os::ui::CGFloat circleOrangeRadius = 0;  // inner
  os::ui::CGFloat circleGrayRadius = 0;    // outer

  static CircleGeometry forHeight(os::ui::CGFloat height, os::ui::CGFloat inset);
  os::ui::CGRect outerFrame() const;
  os::ui::CGRect innerFrame() const;
};

// A circle view: the frame, fill and border given, corner radius half its
// height and user interaction off, so touches reach the control below it.
std::shared_ptr<os::ui::UIView> makeCircleView(const os::ui::CGRect& frame,
                                               const os::ui::UIColor& fill);

}  // namespace app
