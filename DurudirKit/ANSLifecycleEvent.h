// ANSLifecycleEvent: an application lifecycle event, named after the
// notification that caused it ("unknown-notification" for any other), or
// the install and launch events. "app_became_inactive", "app_became_active"
// and "app_installed" close the current log file after their own line.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "DurudirKit/ANSEvent.h"

class ANSLifecycleEvent : public ANSEvent {
 public:
  explicit ANSLifecycleEvent(std::string name) : name_(std::move(name)) {}
  static std::shared_ptr<ANSLifecycleEvent> eventWithNotification(const std::string& notification);
  static std::shared_ptr<ANSLifecycleEvent> installEvent();
  static std::shared_ptr<ANSLifecycleEvent> appLaunchedEvent();
  static const std::map<std::string, std::string>& notificationNameMap();
  static std::string nameFromNotification(const std::string& notification);

  std::string name() const override { return name_; }
  os::Dictionary dictionaryRepresentation() const override;
  bool triggersFlush() const override;

 private:
  std::string name_;
};
