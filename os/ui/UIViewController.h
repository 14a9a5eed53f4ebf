// UIViewController: owns a root view (loaded lazily), its lifecycle, title,
// navigation item, child controllers and presented controllers.
//
// Loading: view() loads the view once: loadView() (by default the interface
// file named after the class, "<ClassName>.json" in the main bundle, loaded
// with the controller as owner; a controller without one gets an empty view
// of the screen's size), then viewDidLoad(). The controller must be owned by
// a std::shared_ptr before its view is loaded.
//
// Appearance: containers (window, navigation controller, presentation) call
// viewWillAppear/viewDidAppear/viewWillDisappear/viewDidDisappear
// synchronously around each change of what is on screen, in the platform's
// order (the leaving controller's will-disappear, the arriving one's
// will-appear, the swap, did-disappear, did-appear). Callbacks may change the
// navigation stack (removeFromParentViewController() from
// viewWillDisappear() is supported).
//
// Presentation: presentViewController() shows a controller above everything
// in the window (alerts centred over a dimmed screen); the completion runs at
// once when not animated, on the next run-loop pass when animated.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "os/ui/UIResponder.h"
#include "os/ui/UIView.h"

namespace os {
class Bundle;
}

namespace os::ui {

class UINavigationController;
class UINavigationItem;
class UIWindow;

enum class UIModalPresentationStyle { FullScreen = 0, OverFullScreen = 5, Alert = 100 };
enum class UIStatusBarStyle { Default = 0, LightContent = 1, DarkContent = 3 };

class UIViewController : public UIResponder {
 public:
  UIViewController();
  // initWithNibName:bundle:. An absent name means the class's own name (when
  // that file exists).
  explicit UIViewController(std::optional<std::string> nibName,
                            std::shared_ptr<os::Bundle> bundle = nullptr);
  ~UIViewController() override;

  std::shared_ptr<UIView> view();
  void setView(std::shared_ptr<UIView> view);
  bool isViewLoaded() const { return view_ != nullptr; }
  void loadViewIfNeeded() { view(); }
  virtual void loadView();
  virtual void viewDidLoad() {}
  virtual void viewWillAppear(bool animated) {}
  virtual void viewDidAppear(bool animated) {}
  virtual void viewWillDisappear(bool animated) {}
  virtual void viewDidDisappear(bool animated) {}
  virtual void viewWillLayoutSubviews() {}
  virtual void viewDidLayoutSubviews() {}
  // The interface file loadView() uses.
  std::string nibName() const;

  const std::optional<std::string>& title() const { return title_; }
  void setTitle(std::optional<std::string> title);
  std::shared_ptr<UINavigationItem> navigationItem();
  std::shared_ptr<UINavigationController> navigationController() const;

  std::shared_ptr<UIViewController> parentViewController() const { return parent_.lock(); }
  const std::vector<std::shared_ptr<UIViewController>>& childViewControllers() const {
    return children_;
  }
  virtual void addChildViewController(const std::shared_ptr<UIViewController>& child);
  virtual void removeFromParentViewController();
  virtual void willMoveToParentViewController(const std::shared_ptr<UIViewController>& parent) {}
  virtual void didMoveToParentViewController(const std::shared_ptr<UIViewController>& parent) {}

  void presentViewController(const std::shared_ptr<UIViewController>& vc, bool animated,
                             std::function<void()> completion = nullptr);
  void dismissViewControllerAnimated(bool animated, std::function<void()> completion = nullptr);
  std::shared_ptr<UIViewController> presentedViewController() const { return presented_; }
  std::shared_ptr<UIViewController> presentingViewController() const { return presenting_.lock(); }
  virtual UIModalPresentationStyle modalPresentationStyle() const {
    return UIModalPresentationStyle::FullScreen;
  }

  virtual bool prefersStatusBarHidden() const { return false; }
  virtual bool prefersHomeIndicatorAutoHidden() const { return false; }
  virtual UIStatusBarStyle preferredStatusBarStyle() const { return UIStatusBarStyle::Default; }

  std::shared_ptr<UIResponder> nextResponder() const override;
  // True between viewWillAppear and viewWillDisappear.
  bool isAppearing() const { return appearing_; }
  // True while the controller is being presented (through its did-appear).
  bool isBeingPresented() const { return beingPresented_; }

  // viewDidAppear: and viewDidDisappear: are called through the os::runtime
  // swizzle points ("UIViewController", "viewDidAppear:" / "viewDidDisappear:",
  // instance side) with the signature below, whose original implementation
  // calls the virtual member; another component may hook them. The points
  // exist once this has run (it runs before the first appearance anyway).
  using AppearanceImplementation = void(UIViewController&, bool);
  static void defineSwizzlePoints();

  // Used by containers: run the appearance callbacks (and forward them to
  // the controllers that a container shows).
  void beginAppearanceTransition(bool appearing, bool animated);
  void endAppearanceTransition();

 protected:
  // Containers forward appearance to the child they show.
  virtual std::shared_ptr<UIViewController> appearanceChild() const { return nullptr; }
  std::vector<std::shared_ptr<UIViewController>>& mutableChildren() { return children_; }
  static void setParent(const std::shared_ptr<UIViewController>& child,
                        const std::shared_ptr<UIViewController>& parent) {
    child->parent_ = parent;
  }
  // Called (after the child left children_) when a child removes itself.
  virtual void childDidRemoveItself(const std::shared_ptr<UIViewController>& child) {}

 private:
  friend class UIWindow;
  std::optional<std::string> nibName_;
  std::shared_ptr<os::Bundle> bundle_;
  std::shared_ptr<UIView> view_;
  std::optional<std::string> title_;
  std::shared_ptr<UINavigationItem> navigationItem_;
  std::weak_ptr<UIViewController> parent_;
  std::vector<std::shared_ptr<UIViewController>> children_;
  std::shared_ptr<UIViewController> presented_;
  std::weak_ptr<UIViewController> presenting_;
  std::shared_ptr<UIView> presentationContainer_;
  bool appearing_ = false;
  bool beingPresented_ = false;
  bool appearedTransitionAppearing_ = false;
  bool loading_ = false;
};
using UIViewControllerPtr = std::shared_ptr<UIViewController>;

}  // namespace os::ui
