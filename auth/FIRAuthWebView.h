// FIRAuthWebView: the screen of the web sign-in page where the system
// browser is absent: a web view filling the view and a gray spinner centred
// on it (on top).
#pragma once

#include <memory>

#include "os/ui/UIActivityIndicatorView.h"
#include "os/ui/UIWebView.h"

class FIRAuthWebView : public os::ui::UIView {
 public:
  explicit FIRAuthWebView(const os::ui::CGRect& frame = {});
  void viewDidInit() override;
  void layoutSubviews() override;

  std::shared_ptr<os::ui::UIWebView> webView() const { return webView_.lock(); }
  std::shared_ptr<os::ui::UIActivityIndicatorView> spinner() const { return spinner_.lock(); }

 private:
  void initializeSubviews();
  static std::shared_ptr<os::ui::UIWebView> createWebView();
  static std::shared_ptr<os::ui::UIActivityIndicatorView> createSpinner();

  std::weak_ptr<os::ui::UIWebView> webView_;
  std::weak_ptr<os::ui::UIActivityIndicatorView> spinner_;
};
