// UIAlertController and UIAlertAction: a titled message box with buttons,
// presented over a dimmed screen.
//
// The alert's view is the box (270 points wide); a screen may add its own
// subviews to it, placed by their constraints. A subview pinned to the box's
// top and bottom is content the box sizes to what it needs: it sits at its
// top pin, as wide as its side pins leave it, as tall as its intrinsic height
// (30 points at least), and the buttons follow 20 points below it; its bottom
// pin only says it keeps clear of the buttons, so a large one leaves no empty
// band above them. Buttons follow the order the actions were added: two actions
// side by side, otherwise one per row; each button's accessibility label is
// its action's title. Tapping a button dismisses the alert, then runs the
// action's handler (performAction() does the same from code).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "os/ui/UIButton.h"
#include "os/ui/UILabel.h"
#include "os/ui/UIViewController.h"

namespace os::ui {

enum class UIAlertControllerStyle { ActionSheet = 0, Alert = 1 };
enum class UIAlertActionStyle { Default = 0, Cancel = 1, Destructive = 2 };

class UIAlertAction : public NSObject {
 public:
  using Handler = std::function<void(const std::shared_ptr<UIAlertAction>& action)>;
  static std::shared_ptr<UIAlertAction> actionWithTitle(std::optional<std::string> title,
                                                        UIAlertActionStyle style, Handler handler);
  const std::optional<std::string>& title() const { return title_; }
  UIAlertActionStyle style() const { return style_; }
  bool isEnabled() const { return enabled_; }
  void setEnabled(bool e) { enabled_ = e; }
  const Handler& handler() const { return handler_; }

 private:
  std::optional<std::string> title_;
  UIAlertActionStyle style_ = UIAlertActionStyle::Default;
  Handler handler_;
  bool enabled_ = true;
};
using UIAlertActionPtr = std::shared_ptr<UIAlertAction>;

class UIAlertController : public UIViewController {
 public:
  static std::shared_ptr<UIAlertController> alertControllerWithTitle(
      std::optional<std::string> title, std::optional<std::string> message,
      UIAlertControllerStyle style);
  const std::optional<std::string>& message() const { return message_; }
  void setMessage(std::optional<std::string> m);
  UIAlertControllerStyle preferredStyle() const { return style_; }
  void addAction(const UIAlertActionPtr& action);
  const std::vector<UIAlertActionPtr>& actions() const { return actions_; }
  // The button showing an action (after the view loaded).
  std::shared_ptr<UIButton> buttonForAction(const UIAlertActionPtr& action);
  // As a tap on the action's button.
  void performAction(const UIAlertActionPtr& action);

  UIModalPresentationStyle modalPresentationStyle() const override {
    return UIModalPresentationStyle::Alert;
  }
  void loadView() override;

 private:
  std::optional<std::string> message_;
  UIAlertControllerStyle style_ = UIAlertControllerStyle::Alert;
  std::vector<UIAlertActionPtr> actions_;
};
using UIAlertControllerPtr = std::shared_ptr<UIAlertController>;

}  // namespace os::ui
