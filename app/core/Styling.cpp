/*
 * Supplies the accent colour, a delayed change of the system volume and the icons for an alarm's
 * actions. The colour is the one thing kept between calls; the other two work from their arguments
 * alone.
 */
#include "app/core/Styling.h"

#include <algorithm>
#include <string>

#include "os/device/MPVolumeView.h"
#include "os/dispatch/Dispatch.h"

namespace app::styling {
namespace {

os::ui::UIImagePtr namedOrEmpty(const std::string& name) {
  auto image = os::ui::UIImage::imageNamed(name);
  return image ? image : std::make_shared<os::ui::UIImage>();
}

}  // namespace

const os::ui::UIColor& accentOrange() {
  // Never destroyed, so a colour handed out stays valid during static
  // destruction too.
  static const os::ui::UIColor* const color =
      new os::ui::UIColor(os::ui::UIColor::rgb(245, 166, 35, 1));
  return *color;
}

void setSystemVolume(float volume) {
  auto view = os::device::MPVolumeView::make();
  std::shared_ptr<os::ui::UISlider> slider;
  for (const auto& sub : view->subviews()) {
    // The cast gives null for a subview of another type, so slider is still null after a loop
    // without a match, and the volume is then left as it is.
    if ((slider = std::dynamic_pointer_cast<os::ui::UISlider>(sub))) break;
  }
  if (!slider) return;
  // The task keeps the slider alive until it has run.
  os::dispatch::afterMain(0.1, [slider, volume] { slider->setValue(volume); });
}

std::vector<os::ui::UIImagePtr> actionImage(const std::optional<std::vector<Action>>& actions) {
  std::vector<os::ui::UIImagePtr> images;
  if (!actions) return images;
  // Asking for each kind in turn, not walking the list, fixes the order and drops duplicates:
  // {vibration, flashlight, vibration} gives "sm_flash_big", then "ic_vibration".
  auto has = [&](Action a) {
    return std::find(actions->begin(), actions->end(), a) != actions->end();
  };
  if (has(Action::flashlight)) images.push_back(namedOrEmpty("sm_flash_big"));
  if (has(Action::ring)) images.push_back(namedOrEmpty("sm_ring_big"));
  if (has(Action::vibration)) images.push_back(namedOrEmpty("ic_vibration"));
  return images;
}

}  // namespace app::styling
