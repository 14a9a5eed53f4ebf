// ZORTrackerImpl: the tracker applications record hits with.
//
// What a caller may rely on:
//  - set() values are permanent for every later hit; send() values count for
//    that hit only. A hit needs a type "&t" (from the hit, else the
//    permanent one; a missing type logs "Bad or missing hit type." and the
//    hit still goes).
//  - Values go out as text: strings as they are, numbers and booleans as
//    their decimal text. A list, dictionary, date or data value is said at
//    the call ("Unexpected value type: <class> for <name>; the parameter is
//    sent as unset") and counts as the explicit null; as a hit type it still
//    is the hit's own (the permanent type does not stand in for it).
//  - Rate limit: a bucket of 60 tokens refilled at 0.5 per second of the
//    dispatch clock's wall time since the previous check; a hit without a
//    token is dropped with "Excessive tracking detected and throttled.".
//    "transaction" and "item" hits pass freely and leave the bucket alone.
//  - Screen views (or hits without any type) advance the screen counter.
//    Every hit carries "&_u", the usage codes since the previous hit.
//  - Thread-safe: one lock per tracker, never held while the dispatcher or
//    the logger is called.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "Analytics/Library/ZORTracker.h"
#include "Analytics/Library/ZORTrackerModel.h"

class ZORTrackerImpl : public ZORTracker {
 public:
  // nullptr (and "initialization failed: dispatcher is required.") without a
  // dispatcher.
  static std::shared_ptr<ZORTrackerImpl> trackerWithDispatcher(
      std::shared_ptr<ZORDispatchSender> dispatcher, const std::string& name);

  void set(const std::string& key, const os::Value& value) override;
  std::optional<std::string> get(const std::string& key) override;
  void send(const os::Dictionary& parameters) override;
  const std::string& name() const override { return name_; }
  bool allowIDFACollection() const override;
  void setAllowIDFACollection(bool allow) override;

  // The internal forms, which append no usage code.
  void zor_set(const std::string& key, const os::Value& value);
  void zor_set(const os::Dictionary& values);
  std::optional<std::string> zor_get(const std::string& key);
  void zor_send(const os::Dictionary& parameters);

  // True when the hit must be dropped.
  bool shouldRateLimit();
  double trackingCredits() const;
  void setTrackingCredits(double credits);
  double lastTrackTime() const;
  void setLastTrackTime(double secondsSinceReferenceDate);
  std::shared_ptr<ZORTrackerModel> model() const;

  ZORTrackerImpl(std::shared_ptr<ZORDispatchSender> dispatcher, std::string name);

 private:
  // With mu_ held.
  bool shouldRateLimitLocked();

  // Guards the fields below and the model's changes; never held while the
  // dispatcher or the logger is called.
  mutable std::mutex mu_;
  bool allowIDFACollection_ = false;
  std::shared_ptr<ZORDispatchSender> dispatcher_;
  double trackingCredits_ = 60.0;
  double lastTrackTime_ = 0.0;
  const std::string name_;
  std::shared_ptr<ZORTrackerModel> model_;
};
