// CustomSlider: the app's slider: a 4-point track (orange filled part, grey
// rest) and the round "kolkoM" image as thumb in every control state.
//
// The look and the value publishing are installed by awakeFromNib(), i.e.
// when an interface file loads the slider; one made in code keeps the plain
// slider look and publishes nothing. Once woken, every value change the user
// makes is sent on `sliderValue` rounded to a whole number (halves away from
// zero: 3.49 gives 3, 3.5 gives 4). Minimum, maximum and value belong to the
// owning screen. Main thread only.
#pragma once

#include <memory>

#include "os/rx/PublishSubject.h"
#include "os/ui/UISlider.h"

namespace app {

class CustomSlider : public os::ui::UISlider {
 public:
  explicit CustomSlider(const os::ui::CGRect& frame = {});

  os::rx::PublishSubject<float> sliderValue;

  void awakeFromNib() override;
  void valueChanged(const std::shared_ptr<os::ui::UIControl>& sender);
  // The bounds' origin and width, 4 points high.
  os::ui::CGRect trackRectForBounds(const os::ui::CGRect& bounds) const override;
};

}  // namespace app
