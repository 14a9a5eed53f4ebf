/*
 * Dims the image by animating its alpha; all three touch handlers go through fadeTo(), and only
 * the one for a new touch looks at the alarm state.
 */
#include "app/TouchFeedback/ImageViewClickable.h"

#include "app/core/Alarm.h"

namespace app {

namespace {
constexpr double kFadeDuration = 0.1;
constexpr double kPressedAlpha = 0.1;
}  // namespace

ImageViewClickable::ImageViewClickable(const os::ui::CGRect& frame) : UIImageView(frame) {}
ImageViewClickable::ImageViewClickable(os::ui::UIImagePtr image) : UIImageView(std::move(image)) {}
ImageViewClickable::ImageViewClickable(os::ui::UIImagePtr image,
                                       os::ui::UIImagePtr highlightedImage)
    : UIImageView(std::move(image), std::move(highlightedImage)) {}

void ImageViewClickable::touchesBegan(const os::ui::UITouchSet&, os::ui::UIEvent*) {
  if (alarmState() == AlarmState::disarmed) fadeTo(kPressedAlpha);
}

void ImageViewClickable::touchesEnded(const os::ui::UITouchSet&, os::ui::UIEvent*) {
  // The state is not tested here: the alarm may stop being disarmed while the finger is down, and
  // a test would then leave the image at alpha 0.1.
  fadeTo(1.0);
}

void ImageViewClickable::touchesCancelled(const os::ui::UITouchSet&, os::ui::UIEvent*) {
  fadeTo(1.0);
}

void ImageViewClickable::fadeTo(double alpha) {
  std::weak_ptr<UIView> weak = sharedAs<UIView>();
  os::ui::UIView::animateWithDuration(kFadeDuration, [weak, alpha] {
    if (auto self = weak.lock()) self->setAlpha(alpha);
  });
}

}  // namespace app
