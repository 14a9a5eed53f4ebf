// CircleButtonSmallVC: a round button drawn as a thick near-black ring
// (border width 10) over its own content; its inner circle is laid out but
// shows nothing. Drawn once by awakeFromNib() from the frame height; no
// selected state. Main thread only.
#pragma once

#include <memory>

#include "app/CircleButtons/CircleGeometry.h"
#include "os/ui/UIButton.h"

namespace app {

class CircleButtonSmallVC : public os::ui::UIButton {
 public:
  explicit CircleButtonSmallVC(const os::ui::CGRect& frame = {});

  bool buttonSelected = false;
  os::ui::CGPoint centerPoint{0, 0};
  os::ui::CGFloat circleOrangeRadius = 0;
  os::ui::CGFloat circleGrayRadius = 0;
  std::shared_ptr<os::ui::UIView> orangeCircle;

  void awakeFromNib() override;
  void drawCircles();
};

}  // namespace app
