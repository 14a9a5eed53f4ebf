// FEvent: an event made on the worker queue and raised on the callback
// queue: a data event (FDataEvent: value or child change with its snapshot
// data) or a cancel event (FCancelEvent: a refused listen). Immutable; an
// event holds its registration until it has been fired.
//
// FEventSnapshot is the data a public snapshot is made from: the location
// the snapshot's reference points at and the indexed node there.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "Rudivoze/Database/snapshot/FIndexedNode.h"
#include "Rudivoze/Database/utilities/FPath.h"
#include "os/foundation/Error.h"

namespace os::dispatch {
class Queue;
}

class FEventRegistration;
using FEventRegistrationPtr = std::shared_ptr<FEventRegistration>;

struct FEventSnapshot {
  FPathPtr path;
  FIndexedNodePtr indexedNode;
  const FNodePtr& node() const { return indexedNode->node(); }
  // The last key of the path; nullopt at the root.
  std::optional<std::string> key() const {
    const std::string* back = path->getBack();
    return back ? std::optional<std::string>(*back) : std::nullopt;
  }
};

class FEvent {
 public:
  virtual ~FEvent() = default;
  virtual void fireEventOnQueue(const std::shared_ptr<os::dispatch::Queue>& queue) const = 0;
  virtual bool isCancelEvent() const = 0;
  virtual FPathPtr path() const = 0;
  virtual std::string description() const = 0;
};
using FEventPtr = std::shared_ptr<const FEvent>;

class FDataEvent : public FEvent {
 public:
  FDataEvent(int64_t eventType, FEventRegistrationPtr registration, FEventSnapshot snapshot,
             std::optional<std::string> prevName = std::nullopt)
      : eventType_(eventType),
        registration_(std::move(registration)),
        snapshot_(std::move(snapshot)),
        prevName_(std::move(prevName)) {}
  int64_t eventType() const { return eventType_; }
  const FEventRegistrationPtr& eventRegistration() const { return registration_; }
  const FEventSnapshot& snapshot() const { return snapshot_; }
  const std::optional<std::string>& prevName() const { return prevName_; }

  void fireEventOnQueue(const std::shared_ptr<os::dispatch::Queue>& queue) const override;
  bool isCancelEvent() const override { return false; }
  // The value's location, or a child event's parent (the query's location).
  FPathPtr path() const override;
  std::string description() const override;

 private:
  int64_t eventType_;
  FEventRegistrationPtr registration_;
  FEventSnapshot snapshot_;
  std::optional<std::string> prevName_;
};

class FCancelEvent : public FEvent {
 public:
  FCancelEvent(FEventRegistrationPtr registration, os::ErrorPtr error, FPathPtr path)
      : registration_(std::move(registration)), error_(std::move(error)), path_(std::move(path)) {}
  const FEventRegistrationPtr& eventRegistration() const { return registration_; }
  const os::ErrorPtr& error() const { return error_; }

  void fireEventOnQueue(const std::shared_ptr<os::dispatch::Queue>& queue) const override;
  bool isCancelEvent() const override { return true; }
  FPathPtr path() const override { return path_; }
  std::string description() const override { return path_->toString() + ": cancel"; }

 private:
  FEventRegistrationPtr registration_;
  os::ErrorPtr error_;
  FPathPtr path_;
};
