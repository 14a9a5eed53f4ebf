// The styling that the alarm core and the screens share: the accent colour
// (the countdown ring, the screens' orange), the system-volume setter (the
// alarm outputs, the volume view's class-level setter) and the action images
// of an alarm. This is the one implementation; the screens' `Look` and
// `ImageProvider` answer these by calling here, so the core and the screens
// behave the same whatever ran first.
//
// What a caller may rely on:
//  - accentOrange() is RGB 245, 166, 35 at alpha 1, made once on first use and
//    the same object for the life of the process.
//  - setSystemVolume() sets the system output volume 0.1 s later, on the main
//    queue, through the slider of a new (never shown) volume view; each call
//    schedules its own change.
//  - actionImage() answers one image per kind of action present, in the fixed
//    order flashlight ("sm_flash_big"), ring ("sm_ring_big"), vibration
//    ("ic_vibration"), whatever the input order, duplicates ignored; an absent
//    or empty list gives an empty list. A missing icon (a packaging fault,
//    logged by the image loader) gives an empty image, never nullptr, so the
//    list keeps one entry per kind.
// Main thread only.
#pragma once

#include <optional>
#include <vector>

#include "app/core/Alarm.h"
#include "os/ui/UIColor.h"
#include "os/ui/UIImage.h"

namespace app::styling {

const os::ui::UIColor& accentOrange();
void setSystemVolume(float volume);
std::vector<os::ui::UIImagePtr> actionImage(const std::optional<std::vector<Action>>& actions);

}  // namespace app::styling
