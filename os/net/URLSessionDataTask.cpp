/*
 * Carries a data task from suspended through running to its single outcome. The public task object
 * forwards to a shared Core, which hands itself to the transfer engine on resume and is finished
 * by the engine's answer, a cancel or an invalidated session, whichever comes first. One mutex
 * guards the state, result and completion; it is released before the engine or the queue is
 * called.
 */
#include <utility>

#include "os/net/detail/TaskCore.h"
#include "os/net/detail/TransferEngine.h"

namespace os::net {

using TaskState = URLSessionDataTask::State;

bool URLSessionDataTask::Core::finish(std::string data, HTTPURLResponsePtr response,
                                      os::ErrorPtr error) {
  DataTaskCompletion completion;
  std::shared_ptr<URLSessionTask> keep;
  os::dispatch::QueuePtr target;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Checked and set under one lock, so when a cancel races the engine's answer, one caller gets
    // true and the other changes nothing.
    if (finished_) return false;
    finished_ = true;
    // The completion's block holds this task until it runs; the task lets
    // go of the queue, so the two do not hold each other should the queue
    // never run it (the process ends first).
    target = std::move(queue);
    // A cancelled task keeps reporting Canceling until the queued block below runs and sets
    // Completed.
    if (state_ != TaskState::Canceling) state_ = TaskState::Completed;
    // Copied, not moved: the block below still needs both values. The accessors can see them
    // before the completion has run.
    response_ = response;
    error_ = error;
    completion = std::move(completion_);
    completion_ = nullptr;
    keep = std::move(keepAlive);
    keepAlive = nullptr;
  }
  target->async([self = shared_from_this(), completion = std::move(completion),
                 keep = std::move(keep), data = std::move(data), response = std::move(response),
                 error = std::move(error)]() mutable {
    {
      std::lock_guard<std::mutex> lock(self->mu_);
      // Set before the completion is called, so a completion that asks for the state reads
      // Completed.
      self->state_ = TaskState::Completed;
    }
    if (completion) completion(std::move(data), std::move(response), std::move(error));
  });
  return true;
}

void URLSessionDataTask::Core::resume() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // A second resume stops here, so a task is submitted at most once.
    if (state_ != TaskState::Suspended || finished_) return;
    state_ = TaskState::Running;
  }
  if (sessionInvalidated) {
    finish({}, nullptr, makeURLError(kURLErrorCancelled, request.url));
    return;
  }
  detail::TransferEngine::shared().submit(shared_from_this());
}

void URLSessionDataTask::Core::cancel() {
  bool wasRunning;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (finished_) return;
    // Read before the state is overwritten: a task still Suspended was never submitted, so the
    // engine has nothing to drop.
    wasRunning = state_ == TaskState::Running;
    state_ = TaskState::Canceling;
  }
  if (finish({}, nullptr, makeURLError(kURLErrorCancelled, request.url)) && wasRunning) {
    detail::TransferEngine::shared().abandon(shared_from_this());
  }
}

void URLSessionDataTask::Core::setCompletion(DataTaskCompletion completion) {
  std::lock_guard<std::mutex> lock(mu_);
  // Has to happen before finish(), which takes the completion once; one set later is never called.
  completion_ = std::move(completion);
}

void URLSessionDataTask::Core::retain(std::shared_ptr<URLSessionTask> task) {
  std::lock_guard<std::mutex> lock(mu_);
  if (state_ == TaskState::Suspended && !finished_) keepAlive = std::move(task);
}

void URLSessionDataTask::Core::abandonAtExit() {
  // Declared outside the locked block, so whatever these release is destroyed after the mutex is
  // free.
  DataTaskCompletion completion;
  std::shared_ptr<URLSessionTask> keep;
  {
    std::lock_guard<std::mutex> lock(mu_);
    completion = std::move(completion_);
    completion_ = nullptr;
    keep = std::move(keepAlive);
    keepAlive = nullptr;
  }
  sink = nullptr;
  challenge = nullptr;
}

HTTPURLResponsePtr URLSessionDataTask::Core::finalResponse() const {
  std::lock_guard<std::mutex> lock(mu_);
  return response_;
}

os::ErrorPtr URLSessionDataTask::Core::finalError() const {
  std::lock_guard<std::mutex> lock(mu_);
  return error_;
}

TaskState URLSessionDataTask::Core::state() const {
  std::lock_guard<std::mutex> lock(mu_);
  return state_;
}

bool URLSessionDataTask::Core::isFinished() const {
  std::lock_guard<std::mutex> lock(mu_);
  return finished_;
}

URLSessionDataTask::URLSessionDataTask(std::shared_ptr<Core> core) : core_(std::move(core)) {}

void URLSessionDataTask::resume() {
  // Must precede the core's resume(), since retain() ignores a task that is no longer Suspended.
  core_->retain(shared_from_this());
  core_->resume();
}
void URLSessionDataTask::cancel() {
  core_->cancel();
}
URLSessionDataTask::State URLSessionDataTask::state() const {
  return core_->state();
}
uint64_t URLSessionDataTask::taskIdentifier() const {
  return core_->identifier;
}
const URLRequest& URLSessionDataTask::originalRequest() const {
  return core_->request;
}
HTTPURLResponsePtr URLSessionDataTask::response() const {
  return core_->finalResponse();
}
os::ErrorPtr URLSessionDataTask::error() const {
  return core_->finalError();
}

std::string URLSessionTask::taskDescription() const {
  std::lock_guard<std::mutex> lock(descriptionMu_);
  return taskDescription_;
}

void URLSessionTask::setTaskDescription(std::string description) {
  std::lock_guard<std::mutex> lock(descriptionMu_);
  taskDescription_ = std::move(description);
}

}  // namespace os::net
