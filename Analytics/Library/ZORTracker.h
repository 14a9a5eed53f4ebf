// ZORTracker: what a tracker offers applications; ZORDispatchSender: what a
// tracker needs of the dispatcher.
//
// A hit is an os::Dictionary from field name ("&t", "&tid", ...; names
// starting with "&" are sent, other keys such as "useSecure" and
// "zorVersion" stay internal) to a string, or to Null: the explicit null
// that marks a field unset for one hit (it hides the tracker's permanent
// value and is left out of the request).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "os/foundation/Value.h"

class ZORTrackerModel;
class ZORDataStore;

class ZORTracker {
 public:
  virtual ~ZORTracker() = default;
  // Permanent value of a field (Null stores the explicit null).
  virtual void set(const std::string& key, const os::Value& value) = 0;
  // The permanent (or computed) value when it is a string.
  virtual std::optional<std::string> get(const std::string& key) = 0;
  // Sends one hit with these per-hit values laid over the permanent ones.
  virtual void send(const os::Dictionary& parameters) = 0;
  virtual const std::string& name() const = 0;
  virtual bool allowIDFACollection() const = 0;
  virtual void setAllowIDFACollection(bool allow) = 0;
};
using ZORTrackerPtr = std::shared_ptr<ZORTracker>;

class ZORDispatchSender {
 public:
  virtual ~ZORDispatchSender() = default;
  // Queues one finished hit dictionary.
  virtual void queueDispatch(const os::Dictionary& hit) = 0;
  // Queues the hit a per-hit model copy builds.
  virtual void queueModel(const std::shared_ptr<ZORTrackerModel>& model) = 0;
  // The hit store the trackers' models read their client identifier from.
  virtual std::shared_ptr<ZORDataStore> dataStore() const = 0;
};
