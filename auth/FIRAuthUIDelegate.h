// FIRAuthUIDelegate: presents and dismisses the web sign-in page for the
// caller of a web flow (phone number check, OAuth sign-in). Both operations
// are called on the main queue; the completions must run exactly once.
#pragma once

#include <functional>
#include <memory>

#include "os/ui/UIViewController.h"

class FIRAuthUIDelegate {
 public:
  virtual ~FIRAuthUIDelegate() = default;
  virtual void presentViewController(const std::shared_ptr<os::ui::UIViewController>& controller,
                                     bool animated, std::function<void()> completion) = 0;
  virtual void dismissViewControllerAnimated(bool animated, std::function<void()> completion) = 0;
};
