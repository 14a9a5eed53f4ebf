/*
 * Rounds and outlines a text field through its own layer, using the height it has when the
 * interface file wakes it.
 */
#include "app/CircleButtons/CircleNumberField.h"

namespace app {

CircleNumberField::CircleNumberField(const os::ui::CGRect& frame) : UITextField(frame) {}

void CircleNumberField::awakeFromNib() {
  auto& layer = *this->layer();
  layer.setCornerRadius(frame().height() / 2);
  layer.setBorderColor(os::ui::UIColor::orangeColor());
  layer.setBorderWidth(4);
  layer.setMasksToBounds(true);
  setBackgroundColor(os::ui::UIColor::clearColor());
}

}  // namespace app
