// UIWindow: the root of the view tree on the screen. It holds the root view
// controller's view, the views of presented controllers above it, and turns
// finger input into touches for the views and gesture recognizers under it.
//
// Touch input is one finger: touchDown/touchMove/touchUp/touchCancel take
// window points (the simulator's mouse and the test driver call them). The
// window lays out before hit testing each new touch.
#pragma once

#include <memory>
#include <vector>

#include "os/ui/UIGestureRecognizer.h"
#include "os/ui/UIView.h"
#include "os/ui/UIViewController.h"

namespace os::ui {

// Posted (sender: the window) when another window becomes the key window.
inline constexpr const char* kWindowDidResignKeyNotification = "UIWindowDidResignKeyNotification";

class UIWindow : public UIView {
 public:
  explicit UIWindow(const CGRect& frame);
  UIWindow();  // the screen's bounds

  std::shared_ptr<UIViewController> rootViewController() const { return root_; }
  void setRootViewController(std::shared_ptr<UIViewController> vc);
  void makeKeyAndVisible();
  void makeKeyWindow();
  bool isKeyWindow() const;
  bool isVisible() const { return visible_; }
  static std::shared_ptr<UIWindow> keyWindow();

  std::shared_ptr<UIWindow> window() const override;
  void layoutSubviews() override;

  // Finger input, in window points.
  void touchDown(CGPoint p);
  void touchMove(CGPoint p);
  void touchUp(CGPoint p);
  void touchCancel();
  bool isTouchActive() const { return touch_ != nullptr; }

  // Presented controllers, bottom to top.
  const std::vector<std::shared_ptr<UIViewController>>& presentedControllers() const {
    return presented_;
  }
  // The topmost presented controller, else the root.
  std::shared_ptr<UIViewController> topController() const;

 private:
  friend class UIViewController;
  void present(const std::shared_ptr<UIViewController>& presenting,
               const std::shared_ptr<UIViewController>& vc, bool animated,
               std::function<void()> completion);
  void dismiss(const std::shared_ptr<UIViewController>& presenting, bool animated,
               std::function<void()> completion);
  void deliver(UITouchPhase phase, CGPoint p);
  void recognizerChanged(UIGestureRecognizer& g);
  void endTouch();

  std::shared_ptr<UIViewController> root_;
  std::vector<std::shared_ptr<UIViewController>> presented_;
  bool visible_ = false;

  std::shared_ptr<UITouch> touch_;
  std::weak_ptr<UIView> touchView_;
  std::vector<std::shared_ptr<UIGestureRecognizer>> recognizers_;
  std::shared_ptr<UIGestureRecognizer> winner_;
  bool viewCancelled_ = false;
};
using UIWindowPtr = std::shared_ptr<UIWindow>;

}  // namespace os::ui
