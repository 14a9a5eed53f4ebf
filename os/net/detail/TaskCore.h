// The shared state behind a URLSessionDataTask and its URLSession: what the
// transfer engine, the task handle and the session each reach. Internal to
// os/net.
//
// A task's outcome is handed over exactly once: finish() lets the first
// caller through (the engine's answer, a cancel, an invalidation) and posts
// the completion to the task's queue; later calls are ignored.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "os/net/URLSession.h"

namespace os::net {

struct URLSessionDataTask::Core : std::enable_shared_from_this<URLSessionDataTask::Core> {
  uint64_t identifier = 0;
  URLRequest request;
  std::shared_ptr<const URLSessionConfiguration> configuration;
  // Where the completion runs; let go once it is posted there.
  os::dispatch::QueuePtr queue;
  // Made after its session was invalidated: it fails with kURLErrorCancelled.
  bool sessionInvalidated = false;
  // When set, the body goes here chunk by chunk (on the engine thread)
  // instead of into the completion's data; false fails the task with
  // kURLErrorCannotWriteToFile.
  std::function<bool(const char* bytes, size_t length)> sink;
  // When set, server-trust challenges are put to it on the engine thread,
  // which waits for the answer.
  using ChallengeAnswer = std::pair<URLSessionAuthChallengeDisposition, URLCredentialPtr>;
  std::function<ChallengeAnswer(const URLAuthenticationChallenge&)> challenge;
  // The task object, held from resume() until its completion has run, as
  // the platform's session holds its running tasks.
  void retain(std::shared_ptr<URLSessionTask> task);
  // The process is ending with the task unfinished: drop what it holds (its
  // completion and its task object), which would otherwise keep each other.
  void abandonAtExit();
  // What the task ended with, for its accessors.
  HTTPURLResponsePtr finalResponse() const;
  os::ErrorPtr finalError() const;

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
  std::shared_ptr<URLSessionTask> keepAlive;
  HTTPURLResponsePtr response_;
  os::ErrorPtr error_;
  DataTaskCompletion completion_;

  friend class URLSession;
};

struct URLSession::State {
  std::shared_ptr<const URLSessionConfiguration> configuration;
  os::dispatch::QueuePtr queue;
  std::weak_ptr<URLSession> session;
  // Held until the session is invalidated and its tasks are done.
  std::shared_ptr<URLSessionDelegate> delegate;
  bool invalidationReported = false;

  std::mutex mu;
  bool invalidated = false;
  uint64_t nextIdentifier = 1;
  // Tasks not yet completed, for invalidateAndCancel().
  std::vector<std::weak_ptr<URLSessionDataTask::Core>> tasks;
};

}  // namespace os::net
