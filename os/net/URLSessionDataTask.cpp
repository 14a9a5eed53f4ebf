#include "os/net/detail/TaskCore.h"
#include "os/net/detail/TransferEngine.h"

namespace os::net {

using TaskState = URLSessionDataTask::State;

bool URLSessionDataTask::Core::finish(std::string data, HTTPURLResponsePtr response,
                                      os::ErrorPtr error) {
  DataTaskCompletion completion;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (finished_) return false;
    finished_ = true;
    if (state_ != TaskState::Canceling) state_ = TaskState::Completed;
    completion = std::move(completion_);
    completion_ = nullptr;
  }
  queue->async([self = shared_from_this(), completion = std::move(completion),
                data = std::move(data), response = std::move(response),
                error = std::move(error)]() mutable {
    {
      std::lock_guard<std::mutex> lock(self->mu_);
      self->state_ = TaskState::Completed;
    }
    if (completion) completion(std::move(data), std::move(response), std::move(error));
  });
  return true;
}

void URLSessionDataTask::Core::resume() {
  {
    std::lock_guard<std::mutex> lock(mu_);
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
    wasRunning = state_ == TaskState::Running;
    state_ = TaskState::Canceling;
  }
  if (finish({}, nullptr, makeURLError(kURLErrorCancelled, request.url)) && wasRunning) {
    detail::TransferEngine::shared().abandon(shared_from_this());
  }
}

void URLSessionDataTask::Core::setCompletion(DataTaskCompletion completion) {
  std::lock_guard<std::mutex> lock(mu_);
  completion_ = std::move(completion);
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

}  // namespace os::net
