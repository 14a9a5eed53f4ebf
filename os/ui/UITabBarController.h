// UITabBarController: screens side by side, one shown at a time (the selected
// one), switched by index. Only what screens and the measurement engine use:
// no tab bar is drawn.
//
// setViewControllers() makes the controllers its children and selects the
// first; setSelectedIndex() swaps the shown view synchronously with the
// appearance callbacks (UIViewController.h) while the tab bar controller is on
// screen. An index out of range changes nothing.
#pragma once

#include <memory>
#include <vector>

#include "os/ui/UIViewController.h"

namespace os::ui {

class UITabBarController : public UIViewController {
 public:
  void loadView() override;
  void setViewControllers(std::vector<std::shared_ptr<UIViewController>> vcs);
  const std::vector<std::shared_ptr<UIViewController>>& viewControllers() const {
    return childViewControllers();
  }
  std::shared_ptr<UIViewController> selectedViewController() const;
  size_t selectedIndex() const { return selected_; }
  void setSelectedIndex(size_t index);

 protected:
  std::shared_ptr<UIViewController> appearanceChild() const override { return shown_; }

 private:
  void showSelected();

  size_t selected_ = 0;
  std::shared_ptr<UIViewController> shown_;
};

}  // namespace os::ui
