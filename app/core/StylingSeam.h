// The three styling operations the alarm core borrows from the screens'
// styling layer, which is built above this library: the accent colour of the
// countdown ring, the system-volume setter of the alarm outputs, and the
// action images of a loaded alarm.
//
// Each has a working default here (the palette colour, a volume view's slider
// set 0.1 s later on the main queue, the action icons from the bundle), and
// the styling layer may install its own with install(); an empty function in
// the given hooks keeps the current one. Main thread only.
#pragma once

#include <functional>
#include <optional>
#include <vector>

#include "app/core/Alarm.h"
#include "os/ui/UIColor.h"
#include "os/ui/UIImage.h"

namespace app::styling {

// accentOrange of the palette: RGB 245, 166, 35, alpha 1.
os::ui::UIColor accentOrange();
// MPVolumeView.setVolume: sets the system output volume a moment later.
void setSystemVolume(float volume);
// ImageProvider.actionImage: "sm_flash_big", "sm_ring_big", "ic_vibration",
// one per kind of action present, in that fixed order.
std::vector<os::ui::UIImagePtr> actionImage(const std::optional<std::vector<Action>>& actions);

struct Hooks {
  std::function<os::ui::UIColor()> accentOrange;
  std::function<void(float)> setSystemVolume;
  std::function<std::vector<os::ui::UIImagePtr>(const std::optional<std::vector<Action>>&)>
      actionImage;
};
void install(Hooks hooks);

}  // namespace app::styling
