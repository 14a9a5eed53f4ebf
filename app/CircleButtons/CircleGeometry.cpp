/*
 * Turns a control's height and inset into the frames of two concentric circles and builds the
 * views that show them.
 */
#include "app/CircleButtons/CircleGeometry.h"

namespace app {

// Height 60 with inset 8 gives radii 30 and 22 around (30, 30), so innerFrame() is {8, 8, 44, 44}.
// The inset must stay below half the height for a positive inner radius.
CircleGeometry CircleGeometry::forHeight(os::ui::CGFloat height, os::ui::CGFloat inset) {
  CircleGeometry g;
  g.circleGrayRadius = height / 2;
  g.circleOrangeRadius = g.circleGrayRadius - inset;
  g.centerPoint = {g.circleGrayRadius, g.circleGrayRadius};
  return g;
}

os::ui::CGRect CircleGeometry::outerFrame() const {
  const auto r = circleGrayRadius;
  return {centerPoint.x - r, centerPoint.y - r, 2 * r, 2 * r};
}

os::ui::CGRect CircleGeometry::innerFrame() const {
  const auto r = circleOrangeRadius;
  return {centerPoint.x - r, centerPoint.y - r, 2 * r, 2 * r};
}

std::shared_ptr<os::ui::UIView> makeCircleView(const os::ui::CGRect& frame,
                                               const os::ui::UIColor& fill) {
  auto view = os::ui::UIView::make(frame);
  view->setBackgroundColor(fill);
  view->layer()->setCornerRadius(frame.height() / 2);
  view->setUserInteractionEnabled(false);
  return view;
}

}  // namespace app
