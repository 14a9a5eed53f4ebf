// NavigationBarDoable: what a screen adopts to configure the shared
// navigation bar in one call: bar visibility and tint, no system back button,
// and optional image buttons on either side that call back into the screen.
//
// The adopter must be a UIViewController owned by a shared_ptr. A caller may
// rely on:
// - Outside a navigation controller the bar's visibility and tint are
//   skipped; the navigation-item steps still run.
// - The back button is hidden (without animation) on every call.
// - A side without an image keeps its item as it was; its tint and action
//   are ignored. A side with an image gets a new plain item with that image
//   and tint whose action runs only while the screen is alive.
// The bar is shared by every screen on the stack: the last call decides its
// look. Main thread only.
#pragma once

#include <functional>

#include "os/ui/UIColor.h"
#include "os/ui/UIImage.h"
#include "os/ui/UIViewController.h"

namespace app {

class NavigationBarDoable {
 public:
  using BarAction = std::function<void()>;

  virtual ~NavigationBarDoable() = default;

  void setupNavigationBar(const os::ui::UIColor& barTintColor, bool barHidden,
                          os::ui::UIImagePtr rightImage, os::ui::UIImagePtr leftImage,
                          const os::ui::UIColor& rightTintColor,
                          const os::ui::UIColor& leftTintColor, BarAction leftAction,
                          BarAction rightAction);
};

// Shows the bar with the grey back arrow (accessibility label "back") on the
// left of `screen`'s item; `action` runs only while the screen is alive.
void showBackButton(os::ui::UIViewController& screen, std::function<void()> action);

}  // namespace app
