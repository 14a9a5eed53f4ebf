/*
 * Keeps a stack of view controllers and shows the last one below a bar that describes it. Stack
 * changes lead to showTop(), which swaps the views, sends the appearance callbacks and gives the
 * bar the top item and the one beneath it. The bar builds its buttons and title in
 * layoutSubviews(), so a changed item just asks its bar for a new layout. Taps travel back through
 * weak pointers, to the item's action or to the controller's pop. A root passed to the constructor
 * waits in pendingRoot_ until navigationBar() takes it in, so methods that change the stack call
 * that first.
 */
#include "os/ui/UINavigationController.h"

#include <algorithm>

#include "os/ui/UIApplication.h"
#include "os/ui/UIGraphics.h"
#include "os/ui/UIScreen.h"

namespace os::ui {

// ---- Items ----------------------------------------------------------------

UIBarButtonItem::UIBarButtonItem(UIImagePtr image, UIBarButtonItemStyle style,
                                 std::weak_ptr<const void> target, Action action)
    : image_(std::move(image)),
      style_(style),
      target_(std::move(target)),
      action_(std::move(action)) {
  // Lets performAction() tell a target that has since died, which blocks the action, from no
  // target at all, which does not.
  hasTarget_ = !isEmptyWeak(target_);
}

UIBarButtonItem::UIBarButtonItem(std::string title, UIBarButtonItemStyle style,
                                 std::weak_ptr<const void> target, Action action)
    : UIBarButtonItem(UIImagePtr{}, style, std::move(target), std::move(action)) {
  title_ = std::move(title);
}

// Done gets the Done title and style; any other system item becomes a plain "Cancel".
UIBarButtonItem::UIBarButtonItem(UIBarButtonSystemItem systemItem, std::weak_ptr<const void> target,
                                 Action action)
    : UIBarButtonItem(std::string(systemItem == UIBarButtonSystemItem::Done ? "Done" : "Cancel"),
                      systemItem == UIBarButtonSystemItem::Done ? UIBarButtonItemStyle::Done
                                                                : UIBarButtonItemStyle::Plain,
                      std::move(target), std::move(action)) {
  systemItem_ = systemItem;
}

void UIBarButtonItem::setTintColor(std::optional<UIColor> c) {
  tint_ = std::move(c);
  changed();
}

void UIBarButtonItem::setEnabled(bool e) {
  enabled_ = e;
  changed();
}

// The first name found wins: the explicit label, then the title, then the image's name. An item
// with none of them has no label.
std::optional<std::string> UIBarButtonItem::accessibilityLabel() const {
  if (accessibilityLabel_) return accessibilityLabel_;
  if (title_) return title_;
  if (image_ && !image_->name().empty()) return image_->name();
  return std::nullopt;
}

void UIBarButtonItem::performAction() {
  if (!enabled_ || !action_) return;
  if (hasTarget_ && target_.expired()) return;
  action_(sharedAs<UIBarButtonItem>());
}

void UIBarButtonItem::changed() {
  // The link is weak and empty until a bar takes the item, so changes made before that need no
  // layout and do nothing here.
  if (auto b = bar_.lock()) b->setNeedsLayout();
}

void UINavigationItem::setTitle(std::optional<std::string> t) {
  title_ = std::move(t);
  changed();
}
void UINavigationItem::setLeftBarButtonItem(UIBarButtonItemPtr item) {
  left_ = std::move(item);
  changed();
}
void UINavigationItem::setRightBarButtonItem(UIBarButtonItemPtr item) {
  right_ = std::move(item);
  changed();
}
void UINavigationItem::setHidesBackButton(bool hidden, bool) {
  hidesBack_ = hidden;
  changed();
}
void UINavigationItem::setBar(const std::shared_ptr<UINavigationBar>& bar) {
  bar_ = bar;
}
void UINavigationItem::changed() {
  if (auto b = bar_.lock()) b->setNeedsLayout();
}

// ---- Bar ----------------------------------------------------------------

UINavigationBar::UINavigationBar(const CGRect& frame) : UIView(frame) {
  titleLabel_ = std::make_shared<UILabel>();
  titleLabel_->setTextAlignment(NSTextAlignment::Center);
  titleLabel_->setFont(UIFont::boldSystemFontOfSize(17));
}

void UINavigationBar::setItems(UINavigationItemPtr top, UINavigationItemPtr back) {
  top_ = std::move(top);
  back_ = std::move(back);
  // Links the top item to this bar so that its later title or button changes ask for a new layout.
  if (top_) top_->setBar(sharedAs<UINavigationBar>());
  setNeedsLayout();
}

// Brings one button in line with its item, reusing the button from the previous layout if there is
// one. Without an item it takes the old button off the bar and returns null, which the caller
// stores, so a later item starts with a fresh button.
std::shared_ptr<UIButton> UINavigationBar::buttonFor(const UIBarButtonItemPtr& item,
                                                     std::shared_ptr<UIButton> reuse) {
  if (!item) {
    if (reuse) reuse->removeFromSuperview();
    return nullptr;
  }
  auto b = reuse ? reuse : std::make_shared<UIButton>();
  // This runs on every layout pass; without the clearing, actions would pile up and one tap would
  // perform the item's action several times.
  b->removeAllTargets();
  item->setBar(sharedAs<UINavigationBar>());
  UIColor tint = item->tintColor() ? *item->tintColor() : tintColor();
  if (item->image()) {
    // Template rendering makes the image take the tint set below. The title is cleared because a
    // reused button may have shown a text item before, and the other branch clears the image for
    // the same reason.
    b->setImage(item->image()->imageWithRenderingMode(UIImageRenderingMode::AlwaysTemplate),
                UIControlStateNormal);
    b->setTitle(std::nullopt, UIControlStateNormal);
  } else {
    b->setImage(nullptr, UIControlStateNormal);
    b->setTitle(item->title(), UIControlStateNormal);
    b->setTitleColor(tint, UIControlStateNormal);
    b->titleLabel()->setFont(UIFont::systemFontOfSize(17));
  }
  b->setTintColor(tint);
  b->setEnabled(item->isEnabled());
  b->setAccessibilityLabel(item->accessibilityLabel());
  // The button must not keep its item alive; a tap after the item is gone does nothing.
  std::weak_ptr<UIBarButtonItem> weak = item;
  b->addAction(
      [weak](const std::shared_ptr<UIControl>&) {
        if (auto i = weak.lock()) i->performAction();
      },
      UIControlEventTouchUpInside);
  if (b->superview().get() != this) addSubview(b);
  return b;
}

void UINavigationBar::layoutSubviews() {
  if (titleLabel_->superview().get() != this) addSubview(titleLabel_);
  CGRect b = bounds();
  auto top = top_;
  leftButton_ = buttonFor(top ? top->leftBarButtonItem() : nullptr, leftButton_);
  rightButton_ = buttonFor(top ? top->rightBarButtonItem() : nullptr, rightButton_);
  // A left item takes the place of the back button, as both sit at the left edge.
  bool showBack = top && back_ && !top->hidesBackButton() && !top->leftBarButtonItem();
  if (showBack) {
    if (!backButton_) {
      backButton_ = std::make_shared<UIButton>();
      backButton_->setAccessibilityLabel(std::string("Back"));
      // The bar owns this button, so a strong capture would form a cycle and neither would be
      // freed.
      std::weak_ptr<UINavigationBar> weak = sharedAs<UINavigationBar>();
      backButton_->addAction(
          [weak](const std::shared_ptr<UIControl>&) {
            auto bar = weak.lock();
            if (!bar) return;
            if (auto nc = bar->controller_.lock()) nc->popViewControllerAnimated(true);
          },
          UIControlEventTouchUpInside);
      addSubview(backButton_);
    }
    auto title = back_->title();
    // The visible text is the previous screen's title, or "Back" if it has none. The accessibility
    // label stays "Back" in both cases.
    backButton_->setTitle("\u2039 " + (title ? *title : std::string("Back")), UIControlStateNormal);
    backButton_->setTitleColor(tintColor(), UIControlStateNormal);
    backButton_->titleLabel()->setFont(UIFont::systemFontOfSize(17));
    CGSize s = backButton_->intrinsicContentSize();
    // Capped at a third of the bar so a long title leaves room: on a 375-point bar a title
    // measuring 150 gets 125 points instead of 158.
    backButton_->setFrame({8, 0, std::min<CGFloat>(s.width + 8, b.width() / 3), b.height()});
  } else if (backButton_) {
    backButton_->removeFromSuperview();
    backButton_.reset();
  }
  auto place = [&](const std::shared_ptr<UIButton>& btn, bool left) {
    if (!btn) return;
    CGSize s = btn->intrinsicContentSize();
    // Short titles still get a 44-point wide button. With an intrinsic width of 20 on a 375-point
    // bar the width is max(44, 28) = 44, and the right button starts at 375 - 8 - 44 = 323.
    CGFloat w = std::max<CGFloat>(44, s.width + 8);
    btn->setFrame({left ? 8 : b.width() - 8 - w, 0, w, b.height()});
  };
  place(leftButton_, true);
  place(rightButton_, false);

  titleLabel_->setText(top ? top->title() : std::nullopt);
  titleLabel_->setFont(titleAttributes_.font ? titleAttributes_.font
                                             : UIFont::boldSystemFontOfSize(17));
  titleLabel_->setTextColor(titleAttributes_.foregroundColor ? *titleAttributes_.foregroundColor
                            : barStyle_ == UIBarStyle::Black ? UIColor::whiteColor()
                                                             : UIColor::blackColor());
  // Equal margins of 88 keep the title centred on the bar whatever buttons are present. A
  // 375-point bar leaves 199 points, from 88 to 287; a bar narrower than 176 gives width 0, not a
  // negative one.
  titleLabel_->setFrame({88, 0, std::max<CGFloat>(0, b.width() - 176), b.height()});
}

void UINavigationBar::drawRect(CGContext& ctx, const CGRect& rect) {
  // An explicit tint wins over the bar style.
  UIColor bg = barTint_                         ? *barTint_
               : barStyle_ == UIBarStyle::Black ? UIColor(0.1, 0.1, 0.1, 1)
                                                : UIColor(0.97, 0.97, 0.97, 1);
  ctx.setFillColor(bg);
  // The bar's colour reaches up under the status bar, as on the phone.
  ctx.fillRect({rect.minX(), rect.minY() - 20, rect.width(), rect.height() + 20});
  // A fully transparent tint also drops the hairline, so nothing of the bar's background shows.
  if (!barTint_ || barTint_->alpha() > 0) {
    ctx.setFillColor(UIColor(0, 0, 0, 0.15));
    ctx.fillRect({rect.minX(), rect.maxY() - 0.5, rect.width(), 0.5});
  }
}

// ---- Controller ----------------------------------------------------------------

class NavigationContainerView : public UIView {
 public:
  using UIView::UIView;
  // Weak because the controller owns this view; a strong pointer would keep both alive for good.
  std::weak_ptr<UINavigationController> controller;
  void layoutSubviews() override {
    if (auto nc = controller.lock()) nc->layoutContainer();
  }
};

UINavigationController::UINavigationController() = default;

UINavigationController::UINavigationController(std::shared_ptr<UIViewController> root)
    : pendingRoot_(std::move(root)) {}

void UINavigationController::loadView() {
  auto container = std::make_shared<NavigationContainerView>(UIScreen::mainScreen()->bounds());
  container->controller = sharedAs<UINavigationController>();
  // Besides creating the bar, this call takes in a pending root, so showTop() below already finds
  // it in the stack.
  bar_ = navigationBar();
  content_ = std::make_shared<UIView>(container->bounds());
  content_->setClipsToBounds(true);
  container->addSubview(content_);
  // Added after the content so that the bar lies above it.
  container->addSubview(bar_);
  // Must come before showTop(), which returns at once while the view is not loaded.
  setView(container);
  showTop();
}

// Creates the bar on first use and adopts the pending root. The constructor cannot do this,
// because no shared_ptr owns the controller yet and sharedAs() has nothing to share.
std::shared_ptr<UINavigationBar> UINavigationController::navigationBar() {
  if (!bar_) {
    bar_ = std::make_shared<UINavigationBar>(CGRect{0, 20, 375, 44});
    bar_->setNavigationController(sharedAs<UINavigationController>());
  }
  if (pendingRoot_) {
    // Emptied before the add, so a call back into this method from there does not add the root
    // twice.
    auto root = std::move(pendingRoot_);
    pendingRoot_.reset();
    addChildViewController(root);
  }
  return bar_;
}

void UINavigationController::addChildViewController(
    const std::shared_ptr<UIViewController>& child) {
  UIViewController::addChildViewController(child);
}

bool UINavigationController::isNavigationBarHidden() const {
  return bar_ && bar_->isHidden();
}

void UINavigationController::setNavigationBarHidden(bool hidden, bool) {
  navigationBar()->setHidden(hidden);
}

std::shared_ptr<UIViewController> UINavigationController::topViewController() const {
  // Reports a root that has not been adopted yet, so this const query answers correctly without
  // changing the stack.
  if (pendingRoot_) return pendingRoot_;
  auto& c = childViewControllers();
  return c.empty() ? nullptr : c.back();
}

std::shared_ptr<UIViewController> UINavigationController::visibleViewController() const {
  auto top = topViewController();
  if (top && top->presentedViewController()) return top->presentedViewController();
  return top;
}

void UINavigationController::pushViewController(const std::shared_ptr<UIViewController>& vc, bool) {
  if (!vc) return;
  navigationBar();  // takes in a pending root first
  auto& c = childViewControllers();
  if (std::find(c.begin(), c.end(), vc) != c.end()) return;
  addChildViewController(vc);
  showTop();
  vc->didMoveToParentViewController(sharedAs<UIViewController>());
}

std::shared_ptr<UIViewController> UINavigationController::popViewControllerAnimated(bool) {
  navigationBar();
  auto c = childViewControllers();
  // The last remaining controller is never popped; the caller gets null instead.
  if (c.size() < 2) return nullptr;
  auto top = c.back();
  top->willMoveToParentViewController(nullptr);
  top->removeFromParentViewController();
  // Unlike a controller leaving on its own, a pop shows the new top.
  showTop();
  return top;
}

// Goes down one controller at a time, so those in between are shown briefly, with their views
// loaded and, on screen, their appearance callbacks sent. A stack of four takes three pops.
void UINavigationController::popToRootViewControllerAnimated(bool animated) {
  while (childViewControllers().size() > 1) popViewControllerAnimated(animated);
}

// Replaces the whole stack. Controllers missing from the new list lose their parent, those in both
// lists keep it, and new ones are adopted. The list must hold no null entries, since each is
// dereferenced.
void UINavigationController::setViewControllers(std::vector<std::shared_ptr<UIViewController>> vcs,
                                                bool) {
  navigationBar();
  auto self = sharedAs<UIViewController>();
  auto& kids = mutableChildren();
  for (auto& o : kids)
    if (std::find(vcs.begin(), vcs.end(), o) == vcs.end()) setParent(o, nullptr);
  for (auto& v : vcs)
    if (v->parentViewController() != self) {
      // Leaves any former parent first, so that the controller does not stay listed as a child
      // there.
      v->removeFromParentViewController();
      setParent(v, self);
    }
  kids = vcs;
  showTop();
}

void UINavigationController::childDidRemoveItself(const std::shared_ptr<UIViewController>&) {
  // A controller leaving the stack during a swap changes nothing on screen;
  // a later push or pop shows the new top.
  if (bar_) {
    // Title and buttons follow the shortened stack, while shown_ and the content view stay as they
    // are.
    auto& c = childViewControllers();
    bar_->setItems(c.empty() ? nullptr : c.back()->navigationItem(),
                   c.size() > 1 ? c[c.size() - 2]->navigationItem() : nullptr);
  }
}

void UINavigationController::showTop() {
  if (!isViewLoaded() || !content_) return;
  auto& c = childViewControllers();
  auto top = c.empty() ? nullptr : c.back();
  auto old = shown_;
  if (old == top) return;
  // Read once, so the begin and end calls below stay paired even if a callback changes the
  // appearance state.
  bool onScreen = isAppearing();
  // The arriving view loads (viewDidLoad) before the callbacks.
  if (top) top->view();
  if (onScreen && old) {
    old->beginAppearanceTransition(false, false);
  }
  if (onScreen && top) top->beginAppearanceTransition(true, false);
  // From here on appearanceChild() answers with the new top, so it must change before the views
  // move.
  shown_ = top;
  // The loaded check keeps view() from creating a view just to remove it.
  if (old && old->isViewLoaded()) old->view()->removeFromSuperview();
  if (top) {
    auto v = top->view();
    // Sized before it joins the window, so an open animation block does not
    // animate it in from its old size.
    v->setFrame(content_->bounds());
    content_->addSubview(v);
  }
  bar_->setItems(top ? top->navigationItem() : nullptr,
                 c.size() > 1 ? c[c.size() - 2]->navigationItem() : nullptr);
  layoutContainer();
  // The end callbacks wait until both views and all frames are in their final place.
  if (onScreen && old) old->endAppearanceTransition();
  if (onScreen && top) top->endAppearanceTransition();
}

void UINavigationController::layoutContainer() {
  if (!isViewLoaded()) return;
  CGRect b = view()->bounds();
  CGFloat statusBar = UIApplication::sharedApplication()->isStatusBarHidden() ? 0 : 20;
  bar_->setFrame({0, statusBar, b.width(), 44});
  // With the status bar showing, content starts at 20 + 44 = 64, so a view 667 high leaves 603.
  // With the navigation bar hidden it starts at 0 and runs under the status bar too.
  CGFloat top = bar_->isHidden() ? 0 : statusBar + 44;
  content_->setFrame({0, top, b.width(), b.height() - top});
  for (auto& s : content_->subviews()) s->setFrame(content_->bounds());
}

}  // namespace os::ui
