// CircleNumberField: a text field drawn as a circle: when its interface file
// has loaded it, its own layer gets a corner radius of half its height, a
// 4-point border in the system orange (not the app's accent), clipping, and a
// clear background. No subviews. Main thread only.
#pragma once

#include "os/ui/UITextField.h"

namespace app {

class CircleNumberField : public os::ui::UITextField {
 public:
  explicit CircleNumberField(const os::ui::CGRect& frame = {});
  void awakeFromNib() override;
};

}  // namespace app
