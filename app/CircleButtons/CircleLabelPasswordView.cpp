/*
 * Draws an orange ring once over a label loaded from an interface file. awakeFromNib() stores the
 * geometry that drawCircles() then reads, so that order matters.
 */
#include "app/CircleButtons/CircleLabelPasswordView.h"

#include "app/Common/Look.h"

namespace app {

namespace {
constexpr os::ui::CGFloat kLabelInset = 3;
constexpr os::ui::CGFloat kLabelRingWidth = 2;
}  // namespace

CircleLabelPasswordView::CircleLabelPasswordView(const os::ui::CGRect& frame)
    : UILabel(frame), circle(os::ui::UIView::make()) {}

void CircleLabelPasswordView::awakeFromNib() {
  const auto g = CircleGeometry::forHeight(frame().height(), kLabelInset);
  circleGrayRadius = g.circleGrayRadius;
  circleOrangeRadius = g.circleOrangeRadius;
  setBackgroundColor(os::ui::UIColor::clearColor());
  centerPoint = g.centerPoint;
  drawCircles();
}

void CircleLabelPasswordView::drawCircles() {
  CircleGeometry g{centerPoint, circleOrangeRadius, circleGrayRadius};
  // The placeholder view from the constructor is replaced here, so a pointer to `circle` taken
  // before the drawing does not refer to the visible ring.
  circle = makeCircleView(g.outerFrame(), os::ui::UIColor::clearColor());
  circle->layer()->setBorderColor(accentOrange());
  circle->layer()->setBorderWidth(kLabelRingWidth);
  addSubview(circle);
}

}  // namespace app
