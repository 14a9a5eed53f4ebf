/*
 * Draws a thick dark ring and places a clear inner circle when the interface file wakes the
 * button. awakeFromNib() fills the radius and centre fields before drawCircles() turns them into
 * frames.
 */
#include "app/CircleButtons/CircleButtonSmallVC.h"

#include "app/Common/Look.h"

namespace app {

namespace {
constexpr os::ui::CGFloat kSmallInset = 10;
constexpr os::ui::CGFloat kSmallRingWidth = 10;
}  // namespace

CircleButtonSmallVC::CircleButtonSmallVC(const os::ui::CGRect& frame)
    : UIButton(frame), orangeCircle(os::ui::UIView::make()) {}

void CircleButtonSmallVC::awakeFromNib() {
  const auto g = CircleGeometry::forHeight(frame().height(), kSmallInset);
  circleGrayRadius = g.circleGrayRadius;
  circleOrangeRadius = g.circleOrangeRadius;
  setBackgroundColor(os::ui::UIColor::clearColor());
  centerPoint = g.centerPoint;
  drawCircles();
}

// At height 60 the radii are 30 and 20, so the inner frame is {10, 10, 40, 40} and meets the inner
// edge of the 10-point ring.
void CircleButtonSmallVC::drawCircles() {
  CircleGeometry g{centerPoint, circleOrangeRadius, circleGrayRadius};
  auto ring = makeCircleView(g.outerFrame(), os::ui::UIColor::clearColor());
  ring->layer()->setBorderColor(backgroundBlack());
  ring->layer()->setBorderWidth(kSmallRingWidth);
  addSubview(ring);

  orangeCircle->setFrame(g.innerFrame());
  orangeCircle->setBackgroundColor(os::ui::UIColor::clearColor());
  orangeCircle->layer()->setCornerRadius(g.innerFrame().height() / 2);
  orangeCircle->setUserInteractionEnabled(false);
  addSubview(orangeCircle);
}

}  // namespace app
