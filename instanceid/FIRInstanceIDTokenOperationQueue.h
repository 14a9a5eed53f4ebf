// FIRInstanceIDTokenOperationQueue: runs token operations strictly one after
// another, in the order added. An operation runs until it finishes (its
// reply may take a network round trip or a retry pause), then the next one
// starts; nothing blocks a thread meanwhile. Thread-safe.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "instanceid/FIRInstanceIDTokenOperation.h"
#include "os/dispatch/Dispatch.h"

class FIRInstanceIDTokenOperationQueue
    : public std::enable_shared_from_this<FIRInstanceIDTokenOperationQueue> {
 public:
  explicit FIRInstanceIDTokenOperationQueue(std::string name);
  void addOperation(const FIRInstanceIDTokenOperationPtr& operation);
  // Cancels every waiting and running operation (each finishes cancelled).
  void cancelAllOperations();
  size_t operationCount() const;
  const std::string& name() const { return name_; }

 private:
  void startNext();

  std::string name_;
  os::dispatch::QueuePtr queue_;
  mutable std::mutex mu_;
  std::deque<FIRInstanceIDTokenOperationPtr> waiting_;
  FIRInstanceIDTokenOperationPtr running_;
};
