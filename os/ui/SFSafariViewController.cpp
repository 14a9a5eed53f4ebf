/*
 * Shows a web address as a host title, a Done button and a status line; the page body is stored
 * and the outcome reported as text. loadView() creates the labels that the loader's callbacks
 * write to, so it has to run before viewDidAppear() starts the load. done() cancels the load,
 * dismisses the controller if it was presented, and then tells the delegate.
 */
#include "os/ui/SFSafariViewController.h"

#include "os/foundation/URLComponents.h"
#include "os/runtime/Runtime.h"
#include "os/ui/UIApplication.h"
#include "os/ui/UIScreen.h"

namespace os::ui {

// Looks each class up before registering it, so repeated calls do not register it twice.
void registerWebRuntimeClasses() {
  if (!os::runtime::lookUpClass(kSFSafariViewControllerClassName)) {
    os::runtime::registerClass(
        os::runtime::ClassInfo(kSFSafariViewControllerClassName, "UIViewController"));
  }
  if (!os::runtime::lookUpClass(kUIApplicationClassName)) UIApplication::registerRuntimeClasses();
}

SFSafariViewController::SFSafariViewController(std::string url) : url_(std::move(url)) {}

void SFSafariViewController::loadView() {
  auto view = UIView::make<UIView>(UIScreen::mainScreen()->bounds());
  view->setBackgroundColor(UIColor::whiteColor());
  CGRect b = view->bounds();
  // On a 320-point screen this spans x = 70 to 250, clear of the Done button, which ends at 68,
  // and centred by equal margins.
  hostLabel_ = UIView::make<UILabel>(CGRect{70, 28, b.size.width - 140, 24});
  hostLabel_->setTextAlignment(NSTextAlignment::Center);
  auto parts = os::URLComponents::parse(url_);
  // An address that cannot be parsed is shown whole.
  hostLabel_->setText(parts ? parts->host : url_);
  done_ = UIButton::buttonWithType(UIButtonType::System);
  done_->setFrame(CGRect{8, 24, 60, 32});
  done_->setTitle(std::string("Done"), UIControlStateNormal);
  // The controller holds the button, so a strong capture in the button's action would keep both
  // alive.
  std::weak_ptr<SFSafariViewController> weak = sharedAs<SFSafariViewController>();
  done_->addTarget(
      weak,
      [weak](const std::shared_ptr<UIControl>&) {
        if (auto self = weak.lock()) self->done();
      },
      UIControlEventTouchUpInside);
  statusLabel_ = UIView::make<UILabel>(CGRect{16, 80, b.size.width - 32, 24});
  statusLabel_->setTextAlignment(NSTextAlignment::Center);
  view->addSubview(hostLabel_);
  view->addSubview(done_);
  view->addSubview(statusLabel_);
  setView(view);
}

void SFSafariViewController::viewDidAppear(bool animated) {
  UIViewController::viewDidAppear(animated);
  // A view can appear again, for example when something presented over it closes; the page is
  // loaded the first time only.
  if (loaded_) return;
  loaded_ = true;
  loader_ = std::make_shared<WebPageLoader>();
  std::weak_ptr<SFSafariViewController> weak = sharedAs<SFSafariViewController>();
  // Records and approves each address the loader asks about, or refuses it once the controller has
  // gone.
  loader_->shouldLoad = [weak](const std::string& url) {
    auto self = weak.lock();
    if (!self) return false;
    self->visited_.push_back(url);
    self->statusLabel_->setText(std::string("Loading…"));
    return true;
  };
  loader_->otherScheme = [weak](const std::string& url) {
    if (auto self = weak.lock()) self->statusLabel_->setText(std::string("Opened in the app"));
    UIApplication::sharedApplication()->openURL(url);
  };
  loader_->didFinish = [weak](const WebPageLoader::Page& page) {
    auto self = weak.lock();
    if (!self) return;
    self->pageBody_ = page.body;
    self->statusLabel_->setText(std::string("Loaded (") + std::to_string(page.statusCode) + ")");
  };
  loader_->didFail = [weak](const os::ErrorPtr& error) {
    auto self = weak.lock();
    if (!self) return;
    self->statusLabel_->setText(std::string("Safari cannot open the page."));
  };
  loader_->load(url_);
}

void SFSafariViewController::done() {
  if (loader_) loader_->cancel();
  // The strong reference inside finish keeps the controller alive through the dismissal, so the
  // delegate still receives a valid object.
  auto self = sharedAs<SFSafariViewController>();
  auto finish = [self] {
    if (auto d = self->delegate()) d->safariViewControllerDidFinish(self);
  };
  if (auto presenter = presentingViewController()) {
    presenter->dismissViewControllerAnimated(true, finish);
  } else {
    // Not presented, so there is no dismissal to wait for and the delegate is told at once.
    finish();
  }
}

}  // namespace os::ui
