// ImageViewClickable: an image view that fades while a finger is on it, but
// only while no alarm is arming, armed or fired. A touch that begins while the
// alarm state is disarmed animates alpha to 0.1 over 0.1 s (in any other state
// nothing happens); a touch that ends or is cancelled animates alpha back to
// 1.0 over 0.1 s whatever the state. The view performs no action and keeps its
// touches; tap recognizers attached to it still get them. (Like every image
// view it takes touches only with user interaction switched on.) Main thread
// only.
#pragma once

#include "os/ui/UIImageView.h"

namespace app {

class ImageViewClickable : public os::ui::UIImageView {
 public:
  explicit ImageViewClickable(const os::ui::CGRect& frame = {});
  explicit ImageViewClickable(os::ui::UIImagePtr image);
  ImageViewClickable(os::ui::UIImagePtr image, os::ui::UIImagePtr highlightedImage);

  void touchesBegan(const os::ui::UITouchSet& touches, os::ui::UIEvent* event) override;
  void touchesEnded(const os::ui::UITouchSet& touches, os::ui::UIEvent* event) override;
  void touchesCancelled(const os::ui::UITouchSet& touches, os::ui::UIEvent* event) override;

 private:
  void fadeTo(double alpha);
};

}  // namespace app
