/*
 * Links a slider to the system volume through two numbers, its own value and the one last
 * exchanged, where a difference means a change not yet passed on.
 */
#include "os/device/MPVolumeView.h"

#include "os/device/SystemVolume.h"

namespace os::device {

MPVolumeSlider::MPVolumeSlider(const os::ui::CGRect& frame) : os::ui::UISlider(frame) {
  setMinimumValue(0);
  setMaximumValue(1);
}

MPVolumeSlider::~MPVolumeSlider() {
  // The weak references to this slider have expired by now, so SystemVolume::volume() can no
  // longer notice a pending change.
  if (value() != synced_) SystemVolume::sliderValueSet(value());
}

void MPVolumeSlider::setSyncedValue(float v) {
  synced_ = v;
}

MPVolumeView::MPVolumeView(const os::ui::CGRect& frame) : os::ui::UIView(frame) {}

std::shared_ptr<MPVolumeView> MPVolumeView::make(const os::ui::CGRect& frame) {
  auto view = std::make_shared<MPVolumeView>(frame);
  view->volumeSlider();
  return view;
}

std::shared_ptr<MPVolumeSlider> MPVolumeView::volumeSlider() const {
  for (const auto& v : subviews()) {
    if (auto s = std::dynamic_pointer_cast<MPVolumeSlider>(v)) return s;
  }
  auto self = std::const_pointer_cast<MPVolumeView>(sharedAs<MPVolumeView>());
  if (!self) return nullptr;
  auto slider = std::make_shared<MPVolumeSlider>(
      os::ui::CGRect{0, 0, frame().size.width, frame().size.height});
  // Attaching sets both value and synced value to the current volume, so the new slider doesn't
  // count as a change.
  SystemVolume::attach(slider);
  self->addSubview(slider);
  return slider;
}

}  // namespace os::device
