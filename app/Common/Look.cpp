/*
 * Holds the app's colours and applies its numbered text and view styles. Palette functions create
 * their colour on first use, and both the label table and the view styles draw on them. Look walks
 * a list of views and sets the properties of one style on each. The colour arithmetic for list
 * rows reads components on the 0-255 scale, shifts them and builds a new colour.
 */
#include "app/Common/Look.h"

#include <algorithm>
#include <cmath>

#include "app/core/Styling.h"
#include "os/ui/UIButton.h"

namespace app {

using os::ui::UIColor;

// Made once, on first use, and never destroyed, so a colour handed out stays
// valid during static destruction too.
#define APP_PALETTE_COLOR(name, r, g, b, a)                                    \
  const UIColor& name() {                                                      \
    static const UIColor* const color = new UIColor(UIColor::rgb(r, g, b, a)); \
    return *color;                                                             \
  }

// Red, green and blue are given on the 0-255 scale, alpha on 0-1. Each line defines one function
// with its own static colour.
APP_PALETTE_COLOR(backgroundBlack, 10, 10, 10, 1)
APP_PALETTE_COLOR(tileGray, 30, 32, 32, 1)
APP_PALETTE_COLOR(darkGray, 55, 55, 55, 1)
APP_PALETTE_COLOR(pressedGray, 55, 55, 55, 0.3)
APP_PALETTE_COLOR(midGray, 130, 130, 130, 1)
APP_PALETTE_COLOR(midGrayHalf, 130, 130, 130, 0.5)
APP_PALETTE_COLOR(textGray, 200, 200, 200, 1)
APP_PALETTE_COLOR(secondaryTextGray, 100, 100, 100, 1)
APP_PALETTE_COLOR(dimTextGray, 60, 60, 60, 1)

#undef APP_PALETTE_COLOR

// Shared with the alarm core, which is built below the screens.
const UIColor& accentOrange() {
  return styling::accentOrange();
}

os::ui::UIFontPtr appFont(os::ui::CGFloat size) {
  if (auto font = os::ui::UIFont::fontWithName(kAppFontName, size)) return font;
  return os::ui::UIFont::defaultFont();
}

namespace {

// The colour is held as a function, not a value, so building the table does not create palette
// colours during static initialisation.
struct LabelLook {
  const UIColor& (*color)();
  double size;
};

// Wraps the system white in the same signature as the palette functions, so that it fits the
// table.
const UIColor& white() {
  static const UIColor* const color = new UIColor(UIColor::whiteColor());
  return *color;
}

// Indexed by the style number.
const LabelLook kLabelLooks[] = {
    {textGray, 15},   {textGray, 20},    {secondaryTextGray, 13}, {textGray, 13},
    {dimTextGray, 9}, {dimTextGray, 13}, {textGray, 20},          {textGray, 20},
    {textGray, 30},   {white, 25},       {textGray, 12},          {textGray, 14},
};

void setCornerRadius(os::ui::UIView& view, double radius) {
  view.layer()->setCornerRadius(radius);
}

}  // namespace

void Look::styleLabel(const std::vector<std::shared_ptr<os::ui::UILabel>>& labels,
                      LabelStyle style) {
  const auto index = static_cast<size_t>(style);
  // An enum made from a stored number can lie outside the table; this check keeps it from indexing
  // past the end.
  if (index >= std::size(kLabelLooks)) return;
  const LabelLook& look = kLabelLooks[index];
  for (const auto& label : labels) {
    if (!label) continue;
    label->setTextColor(look.color());
    label->setFont(appFont(look.size));
  }
}

// Each style sets only the properties it names and resets nothing else. A view going from style3
// to style4, for example, keeps the shadow of style3, and style6 leaves the background as it was.
void Look::styleButton(const std::vector<std::shared_ptr<os::ui::UIView>>& views, ViewStyle style) {
  for (const auto& view : views) {
    // A null entry is skipped and the loop goes on, unlike a view of the wrong kind under style3
    // or style4, which ends it.
    if (!view) continue;
    auto& layer = *view->layer();
    switch (style) {
      case ViewStyle::style0:
        view->setBackgroundColor(backgroundBlack());
        break;
      case ViewStyle::style1:
        view->setBackgroundColor(tileGray());
        setCornerRadius(*view, 20);
        break;
      case ViewStyle::style2:
        view->setBackgroundColor(tileGray());
        setCornerRadius(*view, 15);
        break;
      case ViewStyle::style3: {
        auto button = std::dynamic_pointer_cast<os::ui::UIButton>(view);
        // Only buttons take this look; the first other view ends the call.
        if (!button) return;
        button->setTitleColor(UIColor::whiteColor(), os::ui::UIControlStateNormal);
        if (const auto& title = button->titleLabel()) title->setFont(appFont(17));
        button->setBackgroundColor(accentOrange());
        setCornerRadius(*button, 10);
        layer.setShadowColor(UIColor::blackColor());
        layer.setShadowOffset({0, 0});
        layer.setShadowOpacity(0.2);
        layer.setShadowRadius(10);
        break;
      }
      case ViewStyle::style4: {
        auto button = std::dynamic_pointer_cast<os::ui::UIButton>(view);
        if (!button) return;
        button->setTitleColor(textGray(), os::ui::UIControlStateNormal);
        button->setBackgroundColor(tileGray());
        setCornerRadius(*button, 10);
        break;
      }
      case ViewStyle::style5:
        view->setBackgroundColor(darkGray());
        setCornerRadius(*view, 20);
        break;
      case ViewStyle::style6:
        layer.setBorderColor(secondaryTextGray());
        layer.setBorderWidth(1.5);
        setCornerRadius(*view, 15);
        break;
      case ViewStyle::style7:
        view->setBackgroundColor(tileGray());
        setCornerRadius(*view, 15);
        layer.setShadowOffset({0, 0});
        layer.setShadowColor(UIColor::blackColor());
        layer.setShadowOpacity(0.5);
        layer.setShadowRadius(5);
        break;
      default:
        // The style is the same for the whole list, so an unknown one can end the call at the
        // first view.
        return;
    }
  }
}

std::optional<std::array<double, 4>> components(const UIColor& color) {
  double r = 0, g = 0, b = 0, a = 0;
  // The failure is passed on as an empty optional, so a caller can tell an unreadable colour from
  // black.
  if (!color.getRed(&r, &g, &b, &a)) return std::nullopt;
  return std::array<double, 4>{r * 255, g * 255, b * 255, a * 255};
}

UIColor adjusted(const UIColor& color, int limit, int step) {
  // The limit caps the darkening: with limit 5, step 2 gives -20, while steps 5 and 9 both give
  // -50.
  const int offset = -10 * std::min(limit, step);
  const auto c = components(color);
  // Truncation toward zero, as the row colours of the list are defined.
  int rgb[3] = {0, 0, 0};
  // An unreadable colour leaves the zeros in place; with a limit and step of zero or more they
  // fail the range check below, and the given colour comes back.
  if (c) {
    for (int i = 0; i < 3; i++) rgb[i] = static_cast<int>(std::trunc((*c)[i]));
  }
  for (int& v : rgb) v += offset;
  // One component out of range rejects the whole change, so the hue is not distorted by clamping.
  // A component of 45.9 at step 2 becomes 45 - 20 = 25 and passes; one of 30.9 at step 3 becomes 0
  // and fails.
  const bool inRange =
      std::all_of(std::begin(rgb), std::end(rgb), [](int v) { return v >= 1 && v <= 254; });
  if (!inRange) return color;
  // The new colour is opaque whatever alpha came in, whereas the early return above keeps the
  // original alpha.
  return UIColor(rgb[0] / 255.0, rgb[1] / 255.0, rgb[2] / 255.0, 1.0);
}

// The value is passed on without clamping here, so the caller keeps it within 0.0-1.0.
void setVolume(float volume) {
  styling::setSystemVolume(volume);
}

}  // namespace app
