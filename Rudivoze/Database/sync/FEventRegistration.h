// FEventRegistration: one observer attached to a query: which event types
// it wants, how a change becomes its event, and how its blocks are called on
// the callback queue. FChildEventRegistration (child events),
// FValueEventRegistration (value events) and the shared
// FKeepSyncedEventRegistration (keeps a listen alive, never gets events).
//
// What a caller may rely on:
//  - Registrations match by handle; the handle kFAllObserversHandle matches
//    every registration of a query.
//  - fireEvent() only dispatches: the app's block runs on the given queue,
//    asynchronously, in the order events were fired.
//  - Creating or firing an event for the keep-synced registration raises
//    NSInternalInconsistencyException (a broken invariant).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "Rudivoze/Database/sync/FChange.h"
#include "Rudivoze/Database/sync/FEvent.h"
#include "Rudivoze/Database/sync/FQuerySpec.h"

inline constexpr uint64_t kFAllObserversHandle = 9223372036854775807ULL;

using FChildEventBlock =
    std::function<void(const FEventSnapshot& snapshot, const std::optional<std::string>& prevName)>;
using FValueEventBlock = std::function<void(const FEventSnapshot& snapshot)>;
using FCancelEventBlock = std::function<void(const os::ErrorPtr& error)>;

class FEventRegistration : public std::enable_shared_from_this<FEventRegistration> {
 public:
  virtual ~FEventRegistration() = default;
  virtual bool responseTo(int64_t eventType) const = 0;
  virtual FEventPtr createEventFrom(const FChange& change, const FQuerySpec& query) = 0;
  virtual void fireEvent(const FEvent& event,
                         const std::shared_ptr<os::dispatch::Queue>& queue) const = 0;
  virtual FEventPtr createCancelEventFromError(const os::ErrorPtr& error, const FPathPtr& path) = 0;
  virtual bool matches(const FEventRegistration& other) const = 0;
  virtual uint64_t handle() const = 0;
};

class FChildEventRegistration : public FEventRegistration {
 public:
  // `callbacks`: event type -> block; may be empty.
  FChildEventRegistration(uint64_t handle, std::map<int64_t, FChildEventBlock> callbacks,
                          FCancelEventBlock cancelCallback)
      : handle_(handle),
        callbacks_(std::move(callbacks)),
        cancelCallback_(std::move(cancelCallback)) {}
  bool responseTo(int64_t eventType) const override { return callbacks_.count(eventType) != 0; }
  FEventPtr createEventFrom(const FChange& change, const FQuerySpec& query) override;
  void fireEvent(const FEvent& event,
                 const std::shared_ptr<os::dispatch::Queue>& queue) const override;
  FEventPtr createCancelEventFromError(const os::ErrorPtr& error, const FPathPtr& path) override;
  bool matches(const FEventRegistration& other) const override;
  uint64_t handle() const override { return handle_; }

 private:
  uint64_t handle_;
  std::map<int64_t, FChildEventBlock> callbacks_;
  FCancelEventBlock cancelCallback_;
};

class FValueEventRegistration : public FEventRegistration {
 public:
  FValueEventRegistration(uint64_t handle, FValueEventBlock callback,
                          FCancelEventBlock cancelCallback)
      : handle_(handle),
        callback_(std::move(callback)),
        cancelCallback_(std::move(cancelCallback)) {}
  bool responseTo(int64_t eventType) const override { return eventType == FIRDataEventTypeValue; }
  FEventPtr createEventFrom(const FChange& change, const FQuerySpec& query) override;
  void fireEvent(const FEvent& event,
                 const std::shared_ptr<os::dispatch::Queue>& queue) const override;
  FEventPtr createCancelEventFromError(const os::ErrorPtr& error, const FPathPtr& path) override;
  bool matches(const FEventRegistration& other) const override;
  uint64_t handle() const override { return handle_; }

 private:
  uint64_t handle_;
  FValueEventBlock callback_;
  FCancelEventBlock cancelCallback_;
};

class FKeepSyncedEventRegistration : public FEventRegistration {
 public:
  static const std::shared_ptr<FKeepSyncedEventRegistration>& instance();
  bool responseTo(int64_t) const override { return false; }
  FEventPtr createEventFrom(const FChange& change, const FQuerySpec& query) override;
  void fireEvent(const FEvent& event,
                 const std::shared_ptr<os::dispatch::Queue>& queue) const override;
  FEventPtr createCancelEventFromError(const os::ErrorPtr&, const FPathPtr&) override {
    return nullptr;
  }
  bool matches(const FEventRegistration& other) const override { return &other == this; }
  uint64_t handle() const override { return kFAllObserversHandle - 1; }
};
