// APMConditionalUserProperty: one conditional user property as stored: a
// user property recorded now that takes effect when its trigger event comes
// within the trigger timeout, and lives for its time to live once active,
// with the events logged when it is triggered, times out or expires.
//
// A plain record: fields are set and read as given, without checks; copy()
// gives a record of its own (events are copied, the value is shared: values
// never change).
#pragma once

#include <memory>
#include <string>

#include "measurement/store/APMEvent.h"
#include "measurement/store/APMValue.h"

class APMConditionalUserProperty {
 public:
  const std::string& name() const { return name_; }
  void setName(std::string name) { name_ = std::move(name); }
  const std::string& origin() const { return origin_; }
  void setOrigin(std::string origin) { origin_ = std::move(origin); }
  const APMValuePtr& value() const { return value_; }
  void setValue(APMValuePtr value) { value_ = std::move(value); }
  const std::string& triggerEventName() const { return triggerEventName_; }
  void setTriggerEventName(std::string name) { triggerEventName_ = std::move(name); }
  double triggerTimeout() const { return triggerTimeout_; }
  void setTriggerTimeout(double seconds) { triggerTimeout_ = seconds; }
  double timeToLive() const { return timeToLive_; }
  void setTimeToLive(double seconds) { timeToLive_ = seconds; }
  const std::shared_ptr<APMEvent>& triggeredEvent() const { return triggeredEvent_; }
  void setTriggeredEvent(std::shared_ptr<APMEvent> event) { triggeredEvent_ = copied(event); }
  const std::shared_ptr<APMEvent>& timedOutEvent() const { return timedOutEvent_; }
  void setTimedOutEvent(std::shared_ptr<APMEvent> event) { timedOutEvent_ = copied(event); }
  const std::shared_ptr<APMEvent>& expiredEvent() const { return expiredEvent_; }
  void setExpiredEvent(std::shared_ptr<APMEvent> event) { expiredEvent_ = copied(event); }
  double creationTimestamp() const { return creationTimestamp_; }
  void setCreationTimestamp(double t) { creationTimestamp_ = t; }
  bool isActive() const { return active_; }
  void setActive(bool active) { active_ = active; }
  double triggeredTimestamp() const { return triggeredTimestamp_; }
  void setTriggeredTimestamp(double t) { triggeredTimestamp_ = t; }

  // A new record with every field set through its setter, in field order.
  std::shared_ptr<APMConditionalUserProperty> copy() const;

 private:
  static std::shared_ptr<APMEvent> copied(const std::shared_ptr<APMEvent>& event) {
    return event ? event->copy() : nullptr;
  }

  std::string name_;
  std::string origin_;
  APMValuePtr value_;
  std::string triggerEventName_;
  double triggerTimeout_ = 0;
  double timeToLive_ = 0;
  std::shared_ptr<APMEvent> triggeredEvent_;
  std::shared_ptr<APMEvent> timedOutEvent_;
  std::shared_ptr<APMEvent> expiredEvent_;
  double creationTimestamp_ = 0;
  bool active_ = false;
  double triggeredTimestamp_ = 0;
};
