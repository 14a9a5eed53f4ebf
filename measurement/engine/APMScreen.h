// APMScreen: the identity of one screen as measurement reports it: the
// screen class (the view controller's unqualified class name, or the class
// the app gave), an optional name the app gave, and a 64-bit instance ID.
//
// What a caller may rely on: name, class and instance ID never change after
// construction; copy() gives a screen with the same three that is not marked
// as manually set. Share freely between threads (isManuallySet is set once,
// on the main thread, before the screen is shared).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "measurement/store/APMEvent.h"

class APMScreen {
 public:
  APMScreen(std::optional<std::string> name, std::string className, int64_t instanceID)
      : name_(std::move(name)), className_(std::move(className)), instanceID_(instanceID) {}

  bool isManuallySet() const { return isManuallySet_; }
  void setIsManuallySet(bool value) { isManuallySet_ = value; }
  const std::optional<std::string>& name() const { return name_; }
  const std::string& className() const { return className_; }
  int64_t instanceID() const { return instanceID_; }
  std::shared_ptr<APMScreen> copy() const {
    return std::make_shared<APMScreen>(name_, className_, instanceID_);
  }

 private:
  bool isManuallySet_ = false;
  std::optional<std::string> name_;
  std::string className_;
  int64_t instanceID_;
};
using APMScreenPtr = std::shared_ptr<const APMScreen>;

// What screen tracking answers of the moment to those it tells of screen
// changes and of the app's activity (sessions, ad exposure), handed to them
// when they are made. Any thread.
class APMScreenState {
 public:
  virtual ~APMScreenState() = default;
  // Whether the app is active (between its activation and resignation).
  virtual bool isAppActive() const = 0;
  // "_sc", "_si" (and "_sn") of the current screen while the app is active
  // and screen reporting is on; empty otherwise.
  virtual APMObjectMap screenParameters() const = 0;
};

// "_si" always; "_sc" when the class passes the screen-parameter rule (31014
// for an empty class, 31015 for another failure); "_sn" beside it when the
// name passes.
APMObjectMap APMScreenParameters(const APMScreen& screen);
// "_pc", "_pi" (and "_pn") of the previous screen, when its class passes.
APMObjectMap APMPreviousScreenParameters(const APMScreen& screen);
