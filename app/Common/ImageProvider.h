// ImageProvider: model values to images from the app bundle: the icons of an
// alarm's actions, the icon at the right end of each settings row, and the
// illustration of each settings hint page. Two images are recoloured at run
// time (their alpha painted in one palette colour): the "star" row icon in
// textGray, as light as the other link rows' icons, and the
// "instructionsMorvi" illustration in darkGray.
//
// A caller may rely on:
// - actionImage answers one image per kind of action present, in the fixed
//   order flashlight, ring, vibration (not the input order), duplicates
//   ignored; an absent or empty list gives an empty list.
// - tintedImage never answers nullptr: a missing resource (or a recolouring
//   that yields nothing) gives an empty image object.
// - hintImage answers nullptr only for the `empty` hint; otherwise as
//   tintedImage.
// - A missing action icon (a packaging fault) gives an empty image in its
//   place, so the list still has one entry per action kind. The action images
//   are the alarm core's (app/core/Styling.h): one implementation for both.
// Main thread only.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/SettingsVC/SettingsCellType.h"
#include "app/SettingsVC/SettingsHint.h"
#include "app/core/Alarm.h"
#include "os/ui/UIColor.h"
#include "os/ui/UIImage.h"

namespace app {

class ImageProvider {
 public:
  static std::vector<os::ui::UIImagePtr> actionImage(
      const std::optional<std::vector<Action>>& actions);
  static os::ui::UIImagePtr tintedImage(SettingsCellType type);
  static os::ui::UIImagePtr hintImage(const SettingsHint& hint);

  // The image's alpha painted in `color`, at the image's size and scale; an
  // empty image when nothing can be drawn.
  static os::ui::UIImagePtr recolored(const os::ui::UIImage& image, const os::ui::UIColor& color);
};

}  // namespace app
