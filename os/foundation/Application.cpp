/*
 * Models the application's life cycle and announces it through the default NotificationCenter.
 * State changes walk through the neighbouring states and post a notification for each step, while
 * launch and termination only post. Background tasks are kept in a table by identifier until they
 * are ended. mu_ guards the state and the table, and is released before observers or expiration
 * handlers are called.
 */
#include "os/foundation/Application.h"

#include <vector>

#include "os/foundation/NotificationCenter.h"

namespace os {
namespace {

std::mutex& sharedMutex() {
  static std::mutex* mu = new std::mutex;
  return *mu;
}

std::shared_ptr<Application>& sharedSlot() {
  static auto* slot = new std::shared_ptr<Application>;
  return *slot;
}

}  // namespace

std::shared_ptr<Application> Application::sharedApplication() {
  std::lock_guard lock(sharedMutex());
  auto& slot = sharedSlot();
  if (!slot) slot = std::make_shared<Application>();
  return slot;
}

void Application::resetSharedApplication() {
  std::lock_guard lock(sharedMutex());
  // Holders of the previous instance keep it alive with its own state and tasks; later
  // sharedApplication calls return the new one.
  sharedSlot() = std::make_shared<Application>();
}

Application::Application() = default;
Application::~Application() = default;

ApplicationState Application::applicationState() const {
  std::lock_guard lock(mu_);
  return state_;
}

// Going from Background to Active passes through Inactive and posts will-enter-foreground, then
// did-become-active. The state is read afresh on each pass, so if an observer changes it, the loop
// carries on from there until it reaches target.
void Application::setApplicationState(ApplicationState target) {
  // One step at a time, each posted after the state has changed and without
  // the lock held, so observers may read the state or change it again.
  for (;;) {
    const char* name = nullptr;
    {
      std::lock_guard lock(mu_);
      // Asking for the current state posts nothing.
      if (state_ == target) return;
      if (state_ == ApplicationState::Active) {
        state_ = ApplicationState::Inactive;
        name = kApplicationWillResignActiveNotification;
      } else if (state_ == ApplicationState::Background) {
        state_ = ApplicationState::Inactive;
        name = kApplicationWillEnterForegroundNotification;
      } else if (target == ApplicationState::Active) {
        state_ = ApplicationState::Active;
        name = kApplicationDidBecomeActiveNotification;
      } else {
        state_ = ApplicationState::Background;
        name = kApplicationDidEnterBackgroundNotification;
      }
    }
    post(name);
  }
}

void Application::didFinishLaunching(Dictionary launchOptions) {
  post(kApplicationDidFinishLaunchingNotification, std::move(launchOptions));
}

void Application::terminate() {
  post(kApplicationWillTerminateNotification);
}

BackgroundTaskIdentifier Application::beginBackgroundTask(std::string name,
                                                          std::function<void()> expirationHandler) {
  std::lock_guard lock(mu_);
  BackgroundTaskIdentifier id = nextTask_++;
  tasks_.emplace(id, Task{std::move(name), std::move(expirationHandler)});
  return id;
}

void Application::endBackgroundTask(BackgroundTaskIdentifier identifier) {
  std::lock_guard lock(mu_);
  tasks_.erase(identifier);
}

size_t Application::backgroundTaskCount() const {
  std::lock_guard lock(mu_);
  return tasks_.size();
}

// Runs the handlers of the tasks present at the start; tasks begun by a handler wait for the next
// call. Running a handler does not remove its task, which stays counted until endBackgroundTask.
void Application::expireBackgroundTasks() {
  std::vector<BackgroundTaskIdentifier> ids;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, task] : tasks_) ids.push_back(id);
  }
  // A handler may end other tasks too; those are not expired again.
  for (BackgroundTaskIdentifier id : ids) {
    std::function<void()> handler;
    {
      std::lock_guard lock(mu_);
      auto it = tasks_.find(id);
      if (it == tasks_.end()) continue;
      // Copied, because the handler may call endBackgroundTask, which takes mu_ and destroys the
      // stored one.
      handler = it->second.expirationHandler;
    }
    if (handler) handler();
  }
}

void Application::post(const char* name, Dictionary userInfo) {
  NotificationCenter::defaultCenter().post(name, this, std::move(userInfo));
}

}  // namespace os
