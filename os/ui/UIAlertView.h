// UIAlertView: the older alert interface: a title, a message, a delegate and
// buttons by index, for code that does not hold a view controller.
//
// What a caller may rely on:
//  - Button indexes: the cancel button (when given) is 0, the other buttons
//    follow in the order given, then those added with addButtonWithTitle().
//    cancelButtonIndex() is -1 without a cancel button.
//  - show() presents the alert, as an alert controller with one action per
//    button, over the key window's topmost controller, so that everything
//    that reaches alerts (tests, the headless script's `alert` and `tap`)
//    reaches it. Without a key window nothing is shown, a warning is
//    printed, and the delegate is told alertViewCancel().
//  - A tap on a button dismisses the alert and then tells the delegate
//    clickedButtonAtIndex() with the button's index, once. The delegate is
//    held weakly; the alert keeps itself alive while it is shown.
//  - registerRuntimeClasses() puts "UIAlertView" in the class table with the
//    class operation of os/runtime/AlertView.h, so that a library can show an
//    alert without linking this layer. Main thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "os/ui/NSObject.h"

namespace os::ui {

class UIAlertView;
class UIAlertController;

class UIAlertViewDelegate {
 public:
  virtual ~UIAlertViewDelegate() = default;
  virtual void alertViewClickedButtonAtIndex(UIAlertView& alertView, int64_t buttonIndex) {}
  virtual void alertViewCancel(UIAlertView& alertView) {}
};

class UIAlertView : public NSObject {
 public:
  static std::shared_ptr<UIAlertView> make(std::string title, std::string message,
                                           std::weak_ptr<UIAlertViewDelegate> delegate,
                                           std::optional<std::string> cancelButtonTitle,
                                           std::vector<std::string> otherButtonTitles = {});

  const std::string& title() const { return title_; }
  const std::string& message() const { return message_; }
  int64_t addButtonWithTitle(const std::string& title);
  int64_t numberOfButtons() const { return int64_t(buttons_.size()); }
  std::string buttonTitleAtIndex(int64_t index) const;
  int64_t cancelButtonIndex() const { return cancelIndex_; }
  bool isVisible() const { return controller_ != nullptr; }

  void show();
  // Closes the alert as a tap on that button would (the delegate is told).
  void dismissWithClickedButtonIndex(int64_t buttonIndex, bool animated);

  // Registers "UIAlertView" in the runtime class table (idempotent).
  static void registerRuntimeClasses();

  std::string className() const override { return "UIAlertView"; }

 private:
  void clicked(int64_t index);

  std::string title_, message_;
  std::weak_ptr<UIAlertViewDelegate> delegate_;
  std::vector<std::string> buttons_;
  int64_t cancelIndex_ = -1;
  std::shared_ptr<UIAlertController> controller_;
  std::shared_ptr<UIAlertView> keepAlive_;
  // A delegate the alert owns (the runtime operation's handler).
  std::shared_ptr<UIAlertViewDelegate> runtimeDelegate_;
};

}  // namespace os::ui
