// ZORTrackedViewController: a view controller that sends a screen view each
// time its view has appeared: it sets the tracker's permanent "&cd" to its
// screen name and sends {"&t": "screenview"} (internal forms: no usage
// codes), to its own tracker or else the facade's default one (whose getter
// reports "o"). Without a screen name it sends nothing and logs "Tracked
// view controller missing view name." each time. The tracker is held
// weakly and must be the tracker's own kind (ZORTrackerImpl).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "Analytics/Library/ZORTracker.h"
#include "os/ui/UIViewController.h"

class ZORTrackedViewController : public os::ui::UIViewController {
 public:
  void viewDidAppear(bool animated) override;

  ZORTrackerPtr tracker() const { return tracker_.lock(); }
  void setTracker(const ZORTrackerPtr& tracker) { tracker_ = tracker; }
  const std::optional<std::string>& screenName() const { return screenName_; }
  void setScreenName(std::optional<std::string> name) { screenName_ = std::move(name); }

 private:
  std::weak_ptr<ZORTracker> tracker_;
  std::optional<std::string> screenName_;
};
