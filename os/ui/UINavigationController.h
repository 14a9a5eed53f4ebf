// UINavigationController and UINavigationBar: the one stack of screens.
//
// The controller's view holds the bar (44 points high, below a 20-point
// status bar when the status bar shows) and the top controller's view, which
// fills the space below the bar, or the whole screen while the bar is hidden.
//
// pushViewController() adds the controller to the stack at once and, while
// the navigation controller is on screen, swaps the views synchronously with
// the appearance callbacks (UIViewController.h). `animated` is accepted and
// ignored: screens animate moves with a CATransition added to view()->layer()
// before the push, which the renderer draws. A controller that removes
// itself from the stack (removeFromParentViewController()) leaves it without
// disturbing what is shown. Pushing a controller already in the stack does
// nothing.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "os/ui/NSAttributedString.h"
#include "os/ui/UIBarButtonItem.h"
#include "os/ui/UIButton.h"
#include "os/ui/UILabel.h"
#include "os/ui/UIViewController.h"

namespace os::ui {

class UINavigationController;

enum class UIBarStyle { Default = 0, Black = 1 };

class UINavigationBar : public UIView {
 public:
  explicit UINavigationBar(const CGRect& frame = {});

  std::optional<UIColor> barTintColor() const { return barTint_; }
  void setBarTintColor(std::optional<UIColor> c) { barTint_ = std::move(c); }
  const NSTextAttributes& titleTextAttributes() const { return titleAttributes_; }
  void setTitleTextAttributes(NSTextAttributes a) {
    titleAttributes_ = std::move(a), setNeedsLayout();
  }
  bool isTranslucent() const { return translucent_; }
  void setTranslucent(bool t) { translucent_ = t; }
  UIBarStyle barStyle() const { return barStyle_; }
  void setBarStyle(UIBarStyle s) { barStyle_ = s; }

  UINavigationItemPtr topItem() const { return top_; }
  UINavigationItemPtr backItem() const { return back_; }
  void setItems(UINavigationItemPtr top, UINavigationItemPtr back);

  // The views showing the items (tests tap them; nullptr when absent).
  std::shared_ptr<UIButton> leftButton() const { return leftButton_; }
  std::shared_ptr<UIButton> rightButton() const { return rightButton_; }
  std::shared_ptr<UIButton> backButton() const { return backButton_; }
  std::shared_ptr<UILabel> titleLabel() const { return titleLabel_; }

  void setNavigationController(const std::shared_ptr<UINavigationController>& nc) {
    controller_ = nc;
  }
  void layoutSubviews() override;
  void drawRect(CGContext& ctx, const CGRect& rect) override;
  void tintColorDidChange() override { setNeedsLayout(); }

 private:
  std::shared_ptr<UIButton> buttonFor(const UIBarButtonItemPtr& item,
                                      std::shared_ptr<UIButton> reuse);
  std::optional<UIColor> barTint_;
  NSTextAttributes titleAttributes_;
  bool translucent_ = true;
  UIBarStyle barStyle_ = UIBarStyle::Default;
  UINavigationItemPtr top_, back_;
  std::shared_ptr<UIButton> leftButton_, rightButton_, backButton_;
  std::shared_ptr<UILabel> titleLabel_;
  std::weak_ptr<UINavigationController> controller_;
};
using UINavigationBarPtr = std::shared_ptr<UINavigationBar>;

class UINavigationController : public UIViewController {
 public:
  UINavigationController();
  // initWithRootViewController:
  explicit UINavigationController(std::shared_ptr<UIViewController> root);

  const std::vector<std::shared_ptr<UIViewController>>& viewControllers() const {
    return childViewControllers();
  }
  void setViewControllers(std::vector<std::shared_ptr<UIViewController>> vcs,
                          bool animated = false);
  std::shared_ptr<UIViewController> topViewController() const;
  std::shared_ptr<UIViewController> visibleViewController() const;
  void pushViewController(const std::shared_ptr<UIViewController>& vc, bool animated);
  std::shared_ptr<UIViewController> popViewControllerAnimated(bool animated);
  void popToRootViewControllerAnimated(bool animated);

  std::shared_ptr<UINavigationBar> navigationBar();
  bool isNavigationBarHidden() const;
  void setNavigationBarHidden(bool hidden, bool animated = false);

  void loadView() override;
  void addChildViewController(const std::shared_ptr<UIViewController>& child) override;

 protected:
  std::shared_ptr<UIViewController> appearanceChild() const override { return shown_; }
  void childDidRemoveItself(const std::shared_ptr<UIViewController>& child) override;

 private:
  friend class NavigationContainerView;
  // Makes the view of the top controller the one on screen.
  void showTop();
  void layoutContainer();
  std::shared_ptr<UINavigationBar> bar_;
  std::shared_ptr<UIView> content_;
  std::shared_ptr<UIViewController> shown_;
  std::shared_ptr<UIViewController> pendingRoot_;
};
using UINavigationControllerPtr = std::shared_ptr<UINavigationController>;

}  // namespace os::ui
