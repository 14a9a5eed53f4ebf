// The app's visual constants and styling: the palette, the app font, the
// numbered label and view styles applied by `Look`, the row-colour darkening
// step and the colour-components reading it uses.
//
// A caller may rely on:
// - Each palette colour is made once, on first use, and is the same object for
//   the life of the process (components on the 0-255 scale divided by 255).
// - `appFont(size)` is "VarelaRound-Regular" at that size, or the default font
//   (at its default size) when the face cannot be loaded; styling never fails
//   for a missing font.
// - `Look::styleLabel` / `Look::styleButton` style the views in list order.
//   View styles 3 and 4 need buttons: the first view of another kind ends the
//   call there, leaving it and every later view untouched. A style number
//   outside the table changes nothing.
// - `adjusted` never fails: when a darkened component would leave 1-254 it
//   answers the colour it was given.
// - `setVolume` sets the system output volume 0.1 s later, on the main queue,
//   through the slider of a new (never shown) volume view; each call
//   schedules its own change.
// - `accentOrange` and `setVolume` are the alarm core's (app/core/Styling.h),
//   so the core and the screens share one implementation.
// Main thread only, like every view.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "os/ui/UIColor.h"
#include "os/ui/UIFont.h"
#include "os/ui/UILabel.h"
#include "os/ui/UIView.h"

namespace app {

// ---- The palette ----
const os::ui::UIColor& accentOrange();       // 245, 166, 35
const os::ui::UIColor& backgroundBlack();    // 10, 10, 10
const os::ui::UIColor& tileGray();           // 30, 32, 32
const os::ui::UIColor& darkGray();           // 55, 55, 55
const os::ui::UIColor& pressedGray();        // 55, 55, 55 at alpha 0.3
const os::ui::UIColor& midGray();            // 130, 130, 130
const os::ui::UIColor& midGrayHalf();        // 130, 130, 130 at alpha 0.5
const os::ui::UIColor& textGray();           // 200, 200, 200
const os::ui::UIColor& secondaryTextGray();  // 100, 100, 100
const os::ui::UIColor& dimTextGray();        // 60, 60, 60

// The face every styled text uses.
inline constexpr const char* kAppFontName = "VarelaRound-Regular";
os::ui::UIFontPtr appFont(os::ui::CGFloat size);

// Label styles 0-11 (text colour and font size).
enum class LabelStyle : uint8_t {
  style0 = 0,
  style1,
  style2,
  style3,
  style4,
  style5,
  style6,
  style7,
  style8,
  style9,
  style10,
  style11
};

// View styles 0-7 (background, corner radius, border, shadow; 3 and 4 are for
// buttons only).
enum class ViewStyle : uint8_t {
  style0 = 0,
  style1,
  style2,
  style3,
  style4,
  style5,
  style6,
  style7
};

class Look {
 public:
  static void styleLabel(const std::vector<std::shared_ptr<os::ui::UILabel>>& labels,
                         LabelStyle style);
  static void styleButton(const std::vector<std::shared_ptr<os::ui::UIView>>& views,
                          ViewStyle style);
};

// The colour's red, green, blue and alpha on the 0-255 scale, or nothing for
// a colour that cannot report components (a pattern).
std::optional<std::array<double, 4>> components(const os::ui::UIColor& color);

// The colour darkened by 10 per step, steps = min(limit, step), with alpha 1;
// the colour itself when a result would leave 1-254 (see the header note).
os::ui::UIColor adjusted(const os::ui::UIColor& color, int limit, int step);

// The volume view's class-level volume setter (0.0-1.0).
void setVolume(float volume);

}  // namespace app
