// os::device::MPVolumeView: the system volume view. It holds one slider
// (MPVolumeSlider, an os::ui slider) whose value is the system output volume:
// setting the slider's value sets the volume (see SystemVolume.h for when it
// is noticed), and the slider follows changes made elsewhere. The view need
// not be on screen. Make it with make(), which adds the slider at once (a
// view made otherwise gets it on the first volumeSlider() call). Main thread.
#pragma once

#include <memory>

#include "os/ui/UISlider.h"
#include "os/ui/UIView.h"

namespace os::device {

class MPVolumeSlider : public os::ui::UISlider {
 public:
  explicit MPVolumeSlider(const os::ui::CGRect& frame = {});
  ~MPVolumeSlider() override;

  // The value last exchanged with the system volume; a differing value() is
  // a change made through the slider.
  float syncedValue() const { return synced_; }
  void setSyncedValue(float v);

 private:
  float synced_ = 0;
};

class MPVolumeView : public os::ui::UIView {
 public:
  // Makes the view with its slider (the slider is a subview from the start).
  static std::shared_ptr<MPVolumeView> make(const os::ui::CGRect& frame = {});
  explicit MPVolumeView(const os::ui::CGRect& frame = {});

  std::shared_ptr<MPVolumeSlider> volumeSlider() const;
};

}  // namespace os::device
