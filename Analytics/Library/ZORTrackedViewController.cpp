/*
 * Reports a screen view each time the view appears with a screen name set, through the
 * controller's own tracker or, when that is gone, the default one.
 */
#include "Analytics/Library/ZORTrackedViewController.h"

#include "Analytics/Library/ZOR.h"
#include "Analytics/Library/ZORLogger.h"
#include "Analytics/Library/ZORTrackerImpl.h"

void ZORTrackedViewController::viewDidAppear(bool animated) {
  UIViewController::viewDidAppear(animated);
  if (!screenName_) {
    ZOR_INFO("Tracked view controller missing view name.");
    return;
  }
  ZORTrackerPtr tracker = tracker_.lock();
  if (!tracker) tracker = ZOR::sharedInstance().defaultTracker();
  auto impl = std::dynamic_pointer_cast<ZORTrackerImpl>(tracker);
  if (!impl) return;
  // Set before the send, so the name is there for this hit.
  impl->zor_set("&cd", os::Value(*screenName_));
  impl->zor_send({{"&t", "screenview"}});
}
