/*
 * Puts image buttons on a screen's own navigation item and sets up the bar it shares with other
 * screens. The bar is reached through the navigation controller, which may be absent, while the
 * item belongs to the screen and is set in either case.
 */
#include "app/Common/NavigationBarDoable.h"

#include "app/Common/Look.h"
#include "os/ui/UIBarButtonItem.h"
#include "os/ui/UINavigationController.h"

namespace app {

namespace {

os::ui::UIBarButtonItemPtr makeItem(const std::shared_ptr<os::ui::UIViewController>& screen,
                                    os::ui::UIImagePtr image, const os::ui::UIColor& tint,
                                    NavigationBarDoable::BarAction action) {
  // The item gets the screen as a weak pointer, so a button held by the screen's navigation item
  // does not keep that screen alive in return.
  auto item = std::make_shared<os::ui::UIBarButtonItem>(
      std::move(image), os::ui::UIBarButtonItemStyle::Plain, std::weak_ptr<const void>(screen),
      [action = std::move(action)](const os::ui::UIBarButtonItemPtr&) {
        // A side may have an image but no action; calling an empty std::function would throw, so
        // such a button does nothing.
        if (action) action();
      });
  item->setTintColor(tint);
  return item;
}

}  // namespace

void NavigationBarDoable::setupNavigationBar(const os::ui::UIColor& barTintColor, bool barHidden,
                                             os::ui::UIImagePtr rightImage,
                                             os::ui::UIImagePtr leftImage,
                                             const os::ui::UIColor& rightTintColor,
                                             const os::ui::UIColor& leftTintColor,
                                             BarAction leftAction, BarAction rightAction) {
  // This class does not derive from UIViewController, so the cast goes sideways through the
  // complete object to its other base. For an adopter that is no controller it gives null and the
  // call has no effect.
  auto* controller = dynamic_cast<os::ui::UIViewController*>(this);
  if (!controller) return;
  auto screen = controller->sharedAs<os::ui::UIViewController>();
  if (auto nav = controller->navigationController()) {
    nav->setNavigationBarHidden(barHidden);
    nav->navigationBar()->setBarTintColor(barTintColor);
  }
  auto item = controller->navigationItem();
  item->setHidesBackButton(true, false);
  if (leftImage)
    item->setLeftBarButtonItem(
        makeItem(screen, std::move(leftImage), leftTintColor, std::move(leftAction)));
  if (rightImage)
    item->setRightBarButtonItem(
        makeItem(screen, std::move(rightImage), rightTintColor, std::move(rightAction)));
}

void showBackButton(os::ui::UIViewController& screen, std::function<void()> action) {
  // An earlier screen may have hidden the shared bar, which would hide this arrow with it.
  if (auto nav = screen.navigationController()) nav->setNavigationBarHidden(false);
  auto item = std::make_shared<os::ui::UIBarButtonItem>(
      os::ui::UIImage::imageNamed("backIcon"), os::ui::UIBarButtonItemStyle::Plain,
      screen.lifetimeToken(),
      [action = std::move(action)](const os::ui::UIBarButtonItemPtr&) { action(); });
  item->setTintColor(midGray());
  item->setAccessibilityLabel("back");
  screen.navigationItem()->setLeftBarButtonItem(item);
}

}  // namespace app
