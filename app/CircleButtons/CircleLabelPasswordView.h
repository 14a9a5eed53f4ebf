// CircleLabelPasswordView: a digit place of the PIN pad: its text inside a
// thin orange ring (accentOrange, width 2), held in `circle`. Drawn once by
// awakeFromNib() from the frame height. Main thread only.
#pragma once

#include <memory>

#include "app/CircleButtons/CircleGeometry.h"
#include "os/ui/UILabel.h"

namespace app {

class CircleLabelPasswordView : public os::ui::UILabel {
 public:
  explicit CircleLabelPasswordView(const os::ui::CGRect& frame = {});

  bool labelEmpty = false;
  os::ui::CGPoint centerPoint{0, 0};
  os::ui::CGFloat circleOrangeRadius = 0;
  os::ui::CGFloat circleGrayRadius = 0;
  // The ring; a view with an empty frame until drawn, then the drawn ring.
  std::shared_ptr<os::ui::UIView> circle;

  void awakeFromNib() override;
  void drawCircles();
};

}  // namespace app
