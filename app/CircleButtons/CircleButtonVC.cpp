/*
 * Draws a dark disc with a second circle on it, whose border colour alone shows the selection.
 * awakeFromNib() fills the geometry fields, then drawCircles() adds both views; later changes
 * recolour the same inner view.
 */
#include "app/CircleButtons/CircleButtonVC.h"

#include "app/Common/Look.h"

namespace app {

namespace {
constexpr os::ui::CGFloat kButtonInset = 8;
constexpr os::ui::CGFloat kButtonRingWidth = 4;
}  // namespace

CircleButtonVC::CircleButtonVC(const os::ui::CGRect& frame)
    : UIButton(frame), orangeCircle(os::ui::UIView::make()) {}

void CircleButtonVC::awakeFromNib() {
  const auto g = CircleGeometry::forHeight(frame().height(), kButtonInset);
  circleGrayRadius = g.circleGrayRadius;
  circleOrangeRadius = g.circleOrangeRadius;
  setBackgroundColor(os::ui::UIColor::clearColor());
  centerPoint = g.centerPoint;
  drawCircles();
}

void CircleButtonVC::drawCircles() {
  CircleGeometry g{centerPoint, circleOrangeRadius, circleGrayRadius};
  addSubview(makeCircleView(g.outerFrame(), backgroundBlack()));

  orangeCircle->setFrame(g.innerFrame());
  orangeCircle->setBackgroundColor(os::ui::UIColor::clearColor());
  orangeCircle->layer()->setCornerRadius(g.innerFrame().height() / 2);
  // The border keeps its width while clear, so selecting needs a colour change and no new layout.
  orangeCircle->layer()->setBorderColor(os::ui::UIColor::clearColor());
  orangeCircle->layer()->setBorderWidth(kButtonRingWidth);
  orangeCircle->setUserInteractionEnabled(false);
  addSubview(orangeCircle);
}

void CircleButtonVC::setButtonSelected(bool selected) {
  buttonSelected = selected;
  orangeCircle->layer()->setBorderColor(selected ? accentOrange() : os::ui::UIColor::clearColor());
}

// The colour is picked from the old state, before the flip: from false the ring turns orange, then
// true is stored and returned.
bool CircleButtonVC::updateSelection() {
  orangeCircle->layer()->setBorderColor(buttonSelected ? os::ui::UIColor::clearColor()
                                                       : accentOrange());
  buttonSelected = !buttonSelected;
  return buttonSelected;
}

}  // namespace app
