/*
 * Draws a grey ring once over a button loaded from an interface file. awakeFromNib() stores the
 * computed geometry in the fields, and drawCircles() reads it back, so the fields must be set
 * first.
 */
#include "app/CircleButtons/CircleButtonPasswordVC.h"

#include "app/Common/Look.h"

namespace app {

namespace {
constexpr os::ui::CGFloat kPasswordInset = 3;
constexpr os::ui::CGFloat kPasswordRingWidth = 2;
}  // namespace

CircleButtonPasswordVC::CircleButtonPasswordVC(const os::ui::CGRect& frame) : UIButton(frame) {}

void CircleButtonPasswordVC::awakeFromNib() {
  const auto g = CircleGeometry::forHeight(frame().height(), kPasswordInset);
  circleGrayRadius = g.circleGrayRadius;
  circleOrangeRadius = g.circleOrangeRadius;
  setBackgroundColor(os::ui::UIColor::clearColor());
  centerPoint = g.centerPoint;
  drawCircles();
}

void CircleButtonPasswordVC::drawCircles() {
  // The order is centre, inner radius, outer radius; swapped radii would still compile.
  CircleGeometry g{centerPoint, circleOrangeRadius, circleGrayRadius};
  auto ring = makeCircleView(g.outerFrame(), os::ui::UIColor::clearColor());
  ring->layer()->setBorderColor(midGray());
  ring->layer()->setBorderWidth(kPasswordRingWidth);
  addSubview(ring);
}

}  // namespace app
