/*
 * Forwards three styling calls through one table of replaceable functions. The table starts out
 * filled with the defaults defined here, and install() overwrites single entries. Each public call
 * looks the table up afresh, so a replacement takes effect from the next call on.
 */
#include "app/core/StylingSeam.h"

#include <algorithm>

#include "os/device/MPVolumeView.h"
#include "os/dispatch/Dispatch.h"

namespace app::styling {
namespace {

os::ui::UIColor defaultAccentOrange() {
  return os::ui::UIColor::rgb(245, 166, 35, 1);
}

void defaultSetSystemVolume(float volume) {
  auto view = os::device::MPVolumeView::make();
  std::shared_ptr<os::ui::UISlider> slider;
  for (const auto& sub : view->subviews()) {
    if ((slider = std::dynamic_pointer_cast<os::ui::UISlider>(sub))) break;
  }
  if (!slider) return;
  // The lambda shares ownership of the slider because the local view goes out of scope before the
  // task runs.
  os::dispatch::afterMain(0.1, [slider, volume] { slider->setValue(volume); });
}

std::vector<os::ui::UIImagePtr> defaultActionImage(
    const std::optional<std::vector<Action>>& actions) {
  std::vector<os::ui::UIImagePtr> images;
  if (!actions) return images;
  auto has = [&](Action a) {
    return std::find(actions->begin(), actions->end(), a) != actions->end();
  };
  if (has(Action::flashlight)) images.push_back(os::ui::UIImage::imageNamed("sm_flash_big"));
  if (has(Action::ring)) images.push_back(os::ui::UIImage::imageNamed("sm_ring_big"));
  if (has(Action::vibration)) images.push_back(os::ui::UIImage::imageNamed("ic_vibration"));
  return images;
}

Hooks& hooks() {
  // Made on the first call and never destroyed, so calls during static initialisation or
  // destruction still find a filled table.
  static Hooks* h = new Hooks{defaultAccentOrange, defaultSetSystemVolume, defaultActionImage};
  return *h;
}

}  // namespace

os::ui::UIColor accentOrange() {
  return hooks().accentOrange();
}
void setSystemVolume(float volume) {
  hooks().setSystemVolume(volume);
}
std::vector<os::ui::UIImagePtr> actionImage(const std::optional<std::vector<Action>>& actions) {
  return hooks().actionImage(actions);
}

void install(Hooks h) {
  // Empty functions are skipped one by one, so no entry ever becomes empty and the forwarding
  // calls need no check before they call it.
  if (h.accentOrange) hooks().accentOrange = std::move(h.accentOrange);
  if (h.setSystemVolume) hooks().setSystemVolume = std::move(h.setSystemVolume);
  if (h.actionImage) hooks().actionImage = std::move(h.actionImage);
}

}  // namespace app::styling
