// The shared state behind a URLSessionDataTask and its URLSession: what the
// transfer engine, the task handle and the session each reach. Internal to
// os/net.
//
// A task's outcome is handed over exactly once: finish() lets the first
// caller through (the engine's answer, a cancel, an invalidation) and posts
// the completion to the task's queue; later calls are ignored.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "os/net/URLSession.h"

namespace os::net {

struct URLSessionDataTask::Core : std::enable_shared_from_this<URLSessionDataTask::Core> {
  uint64_t identifier = 0;
  URLRequest request;
  std::shared_ptr<const URLSessionConfiguration> configuration;
  os::dispatch::QueuePtr queue;
  // Made after its session was invalidated: it fails with kURLErrorCancelled.
  bool sessionInvalidated = false;

  // Answers whether this call was the one that completed the task.
  bool finish(std::string data, HTTPURLResponsePtr response, os::ErrorPtr error);
  void resume();
  void cancel();
  URLSessionDataTask::State state() const;
  bool isFinished() const;
  // Sets the completion of a task made outside URLSession (a connection's
  // transfer).
  void setCompletion(DataTaskCompletion completion);

 private:
  mutable std::mutex mu_;
  URLSessionDataTask::State state_ = URLSessionDataTask::State::Suspended;
  bool finished_ = false;
  DataTaskCompletion completion_;

  friend class URLSession;
};

struct URLSession::State {
  std::shared_ptr<const URLSessionConfiguration> configuration;
  os::dispatch::QueuePtr queue;

  std::mutex mu;
  bool invalidated = false;
  uint64_t nextIdentifier = 1;
  // Tasks not yet completed, for invalidateAndCancel().
  std::vector<std::weak_ptr<URLSessionDataTask::Core>> tasks;
};

}  // namespace os::net
