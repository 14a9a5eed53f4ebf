// SFSafariViewController: the system browser shown inside the app. Here a
// card with the page's host and a Done button; it loads the page through
// WebPageLoader when it appears, follows http(s) redirects, and hands a hop
// of any other scheme to the application (UIApplication::openURL), which is
// how a web page returns to the app through its URL scheme.
//
// What a caller may rely on:
//  - Done dismisses the controller from its presenter and then tells the
//    delegate safariViewControllerDidFinish() (main queue); the delegate is
//    held weakly.
//  - The class is registered with os/runtime under "SFSafariViewController"
//    by registerWebRuntimeClasses() (with "UIApplication", which answers
//    "sharedApplication"), so a component can ask whether the browser
//    exists; a test removes the class to take a road without it.
#pragma once

#include <memory>
#include <string>

#include "os/ui/UIButton.h"
#include "os/ui/UILabel.h"
#include "os/ui/UIViewController.h"
#include "os/ui/WebPageLoader.h"

namespace os::ui {

class SFSafariViewController;

class SFSafariViewControllerDelegate {
 public:
  virtual ~SFSafariViewControllerDelegate() = default;
  virtual void safariViewControllerDidFinish(const std::shared_ptr<SFSafariViewController>& c) {}
};

inline constexpr const char* kSFSafariViewControllerClassName = "SFSafariViewController";
inline constexpr const char* kUIApplicationClassName = "UIApplication";

// Registers "SFSafariViewController" and "UIApplication" (idempotent unless
// a test removed one, which it restores).
void registerWebRuntimeClasses();

class SFSafariViewController : public UIViewController {
 public:
  explicit SFSafariViewController(std::string url);

  const std::string& URL() const { return url_; }
  std::shared_ptr<SFSafariViewControllerDelegate> delegate() const { return delegate_.lock(); }
  void setDelegate(std::weak_ptr<SFSafariViewControllerDelegate> d) { delegate_ = std::move(d); }

  void loadView() override;
  void viewDidAppear(bool animated) override;

  // The card's parts (tests tap Done, read the host and the state).
  const std::shared_ptr<UIButton>& doneButton() const { return done_; }
  const std::shared_ptr<UILabel>& hostLabel() const { return hostLabel_; }
  const std::shared_ptr<UILabel>& statusLabel() const { return statusLabel_; }
  // The URLs loaded so far, hop by hop, and the last page's body.
  const std::vector<std::string>& visitedURLs() const { return visited_; }
  const std::string& pageBody() const { return pageBody_; }
  bool isLoading() const { return loader_ && loader_->isLoading(); }
  void done();

 private:
  std::string url_;
  std::weak_ptr<SFSafariViewControllerDelegate> delegate_;
  std::shared_ptr<UIButton> done_;
  std::shared_ptr<UILabel> hostLabel_, statusLabel_;
  std::shared_ptr<WebPageLoader> loader_;
  std::vector<std::string> visited_;
  std::string pageBody_;
  bool loaded_ = false;
};

}  // namespace os::ui
