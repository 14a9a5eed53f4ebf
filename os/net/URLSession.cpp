#include "os/net/URLSession.h"

#include <algorithm>

#include "os/net/detail/TaskCore.h"

namespace os::net {

URLSession::URLSession(std::shared_ptr<State> state) : s_(std::move(state)) {}

std::shared_ptr<URLSession> URLSession::sharedSession() {
  static const std::shared_ptr<URLSession> shared =
      sessionWithConfiguration(URLSessionConfiguration::defaultSessionConfiguration());
  return shared;
}

std::shared_ptr<URLSession> URLSession::sessionWithConfiguration(
    const URLSessionConfiguration& configuration, os::dispatch::QueuePtr delegateQueue) {
  auto state = std::make_shared<State>();
  state->configuration = std::make_shared<const URLSessionConfiguration>(configuration);
  state->queue = delegateQueue ? std::move(delegateQueue)
                               : os::dispatch::Queue::serial("os.net.session.delegate");
  return std::make_shared<URLSession>(std::move(state));
}

URLSessionDataTaskPtr URLSession::dataTaskWithRequest(const URLRequest& request,
                                                      DataTaskCompletion completion) {
  auto core = std::make_shared<URLSessionDataTask::Core>();
  core->request = request;
  core->configuration = s_->configuration;
  core->queue = s_->queue;
  core->completion_ = std::move(completion);
  {
    std::lock_guard<std::mutex> lock(s_->mu);
    core->identifier = s_->nextIdentifier++;
    core->sessionInvalidated = s_->invalidated;
    // Forget completed tasks as new ones come, so the list stays short.
    std::erase_if(s_->tasks, [](const std::weak_ptr<URLSessionDataTask::Core>& weak) {
      auto task = weak.lock();
      return !task || task->isFinished();
    });
    if (!core->sessionInvalidated) s_->tasks.push_back(core);
  }
  return std::make_shared<URLSessionDataTask>(std::move(core));
}

URLSessionDataTaskPtr URLSession::dataTaskWithURL(const std::string& url,
                                                  DataTaskCompletion completion) {
  URLRequest request;
  request.url = url;
  return dataTaskWithRequest(request, std::move(completion));
}

void URLSession::finishTasksAndInvalidate() {
  std::lock_guard<std::mutex> lock(s_->mu);
  s_->invalidated = true;
}

void URLSession::invalidateAndCancel() {
  std::vector<std::weak_ptr<URLSessionDataTask::Core>> tasks;
  {
    std::lock_guard<std::mutex> lock(s_->mu);
    s_->invalidated = true;
    tasks.swap(s_->tasks);
  }
  // Outside the lock: a cancel posts the completion and may reach the engine.
  for (auto& weak : tasks) {
    if (auto task = weak.lock()) task->cancel();
  }
}

const URLSessionConfiguration& URLSession::configuration() const {
  return *s_->configuration;
}

}  // namespace os::net
