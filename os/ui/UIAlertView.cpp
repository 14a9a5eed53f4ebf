/*
 * Offers an index-based alert on top of UIAlertController. make() fixes the button order, show()
 * turns each title into an action that remembers its index, and a tap comes back through clicked()
 * to the weakly held delegate. While shown, the alert owns both its controller and itself;
 * clicked() gives up both, which also makes a second report for the same showing impossible.
 */
#include "os/ui/UIAlertView.h"

#include <cstdio>

#include "os/runtime/AlertView.h"
#include "os/ui/UIAlertController.h"
#include "os/ui/UIWindow.h"

namespace os::ui {

namespace {

// The delegate behind the runtime "show" operation: a handler of indexes.
class AlertViewHandlerDelegate : public UIAlertViewDelegate {
 public:
  explicit AlertViewHandlerDelegate(os::runtime::AlertViewClickHandler handler)
      : handler_(std::move(handler)) {}
  void alertViewClickedButtonAtIndex(UIAlertView&, int64_t index) override {
    if (handler_) handler_(index);
  }

 private:
  os::runtime::AlertViewClickHandler handler_;
};

}  // namespace

// With cancel "No" and others "Yes" and "Later", the indexes are 0, 1 and 2; without a cancel
// title, "Yes" is 0 and cancelIndex_ stays -1.
std::shared_ptr<UIAlertView> UIAlertView::make(std::string title, std::string message,
                                               std::weak_ptr<UIAlertViewDelegate> delegate,
                                               std::optional<std::string> cancelButtonTitle,
                                               std::vector<std::string> otherButtonTitles) {
  auto alert = std::make_shared<UIAlertView>();
  alert->title_ = std::move(title);
  alert->message_ = std::move(message);
  alert->delegate_ = std::move(delegate);
  if (cancelButtonTitle) {
    alert->cancelIndex_ = 0;
    alert->buttons_.push_back(std::move(*cancelButtonTitle));
  }
  for (auto& other : otherButtonTitles) alert->buttons_.push_back(std::move(other));
  return alert;
}

// Returns the new button's index. show() copies the titles into actions, so a button added while
// the alert is visible appears only at the next show().
int64_t UIAlertView::addButtonWithTitle(const std::string& title) {
  buttons_.push_back(title);
  return int64_t(buttons_.size()) - 1;
}

std::string UIAlertView::buttonTitleAtIndex(int64_t index) const {
  if (index < 0 || index >= numberOfButtons()) return "";
  return buttons_[size_t(index)];
}

void UIAlertView::show() {
  // A second call while visible does nothing, so one showing has one controller.
  if (controller_) return;
  auto window = UIWindow::keyWindow();
  auto top = window ? window->topController() : nullptr;
  if (!top) {
    std::fprintf(stderr, "Warning: alert \"%s\" not shown: no key window\n", title_.c_str());
    if (auto delegate = delegate_.lock()) delegate->alertViewCancel(*this);
    return;
  }
  auto controller =
      UIAlertController::alertControllerWithTitle(title_, message_, UIAlertControllerStyle::Alert);
  // The alert owns the controller, which owns the actions and their handlers; a strong capture
  // would close that cycle.
  std::weak_ptr<UIAlertView> weak = sharedAs<UIAlertView>();
  for (size_t i = 0; i < buttons_.size(); ++i) {
    const int64_t index = int64_t(i);
    controller->addAction(UIAlertAction::actionWithTitle(
        buttons_[i],
        index == cancelIndex_ ? UIAlertActionStyle::Cancel : UIAlertActionStyle::Default,
        [weak, index](const UIAlertActionPtr&) {
          if (auto self = weak.lock()) self->clicked(index);
        }));
  }
  controller_ = controller;
  // Set only once presentation is certain, so an alert that could not be shown doesn't hold on to
  // itself.
  keepAlive_ = sharedAs<UIAlertView>();
  top->presentViewController(controller, false);
}

// Dismisses first and then reports, in the same order as a tap. The index is passed on without a
// range check, and the call does nothing when the alert isn't visible.
void UIAlertView::dismissWithClickedButtonIndex(int64_t buttonIndex, bool animated) {
  if (!controller_) return;
  auto controller = controller_;
  controller->dismissViewControllerAnimated(animated);
  clicked(buttonIndex);
}

void UIAlertView::clicked(int64_t index) {
  if (!controller_) return;
  // Moving the self-reference into a local keeps this object alive through the delegate call and
  // releases it on return.
  auto keep = std::move(keepAlive_);
  // Cleared before the delegate hears of it, so the delegate sees isVisible() as false and may
  // call show() again.
  controller_.reset();
  if (auto delegate = delegate_.lock()) delegate->alertViewClickedButtonAtIndex(*this, index);
}

void UIAlertView::registerRuntimeClasses() {
  if (os::runtime::lookUpClass(os::runtime::kAlertViewClassName)) return;
  os::runtime::registerClass(
      os::runtime::ClassInfo(os::runtime::kAlertViewClassName, "UIView")
          .classMethod<os::runtime::AlertViewShow>(
              os::runtime::kAlertViewShowSelector,
              [](const std::string& title, const std::string& message,
                 const std::string& cancelButtonTitle,
                 const std::vector<std::string>& otherButtonTitles,
                 os::runtime::AlertViewClickHandler handler) {
                auto delegate = std::make_shared<AlertViewHandlerDelegate>(std::move(handler));
                auto alert = make(title, message, delegate, cancelButtonTitle, otherButtonTitles);
                // The alert holds its delegate only weakly; the handler lives
                // as long as the alert is shown.
                alert->runtimeDelegate_ = delegate;
                // If nothing can be presented, the alert and its handler are released when this
                // operation returns, and the handler gets no index.
                alert->show();
              }));
}

}  // namespace os::ui
