// CircleButtonVC: the round selection button of the option tiles and the
// alarm list rows: a near-black disc with an orange ring (width 4, set 8
// points inside its edge) shown only while selected.
//
// The circles are drawn once, by awakeFromNib() (when an interface file has
// loaded the button), sized from the frame height at that moment; a button
// made in code and never woken draws nothing. Selection only changes the ring
// colour. Main thread only.
#pragma once

#include <memory>

#include "app/CircleButtons/CircleGeometry.h"
#include "os/ui/UIButton.h"

namespace app {

class CircleButtonVC : public os::ui::UIButton {
 public:
  explicit CircleButtonVC(const os::ui::CGRect& frame = {});

  bool buttonSelected = false;
  os::ui::CGPoint centerPoint{0, 0};
  os::ui::CGFloat circleOrangeRadius = 0;
  os::ui::CGFloat circleGrayRadius = 0;
  // The ring; owned, empty until drawn.
  std::shared_ptr<os::ui::UIView> orangeCircle;

  void awakeFromNib() override;
  void drawCircles();
  // Shows the given state (true twice keeps the ring; it does not toggle).
  void setButtonSelected(bool selected);
  // Flips the state, shows it and answers the new one.
  bool updateSelection();
};

}  // namespace app
