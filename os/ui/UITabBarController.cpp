/*
 * Keeps a list of child controllers and shows the selected one's view inside its own. Each
 * accepted change of list or index goes through showSelected(), which compares the selection with
 * shown_ and swaps views only when they differ. Before the view is loaded a change is just
 * recorded, and loadView() catches up.
 */
#include "os/ui/UITabBarController.h"

#include "os/ui/UIScreen.h"

namespace os::ui {

void UITabBarController::loadView() {
  setView(std::make_shared<UIView>(UIScreen::mainScreen()->bounds()));
  showSelected();
}

void UITabBarController::setViewControllers(std::vector<std::shared_ptr<UIViewController>> vcs) {
  auto self = sharedAs<UIViewController>();
  auto& kids = mutableChildren();
  // Old parents are cleared before new ones are set, so a controller present in both lists ends up
  // a child again.
  for (auto& old : kids) setParent(old, nullptr);
  for (auto& vc : vcs) {
    if (vc->parentViewController() != self) vc->removeFromParentViewController();
    setParent(vc, self);
  }
  kids = std::move(vcs);
  selected_ = 0;
  showSelected();
}

std::shared_ptr<UIViewController> UITabBarController::selectedViewController() const {
  const auto& kids = childViewControllers();
  return selected_ < kids.size() ? kids[selected_] : nullptr;
}

void UITabBarController::setSelectedIndex(size_t index) {
  if (index >= childViewControllers().size()) return;
  selected_ = index;
  showSelected();
}

void UITabBarController::showSelected() {
  if (!isViewLoaded()) return;
  auto next = selectedViewController();
  auto old = shown_;
  if (old == next) return;
  const bool onScreen = isAppearing();
  // Loads the view first, so the appearance callbacks start with it in place.
  if (next) next->view();
  if (onScreen && old) old->beginAppearanceTransition(false, false);
  if (onScreen && next) next->beginAppearanceTransition(true, false);
  shown_ = next;
  if (old && old->isViewLoaded()) old->view()->removeFromSuperview();
  if (next) {
    next->view()->setFrame(view()->bounds());
    view()->addSubview(next->view());
  }
  if (onScreen && old) old->endAppearanceTransition();
  if (onScreen && next) next->endAppearanceTransition();
}

}  // namespace os::ui
