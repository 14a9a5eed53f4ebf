/*
 * Builds an alert as plain data and hands it to the platform's show operation on the main queue,
 * passing the answer on to the delegate if that still exists.
 */
#include "crash/CLSAlert.h"

#include "os/dispatch/Dispatch.h"
#include "os/runtime/AlertView.h"

std::shared_ptr<CLSAlert> CLSAlert::alertWithTitle(const std::string& title,
                                                   const std::string& message,
                                                   std::weak_ptr<CLSAlertDelegate> delegate,
                                                   const std::string& cancelButtonTitle,
                                                   std::optional<std::string> otherButtonTitle) {
  if (!os::runtime::alertViewShowOperation()) return nullptr;
  auto alert = std::make_shared<CLSAlert>();
  alert->title_ = title;
  alert->message_ = message;
  alert->cancel_ = cancelButtonTitle;
  alert->delegate_ = std::move(delegate);
  if (otherButtonTitle) alert->others_.push_back(std::move(*otherButtonTitle));
  return alert;
}

// Returns the new button's index, which is the list size because the cancel button holds 0: the
// first other button gets 1, the next 2.
int64_t CLSAlert::addButtonWithTitle(const std::string& title) {
  others_.push_back(title);
  return int64_t(others_.size());
}

// Needs an object owned by a shared_ptr, for shared_from_this. The operation is looked up again in
// the queued block, and shown_ stays set even if it is gone.
void CLSAlert::show() {
  if (shown_) return;
  shown_ = true;
  auto self = shared_from_this();
  os::dispatch::asyncMain([self] {
    auto show = os::runtime::alertViewShowOperation();
    if (!show) return;
    // The shown alert keeps this object alive until it is answered.
    show(self->title_, self->message_, self->cancel_, self->others_, [self](int64_t index) {
      if (auto delegate = self->delegate_.lock())
        delegate->alertViewClickedButtonAtIndex(*self, index);
    });
  });
}
