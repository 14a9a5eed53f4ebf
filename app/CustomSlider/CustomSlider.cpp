#include "app/CustomSlider/CustomSlider.h"

#include <cmath>

#include "app/Common/Look.h"
#include "os/ui/UIImage.h"

namespace app {

namespace {
constexpr os::ui::CGFloat kTrackHeight = 4;
constexpr const char* kThumbImage = "kolkoM";
}  // namespace

CustomSlider::CustomSlider(const os::ui::CGRect& frame) : UISlider(frame) {}

void CustomSlider::awakeFromNib() {
  setThumbTintColor(darkGray());
  setMaximumTrackTintColor(darkGray());
  setMinimumTrackTintColor(accentOrange());
  auto thumb = os::ui::UIImage::imageNamed(kThumbImage);
  // Every state gets the same image, so the thumb never changes with the state.
  for (unsigned state :
       {os::ui::UIControlStateNormal, os::ui::UIControlStateSelected, os::ui::UIControlStateFocused,
        os::ui::UIControlStateHighlighted, os::ui::UIControlStateDisabled}) {
    setThumbImage(thumb, state);
  }
  std::weak_ptr<CustomSlider> weak = sharedAs<CustomSlider>();
  addTarget(
      weak,
      [weak](const std::shared_ptr<os::ui::UIControl>& sender) {
        if (auto self = weak.lock()) self->valueChanged(sender);
      },
      os::ui::UIControlEventValueChanged);
}

void CustomSlider::valueChanged(const std::shared_ptr<os::ui::UIControl>& sender) {
  auto slider = std::dynamic_pointer_cast<os::ui::UISlider>(sender);
  if (!slider) return;
  sliderValue.onNext(std::round(slider->value()));
}

os::ui::CGRect CustomSlider::trackRectForBounds(const os::ui::CGRect& bounds) const {
  return {bounds.origin.x, bounds.origin.y, bounds.width(), kTrackHeight};
}

}  // namespace app
