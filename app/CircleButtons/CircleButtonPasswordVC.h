// CircleButtonPasswordVC: a key of the PIN pad: its title inside a thin grey
// ring (midGray, width 2). Drawn once by awakeFromNib() from the frame
// height; the inner radius is computed but draws nothing. Main thread only.
#pragma once

#include "app/CircleButtons/CircleGeometry.h"
#include "os/ui/UIButton.h"

namespace app {

class CircleButtonPasswordVC : public os::ui::UIButton {
 public:
  explicit CircleButtonPasswordVC(const os::ui::CGRect& frame = {});

  bool buttonSelected = false;
  os::ui::CGPoint centerPoint{0, 0};
  os::ui::CGFloat circleOrangeRadius = 0;
  os::ui::CGFloat circleGrayRadius = 0;

  void awakeFromNib() override;
  void drawCircles();
};

}  // namespace app
